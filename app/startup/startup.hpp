// The start-up sequence the window shell runs once when its loop is ready:
// settings, window, menu, folders and the managed state, in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/llm/client.hpp"
#include "shell/app.hpp"

namespace zarn::startup {

// Files older versions left in a folder; deleted at every start, errors ignored.
inline constexpr std::string_view kLegacyAuthFiles[] = {
    "proxy.json", "session.txt", "dashboard.json", "fleet_policy.json", "provider_settings.json"};
void remove_legacy_auth_files(const std::filesystem::path& folder);

// The LLM client at start: the data root's legacy files deleted, then a
// client for the service without a token (nobody is signed in yet).
agent::llm_client::LlmClient load_llm(const std::filesystem::path& data_root);

// Every component's settings, in the fixed order; the first component that
// reports an invalid value ends the check with its message.
std::expected<void, std::string> validate_settings();

// The set-up hook. An error is reported by the shell as "Failed to setup
// app: {text}"; folder and database failures end the process here with
// their own fatal messages.
std::expected<void, std::string> setup(shell::App& app);

}  // namespace zarn::startup
