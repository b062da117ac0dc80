// The gates between a model's tool call and the tool, the approval
// question with its time-out, and the texts the model gets back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent {

inline constexpr env::SettingSpec kApprovalTimeoutSetting{"ZARN_APPROVAL_TIMEOUT_SECONDS", 300, 30,
                                                          3600};

// Reads ZARN_APPROVAL_TIMEOUT_SECONDS once at start-up; the reader's text
// when it is invalid.
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
std::uint32_t approval_timeout();
// Tests shorten the wait without going through the environment.
void set_approval_timeout_for_testing(std::uint32_t seconds);

namespace orchestrator::tools {
// What the model reads after the user said No, in the turn's reply language.
std::string denied_note(std::string_view reply_language);
}  // namespace orchestrator::tools

// The model's input without its top-level "__" keys (only the agent sets
// those); other values unchanged.
json::Value strip_internal_keys(const json::Value& input);

// Every value the user typed as a session secret replaced by "[REDACTED]",
// so tool output and errors cannot carry it to the model, an event or the
// archive.
std::string mask_session_secrets(std::string text,
                                 const std::map<std::string, std::string>& secrets);

}  // namespace zarn::agent
