#include "app/knowledge/html_text.hpp"

#include <gtest/gtest.h>

namespace zarn::web_fetch {
namespace {

std::string render(std::string_view html, std::size_t width = 100) {
  auto got = html_to_text(html, width);
  EXPECT_TRUE(got.has_value());
  return got.value_or("");
}

TEST(HtmlText, LaysOutBlocksListsQuotesAndTables) {
  struct Case {
    std::string_view name, html, want;
  };
  const Case cases[] = {
      {"paragraphs", "<p>One  two\nthree</p><p>Four</p>", "One two three\n\nFour"},
      {"inline_glue", "<p>re<b>start</b>ed, <i>now</i></p>", "restarted, now"},
      {"heading", "<h2>Wi-Fi</h2>text", "## Wi-Fi\n\ntext"},
      {"ordered", "<ol><li>first</li><li>second</li></ol>", "1. first\n2. second"},
      {"nested", "<ul><li>a<ul><li>b</li></ul></li></ul>", "* a\n\n  * b"},
      {"quote", "<blockquote><p>said</p></blockquote>", "> said"},
      {"table", "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>",
       "k | v\n1 | 2"},
      {"break", "a<br>b", "a\nb"},
      {"pre", "<pre>  x = 1\n  y = 2</pre>", "  x = 1\n  y = 2"},
      {"image_alt", "<p><img src=a.png alt=\"router lights\"> on</p>", "[router lights] on"},
      {"relative_link_text_only", "<a href=\"/help\">help</a>", "help"},
      {"hidden", "<head><title>t</title></head><script>x()</script><style>a{}</style>shown",
       "shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.html), c.want);
  }
}

TEST(HtmlText, WrapsAtTheWidthInCharacters) {
  EXPECT_EQ(render("<p>aaa bbb ccc ddd</p>", 7), "aaa bbb\nccc ddd");
  // Two-byte letters count once each.
  EXPECT_EQ(render("<p>\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9</p>", 7),
            "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(render("<p>short averyveryverylongword end</p>", 8),
            "short\naveryveryverylongword\nend");
}

TEST(HtmlText, DeepNestingIsCutNotFatal) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "bottom";
  std::string lists;
  for (int i = 0; i < 200; ++i) lists += "<ul><li>";
  lists += "leaf";
  // Deep nesting costs the parser the square of its depth; bounded first,
  // the page renders at once and keeps its text.
  EXPECT_EQ(render("<p>top</p>" + deep, 100), "top\n\nbottom");
  std::string bold;
  for (int i = 0; i < 100000; ++i) bold += "<b>";
  EXPECT_EQ(render(bold + "x" + "<script>" + bold + "</script>"), "x");
  // Shapes whose nesting the parser sees although a naive reading would not:
  // each must come back at once (a regression here hangs the test).
  auto many = [](std::string_view unit) {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += unit;
    return s;
  };
  for (const std::string& hostile :
       {many("<div/>"), "<svg><script>" + many("<b>"), "<math><style>" + many("<i>"),
        "<noscript>" + many("<u>"), "<i a\"b>" + many("<b>") + "\">", "<svg></math>" + many("<b>"),
        "<template>" + many("<b>") + "end"}) {
    SCOPED_TRACE(hostile.substr(0, 20));
    EXPECT_TRUE(html_to_text(hostile, 100).has_value());
  }
  // Unclosed paragraphs and items close each other and never count as depth.
  std::string paragraphs;
  for (int i = 0; i < 400; ++i) paragraphs += "<p>para";
  EXPECT_EQ(render(paragraphs).size(), 400 * 6 - 2u);
  std::string text = render(lists, 100);
  EXPECT_NE(text.find("leaf"), std::string::npos);
  // Indentation stops growing at half the width.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == text.npos ? text.size() : end) - start);
    EXPECT_LE(line.find_first_not_of(' '), 52u);
    start = end == text.npos ? text.size() : end + 1;
  }
}

}  // namespace
}  // namespace zarn::web_fetch
