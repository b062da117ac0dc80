// Removal of tool-protocol markup that a model sometimes writes as plain text
// instead of making a structured tool call, the fixed answer for a reply made
// only of it, and the answer to a call of a tool that does not exist.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/env.hpp"

namespace zarn::agent::protocol_text {

inline constexpr env::SettingSpec kRetriesSetting{"ZARN_PROTOCOL_TEXT_RETRIES", 1, 0, 3};

// The text without protocol blocks, unterminated openings and stray tags.
// An unchanged text comes back byte for byte; a changed one is trimmed and
// its runs of line feeds shortened to two.
std::string strip(std::string_view text);

// {"code":"model_protocol_text","kind":"info","summary":"..."}
std::string friendly_message();
// The plain sentence the conversation keeps in place of that card.
inline constexpr std::string_view kFriendlySentence =
    "Zarn could not put an answer together this time. Your message is saved; please send it "
    "again.";

std::string unknown_tool_message(std::string_view name, const std::vector<std::string>& available);

std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
// How often the agent loop asks again after a reply of markup only.
std::uint32_t retries();

}  // namespace zarn::agent::protocol_text
