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
  EXPECT_EQ(search(plain, "abc"), Found::Match);
  EXPECT_EQ(search(plain, "abc\n"), Found::Match);
  EXPECT_EQ(search(end_only, "abc"), Found::Match);
  EXPECT_EQ(search(end_only, "abc\n"), Found::NoMatch);
  EXPECT_EQ(search(end_only, "ab1"), Found::NoMatch);
}

// Nested quantifiers over a run that cannot end the text backtrack without
// end: a search through the run stops at its limit.
constexpr const char* kRunaway = "x|(a+)+$";

TEST(RegexSearch, StoppedSearchIsNeitherYesNorNo) {
  const Regex re(kRunaway, "runaway");
  EXPECT_EQ(search(re, std::string(40, 'a') + "!"), Found::Failed);
  EXPECT_EQ(search(re, "aa"), Found::Match);
}

TEST(RegexReplaceAll, StoppedSearchReplacesTheRest) {
  const Regex re(kRunaway, "runaway");
  // The first match is found; the search after it stops, and nothing from
  // there on may be left as it was.
  EXPECT_EQ(replace_all(re, "x keep " + std::string(40, 'a') + "! tail", "[x]"), "[x][x]");
  // A limit that ordinary text reaches behaves the same.
  const Regex word(R"(\b(\w+)=(\S+))", "name=value");
  EXPECT_EQ(replace_all(word, "a b=c", "[x]"), "a [x]");
  StepLimitForTesting tight(1);
  EXPECT_EQ(replace_all(word, "a b=c", "[x]"), "[x]");
}

}  // namespace
}  // namespace zarn::tools::regex
