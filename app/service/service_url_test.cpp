/*
 * Checks which texts parse accepts, in what form it returns them, and how start-up treats a
 * refused and a blank setting.
 */
#include "app/service/service_url.hpp"

#include <gtest/gtest.h>

namespace zarn::service_url {
namespace {

TEST(ServiceUrl, AcceptsHttpsAndLoopbackHttpOrigins) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The second pair covers lower-casing and the dropped trailing slash; the last shows that
  // loopback means more than 127.0.0.1.
  const Case ok[] = {{"https://api.example.com", "https://api.example.com"},
                     {"https://API.example.com/", "https://api.example.com"},
                     {"https://api.example.com:8443", "https://api.example.com:8443"},
                     {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
                     {"http://localhost:8787/", "http://localhost:8787"},
                     {"http://[::1]:8787", "http://[::1]:8787"},
                     {"http://127.1.2.3", "http://127.1.2.3"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto got = parse(c.in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  const char* bad[] = {"http://api.example.com",
                       "http://10.0.0.1:80",
                       "ftp://127.0.0.1",
                       "https://api.example.com/v1",
                       "https://user:pw@api.example.com",
                       "https://api.example.com/?x=1",
                       "api.example.com",
                       "https://",
                       "http://localhost.evil.com",
                       "https://a b.com"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto got = parse(b);
    ASSERT_FALSE(got);
    // Compares only the opening that all messages share, not the reason in brackets.
    EXPECT_TRUE(got.error().starts_with(
        "ZARN_SERVICE_URL must be an https origin, or an http origin on a loopback address"));
  }
}

TEST(ServiceUrl, StartUpSetting) {
  // The order matters because g_url is shared by the process: the refused value leaves it unset,
  // then the blank one stores the default that base_url returns.
  auto bad = init_settings(
      [](std::string_view) { return std::optional<std::string>("http://example.com"); });
  EXPECT_FALSE(bad);
  EXPECT_TRUE(init_settings([](std::string_view) { return std::optional<std::string>("  "); }));
  EXPECT_EQ(base_url(), kDefaultServiceUrl);
}

}  // namespace
}  // namespace zarn::service_url
