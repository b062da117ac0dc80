/*
 * Checks path resolution, content types, page policies and brotli decoding against a small table
 * built in memory. The fixture compresses each content and stores a view of it in the table, so
 * requests run through the real decoder. Counting or fixed nonce sources make bodies and policies
 * predictable.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/testing/brotli.hpp"

namespace zarn::shell {
namespace {

class AssetFixture : public ::testing::Test {
 protected:
  void add(std::string key, std::string_view content) {
    stored_.push_back(testing::brotli_compress(content));
    table_.assets[std::move(key)] = stored_.back();
  }
  void SetUp() override {
    // The table holds views into these strings, and a growing vector would move them and leave the
    // views dangling. A test that adds entries must keep the total within this reserve.
    stored_.reserve(16);
    add("/index.html", "<style nonce=\"__ZARN_STYLE_NONCE__\"></style><p>page</p>");
    add("/assets/app.css", "body{}");
    add("/assets/app.js", "run()");
    add("/zarn-icon.png", "PNG");
    add("/docs/index.html", "<p>docs</p>");
    table_.script_hashes = {"'sha256-FILE'"};
    table_.page_script_hashes["/index.html"] = {"'sha256-INLINE1'", "'sha256-INLINE2'"};
  }
  std::vector<std::string> stored_;
  AssetTable table_;
};

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

TEST_F(AssetFixture, ResolvesPathsWithTheirFallbacks) {
  struct Case {
    std::string_view path, key;
  };
  constexpr Case kCases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app.css/", "/assets/app.css"},
      {"/settings", "/index.html"},  // no settings, settings.html or settings/index.html
      {"/docs", "/docs/index.html"},
      {"/zarn%2Dicon.png", "/zarn-icon.png"},
      {"/assets/app.js", "/assets/app.js"},
  };
  // Each case compares the key that answered, which shows the fallback taken whatever the content
  // is.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(table_, kPolicy, c.path, [] { return std::string("n"); });
    ASSERT_TRUE(served.has_value()) << served.error().text();
    EXPECT_EQ(served->key, c.key);
  }
}

TEST_F(AssetFixture, ServesContentTypesAndPolicyOnlyForPages) {
  auto css = serve_asset(table_, kPolicy, "/assets/app.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_FALSE(css->csp.has_value());
  auto js = serve_asset(table_, kPolicy, "/assets/app.js");
  EXPECT_EQ(js->content_type, "text/javascript");
}

TEST_F(AssetFixture, PagePolicyCarriesHashesAndAFreshNoncePerRequest) {
  int counter = 0;
  // Numbers the nonces, so the test can tell which call produced which.
  auto nonce = [&] { return "n" + std::to_string(++counter); };
  auto first = serve_asset(table_, kPolicy, "/", nonce);
  ASSERT_TRUE(first.has_value());
  // The page has one style placeholder and no script placeholder, so the source is called once and
  // script-src gains only hashes.
  EXPECT_EQ(first->body, "<style nonce=\"n1\"></style><p>page</p>");
  EXPECT_EQ(*first->csp,
            "default-src 'self'; script-src 'self' 'sha256-FILE' 'sha256-INLINE1' "
            "'sha256-INLINE2'; style-src 'self' 'unsafe-inline' 'nonce-n1'; object-src 'none'");
  auto second = serve_asset(table_, kPolicy, "/", nonce);
  // The second request draws "n2", so its policy differs although page and table are the same.
  EXPECT_NE(second->csp, first->csp);
  EXPECT_NE(random_nonce(), random_nonce());
}

TEST_F(AssetFixture, MissingPageIsNotFound) {
  // Without the main page the last fallback misses too, which is the one way to reach the error.
  // Its text carries the path without the leading slash.
  table_.assets.erase("/index.html");
  auto served = serve_asset(table_, kPolicy, "/nothing");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "asset not found: nothing");
}

TEST(ComposePolicy, AddsSelfFirstAndCreatesMissingDirectives) {
  // The existing script-src keeps its 'none' behind the inserted 'self', and the absent style-src
  // is appended at the end. The second check has no additions, so no directive is created.
  EXPECT_EQ(compose_policy("script-src 'none'", {"a"}, {"b"}, {"'sha256-X'"}),
            "script-src 'self' 'none' 'nonce-a' 'sha256-X'; style-src 'self' 'nonce-b'");
  EXPECT_EQ(compose_policy("default-src 'self'", {}, {}, {}), "default-src 'self'");
}

TEST(BrotliDecode, RefusesDamagedContent) {
  auto good = testing::brotli_compress("hello");
  EXPECT_EQ(brotli_decode(good).value(), "hello");
  // Half a stream makes the decoder ask for input that is not there.
  EXPECT_FALSE(brotli_decode(good.substr(0, good.size() / 2)).has_value());
  EXPECT_FALSE(brotli_decode("not brotli at all").has_value());
}

}  // namespace
}  // namespace zarn::shell
