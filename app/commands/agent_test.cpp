// Whole turns over loopback HTTP against the stand-in service's scripted
// model: tool calls with approvals, cancel, failures before the first reply,
// and the dead-loop stop.
#include "app/commands/agent.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent/testing/agent_fixture.hpp"
#include "app/agent/tool_execution.hpp"
#include "app/commands/session.hpp"
#include "devservice/service.hpp"

namespace zarn::commands::agent {
namespace {

using devservice::ScriptedReply;

// A tool that needs the user's Yes and counts its runs.
class ChangeTool final : public tools::Tool {
 public:
  explicit ChangeTool(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
  std::string_view name() const override { return "test_change"; }
  std::string_view description() const override { return "Changes a test setting."; }
  json::Value input_schema() const override {
    return json::Value::parse(
        R"({"type":"object","properties":{"reason":{"type":"string"},"value":{"type":"string"}}})");
  }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  Result<tools::ToolResult> execute(const json::Value& input) const override {
    ++*runs_;
    tools::ToolResult r;
    r.output = "changed to " + input.value("value", std::string("?"));
    return r;
  }

 private:
  std::shared_ptr<std::atomic<int>> runs_;
};

std::string tool_reply(const std::string& id, const std::string& value) {
  return R"({"id":"m","type":"message","role":"assistant","content":[{"type":"tool_use","id":")" +
         id + R"(","name":"test_change","input":{"reason":"Turn the test setting to )" + value +
         R"( so the fault goes away.","value":")" + value +
         R"("}}],"model":"zarn","stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":1}})";
}
std::string text_reply(const std::string& text) {
  return R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":)" +
         json::dump(json::Value(text)) +
         R"(}],"model":"zarn","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
}

class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.reset();  // the client lets go of its connections before the old service stops
    service.reset();
    service = std::make_unique<devservice::DevService>(devservice::Options{});
    ASSERT_TRUE(service->start());
    zarn::agent::ToolRouter router;
    router.register_tool(std::make_unique<ChangeTool>(runs));
    fx = std::make_unique<zarn::agent::testing::AgentFixture>(service->base_url(), "token",
                                                              std::move(router));
    auto created = session::create_session(*fx->state);
    ASSERT_TRUE(created) << created.error();
    sid = (*created)["id"].get<std::string>();
    state().cancel_requested->store(false);
  }
  app::AppState& state() { return *fx->state; }
  void push(std::string body) {
    service->script().push("/v1/messages", ScriptedReply::json(200, std::move(body)));
  }
  std::future<std::expected<json::Ordered, std::string>> start(std::string message) {
    return std::async(std::launch::async, [this, message] {
      return send_message_v2(fx->emitter, state(), sid, message, false, std::nullopt);
    });
  }
  // The payload of the first event of that name, waiting until it comes.
  // A "debug-log" event is found by its event type.
  json::Value wait_event(const std::string& name, const std::string& debug_type = "") {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(fx->emitter.mutex);
        for (const auto& [event, payload] : fx->emitter.events) {
          if (event != name) continue;
          auto value = json::Value::parse(payload);
          if (debug_type.empty() || value["event_type"] == debug_type) return value;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string seen;
    {
      std::lock_guard lock(fx->emitter.mutex);
      for (const auto& [event, payload] : fx->emitter.events) seen += event + " " + payload + "\n";
    }
    ADD_FAILURE() << "no event " << name << "; seen:\n" << seen;
    return {};
  }
  std::string last_request_body() {
    std::string body;
    for (const auto& r : service->requests())
      if (r.path == "/v1/messages") body = r.body;
    return body;
  }

  std::unique_ptr<devservice::DevService> service;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<zarn::agent::testing::AgentFixture> fx;
  std::string sid;
};

