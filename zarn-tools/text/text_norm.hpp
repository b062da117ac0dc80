// Unicode text helpers the command policy shares: stripping invisible
// characters and typographic look-alikes, white space and lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zarn-tools/text/text.hpp"

namespace zarn::tools::text_norm {

// Without invisible characters (zero-width, bidirectional controls, soft
// hyphen, byte order mark) and with dashes, odd spaces and typographic quotes
// mapped to ASCII. Each invalid UTF-8 sequence becomes U+FFFD.
std::string normalise(std::string_view text);

// Whether `normalise` would drop anything.
bool has_invisible(std::string_view text);

// One character of UTF-8 text: an invalid sequence reads as U+FFFD with the
// length of its maximal invalid subpart, so walking never stalls.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
Utf8Char next_char(std::string_view text, std::size_t pos);
// The UTF-8 bytes of one code point, appended.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Without Unicode white space at either end.
std::string_view trim(text::BorrowedText text);
std::string_view trim_start(text::BorrowedText text);
std::string_view trim_end(text::BorrowedText text);

// Full Unicode lower-casing (root locale). ASCII text takes a fast path.
std::string to_lower(std::string_view text);

}  // namespace zarn::tools::text_norm
