// The sign-in commands of the window: ask for an e-mailed code (or reuse the
// one already sent), ask for another, verify the typed code, and sign the
// returning user in again at start-up from the stored refresh token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/account/profile.hpp"
#include "app/account/sign_in_state.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::subscription {

// Trimmed and lower-cased, or "invalid_email".
Coded<std::string> normalize_email(std::string_view typed);

// {"deliveryUnknown", "codeLength", "expiresInSeconds", "resendAfterSeconds",
// "maxAttempts", "resumed": true} for reusing the pending code, or none.
std::optional<json::Ordered> resume_pending(const std::optional<PendingLogin>& pending,
                                            std::string_view email, Clock::time_point now);

Coded<json::Ordered> login_start(std::string_view email, const std::optional<std::string>& locale);
Coded<json::Ordered> login_resend(const std::optional<std::string>& locale);
Coded<void> login_verify(std::string_view code, app::AgentRuntime& state);
// Every outcome is an answer: {"signedIn", "email"} and, after a replaced
// session, "reason".
json::Ordered restore_login(app::AgentRuntime& state);

}  // namespace zarn::commands::subscription
