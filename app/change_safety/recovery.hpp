// The recovery engine: undoes one recorded change after checking that
// nothing has changed since, and records the undo in one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/change_safety/message.hpp"
#include "app/config/env.hpp"
#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::safety::recovery {

inline constexpr env::SettingSpec kRestoreConfirmSetting{"ZARN_RESTORE_CONFIRM_SECONDS", 10, 1,
                                                         120};

// Start-up: validates and keeps ZARN_RESTORE_CONFIRM_SECONDS.
std::expected<void, std::string> init_settings();
// The kept value; read now (10 when invalid) if start-up never set it.
std::uint32_t restore_confirm_seconds();

struct Prepared {
  tools::RecoveryPlan plan;
  std::string description;
};

struct Outcome {
  message::RecoveryMessage message;
  tools::ChangeTarget target;
  json::Value before;
  json::Value after;
  tools::ChangeAction action = tools::ChangeAction::Moved;
};

// How a "set_value" plan reads and writes a setting.
class SettingBackend {
 public:
  virtual ~SettingBackend() = default;
  virtual Result<json::Value> read(std::string_view domain, std::string_view key) = 0;
  virtual Result<void> write(std::string_view domain, std::string_view key,
                             const json::Value& value) = 0;
};

// What the settings tools give the engine: the same two operations. Installed
// once by them; until then every domain answers "cannot restore".
struct SettingsAccess {
  std::function<Result<json::Value>(std::string_view domain, std::string_view key)> read;
  std::function<Result<void>(std::string_view domain, std::string_view key, const json::Value&)>
      write;
};
void install_settings_access(SettingsAccess access);

// Forwards to the installed settings access.
class NativeBackend final : public SettingBackend {
 public:
  Result<json::Value> read(std::string_view domain, std::string_view key) override;
  Result<void> write(std::string_view domain, std::string_view key,
                     const json::Value& value) override;
};

// Under the journal lock. Refusals: change_not_found, wrong_session,
// already_restored, not_auto_recoverable; journal errors unchanged.
Result<Prepared> recover_prepare(journal::Db& db, std::string_view session_id,
                                 std::string_view change_id);

// Blocking file or setting work on the calling thread; never the journal.
Result<Outcome> execute_plan(const std::filesystem::path& quarantine_root,
                             const tools::RecoveryPlan& plan, SettingBackend& settings);

// Under the journal lock: marks the change restored and records the undo as
// a change of the session that cannot itself be undone, both or neither.
Result<message::RecoveryMessage> recover_finish(journal::Db& db, std::string_view session_id,
                                                std::string_view change_id,
                                                std::string_view description,
                                                const Outcome& outcome);

// Polls every 50 ms until something is at the path (a final link counts),
// then flushes its folder; "restore_unconfirmed" after `seconds`.
Result<void> confirm_present(const std::filesystem::path& path, std::uint32_t seconds);

// A component named ".trash", ".trashes" or "$recycle.bin" (any case), a
// volume Trash ".Trash-{uid}", or a place inside the user's home Trash.
bool in_trash(const std::filesystem::path& path);
bool is_cache_location(std::string_view path);
// The Windows Recycle Bin's "$I" record of an item inside it.
std::optional<std::filesystem::path> recycle_bin_record(const std::filesystem::path& path);
// The freedesktop ".trashinfo" record of an item in a Trash's "files" folder.
std::optional<std::filesystem::path> trash_info_record(const std::filesystem::path& path);
tools::ChangeTarget target_for(const std::filesystem::path& path, bool is_dir);

}  // namespace zarn::safety::recovery
