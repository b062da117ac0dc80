// Makes the local data follow the signed-in account: login completion
// switches the shared journal to the account's own file, sign-outs stop the
// agent's work and fall back to an in-memory journal, and an account's files
// are deleted only when the account itself is deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/auth.hpp"
#include "app/account/service_request.hpp"
#include "app/account/sign_in_state.hpp"
#include "app/agent/runtime.hpp"

namespace zarn::commands::subscription {

// Where the tokens come from. A restored sign-in has already saved its
// rotated refresh token: when only the account request failed for a passing
// reason (time-out, 5xx, rate limit) that token stays valid for the next start.
enum class LoginSource { Code, Restore };

// Takes AUTH for its whole length; "login_cancelled" when a sign-out or
// another sign-in began meanwhile (the new tokens are then logged out).
Coded<void> complete_login(const auth::AuthClient& client, const std::string& email,
                           const auth::Tokens& tokens, app::AgentRuntime& state,
                           LoginSource source = LoginSource::Code);

// Raise the turn generation, set the cancel flag, deny every pending approval.
void stop_local_work(app::AgentRuntime& state);
// stop_local_work, an empty bearer token, no agent sessions and a fresh
// in-memory journal; "profile_unavailable" when that cannot be opened.
Coded<void> clear_local_work(app::AgentRuntime& state);
// The sign-in a service request was made under: the sign-in generation and
// the account whose journal was open when its token was handed out.
struct SignInBinding {
  std::uint64_t generation = 0;
  std::optional<std::string> account_id;
};

// The sign-out after the service reported the account of `bound` deleted:
// everything of subscription_logout without the service call, plus that
// account's files. Only while the same sign-in holds: after a sign-out or a
// sign-in as someone else the current sign-in stays, and only the deleted
// account's files go (never the open journal's). True when it signed out.
bool sign_out_local(app::AgentRuntime& state, const SignInBinding& bound);
// The account's database files and attachments folder; failures ignored.
// Takes the attachment gate, so an import in progress cannot put a picture
// back afterwards; the caller holds no sign-in lock (an import asks for the
// signed-in account under the gate).
void purge_account_files(const std::filesystem::path& data_root, std::string_view id);
// The account whose database is open: "login_required" when none is,
// "profile_unavailable" when the journal cannot say.
Coded<std::string> installed_account_id(app::AgentRuntime& state);

// The user's own sign-out (IPC subscription_logout).
Coded<void> logout(app::AgentRuntime& state);

// Tests: makes the next in-memory journal opens fail while set, to show what
// a sign-out leaves behind when its local clean-up fails.
void fail_memory_journal_for_tests(bool fail);
// Tests: runs `hook` once, on the thread of the next login completion, right
// after it raised the sign-in generation and before it waits for AUTH; the
// hook is set before that login starts.
void after_login_raise_for_tests(std::function<void()> hook);

// Sets the LLM client's bearer token; the caller holds the Orchestrator lock.
void set_bearer_token(app::OrchestratorSlot& slot, const std::string& token);

}  // namespace zarn::commands::subscription
