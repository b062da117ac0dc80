// The window's account commands: read the account (optionally after a forced
// token refresh), read and save its context window, and delete it.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/account/token_supply.hpp"

namespace zarn::commands::subscription {

Coded<json::Value> account(app::AgentRuntime& state);
Coded<json::Value> refresh_login(app::AgentRuntime& state);
Coded<json::Value> context_window(app::AgentRuntime& state);
Coded<json::Value> save_context_window(app::AgentRuntime& state, std::uint32_t total_limit_tokens);
// {"deleted": true} after the service confirmed; the account's local files
// are then deleted and the app is signed out.
Coded<json::Value> delete_account(app::AgentRuntime& state, std::string_view confirm);

}  // namespace zarn::commands::subscription
