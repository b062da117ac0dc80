// The window's session commands: create and look up a conversation, the
// history list (rename, resolve, end, delete), stored messages, export, the
// LLM-written summary, the context gauge, archived tool output excerpts, the
// recovery brief, and continuing a conversation in a child session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/journal/db.hpp"
#include "app/journal/messages.hpp"
#include "app/startup/app_state.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::session {

// A command's answer, or the text that rejects it.
using Outcome = std::expected<json::Ordered, std::string>;

// What the session commands use of sign-in and the attachment store. The
// application supplies one at registration; callable from any worker thread.
class AccountAccess {
 public:
  struct Scope {
    std::filesystem::path folder;  // the account's attachment folder
    std::string account_id;
    std::uint64_t generation = 0;  // the sign-in generation it was taken at
  };
  template <class T>
  using Coded = std::expected<T, std::string>;  // a bare code on failure

  virtual ~AccountAccess() = default;
  // The process-wide sign-in generation (raised at every sign-in change).
  virtual std::uint64_t sign_in_generation() const = 0;
  // The process-wide lock of image import, discard, preparation and deletion.
  virtual std::mutex& attachment_gate() = 0;
  virtual Coded<Scope> current_scope(app::AppState& state) = 0;
  virtual Coded<void> verify(const Scope& scope, app::AppState& state) = 0;
  // `ids` plus every stored attachment of `folder` whose metadata names the session.
  virtual Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path& folder,
                                                           std::string_view session_id,
                                                           std::set<std::string> ids) = 0;
  // The session's rows through the journal, then the images no message names.
  virtual Coded<void> delete_session_images(::zarn::safety::journal::Db& db,
                                            const std::filesystem::path& folder,
                                            std::string_view session_id,
                                            const std::set<std::string>& ids) = 0;
  // One descriptor per id, a placeholder where the stored files are gone.
  virtual json::Value history_descriptors(const std::vector<std::string>& ids,
                                          const Scope& scope) = 0;
};

// The state before sign-in and attachments exist: generation 0, nobody
// signed in ("login_required"), no stored attachment, placeholder images.
class NoAccount : public AccountAccess {
 public:
  std::uint64_t sign_in_generation() const override { return 0; }
  std::mutex& attachment_gate() override { return gate_; }
  Coded<Scope> current_scope(app::AppState& state) override;
  Coded<void> verify(const Scope& scope, app::AppState& state) override;
  Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path& folder,
                                                   std::string_view session_id,
                                                   std::set<std::string> ids) override;
  Coded<void> delete_session_images(::zarn::safety::journal::Db& db,
                                    const std::filesystem::path& folder,
                                    std::string_view session_id,
                                    const std::set<std::string>& ids) override;
  json::Value history_descriptors(const std::vector<std::string>& ids, const Scope& scope) override;

 private:
  std::mutex gate_;
};

// The signed-in account of the sign-in component (its generation and the
// account of the open journal) and the attachment store's folders.
class SignInAccount final : public AccountAccess {
 public:
  std::uint64_t sign_in_generation() const override;
  std::mutex& attachment_gate() override;
  Coded<Scope> current_scope(app::AppState& state) override;
  Coded<void> verify(const Scope& scope, app::AppState& state) override;
  Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path& folder,
                                                   std::string_view session_id,
                                                   std::set<std::string> ids) override;
  Coded<void> delete_session_images(::zarn::safety::journal::Db& db,
                                    const std::filesystem::path& folder,
                                    std::string_view session_id,
                                    const std::set<std::string>& ids) override;
  json::Value history_descriptors(const std::vector<std::string>& ids, const Scope& scope) override;
};

// {"id", "created_at", "message_count"}.
Outcome create_session(app::AppState& state);
Outcome get_session(app::AppState& state, std::string_view session_id);

Outcome list_sessions(app::AppState& state);
Outcome rename_session(app::AppState& state, std::string_view session_id, std::string_view title);
Outcome mark_resolved(app::AppState& state, std::string_view session_id, bool resolved);
// true when the conversation was open in memory.
Outcome end_session(app::AppState& state, std::string_view session_id);
// Holds the session exclusively (its turns in flight are stopped and waited
// for, new ones refused), deletes rows and images, then ends the
// conversation; other sessions' turns go on.
Outcome delete_session(app::AppState& state, AccountAccess& account, std::string_view session_id);
// The rows and images of one chat, after checking that the open journal
// belongs to the signed-in account.
std::expected<void, std::string> delete_chat(app::AppState& state, AccountAccess& account,
                                             std::string_view session_id);

// The account id in a journal file name "subscription-{uuid}.db", canonical.
std::optional<std::string> account_id_of_path(std::string_view path);

Outcome get_session_messages(app::AppState& state, AccountAccess& account,
                             std::string_view session_id);
// The message objects (keys in byte order, the handoff seed marked), without
// their image descriptors.
std::expected<std::vector<json::Value>, std::string> serialize_session_messages(
    const std::vector<::zarn::safety::journal::MessageRecord>& records,
    const std::optional<std::string>& parent_session_id,
    const std::optional<std::string>& model_state);

// The Markdown document of a stored session.
Outcome export_session(app::AppState& state, std::string_view session_id);
Outcome get_tool_result_excerpt(app::AppState& state, std::string_view session_id,
                                std::string_view result_id, std::uint64_t offset,
                                std::uint64_t max_chars);
Outcome get_session_summary(app::AppState& state, std::string_view session_id);
Outcome get_context_status(app::AppState& state, std::string_view session_id);
Outcome build_recovery_brief(app::AppState& state, std::string_view session_id);
Outcome continue_session(app::AppState& state, std::string_view session_id,
                         const std::optional<std::string>& recovery_brief);

// Registers the fourteen session commands.
void register_session_commands(Dispatcher& dispatcher, std::shared_ptr<AccountAccess> account);

}  // namespace zarn::commands::session
