#include "app/knowledge/url_parser.hpp"

#include <gtest/gtest.h>

namespace zarn::web_fetch {
namespace {

// The serialised form is what goes on the wire and into the probe's report,
// so it must say exactly what was parsed.
TEST(UrlParser, SerialisesWhatItRead) {
  struct Case {
    std::string_view input, href;
  };
  const Case cases[] = {
      {"  HTTP://Example.TEST:80/a/../b/./c?x y#f g\n", "http://example.test/b/c?x%20y#f%20g"},
      {"https://example.test:443", "https://example.test/"},
      {"http://example.test:0080/", "http://example.test/"},
      {"http://example.test:8080", "http://example.test:8080/"},
      {"http://u:p@ss:w@example.test/", "http://u:p%40ss%3Aw@example.test/"},
      {"http://u\\x@example.test/", "http://u/x@example.test/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://example.test/\xC3\xA4\\b{c}", "http://example.test/%C3%A4/b%7Bc%7D"},
      {"http://example.test/\xFF", "http://example.test/%EF%BF%BD"},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_standard_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
  }
  EXPECT_EQ(parse_standard_url("mailto:x")->scheme, "mailto");
  EXPECT_FALSE(parse_standard_url("/relative/without/base"));
  EXPECT_FALSE(parse_standard_url(""));
}

TEST(UrlParser, ReadsIpv4AsTheStandardDoes) {
  struct Case {
    std::string_view host;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001},   {"0x7f.1", 0x7F000001},      {"0177.1", 0x7F000001},
      {"2130706433", 0x7F000001},  {"1.2.3.4.", 0x01020304},    {"0x", 0},
      {"256.0.0.1", std::nullopt}, {"08", std::nullopt},        {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},      {"1.2.3.256", std::nullopt}, {"4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(parse_standard_ipv4(c.host), c.want);
  }
}

}  // namespace
}  // namespace zarn::web_fetch
