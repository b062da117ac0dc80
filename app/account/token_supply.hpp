// Hands a usable access token to every caller that talks to the service for
// the user: refreshes shortly before expiry (one refresh for any number of
// concurrent callers), recovers a refused token once, and signs out locally
// when the service refuses or replaces the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/auth.hpp"
#include "app/account/profile.hpp"
#include "app/account/service_request.hpp"
#include "app/account/sign_in_state.hpp"
#include "app/agent/runtime.hpp"

namespace zarn::commands::subscription {

struct RefreshInvalid {};
struct RefreshReplaced {};
struct RefreshTransient {
  bool still_valid = false;
};
using RefreshFailure = std::variant<RefreshInvalid, RefreshReplaced, RefreshTransient>;

enum class Force { No, Yes };

// Holds AUTH for the whole call, refresh included. A caller holding the
// Orchestrator lock must not call this.
Coded<std::string> fresh_token(app::AgentRuntime& state, Force force);

// fresh_token with the sign-in it belongs to: the token's own sign-in
// generation and the open account, read under TOKEN while that token is
// still the installed one, so a late answer is tied to the sign-in and the
// account the request was made for, never to a sign-in that began meanwhile.
struct BoundToken {
  std::string token;
  SignInBinding sign_in;
};
Coded<BoundToken> bound_token(app::AgentRuntime& state, Force force);

std::expected<std::string, RefreshFailure> refresh_now(const auth::AuthClient& client,
                                                       Session& session,
                                                       credstore::CredentialStore& store);

// A token to retry with, none (signed out, or signed in anew since the
// refused token's sign-in `refused_sign_in`), or a code.
Coded<std::optional<std::string>> recover_rejected_token(app::AgentRuntime& state,
                                                         std::string_view refused,
                                                         std::uint64_t refused_sign_in);

// Signs out locally after the service said the session was replaced, only
// while the request's sign-in `sign_in` still holds (the answer may be late).
void end_replaced_session(app::AgentRuntime& state, std::uint64_t sign_in);

Coded<json::Value> authenticated_call(app::AgentRuntime& state, std::string_view method,
                                      std::string_view path, const std::optional<json::Value>& body,
                                      Force force);
// GET without a body, POST with one.
Coded<json::Value> authenticated_request(app::AgentRuntime& state, std::string_view path,
                                         const std::optional<json::Value>& body, Force force);
// For answers that must belong to `expected_account`: "attachment_account_changed"
// when the signed-in account is another one.
Coded<json::Value> authenticated_account_request(app::AgentRuntime& state, std::string_view path,
                                                 const std::optional<json::Value>& body,
                                                 std::string_view expected_account);

// The signed-in account's id (lowercase hyphenated), or a code.
Coded<std::string> current_account_id(app::AgentRuntime& state);

}  // namespace zarn::commands::subscription
