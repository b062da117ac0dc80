// Byte-level text helpers for UTF-8 that came from outside (program output,
// files, service replies): cutting without splitting a character, and
// turning bytes into valid text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::tools::text {

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a
// character boundary (a byte that is not 10xxxxxx starts one).
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);

// Characters of valid UTF-8 (bytes that start one).
std::size_t char_count(std::string_view text);

// The first `chars` characters of valid UTF-8; all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t chars);

// Valid UTF-8 with one U+FFFD for each maximal invalid subpart, the
// substitution Unicode recommends (and WHATWG's decoder performs).
std::string from_utf8_lossy(std::string_view bytes);

// ASCII letters lower-cased, every other byte kept: for protocol words (header
// names, schemes, error words) that Unicode case rules must not touch.
std::string ascii_lower(std::string_view text);

// One "Name: value" line of an HTTP reply head: the name lower-cased, both
// without the blanks and line end around them. Nothing for a line without a
// colon (a status line, the blank line that ends the head).
struct HeaderField {
  std::string name;
  std::string value;
};
std::optional<HeaderField> header_field(std::string_view line);

}  // namespace zarn::tools::text
