// The language of each reply (English, Spanish or Chinese): detected from
// the words the user typed, kept from the previous turn when unclear, else
// the window's; and the two notes that tell the model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/env.hpp"
#include "app/llm/request.hpp"

namespace zarn::agent::reply_language {

inline constexpr env::SettingSpec kMinWordsSetting{"ZARN_REPLY_LANGUAGE_MIN_WORDS", 2, 1, 20};
inline constexpr env::SettingSpec kColonMinWordsSetting{"ZARN_REPLY_LANGUAGE_COLON_MIN_WORDS", 3, 1,
                                                        20};
inline constexpr env::SettingSpec kHanSharePercentSetting{"ZARN_REPLY_LANGUAGE_HAN_SHARE_PERCENT",
                                                          25, 5, 95};

// "en", "es", "zh", or nothing without a clear verdict. Code, quotes, links
// and paths do not count.
std::optional<std::string> detect(std::string_view text);
std::string decide_for_turn(std::string_view message, bool confirmation,
                            std::optional<std::string_view> previous,
                            std::optional<std::string_view> interface);
// The last system block of a turn.
std::string system_note(std::string_view reply, bool confirmation,
                        std::optional<std::string_view> interface);
// Adds the short note to the user's latest own message of the outgoing copy.
void append_to_turn(std::vector<llm_client::Message>& messages, std::string_view reply,
                    bool confirmation);

// "zh", "es" or "en" from a window language such as "zh-CN".
std::string normalized_interface(std::optional<std::string_view> code);
void set_current_interface(std::optional<std::string_view> code);
std::string current_interface();

// MIN_WORDS, then HAN_SHARE_PERCENT, then COLON_MIN_WORDS; the first invalid
// value's message, and nothing is set.
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);

}  // namespace zarn::agent::reply_language