TEST_F(AgentTurnTest, ApprovedDeniedAndTimedOutCalls) {
  struct Case {
    const char* name;
    int answer;  // 1 Yes, 0 No, -1 let it time out
    int runs;
    const char* result_fragment;
  };
  for (const Case& c :
       {Case{"approved", 1, 1, "changed to on"}, Case{"denied", 0, 0, "Action denied by user"},
        Case{"timed out", -1, 0, "Action denied by user"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    zarn::agent::set_approval_timeout_for_testing(c.answer < 0 ? 1 : 300);
    push(tool_reply("call_1", "on"));
    push(text_reply(
        R"(Done.<assistant_ui>{"kind":"done","summary":"The setting is on."}</assistant_ui>)"));
    auto turn = start("Please fix my setting");
    auto request = wait_event("approval-request");
    EXPECT_EQ(request["tool_name"], "test_change");
    EXPECT_EQ(request["reason"], "Turn the test setting to on so the fault goes away.");
    std::string id = request["approval_id"];
    if (c.answer >= 0) {
      EXPECT_TRUE(resolve_approval(*state().pending_approvals, id, c.answer == 1));
      EXPECT_FALSE(resolve_approval(*state().pending_approvals, id, true));
    } else {
      EXPECT_EQ(wait_event("approval-timeout")["approval_id"], id);
    }
    auto result = turn.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(runs->load(), c.runs);
    EXPECT_NE(last_request_body().find(c.result_fragment), std::string::npos);
    EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "2");
    EXPECT_EQ(fx->scalar("SELECT title FROM sessions WHERE id='" + sid + "'"),
              "Please fix my setting");
    runs->store(0);
  }
  zarn::agent::set_approval_timeout_for_testing(300);
}

TEST_F(AgentTurnTest, CancelDuringAStalledRequestLeavesNoTrace) {
  ScriptedReply stall;
  stall.stall = true;
  service->script().push("/v1/messages", stall);
  auto turn = start("hello");
  wait_event("debug-log", "llm_request");
  auto began = std::chrono::steady_clock::now();
  cancel_processing(fx->emitter, state());
  auto result = turn.get();
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled_before_admission");
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
  std::lock_guard lock(state().orchestrator->mutex);
  EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
}

TEST_F(AgentTurnTest, FailureBeforeTheFirstReplyLeavesNoTrace) {
  service->script().push(
      "/v1/messages",
      ScriptedReply::json(400, R"({"error":{"type":"invalid_request","message":"bad"}})"));
  auto result = start("hello").get();
  ASSERT_FALSE(result);
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
  std::lock_guard lock(state().orchestrator->mutex);
  EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
}

TEST_F(AgentTurnTest, ThreeIdenticalBatchesStopTheTurnWithEveryCallAnswered) {
  zarn::agent::set_approval_timeout_for_testing(300);
  // An unknown tool fails without a question, so the batches repeat freely.
  std::string unknown =
      R"({"id":"m","type":"message","role":"assistant","content":[{"type":"tool_use","id":"c","name":"nope","input":{"a":1}}],"model":"zarn","stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":1}})";
  for (int i = 0; i < 3; ++i) push(unknown);
  auto result = start("loop").get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE((*result)["text"].get<std::string>().find("repeating the same steps"),
            std::string::npos);
  std::lock_guard lock(state().orchestrator->mutex);
  const auto& messages = fx->orch().get_session(sid)->messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().role, "user");  // the last calls have their results
}

TEST(AgentEventMessage, CardEventsGiveTheirTurnMessage) {
  EXPECT_EQ(event_message("USER_CONFIRM", "garbage").value(), "Go ahead");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", R"({"answer":"Yes","answers":[1]})").value(),
            "Yes");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", R"({"answers":["a","b"]})").value(),
            R"(["a","b"])");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", "{}").value(), "provided");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", std::nullopt).error(), "payload required");
  EXPECT_TRUE(
      event_message("USER_ANSWER_QUESTION", "nope").error().starts_with("invalid payload: "));
}

}  // namespace
}  // namespace zarn::commands::agent
