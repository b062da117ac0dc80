/*
 * Pins down language detection, the fallback order, the exact wording of the notes and which
 * settings error is reported. The window language is process-wide state, so the test that changes
 * it puts "en" back at the end.
 */
#include "app/llm/reply_language.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::reply_language {
namespace {

using llm_client::Blocks;
using llm_client::Message;
using llm_client::TextBlock;
using llm_client::ToolResultBlock;

TEST(ReplyLanguage, Detect) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Near pairs show the thresholds. "la impresora no funciona desde ayer" holds one listed
  // function word and reads as English, "el archivo de la carpeta" holds three and reads as
  // Spanish. "ok" stays under the minimum of two words, while removing the link and the code in
  // backticks leaves "see" and "and", just enough for "en".
  const Case cases[] = {
      {"Hola, ¿puedes ayudarme?", "es"},
      {"my wifi keeps dropping", "en"},
      {"ok", std::nullopt},
      {"la impresora no funciona desde ayer", "en"},
      {"el archivo de la carpeta", "es"},
      {"```\nsudo rm x y z\n```", std::nullopt},
      {"```\nls -la here now\n```\nmi computadora es lenta", "es"},
      {"Error: file not found", std::nullopt},
      {"I tried to print this page: nothing happens", "en"},
      {"set x=1 in the config", std::nullopt},
      {"请帮我看看 wifi", "zh"},
      {"これはテストです", std::nullopt},
      {"> quoted text from the log\nok", std::nullopt},
      {"see https://example.com/a/b and `some code here`", "en"},
      {"ÁRBOL grande", "es"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect(c.text), c.want);
  }
}

TEST(ReplyLanguage, DecideAndNormalize) {
  EXPECT_EQ(decide_for_turn("Hola, ¿qué tal?", false, "en", "zh"), "es");
  // The same Spanish text as above, but as a confirmation it is not looked at, and the previous
  // "en" stands.
  EXPECT_EQ(decide_for_turn("Hola, ¿qué tal?", true, "en", "zh"), "en");
  EXPECT_EQ(decide_for_turn("ok", false, std::nullopt, "zh-CN"), "zh");
  // "fr" is not one of the three codes and is passed over; with no interface either, "en" remains.
  EXPECT_EQ(decide_for_turn("ok", false, "fr", std::nullopt), "en");
  EXPECT_EQ(normalized_interface(" ZH_tw"), "zh");
  EXPECT_EQ(normalized_interface("pt-BR"), "en");
  EXPECT_EQ(normalized_interface(std::nullopt), "en");
  set_current_interface("es-ES");
  EXPECT_EQ(current_interface(), "es");
  set_current_interface(std::nullopt);
  EXPECT_EQ(current_interface(), "en");
}

TEST(ReplyLanguage, Notes) {
  EXPECT_EQ(
      system_note("es", false, "en"),
      "\n\n## Reply language for this turn\nThe user's latest message is written in Spanish "
      "(Español). Write this entire reply in Spanish (Español): plans, steps, findings, the "
      "situation line and anything you say after a tool result or a skipped step, even if the "
      "interface, earlier turns or tool output use another language. Only the `reason` of a "
      "tool call that needs approval stays in English.");
  // With reply and interface both Chinese, the last sentence has no "Only". A confirmation also
  // drops the claim that the message was written in that language.
  EXPECT_TRUE(system_note("zh", true, "zh-CN")
                  .ends_with("\nReply in Chinese (中文): plans, steps, findings, the situation "
                             "line and anything you say "
                             "after a tool result or a skipped step, even if the interface, "
                             "earlier turns or tool output "
                             "use another language. The `reason` of a tool call that needs "
                             "approval is in Chinese (中文)."));

  std::vector<Message> messages = {
      Message{"user", std::string("hola amigo")},
      Message{"assistant", std::string("...")},
      Message{"user", Blocks{ToolResultBlock{"c", "out", std::nullopt}}},
  };
  // The last user message holds a tool result, so the note goes past it to the first message,
  // whose string turns into two blocks.
  append_to_turn(messages, "es", false);
  const auto& first = std::get<Blocks>(messages[0].content);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(first[1]).text,
            "(This message is written in Spanish (Español). Reply in Spanish (Español).)");
  EXPECT_EQ(std::get<Blocks>(messages[2].content).size(), 1u);
  std::vector<Message> none = {Message{"assistant", std::string("x")}};
  append_to_turn(none, "en", true);
  EXPECT_TRUE(std::holds_alternative<std::string>(none[0].content));
}

TEST(ReplyLanguage, SettingsReportTheFirstInvalid) {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ZARN_REPLY_LANGUAGE_HAN_SHARE_PERCENT") return "99";
    if (name == "ZARN_REPLY_LANGUAGE_COLON_MIN_WORDS") return "0";
    return std::nullopt;
  };
  // Both values are out of range, and the Han share is read before the colon minimum, so its
  // message is the one returned.
  auto r = init_settings(lookup);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      R"(ZARN_REPLY_LANGUAGE_HAN_SHARE_PERCENT must be a whole number from 5 to 95 (got "99"))");
}

}  // namespace
}  // namespace zarn::agent::reply_language
