#include "zarn-tools/text/regex.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::regex {
namespace {

TEST(RegexReplaceAll, Cases) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* want;
  };
  const Case cases[] = {
      {"a+", "baaab a", "X", "bXb X"},
      // An empty match steps over whole characters, never into one.
      {"x*", "é中", "-", "-é-中-"},
      // The replacement is literal: no group references.
      {"(b)", "abc", "$1", "a$1c"},
      {"\\s+", " \t a \n b ", " ", " a b "},
      {"z", "", "y", ""},
      {"", "", "y", "y"},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, "test pattern");
    EXPECT_EQ(replace_all(re, c.subject, c.replacement), c.want) << c.pattern << " / " << c.subject;
  }
}

TEST(RegexSearch, DollarEndOnlyOption) {
  const Regex plain("^[a-z]+$", "plain");
  const Regex end_only("^[a-z]+$", "end only", PCRE2_DOLLAR_ENDONLY);
  EXPECT_TRUE(search(plain, "abc"));
  EXPECT_TRUE(search(plain, "abc\n"));
  EXPECT_TRUE(search(end_only, "abc"));
  EXPECT_FALSE(search(end_only, "abc\n"));
  EXPECT_FALSE(search(end_only, "ab1"));
}

}  // namespace
}  // namespace zarn::tools::regex
