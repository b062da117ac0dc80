// The change log's commands (list a session's changes, undo one, the kind of
// administrator prompt an undo needs) and ProcessingGuard, the per-session
// hold that keeps an undo and an agent turn of one session apart.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/change_safety/recovery.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/startup/app_state.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::safety {

// A hold on one session in the busy map: shared by agent turns (a count),
// exclusive for a recovery (-1). Dropping it gives the hold back. The map's
// mutex is held only for one lookup and update.
class ProcessingGuard {
 public:
  // Shared; refused ("session_busy") while a recovery holds the session.
  static Result<ProcessingGuard> try_new_turn(std::shared_ptr<app::BusySessions> busy,
                                              std::string_view session_id);
  // Exclusive; refused ("session_busy") while anything holds the session.
  static Result<ProcessingGuard> try_new(std::shared_ptr<app::BusySessions> busy,
                                         std::string_view session_id);
  // Exclusive, waiting for the holds in place to be given back. New holds
  // are refused from the start of the wait; `closed` runs once they are, so
  // that the caller can stop the holders it waits for.
  static ProcessingGuard wait_exclusive(std::shared_ptr<app::BusySessions> busy,
                                        std::string_view session_id,
                                        const std::function<void()>& closed);

  ProcessingGuard(ProcessingGuard&& other) noexcept;
  ProcessingGuard& operator=(ProcessingGuard&&) = delete;
  ProcessingGuard(const ProcessingGuard&) = delete;
  ~ProcessingGuard();

 private:
  ProcessingGuard(std::shared_ptr<app::BusySessions> busy, std::string session_id, bool exclusive)
      : busy_(std::move(busy)), session_id_(std::move(session_id)), exclusive_(exclusive) {}
  std::shared_ptr<app::BusySessions> busy_;  // null once moved from
  std::string session_id_;
  bool exclusive_;
};

// A command's answer, or the text that rejects it.
using Outcome = std::expected<json::Ordered, std::string>;

// The session's changes in the window's form, oldest first; "Failed to get
// changes: {error}".
Outcome get_changes(app::Journal& journal, std::string_view session_id);

// Undoes one change. Success and failure both carry a RecoveryMessage's JSON
// text: every refusal keeps its code, anything else is "restore_failed". The
// journal lock is taken around the journal steps only, never across the
// file work.
std::expected<std::string, std::string> recover_unlocked(
    app::Journal& journal, std::shared_ptr<app::BusySessions> busy,
    const std::filesystem::path& quarantine_root, std::string_view session_id,
    std::string_view change_id, ::zarn::safety::recovery::SettingBackend& settings);

// Always null on this platform: it has no administrator route. Changes
// nothing and takes no guard.
json::Ordered restore_admin_prompt(app::Journal& journal, std::string_view session_id,
                                   std::string_view change_id);

// Registers get_changes, recover_change and restore_admin_prompt.
void register_safety_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::safety
