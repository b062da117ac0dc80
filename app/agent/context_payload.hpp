// What of a tool result reaches the model: at most 6000 bytes, its beginning
// and its end around a marker, cut on character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::agent::context_payload {

inline constexpr std::size_t kMaxToolResultBytes = 6000;
inline constexpr std::size_t kHeadBytes = 2975;
inline constexpr std::size_t kTailBytes = 2976;
// A line end, U+2026, the bracketed words, U+2026, a line end: 49 bytes.
inline constexpr std::string_view kTruncationMarker =
    "\n\u2026 [tool result truncated; middle omitted] \u2026\n";

// The text itself up to 6000 bytes; otherwise head, marker and tail.
std::string bound_tool_result_text(std::string_view text);

}  // namespace zarn::agent::context_payload
