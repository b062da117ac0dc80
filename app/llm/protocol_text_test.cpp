/*
 * Checks strip against a table of inputs, the fixed texts word for word, and the range check of
 * the retry setting.
 */
#include "app/llm/protocol_text.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::protocol_text {
namespace {

TEST(ProtocolText, Strip) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Two cases differ by one name: an unclosed invoke drops all that follows it, an unclosed
  // parameter only its tag, which leaves both spaces in "a  b". In nested_leaves_stray_close the
  // block pattern stops at the first close and the tag pattern removes the second. The untouched
  // case keeps its outer spaces and four line feeds because nothing was removed.
  const Case cases[] = {
      {"untouched", "  hi\n\n\n\nthere  ", "  hi\n\n\n\nthere  "},
      {"block_after_greeting",
       "Hello\n<function_calls>\n<invoke name=\"x\">\n<parameter "
       "name=\"a\">1</parameter>\n</invoke>\n</function_calls>\n",
       "Hello"},
      {"unterminated_invoke", "Checking <invoke name=\"ps\">\nrest of it", "Checking"},
      {"unterminated_parameter_only_tag", "a <parameter name=\"x\"> b", "a  b"},
      {"capitals_blank_prefix", "x < ANTML:INVOKE foo=1>y</invoke > z", "x  z"},
      {"invoker_stays", "<invoker>ok</invoker>", "<invoker>ok</invoker>"},
      {"any_prefixed_tag", std::string("a<") + "antml" + ":whatever_name>b<whatever>",
       "ab<whatever>"},
      {"nested_leaves_stray_close", "<invoke><invoke>x</invoke></invoke>end", "end"},
      {"line_feeds", "a<parameter>\n\n\n\nb", "a\n\nb"},
      {"crlf_runs_kept", "a<parameter>\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
      {"only_markup", "<function_calls><invoke>x</invoke></function_calls>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip(c.in), c.want);
  }
}

TEST(ProtocolText, FixedTexts) {
  EXPECT_EQ(
      friendly_message(),
      R"({"code":"model_protocol_text","kind":"info","summary":"Zarn could not put an answer together this time. Your message is saved; please send it again."})");
  // A name of 100 characters is cut to 64, and an empty tool list leaves only a space between the
  // colon and the full stop.
  EXPECT_EQ(unknown_tool_message(std::string(100, 'n'), {}),
            "Not run: there is no tool named `" + std::string(64, 'n') +
                "`, so nothing happened. Do not call it again and do not repeat this message in "
                "your answer. Available tools: . Use one of them, or answer in plain text.");
  EXPECT_NE(unknown_tool_message("x", {"a", "read_tool_result"})
                .find("Available tools: a, read_tool_result."),
            std::string::npos);
}

TEST(ProtocolText, RetriesSetting) {
  // "4" is one above the upper bound of 3, so init_settings returns before it stores a value.
  auto bad = init_settings([](std::string_view) { return std::optional<std::string>("4"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            R"(ZARN_PROTOCOL_TEXT_RETRIES must be a whole number from 0 to 3 (got "4"))");
}

}  // namespace
}  // namespace zarn::agent::protocol_text
