/*
 * Feeds literal requests to reply_to and checks the message that comes back, then checks the level
 * thresholds of estimate_for directly. Most requests come from one helper that offers two tools,
 * one callable without input and one that requires a command, so that both ways of choosing a tool
 * are reached.
 */
#include "devservice/responder.hpp"

#include <gtest/gtest.h>

namespace zarn::devservice::responder {
namespace {

nlohmann::json request(nlohmann::json messages) {
  auto r = nlohmann::json::parse(R"({"model":"zarn","tools":[
      {"name":"mac_disk_usage","input_schema":{"type":"object"}},
      {"name":"shell_run","input_schema":{"type":"object","required":["command"]}}]})");
  r["messages"] = std::move(messages);
  return r;
}

TEST(Responder, AnswersTextCallsAToolAndReadsItsResult) {
  auto text = reply_to(request(nlohmann::json::parse(R"([{"role":"user","content":"hello"}])")));
  EXPECT_EQ(text["content"][0]["type"], "text");
  EXPECT_EQ(text["stop_reason"], "end_turn");

  // "disk" is a word of mac_disk_usage, which has no required input, so the word alone is enough.
  auto call =
      reply_to(request(nlohmann::json::parse(R"([{"role":"user","content":"my disk is full"}])")));
  // Messages and tools that are not objects must be passed over without an exception.
  EXPECT_NO_THROW(reply_to(nlohmann::json::parse(R"({"messages":[1,[2]],"tools":[3]})")));
  ASSERT_EQ(call["content"].size(), 2u);
  EXPECT_EQ(call["content"][1]["type"], "tool_use");
  EXPECT_EQ(call["content"][1]["name"], "mac_disk_usage");
  EXPECT_EQ(call["stop_reason"], "tool_use");

  auto after = reply_to(request(nlohmann::json::parse(
      R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"12 GB free"}]}])")));
  EXPECT_NE(after["content"][0]["text"].get<std::string>().find("12 GB free"), std::string::npos);

  // A result may be blocks: its texts are read, its pictures passed over.
  auto blocks = reply_to(request(nlohmann::json::parse(R"([{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"screen taken"},
       {"type":"image","source":{"type":"url","url":"https://example.com/s.png"}},
       {"type":"text","text":"3 windows open"}]}]}])")));
  EXPECT_NE(blocks["content"][0]["text"].get<std::string>().find("screen taken\n3 windows open"),
            std::string::npos);
}

TEST(Responder, CallsANamedToolWithTheInputWrittenInTheText) {
  // The braces inside the command string would break a search that stopped at the first closing
  // brace.
  auto call = reply_to(request(nlohmann::json::parse(
      R"([{"role":"user","content":"please run shell_run {\"command\": \"ls {x}\"} now"}])")));
  ASSERT_EQ(call["content"].size(), 2u);
  EXPECT_EQ(call["content"][1]["name"], "shell_run");
  EXPECT_EQ(call["content"][1]["input"], nlohmann::json::parse(R"({"command":"ls {x}"})"));

  // In turn: braces around text that does not parse, no opening brace, and a closing brace before
  // the opening one. Each text still names the tool, so the call is made with an empty input.
  for (const char* text : {"shell_run {not json}", "shell_run [1] }", "shell_run } {"}) {
    SCOPED_TRACE(text);
    auto plain = reply_to(request(nlohmann::json::array({{{"role", "user"}, {"content", text}}})));
    EXPECT_EQ(plain["content"][1]["input"], nlohmann::json::object());
  }
}

TEST(Responder, EstimateFollowsTheLevelRule) {
  // The first three counts are the lowest of their levels, so an off-by-one in the rounding or a
  // strict comparison fails here.
  EXPECT_EQ(estimate_for(46080)["level"], "warning");
  EXPECT_EQ(estimate_for(55296)["level"], "critical");
  EXPECT_EQ(estimate_for(61440)["level"], "blocked");
  EXPECT_EQ(estimate_for(std::uint64_t{1} << 40)["inputTokens"], UINT32_MAX);
  EXPECT_EQ(estimate_for(100)["level"], "normal");
  EXPECT_EQ(estimate_for(100)["totalLimit"], 65536);
}

}  // namespace
}  // namespace zarn::devservice::responder
