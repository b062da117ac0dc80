/*
 * Compares the generated context with literal values, then serves the embedded page and checks
 * that its policy carries the hash of each script it needs. Sizes and counts are exact, so an
 * intended change to the policy text, the public key or the grants needs a new number here.
 */
#include "app/startup/context.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/base/digest.hpp"

namespace zarn::context {
namespace {

// Forms a CSP hash source: the base64 of the raw 32 digest bytes, not of their hex text, in single
// quotes. A single changed byte, even white space, gives a different result.
std::string hash_of(std::string_view text) {
  auto d = digest::sha256(text);
  return "'sha256-" +
         digest::base64_encode(
             std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

TEST(Context, WindowAndPolicyAsConfigured) {
  auto c = generate();
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Zarn");
  EXPECT_EQ(c.window.width, 960);
  EXPECT_EQ(c.window.min_height, 560);
  EXPECT_FALSE(c.window.visible);
  EXPECT_EQ(c.csp.size(), 272u);
  std::size_t granted = 0;
  // Only the total is compared, so a command moved from one plug-in to another goes unnoticed,
  // while one added or lost does not.
  for (const auto& [plugin, commands] : c.permissions) granted += commands.size();
  EXPECT_EQ(granted, 100u);
  EXPECT_FALSE(c.permissions.contains("updater"));
  EXPECT_FALSE(c.permissions.at("window").contains("close"));
}

TEST(Context, UpdaterSectionAndOpenerScope) {
  auto c = generate();
  const auto& updater = c.plugin_config.at("updater");
  EXPECT_EQ(updater.at("endpoints"),
            json::Value::array({"https://api.zarn.app/downloads/latest.json"}));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(c.plugin_config.at("deep-link").at("desktop").at("schemes"),
            json::Value::array({"zarn"}));
  // The opener follows the page's own link rule: https and mailto only.
  EXPECT_TRUE(shell::url_allowed(c.opener_scope, "https://zarn.app/help"));
  EXPECT_TRUE(shell::url_allowed(c.opener_scope, "mailto:help@zarn.app"));
  for (const char* refused : {"http://zarn.app/", "tel:+100", "file:///etc/passwd", "ftp://x/"}) {
    EXPECT_FALSE(shell::url_allowed(c.opener_scope, refused)) << refused;
  }
}

// The build-time table must admit exactly the page's own inline scripts.
TEST(Context, EmbeddedPageHashesMatchItsInlineScripts) {
  const auto& table = embedded_assets();
  ASSERT_TRUE(table.assets.contains("/index.html"));
  // Asks for "/", although the table's key is "/index.html", so the mapping between them is
  // covered too.
  auto page = shell::serve_asset(table, kContentSecurityPolicy, "/");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  const std::string& html = page->body;
  std::size_t inline_scripts = 0;
  // Matches only the bare tag; a script tag with attributes is passed over.
  for (std::size_t pos = 0; (pos = html.find("<script>", pos)) != std::string::npos;) {
    std::size_t end = html.find("</script>", pos);
    // The 8 is the length of "<script>": a tag at 100 closed at 150 gives a body that starts at
    // 108 and is 42 bytes long.
    std::string body = html.substr(pos + 8, end - pos - 8);
    EXPECT_NE(page->csp->find(hash_of(body)), std::string::npos) << body;
    ++inline_scripts;
    pos = end;
  }
  // Without this, a page in which the loop finds no script would pass with nothing checked.
  EXPECT_GE(inline_scripts, 1u);
  EXPECT_EQ(page->csp->find(std::string(shell::kStyleNoncePlaceholder)), std::string::npos);
  EXPECT_EQ(html.find(shell::kStyleNoncePlaceholder), std::string::npos);
  for (const auto& [key, content] : table.assets) {
    if (key.ends_with(".js")) {
      // Assets are stored brotli-compressed, but the hash has to cover the decoded script, which
      // is what a browser hashes.
      auto js = shell::brotli_decode(content);
      EXPECT_NE(page->csp->find(hash_of(*js)), std::string::npos) << key;
    }
  }
}

}  // namespace
}  // namespace zarn::context
