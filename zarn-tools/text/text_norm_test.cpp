#include "zarn-tools/text/text_norm.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::text_norm {
namespace {

TEST(Normalise, DropsInvisiblesAndMapsLookAlikes) {
  EXPECT_EQ(normalise("l\u200Bs \u2014la"), "ls -la");
  EXPECT_EQ(normalise("echo \u201Chi\u201D \u2018x\u2019"), "echo \"hi\" 'x'");
  EXPECT_EQ(normalise("a\u00A0b\u3000c\u2212d\uFF0De"), "a b c-d-e");
  EXPECT_EQ(normalise("\uFEFFx\u00ADy\u202Ez\u2066"), "xyz");
  EXPECT_EQ(normalise("keep \u201F and \xFF bytes"), "keep \u201F and \uFFFD bytes");
  // Dropping the invisible must not join two halves into a new character.
  EXPECT_EQ(normalise("\xE2\x80\u200B\x8B"), "\uFFFD\uFFFD");
  EXPECT_TRUE(has_invisible("ab\u2060c"));
  EXPECT_TRUE(has_invisible("\u180E"));
  EXPECT_FALSE(has_invisible("a\u00A0b \u2014"));
  EXPECT_FALSE(has_invisible("\xE2\x80"));  // cut-off sequence, not an invisible
}

TEST(TextHelpers, WhiteSpaceTrimAndLower) {
  EXPECT_EQ(trim("\u2028 \t x y \u00A0\u3000"), "x y");
  EXPECT_EQ(trim("\u200B x"), "\u200B x");  // zero-width space is not White_Space
  EXPECT_EQ(trim(" \xC2"), "\xC2");
  EXPECT_EQ(to_lower("ÀB İ Σ"), "àb i̇ σ");
  EXPECT_EQ(to_lower("ABC-xyz"), "abc-xyz");
}

TEST(Utf8, AppendedCodePointsReadBackWhole) {
  // One code point of each length, and the last of each range.
  for (char32_t c : {U'$', U'\x7F', U'¢', U'\x7FF', U'€', U'\xFFFF', U'𐍈', U'\x10FFFF'}) {
    std::string out = "x";
    append_utf8(out, c);
    const auto [read, len] = next_char(out, 1);
    EXPECT_EQ(read, c);
    EXPECT_EQ(len, out.size() - 1);
  }
  std::string euro;
  append_utf8(euro, U'€');
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace zarn::tools::text_norm
