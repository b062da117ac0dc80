/*
 * Cuts tool-protocol markup out of model text and builds the fixed replies that go with it. strip
 * runs its patterns in a set order, blocks, unterminated openings, then single tags, and tidies
 * whitespace only if something was removed. The compiled patterns and the retry count each sit in
 * a SetOnce that is filled on first use, or for the count by init_settings.
 */
#include "app/llm/protocol_text.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/text/regex.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent::protocol_text {
namespace {

using tools::text::first_chars;

constexpr std::array<std::string_view, 5> kNames = {"tool_use_error", "function_calls",
                                                    "function_results", "invoke", "parameter"};
constexpr std::string_view kAll = "tool_use_error|function_calls|function_results|invoke|parameter";
// With parameter left out, a lone parameter opening loses only its tag, while a lone invoke
// opening takes the rest of the text with it.
constexpr std::string_view kUnterminated = "tool_use_error|function_calls|function_results|invoke";

using tools::regex::Regex;

struct Patterns {
  std::vector<std::unique_ptr<Regex>> blocks;
  std::unique_ptr<Regex> unterminated;
  std::unique_ptr<Regex> tag;
};

const Patterns& patterns() {
  static SetOnce<Patterns> p;
  return p.get_or_init([] {
    Patterns out;
    // The lazy body ends at the first close of the same name, so an invoke nested in an invoke
    // leaves one stray close for the tag pattern. The \b after the name spares words such as
    // invoker.
    for (auto name : kNames)
      out.blocks.push_back(std::make_unique<Regex>(
          fmt::format(R"((?is)<\s*(?:antml:)?{0}\b[^>]*>.*?<\s*/\s*(?:antml:)?{0}\s*>)", name),
          "protocol block pattern"));
    out.unterminated = std::make_unique<Regex>(
        fmt::format(R"((?is)<\s*(?:antml:)?(?:{})\b[^>]*>.*$)", kUnterminated),
        "protocol unterminated pattern", PCRE2_DOLLAR_ENDONLY);
    out.tag = std::make_unique<Regex>(
        fmt::format(R"((?i)<\s*/?\s*(?:antml:[a-z_]+|(?:{}))\b[^>]*>)", kAll),
        "protocol tag pattern");
    return out;
  });
}

SetOnce<std::uint32_t> g_retries;

}  // namespace

std::string strip(std::string_view text) {
  const auto& p = patterns();
  std::string out(text);
  // Complete blocks go first, because the unterminated pattern runs to the end of the text and
  // would take any prose after a closed block.
  for (const auto& block : p.blocks) out = tools::regex::replace_all(*block, out, "");
  out = tools::regex::replace_all(*p.unterminated, out, "");
  out = tools::regex::replace_all(*p.tag, out, "");
  if (out == text) return out;
  std::string_view trimmed = env::trim_unicode_space(out);
  std::string result;
  result.reserve(trimmed.size());
  int feeds = 0;
  for (char c : trimmed) {
    // Only the first two line feeds of a run are kept; a carriage return resets the count, so CRLF
    // runs stay whole.
    if (c == '\n') {
      if (feeds < 2) result.push_back(c);
      ++feeds;
    } else {
      feeds = 0;
      result.push_back(c);
    }
  }
  return result;
}

// The sentence is spliced in unescaped, so it must hold no quote, backslash or control character.
std::string friendly_message() {
  return std::string(R"({"code":"model_protocol_text","kind":"info","summary":")") +
         std::string(kFriendlySentence) + "\"}";
}

std::string unknown_tool_message(std::string_view name, const std::vector<std::string>& available) {
  return fmt::format(
      "Not run: there is no tool named `{}`, so nothing happened. Do not call it again and do not "
      "repeat this message in your answer. Available tools: {}. Use one of them, or answer in "
      "plain text.",
      first_chars(name, 64), fmt::join(available, ", "));
}

std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = env::read_setting(lookup, kRetriesSetting);
  if (!value) return std::unexpected(value.error());
  g_retries.set(*value);
  return {};
}

std::uint32_t retries() {
  return g_retries.get_or_init([] { return env::read_or_default(kRetriesSetting); });
}

}  // namespace zarn::agent::protocol_text
