/*
 * Checks parse_locale against a table of texts, then the bars from build_menu: the English one
 * label by label, the Spanish and Chinese ones by samples and against each other.
 */
#include "app/startup/native_menu.hpp"

#include <gtest/gtest.h>

namespace zarn::native_menu {
namespace {

using shell::Predefined;

TEST(ParseLocale, AcceptsTheThreeLanguagesAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    // Decides which check applies: with a value, error is not looked at; with nullopt, error is
    // the whole message expected.
    std::optional<UiLocale> want;
    std::string_view error;
  };
  // The refused rows also fix what the message quotes: " Fr " is reported as "fr", trimmed and
  // lower-cased, not as typed.
  const Case kCases[] = {
      {"", UiLocale::English, ""},
      {"   ", UiLocale::English, ""},
      {"AUTO", UiLocale::English, ""},
      {" En ", UiLocale::English, ""},
      {"ES", UiLocale::Spanish, ""},
      {"zh", UiLocale::Chinese, ""},
      {"en-US", std::nullopt, "Unsupported UI locale: en-us"},
      {"ZH-Hans", std::nullopt, "Unsupported UI locale: zh-hans"},
      {" Fr ", std::nullopt, "Unsupported UI locale: fr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parse_locale(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Flattens a menu into one list with "-" for each separator, so a single comparison covers
// wording, order and grouping.
std::vector<std::string> labels(const shell::Submenu& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu.items) out.push_back(i.kind == Predefined::Separator ? "-" : i.label);
  return out;
}

TEST(BuildMenu, FourMenusWithTheirItemsAndSeparators) {
  auto en = build_menu(UiLocale::English);
  // Stops the test on a wrong count, since the lines below index as far as menus[3].
  ASSERT_EQ(en.menus.size(), 4u);
  EXPECT_EQ(en.menus[0].title, "Zarn");
  EXPECT_EQ(labels(en.menus[0]),
            (std::vector<std::string>{"About Zarn", "-", "Services", "-", "Hide Zarn",
                                      "Hide Others", "Show All", "-", "Quit Zarn"}));
  EXPECT_EQ(labels(en.menus[1]),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(labels(en.menus[2]), (std::vector<std::string>{"Zoom In", "Zoom Out", "Actual Size",
                                                           "-", "Enter Full Screen"}));
  // The label lists say nothing about kinds: two zoom items with their kinds swapped would still
  // pass the comparison above.
  EXPECT_EQ(en.menus[2].items[0].kind, Predefined::ZoomIn);
  EXPECT_EQ(en.menus[2].items[1].kind, Predefined::ZoomOut);
  EXPECT_EQ(en.menus[2].items[2].kind, Predefined::ActualSize);
  EXPECT_EQ(labels(en.menus[3]),
            (std::vector<std::string>{"Minimize", "Maximize", "-", "Close Window"}));
  EXPECT_EQ(en.menus[3].items[3].kind, Predefined::CloseWindow);
}

TEST(BuildMenu, SwitchingLanguageReplacesEveryLabel) {
  auto es = build_menu(UiLocale::Spanish);
  auto zh = build_menu(UiLocale::Chinese);
  EXPECT_EQ(es.menus[2].title, "Visualización");
  // Indexes count separators too: About is 0, Services 2, Hide 4 and Hide Others 5.
  EXPECT_EQ(es.menus[0].items[5].label, "Ocultar otras ventanas");
  EXPECT_EQ(zh.menus[0].title, "Zarn");
  EXPECT_EQ(zh.menus[1].title, "编辑");
  EXPECT_EQ(zh.menus[2].title, "显示");
  EXPECT_EQ(zh.menus[3].title, "窗口");
  EXPECT_EQ(zh.menus[0].items.back().label, "退出 Zarn");
  // Compares items only, not menu titles, because the first title is "Zarn" in both languages.
  for (std::size_t m = 0; m < 4; ++m) {
    for (std::size_t i = 0; i < es.menus[m].items.size(); ++i) {
      EXPECT_EQ(es.menus[m].items[i].kind, zh.menus[m].items[i].kind);
      // Separators have an empty label in both languages, so the inequality below would fail for
      // them.
      if (es.menus[m].items[i].kind != Predefined::Separator) {
        EXPECT_NE(es.menus[m].items[i].label, zh.menus[m].items[i].label);
      }
    }
  }
}

}  // namespace
}  // namespace zarn::native_menu
