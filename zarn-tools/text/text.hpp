// Byte-level text helpers for UTF-8 that came from outside (program output,
// files, service replies): cutting without splitting a character, and
// turning bytes into valid text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::text {

// The argument of a helper that answers views into its text. It binds like
// std::string_view but refuses a temporary std::string at compile time: the
// views would point into a string that dies at the end of the call's full
// expression, which is exactly a range-for over split_lines(run().text).
class BorrowedText {
 public:
  BorrowedText(std::string_view text) : view_(text) {}
  BorrowedText(const char* text) : view_(text) {}
  BorrowedText(const std::string& text) : view_(text) {}
  BorrowedText(std::string&&) = delete;
  operator std::string_view() const { return view_; }
  std::string_view view() const { return view_; }

 private:
  std::string_view view_;
};

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a
// character boundary (a byte that is not 10xxxxxx starts one).
std::string_view truncate_at_char_boundary(BorrowedText text, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);

// Characters of valid UTF-8 (bytes that start one).
std::size_t char_count(std::string_view text);

// The first `chars` characters of valid UTF-8; all of it when shorter.
std::string_view first_chars(BorrowedText text, std::size_t chars);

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

// Lines split at "\n", each without the "\r" of a "\r\n"; a final line break
// does not make an empty last line, and a lone "\r" at the very end stays.
std::vector<std::string_view> split_lines(BorrowedText text);

}  // namespace zarn::tools::text
