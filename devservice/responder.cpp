/*
 * Answers a chat request with a fixed-rule assistant message and estimates its input tokens.
 * reply_to counts the request, then looks at its last message: a tool result is quoted back, a
 * text that matches an offered tool becomes a tool call, and other text is echoed. A client that
 * sends back the result of a call thus gets a closing text, not another call. Counting prices
 * images by their pixels and takes their base64 out of the text bytes. Apart from the counter
 * behind the ids, no state outlives a request.
 */
#include "devservice/responder.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "devservice/image_tokens.hpp"

namespace zarn::devservice::responder {
namespace {

// Message and tool call ids draw on this one counter, atomic so that concurrent replies get
// different numbers. A first reply that calls a tool uses toolu_dev_1, then msg_dev_2.
std::atomic<unsigned> g_counter{0};

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7F may have as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A tool result's content: a text, or blocks whose texts are joined (its
// images say nothing to these rules).
std::string text_of(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& block : content) {
    if (!block.is_object() || block.value("type", std::string()) != "text") continue;
    if (!text.empty()) text += '\n';
    text += block.value("text", std::string());
  }
  return text;
}

// The text the user typed last, and whether the last message is a tool result.
struct LastTurn {
  std::string text;
  std::string tool_result;
  bool is_tool_result = false;
};

// Reads the final message whatever its role. Among its blocks the first non-empty text is kept,
// while a later tool result replaces an earlier one. Malformed input gives an empty turn, not an
// error.
LastTurn last_turn(const nlohmann::json& messages) {
  LastTurn t;
  if (!messages.is_array() || messages.empty() || !messages.back().is_object()) return t;
  const auto& last = messages.back();
  // Missing content becomes null, which passes neither type test below; the reference keeps the
  // resulting value alive.
  const auto& content = last.contains("content") ? last["content"] : nlohmann::json();
  if (content.is_string()) {
    t.text = content.get<std::string>();
    return t;
  }
  if (!content.is_array()) return t;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const auto type = block.value("type", std::string());
    if (type == "tool_result") {
      t.is_tool_result = true;
      t.tool_result = text_of(block.contains("content") ? block["content"] : nlohmann::json());
    } else if (type == "text" && t.text.empty()) {
      t.text = block.value("text", std::string());
    }
  }
  return t;
}

// A tool the rule may call: one named in the text, else one without
// required inputs whose name shares a word with the text.
const nlohmann::json* pick_tool(const nlohmann::json& tools, const std::string& text) {
  // The result points into the caller's array, which must outlive it.
  if (!tools.is_array()) return nullptr;
  const std::string l = lower(text);
  for (const auto& tool : tools)
    if (tool.is_object() && tool.value("name", std::string()).size() > 0 &&
        l.find(lower(tool.value("name", std::string()))) != std::string::npos)
      return &tool;
  // Second pass, by the underscore-separated words of a name: "mac_disk_usage" offers "disk" and
  // "usage", while "mac" is under four characters and is skipped. "my disk is full" therefore
  // picks it. The first match in the offered order wins.
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    const auto schema = tool.value("input_schema", nlohmann::json::object());
    // A single shared word brings no arguments, so a tool that requires some is reached by its
    // full name alone.
    if (schema.contains("required") && !schema["required"].empty()) continue;
    const std::string name = tool.value("name", std::string());
    std::size_t start = 0;
    while (start < name.size()) {
      auto end = name.find('_', start);
      if (end == std::string::npos) end = name.size();
      auto word = name.substr(start, end - start);
      if (word.size() >= 4 && l.find(word) != std::string::npos) return &tool;
      start = end + 1;
    }
  }
  return nullptr;
}

// The tool input written in the text as one JSON object ("move_to_trash
// {\"path\": ...}"), so a test or a person can make the rule call a tool with
// real arguments; an empty input otherwise.
nlohmann::ordered_json input_in(const std::string& text) {
  // Spans the first opening to the last closing brace, so nested braces and braces inside strings
  // stay within the object.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return nlohmann::ordered_json::object();
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // the empty input.
  auto input = nlohmann::ordered_json::parse(text.substr(open, close - open + 1), nullptr, false);
  return input.is_object() ? input : nlohmann::ordered_json::object();
}

nlohmann::ordered_json message(nlohmann::ordered_json content, const char* stop_reason,
                               std::uint64_t tokens) {
  nlohmann::ordered_json r;
  r["id"] = fmt::format("msg_dev_{}", ++g_counter);
  r["type"] = "message";
  r["role"] = "assistant";
  r["content"] = std::move(content);
  r["model"] = "zarn";
  r["stop_reason"] = stop_reason;
  r["usage"] = {{"input_tokens", tokens}, {"output_tokens", 24}};
  return r;
}

nlohmann::ordered_json text_block(std::string text) {
  return nlohmann::ordered_json{{"type", "text"}, {"text", std::move(text)}};
}

