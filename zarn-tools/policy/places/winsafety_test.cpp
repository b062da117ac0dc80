/*
 * Runs split_parts, tokenize and norm_leader on literal inputs and compares whole results, so a
 * change in quoting, trimming or separator handling shows up here as a wrong word or part. The
 * tests share no state and can run in any order.
 */
#include "zarn-tools/policy/places/winsafety.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::winsafety {
namespace {

std::vector<std::string> texts(const std::vector<Part>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.text);
  return out;
}

TEST(SplitParts, CutsOutsideQuotes) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(split_parts("").empty());
  EXPECT_TRUE(split_parts(" \t\u3000 ").empty());
  // The & of 2>&1 is cut like any other separator, so one redirection gives the two parts "dir 2>"
  // and "1".
  EXPECT_EQ(texts(split_parts("dir 2>&1")), (List{"dir 2>", "1"}));
  EXPECT_EQ(texts(split_parts("echo 'a|b' | findstr a")), (List{"echo 'a|b'", "findstr a"}));
  EXPECT_EQ(texts(split_parts("a && b || c;; d\n\n e")), (List{"a", "b", "c", "d", "e"}));
  // The apostrophe inside double quotes opens no quote of its own; if it did, that quote would
  // last to the end and the later & would no longer cut.
  EXPECT_EQ(texts(split_parts("echo \"it's & fine\" & x")), (List{"echo \"it's & fine\"", "x"}));
  EXPECT_EQ(texts(split_parts("echo \"open & rest")), (List{"echo \"open & rest"}));
  // The carriage return is no separator; it goes when the part is trimmed.
  EXPECT_EQ(texts(split_parts("a\r\n b")), (List{"a", "b"}));
}

TEST(Tokenize, QuotesAndWhiteSpace) {
  using List = std::vector<std::string>;
  EXPECT_EQ(tokenize("  reg  query   x  "), (List{"reg", "query", "x"}));
  EXPECT_EQ(tokenize("\"\""), (List{""}));
  EXPECT_EQ(tokenize("a\"b c\"d 'e f'"), (List{"ab cd", "e f"}));
  EXPECT_EQ(tokenize("\"it's\" 'say \"hi\"'"), (List{"it's", "say \"hi\""}));
  EXPECT_EQ(tokenize("x 'open rest  of it"), (List{"x", "open rest  of it"}));
  EXPECT_EQ(tokenize("a\\ b `c"), (List{"a\\", "b", "`c"}));
}

TEST(NormLeader, BareLowerCaseName) {
  EXPECT_EQ(norm_leader("C:\\Windows\\System32\\REG.EXE"), "reg");
  EXPECT_EQ(norm_leader("tool.exe.bak"), "tool.exe.bak");
  EXPECT_EQ(norm_leader(".exe"), "");
  EXPECT_EQ(norm_leader("C:/tools/"), "");
  EXPECT_EQ(norm_leader("PowerShell"), "powershell");
}

}  // namespace
}  // namespace zarn::tools::winsafety
