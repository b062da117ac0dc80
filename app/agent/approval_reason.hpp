// The reason shown with an approval question: whether the model's own reason
// can be shown, a fallback written from the tool call, and the tool's note.
// Pure text functions: no state, no locks, no failures.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/json.hpp"

namespace zarn::agent::approval_reason {

enum class Language { English, Chinese, Spanish };

// "zh" / "es" before the first "-" or "_" of the tag, exactly; all else English.
Language language_of(std::optional<std::string_view> tag);

// True when the reason must not be shown as it is: empty, a placeholder, or
// too short to tell the user anything.
bool unusable_reason(std::string_view reason);

// A plain reason written from the tool's name and input, in the language of
// `tag`.
std::string fallback_reason(std::string_view tool_name, const json::Value& input,
                            std::optional<std::string_view> tag);

// The reason with the tool's approval note after it, unless one already says
// what the other does.
std::string join_reason_and_note(std::string_view reason, std::string_view note);

// The member when it is a non-empty string.
std::optional<std::string> param(const json::Value& input, std::string_view key);
// Control characters become spaces; longer than `max_chars` characters: the
// first max_chars - 3 followed by "...".
std::string shorten(std::string_view text, std::size_t max_chars);
// The last non-empty segment between "/" and "\"; the whole path without one.
std::string base_name(std::string_view path);

}  // namespace zarn::agent::approval_reason