struct Count {
  std::uint64_t image_tokens = 0;
  std::uint64_t image_data_bytes = 0;  // base64 texts, left out of the text count
};

// Images sit in a message's content and in a tool result's content.
void count_images(const nlohmann::json& content, Count& count) {
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    if (block.value("type", std::string()) == "image") {
      // An image whose size cannot be read still adds the count of the largest admitted image.
      count.image_tokens += image_tokens::tokens_of_block(block);
      const auto source = block.find("source");
      if (source != block.end() && source->is_object()) {
        // A URL source has no data text, so its address stays in the text count.
        const auto data = source->find("data");
        if (data != source->end() && data->is_string())
          count.image_data_bytes += data->get_ref<const std::string&>().size();
      }
    } else if (block.value("type", std::string()) == "tool_result") {
      if (const auto inner = block.find("content"); inner != block.end())
        count_images(*inner, count);
    }
  }
}

}  // namespace

nlohmann::ordered_json reply_to(const nlohmann::json& request) {
  if (!request.is_object()) return message(nlohmann::ordered_json::array(), "end_turn", 0);
  // The parsed request no longer has its original bytes, so its compact dump stands in for the
  // body length; whitespace between the tokens of the original is not counted.
  const std::uint64_t tokens = input_tokens(request, request.dump().size());
  const auto turn = last_turn(request.value("messages", nlohmann::json::array()));
  // Tested before the tools, since words in the same message could otherwise start another call.
  if (turn.is_tool_result) {
    std::string summary = turn.tool_result.substr(0, 400);
    return message(
        nlohmann::ordered_json::array({text_block("Here is what the check found:\n\n" + summary)}),
        "end_turn", tokens);
  }
  // This copy must stay in scope while the pointer from pick_tool is used.
  const auto tools = request.value("tools", nlohmann::json::array());
  if (const auto* tool = pick_tool(tools, turn.text)) {
    nlohmann::ordered_json call{{"type", "tool_use"},
                                {"id", fmt::format("toolu_dev_{}", ++g_counter)},
                                {"name", tool->value("name", std::string())},
                                {"input", input_in(turn.text)}};
    return message(nlohmann::ordered_json::array({text_block("Let me check that."), call}),
                   "tool_use", tokens);
  }
  std::string text = turn.text.empty()
                         ? std::string("Hello! Tell me what is wrong with your computer.")
                         : fmt::format("This is the local stand-in service. You wrote: {}",
                                       turn.text.substr(0, 400));
  return message(nlohmann::ordered_json::array({text_block(std::move(text))}), "end_turn", tokens);
}

std::uint64_t input_tokens(const nlohmann::json& request, std::size_t body_bytes) {
  Count count;
  if (request.is_object()) {
    const auto messages = request.find("messages");
    if (messages != request.end() && messages->is_array())
      for (const auto& m : *messages)
        if (m.is_object())
          if (const auto content = m.find("content"); content != m.end())
            count_images(*content, count);
  }
  // The floor of zero keeps the unsigned subtraction from wrapping. A 4,400-byte body with 4,000
  // characters of base64 for a 640 x 480 picture counts 400 / 4 + 410 = 510.
  const std::uint64_t text_bytes =
      body_bytes > count.image_data_bytes ? body_bytes - count.image_data_bytes : 0;
  return text_bytes / 4 + count.image_tokens;
}

std::uint64_t input_tokens(std::string_view body) {
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_discarded()) return body.size() / 4;
  return input_tokens(request, body.size());
}

nlohmann::ordered_json estimate_for(std::uint64_t counted) {
  constexpr std::uint32_t kInputLimit = 61440;
  // Saturates before narrowing: 2^40 would otherwise truncate to 0 and be reported as "normal".
  const std::uint64_t tokens64 = std::min<std::uint64_t>(counted, UINT32_MAX);
  const auto tokens = static_cast<std::uint32_t>(tokens64);
  const std::uint64_t l = kInputLimit;
  // Tested from the highest level down, with the fractions rounded up: "warning" starts at three
  // quarters of the limit, 46080, "critical" at nine tenths, 55296, and "blocked" at 61440 itself.
  const char* level = tokens >= l                  ? "blocked"
                      : tokens >= (9 * l + 9) / 10 ? "critical"
                      : tokens >= (3 * l + 3) / 4  ? "warning"
                                                   : "normal";
  nlohmann::ordered_json s;
  s["policyVersion"] = "zarn-context-v1";
  s["inputTokens"] = tokens;
  s["inputLimit"] = kInputLimit;
  s["outputReserve"] = 4096;
  s["totalLimit"] = kInputLimit + 4096;
  s["level"] = level;
  s["countingMethod"] = "deepseek-v4.1-estimate";
  s["reservationMicrousd"] = 0;
  return s;
}

}  // namespace zarn::devservice::responder
