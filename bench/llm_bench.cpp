// Speed of the LLM client's wire formats: writing a turn's request (200
// messages, 42 tool definitions) and reading a 100 KiB reply.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "app/llm/client.hpp"
#include "app/llm/prompts.hpp"

namespace {

using namespace zarn::agent::llm_client;

// Builds synthetic input in memory and times only the conversion between the client's types and
// JSON text. The request benchmark turns messages, tool definitions and a system prompt into a
// prepared request and then a body; the reply benchmark parses one fixed body again and again.
// Input is made before each loop, and both report the body size so times can be set against bytes.
std::vector<ToolDef> tools() {
  std::vector<ToolDef> out;
  for (int i = 0; i < 42; ++i) {
    // Doubled braces are literal ones to fmt, and {0} puts the tool's number in the description,
    // so no two schemas are alike. The text must stay valid JSON, as the parsed result is
    // dereferenced directly.
    auto schema = zarn::json::parse(fmt::format(
        R"({{"type":"object","properties":{{"path":{{"type":"string","description":"Folder to look at {0}"}},)"
        R"("limit":{{"type":"integer","minimum":1,"maximum":500}},"reason":{{"type":"string"}}}},"required":["path"]}})",
        i));
    out.push_back(ToolDef{fmt::format("tool_number_{}", i),
                          "Reads something about the computer and reports it in a few lines.",
                          *schema});
  }
  return out;
}

std::vector<Message> conversation() {
  std::vector<Message> out;
  const std::string text(400, 'w');
  // Four-step cycle, 50 times over: user text, assistant text with a tool call, the tool's result,
  // assistant text. Roles therefore alternate throughout.
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 0) {
      out.push_back(Message{"user", text});
    } else if (i % 4 == 1) {
      out.push_back(Message{
          "assistant",
          Blocks{TextBlock{text},
                 ToolUseBlock{fmt::format("call_{}", i), "tool_number_3",
                              *zarn::json::parse(R"({"path":"~/Downloads","limit":20})")}}});
    } else if (i % 4 == 2) {
      // The result names the call made one message earlier: at i = 2 it answers call_1.
      out.push_back(Message{"user", Blocks{ToolResultBlock{fmt::format("call_{}", i - 1),
                                                           std::string(1500, 'o'), std::nullopt}}});
    } else {
      out.push_back(Message{"assistant", text});
    }
  }
  return out;
}

void BM_BuildAndWriteRequest(benchmark::State& state) {
  const auto client = LlmClient::with_subscription("https://svc.example", "tok");
  const auto messages = conversation();
  const auto defs = tools();
  const auto system =
      zarn::agent::prompts::system_prompt_blocks("macOS 14.5", "", "en", "chat", true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Preparing and writing are timed together, with the request rebuilt from the same input on
    // every pass.
    auto request = client.prepare_message_request(messages, defs, system);
    auto body = write_request(request);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndWriteRequest)->Unit(benchmark::kMicrosecond);

void BM_ReadReply100KiB(benchmark::State& state) {
  std::string content;
  // Stops at the first block that brings the content to 102,400 bytes, so the body ends a little
  // above 100 KiB. Every fifth block (i = 4, 9, ...) is a short tool call; the others hold 2,000
  // copies of a letter that returns to 'a' at i = 26.
  for (int i = 0; content.size() < 100 * 1024; ++i) {
    if (i) content += ",";
    content +=
        i % 5 == 4
            ? fmt::format(
                  R"({{"type":"tool_use","id":"t{}","name":"shell_run","input":{{"command":"du -sh ~/Downloads","reason":"Measure the folder"}}}})",
                  i)
            : fmt::format(R"({{"type":"text","text":"{}"}})", std::string(2000, 'a' + i % 26));
  }
  const std::string body =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[)" + content +
      R"(],"model":"zarn","stop_reason":"end_turn","usage":{"input_tokens":12000,"output_tokens":900}})";
  for (auto _ : state) {
    auto r = read_response(body);
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadReply100KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
