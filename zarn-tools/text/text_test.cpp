/*
 * Exercises the UTF-8 helpers with tables of raw bytes and their expected text, covering cuts
 * inside characters, malformed sequences, header lines and line endings. The static_asserts at the
 * end run at compile time and check which argument types BorrowedText lets through to the
 * functions that return views.
 */
#include "zarn-tools/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace zarn::tools::text {
namespace {

// The two bytes of é sit at offsets 1 and 2. A limit of 2 would cut before its continuation byte,
// so the cut moves back to 1 and leaves "a"; a limit of 3 keeps é whole.
TEST(TruncateAtCharBoundary, NeverSplitsACharacter) {
  const std::string s =
      "a\xC3\xA9"
      "bcd";  // "aébcd": five characters, six bytes
  struct Case {
    std::size_t max;
    std::string_view want;
  } cases[] = {{0, ""},
               {1, "a"},
               {2, "a"},
               {3, "a\xC3\xA9"},
               {4,
                "a\xC3\xA9"
                "b"},
               {6, s},
               {100, s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_at_char_boundary(s, c.max), c.want);
  }
  // Only continuation bytes: nothing can be kept.
  EXPECT_EQ(truncate_at_char_boundary("\x80\x80\x80", 2), "");
}

TEST(CharCount, CountsCharactersAndCutsWhole) {
  // One character of each UTF-8 length plus a closing ASCII letter: 1 + 2 + 3 + 4 + 1 = 11 bytes,
  // counted as 5.
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(s, 4), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(s, 9), s);
}

// How many marks appear depends on where decoding stops. E2 82 is a good beginning and becomes one
// mark, but after ED the byte A0 is already out of range, so ED, A0 and 80 each get their own.
TEST(FromUtf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated 3-byte", "a\xE2\x82z", "a" + r + "z"},
      {"truncated 4-byte at end", "a\xF0\x9F\x98", "a" + r},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead", "\xFF\xFEok", r + r + "ok"},
      {"lead then ascii", "\xE2(x", r + "(x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_utf8_lossy(c.in), c.want);
    // Ties the two functions together: repair must leave the text unchanged exactly when the
    // validator accepts it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

TEST(HeaderField, NameLowerCasedAndBlanksTrimmed) {
  struct {
    std::string_view line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Content-Length: 42\r\n", std::pair{"content-length", "42"}},
      {"X-Request-ID:\tabc \r\n", std::pair{"x-request-id", "abc"}},
      {"Location: http://a.example/x:1\r\n", std::pair{"location", "http://a.example/x:1"}},
      {"Empty:\r\n", std::pair{"empty", ""}},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = header_field(c.line);
    // ASSERT, not EXPECT: the next line dereferences c.want whenever got holds a value, so a
    // mismatch has to end the test here.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(std::pair(got->name, got->value), *c.want);
  }
  // Only ASCII letters change: bytes of other scripts pass untouched.
  EXPECT_EQ(ascii_lower("ÄBc-İ"), "Äbc-İ");
}

// The first case mixes the endings: "\r\n" loses both bytes, "\n\n" yields an empty line, and the
// last "\r" has no "\n" after it and stays.
TEST(SplitLines, EndsAndCarriageReturns) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(split_lines("").empty());
  const std::string owned = "x\ny";
  // Passing a named string also shows that an lvalue std::string converts to BorrowedText; the
  // views stay valid because owned outlives them.
  EXPECT_EQ(split_lines(owned), (std::vector<std::string_view>{"x", "y"}));
}

// Views into a temporary would dangle once the full expression ends (a
// range-for over split_lines(run().stdout_text()) read freed memory): such a
// call must not compile, while lasting strings, views and literals still bind.
static_assert(!std::is_invocable_v<decltype(&split_lines), std::string>);
static_assert(!std::is_invocable_v<decltype(&first_chars), std::string, std::size_t>);
// Checks the deleted constructor itself, apart from any function that takes a BorrowedText.
static_assert(!std::is_convertible_v<std::string&&, BorrowedText>);
static_assert(std::is_invocable_v<decltype(&split_lines), const std::string&>);
// A non-const lvalue must choose the const std::string& constructor, not the deleted one, which
// accepts only rvalues.
static_assert(std::is_invocable_v<decltype(&split_lines), std::string&>);
static_assert(std::is_invocable_v<decltype(&split_lines), std::string_view>);
static_assert(std::is_invocable_v<decltype(&split_lines), const char*>);

}  // namespace
}  // namespace zarn::tools::text
