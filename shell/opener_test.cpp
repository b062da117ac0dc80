/*
 * Checks the URL rules and the glob matcher without starting a program; the one open_url call uses
 * a URL that is refused before the spawn.
 */
#include "shell/opener.hpp"

#include <gtest/gtest.h>

namespace zarn::shell {
namespace {

TEST(OpenerScope, AllowsOnlyTheConfiguredUrlKinds) {
  const OpenerScope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // Matching is by byte and covers the whole text, so upper-case "HTTPS" and a leading space both
  // miss the patterns.
  constexpr Case kCases[] = {
      {"https://example.com/a?b=c", true}, {"http://example.com", true},
      {"mailto:help@example.com", true},   {"tel:+123", true},
      {"file:///etc/passwd", false},       {"ftp://example.com", false},
      {"HTTPS://example.com", false},      {"javascript:alert(1)", false},
      {" https://example.com", false},     {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_allowed(scope, c.url), c.allowed);
  }
  EXPECT_EQ(open_url(scope, "file:///x").error().text(), "Not allowed to open url file:///x");
}

TEST(OpenerScope, DenyWinsAndGlobsMatchWholeText) {
  const OpenerScope scope{{"https://*"}, {"https://blocked.example/*"}};
  // This URL matches the allow pattern as well, so only the deny list can make it fail.
  EXPECT_FALSE(url_allowed(scope, "https://blocked.example/x"));
  EXPECT_TRUE(url_allowed(scope, "https://ok.example/x"));
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  // The star can stretch to the 'c', but the 'd' after it stays unmatched.
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  // With empty text the main loop never runs; the trailing stars are skipped afterwards.
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace zarn::shell
