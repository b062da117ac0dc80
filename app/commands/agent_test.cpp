// Whole turns over loopback HTTP against the stand-in service's scripted
// model: tool calls with approvals, cancel, failures before the first reply,
// and the dead-loop stop.
#include "app/commands/agent.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/agent/testing/agent_fixture.hpp"
#include "app/agent/tool_execution.hpp"
#include "app/agent/turn_entry.hpp"
#include "app/attachments/import.hpp"
#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/safety.hpp"
#include "app/commands/session.hpp"
#include "app/commands/testing/inline_host.hpp"
#include "app/llm/protocol_text.hpp"
#include "devservice/service.hpp"

namespace zarn::commands::agent {
namespace {

using devservice::ScriptedReply;

// A tool that needs the user's Yes and counts its runs.
class ChangeTool final : public tools::Tool {
 public:
  // The counter is shared because the router takes ownership of the tool: the test keeps its own
  // pointer to the same number and can still read it after the tool has been moved away.
  explicit ChangeTool(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
  std::string_view name() const override { return "test_change"; }
  std::string_view description() const override { return "Changes a test setting."; }
  // The reason property is more than decoration: the text a call gives there is what the
  // approval-request event shows the user, which the approval case compares word for word.
  json::Value input_schema() const override {
    return json::Value::parse(
        R"({"type":"object","properties":{"reason":{"type":"string"},"value":{"type":"string"}}})");
  }
  // This tier makes the turn stop and ask before the tool runs, so a case that calls test_change
  // has to answer, time out or cancel, or its turn keeps waiting.
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  // The run is counted before anything else, so the counter shows whether execution was reached at
  // all. The count is atomic because the turn runs on another thread than the test. An input of
  // {"value":"on"} gives "changed to on"; a missing value gives "changed to ?".
  Result<tools::ToolResult> execute(const json::Value& input) const override {
    ++*runs_;
    tools::ToolResult r;
    r.output = "changed to " + input.value("value", std::string("?"));
    return r;
  }

 private:
  std::shared_ptr<std::atomic<int>> runs_;
};

// A read-only tool that answers a fixed text.
class FixedTool final : public tools::Tool {
 public:
  // Name and output are fixed at construction and the input is ignored, so one class can play both
  // a tool that leaks a text and the playbook loader.
  FixedTool(std::string name, std::string output)
      : name_(std::move(name)), output_(std::move(output)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "Answers a fixed text."; }
  json::Value input_schema() const override {
    return json::Value::parse(R"({"type":"object","properties":{"name":{"type":"string"}}})");
  }
  // Read-only calls run without a question, so a case using this tool can simply wait for the turn
  // without an approval thread of its own.
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value&) const override {
    tools::ToolResult r;
    r.output = output_;
    return r;
  }

 private:
  std::string name_, output_;
};

// The same text is put in test_read's output and in the session's secrets, so a search for it in
// requests, rows and events shows whether masking took place.
constexpr std::string_view kSecret = "Plum-Orchard-77";
// The layout matters: each "## Step N: ..." heading becomes one step whose label is the text after
// the colon, so this gives two steps, the first labelled "Check the cable". The source line in the
// front matter becomes the run's source, "local".
constexpr std::string_view kPlaybook =
    "---\nsource: local\n---\n# Printer\n## Step 1: Check the cable\nLook.\n## Step 2: Restart "
    "the spooler\nDo it.\n";

// A reply made of the given content blocks (a JSON array text).
std::string reply_of(const std::string& content, const std::string& stop = "end_turn") {
  // The content is pasted in unescaped, so the caller must pass a valid JSON array. A reply that
  // should have its calls carried out passes "tool_use" as the stop reason; the default ends the
  // turn.
  return R"({"id":"m","type":"message","role":"assistant","content":)" + content +
         R"(,"model":"zarn","stop_reason":")" + stop +
         R"(","usage":{"input_tokens":3,"output_tokens":1}})";
}
// Builds one block without brackets, so callers can join several with commas into one batch. The
// input is raw JSON text such as {}, and id and name go in unescaped, so they must hold no quotes.
std::string call_of(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input +
         "}";
}

// The value is used twice, in the reason the user reads and in the argument the tool receives.
// With "on" the question says "Turn the test setting to on so the fault goes away." and the tool
// answers "changed to on".
std::string tool_reply(const std::string& id, const std::string& value) {
  return R"({"id":"m","type":"message","role":"assistant","content":[{"type":"tool_use","id":")" +
         id + R"(","name":"test_change","input":{"reason":"Turn the test setting to )" + value +
         R"( so the fault goes away.","value":")" + value +
         R"("}}],"model":"zarn","stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":1}})";
}
// The text goes through the JSON writer, so quotes and line breaks in it are escaped. That lets a
// case pass assistant_ui markup or a multi-line summary as it is.
std::string text_reply(const std::string& text) {
  return R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":)" +
         json::dump(json::Value(text)) +
         R"(}],"model":"zarn","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
}

// Runs real turns against a local service whose model replies are scripted in advance. A case
// queues replies, starts the turn on a second thread, and meanwhile plays the user from the test
// thread: it waits for an event, answers or cancels, then collects the result and checks the
// database, the in-memory session and the requests the service received.
class AgentTurnTest : public ::testing::Test {
 protected:
  // The framework calls this once per test, and cases with a table call it again for each row to
  // get a new service, state and session. It does not reset the run counter, which is why those
  // loops set it back to 0 themselves.
  void SetUp() override {
    fx.reset();  // the client lets go of its connections before the old service stops
    service.reset();
    service = std::make_unique<devservice::DevService>(devservice::Options{});
    ASSERT_TRUE(service->start());
    zarn::agent::ToolRouter router;
    router.register_tool(std::make_unique<ChangeTool>(runs));
    // The secret sits in the middle of a sentence, so a case can check that only the secret is
    // masked and the words around it stay.
    router.register_tool(std::make_unique<FixedTool>(
        "test_read", "The label on the router reads " + std::string(kSecret) + "."));
    router.register_tool(std::make_unique<FixedTool>("activate_playbook", std::string(kPlaybook)));
    fx = std::make_unique<zarn::agent::testing::AgentFixture>(service->base_url(), "token",
                                                              std::move(router));
    // The session is made by the same command code the application uses, so its database row
    // exists before the first turn and starts without a title.
    auto created = session::create_session(*fx->state);
    ASSERT_TRUE(created) << created.error();
    sid = (*created)["id"].get<std::string>();
    state().cancel_requested->store(false);
  }
  app::AppState& state() { return *fx->state; }
  // Queues one reply for the next unanswered model request. Replies are used in the order they
  // were pushed, so a case must push them in the order its turn will ask, and before the turn
  // starts.
  void push(std::string body) {
    service->script().push("/v1/messages", ScriptedReply::json(200, std::move(body)));
  }
  // The turn needs its own thread because it blocks on approvals and on stalled requests that the
  // test thread has to resolve. The message is copied into the task. The future's destructor waits
  // for the task, so a case that leaves early still blocks there until the turn has ended.
  std::future<std::expected<json::Ordered, std::string>> start(std::string message) {
    return std::async(std::launch::async, [this, message] {
      return send_message_v2(fx->emitter, state(), sid, message, false, std::nullopt);
    });
  }
  // The payload of the first event of that name, waiting until it comes.
  // A "debug-log" event is found by its event type.
  json::Value wait_event(const std::string& name, const std::string& debug_type = "") {
    // Polls up to 5000 times with 2 ms pauses, so about ten seconds before giving up. The lock is
    // released before each pause; otherwise the turn could not add the event being waited for.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(fx->emitter.mutex);
        for (const auto& [event, payload] : fx->emitter.events) {
          if (event != name) continue;
          auto value = json::Value::parse(payload);
          // Events are kept and searched from the start, so a second wait for the same name
          // returns the first event again, not a newer one.
          if (debug_type.empty() || value["event_type"] == debug_type) return value;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // On a timeout the events that did arrive are listed in the failure text. The failure does not
    // stop the test: the caller gets a null value and carries on.
    std::string seen;
    {
      std::lock_guard lock(fx->emitter.mutex);
      for (const auto& [event, payload] : fx->emitter.events) seen += event + " " + payload + "\n";
    }
    ADD_FAILURE() << "no event " << name << "; seen:\n" << seen;
    return {};
  }
  // Each match overwrites the one before, so the last model request remains, or an empty text if
  // there was none. A request carries the conversation so far, including tool results, so this
  // shows what the model was told. Call it after the turn has ended.
  std::string last_request_body() {
    std::string body;
    for (const auto& r : service->requests())
      if (r.path == "/v1/messages") body = r.body;
    return body;
  }

  // The order of these members is needed: they are destroyed from the last to the first, so the
  // fixture with its client goes before the service, the same order SetUp keeps by hand.
  std::unique_ptr<devservice::DevService> service;
  // Created once per test and handed to every ChangeTool that SetUp builds, so the count carries
  // over from one table row to the next until it is stored back to 0.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<zarn::agent::testing::AgentFixture> fx;
  std::string sid;
};

TEST_F(AgentTurnTest, ApprovedDeniedAndTimedOutCalls) {
  struct Case {
    const char* name;
    int answer;  // 1 Yes, 0 No, -1 let it time out
    int runs;
    // Text expected in the second model request, where the tool result is sent. A timeout is
    // reported to the model in the same words as a No.
    const char* result_fragment;
  };
  for (const Case& c :
       {Case{"approved", 1, 1, "changed to on"}, Case{"denied", 0, 0, "Action denied by user"},
        Case{"timed out", -1, 0, "Action denied by user"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // With 1 the question closes by itself during the case; with 300 the test has ample time to
    // answer. The value is not tied to the fixture, so it stays in force for later tests until it
    // is set back at the end.
    zarn::agent::set_approval_timeout_for_testing(c.answer < 0 ? 1 : 300);
    // Two replies for two model requests: the first asks for the tool, the second follows once the
    // call has its result, whether the tool ran or was refused.
    push(tool_reply("call_1", "on"));
    push(text_reply(
        R"(Done.<assistant_ui>{"kind":"done","summary":"The setting is on."}</assistant_ui>)"));
    auto turn = start("Please fix my setting");
    // Once this event is seen the turn is waiting on the question, so the reads below look at a
    // turn that is halfway through and not at a finished one.
    auto request = wait_event("approval-request");
    // Listed, titled, while its first turn still runs.
    EXPECT_EQ(
        fx->scalar("SELECT title || ' ' || message_count FROM sessions WHERE id='" + sid + "'"),
        "Please fix my setting 1");
    EXPECT_EQ(request["tool_name"], "test_change");
    EXPECT_EQ(request["reason"], "Turn the test setting to on so the fault goes away.");
    std::string id = request["approval_id"];
    if (c.answer >= 0) {
      // An answer is taken once. The first call reaches the waiting turn and returns true; the
      // second finds no open question under that id and returns false.
      EXPECT_TRUE(resolve_approval(*state().pending_approvals, id, c.answer == 1));
      EXPECT_FALSE(resolve_approval(*state().pending_approvals, id, true));
    } else {
      EXPECT_EQ(wait_event("approval-timeout")["approval_id"], id);
    }
    auto result = turn.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(runs->load(), c.runs);
    EXPECT_NE(last_request_body().find(c.result_fragment), std::string::npos);
    // The two rows are the user's message and the final answer. The tool call and its result in
    // between add no row to this table.
    EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "2");
    EXPECT_EQ(fx->scalar("SELECT title FROM sessions WHERE id='" + sid + "'"),
              "Please fix my setting");
    runs->store(0);
  }
  zarn::agent::set_approval_timeout_for_testing(300);
}

TEST_F(AgentTurnTest, CancelDuringAStalledRequestLeavesNoTrace) {
  ScriptedReply stall;
  // The service holds this request without replying, so the turn can end only through the cancel
  // and not through a reply that happens to come first.
  stall.stall = true;
  service->script().push("/v1/messages", stall);
  auto turn = start("hello");
  // Waiting for the request event places the cancel in the model request phase. A cancel sent
  // right after start could land before the turn had got that far.
  wait_event("debug-log", "llm_request");
  // The clock starts at the cancel, not at the start of the turn, so the two-second limit below
  // measures only how fast a blocked request is abandoned.
  auto began = std::chrono::steady_clock::now();
  cancel_processing(fx->emitter, state());
  auto result = turn.get();
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled_before_admission");
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
  // The query gives 1 when the title is NULL. An approved turn has its title while it is still
  // running, so a turn stopped before its first reply must leave the session untitled again.
  EXPECT_EQ(fx->scalar("SELECT title IS NULL FROM sessions WHERE id='" + sid + "'"), "1");
  // The session is read through a pointer into the orchestrator, so its mutex is held while
  // looking. It is taken only after the turn's result is in, so the test does not hold up a turn
  // that needs it.
  std::lock_guard lock(state().orchestrator->mutex);
  EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
}

TEST_F(AgentTurnTest, FailureBeforeTheFirstReplyLeavesNoTrace) {
  // The service answers at once with an error status, so this covers the failing request, where
  // the case above covers the abandoned one. Both must leave the table and the in-memory history
  // empty.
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
  // The three replies are equal in id, tool name and input, which is what counts as a repeat. The
  // stop is a normal result with an explaining text, not an error.
  for (int i = 0; i < 3; ++i) push(unknown);
  auto result = start("loop").get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE((*result)["text"].get<std::string>().find("repeating the same steps"),
            std::string::npos);
  std::lock_guard lock(state().orchestrator->mutex);
  // Tool results are sent back in a message with the user role. Had the turn stopped right after
  // the third batch without answering it, the history would end with the assistant's calls.
  const auto& messages = fx->orch().get_session(sid)->messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().role, "user");  // the last calls have their results
}

TEST_F(AgentTurnTest, ATurnWithAnApprovalRunsThroughTheCommands) {
  zarn::agent::set_approval_timeout_for_testing(300);
  Dispatcher d;
  register_agent_commands(d);
  testing::InlineHost host(fx->state);
  // The reply callback writes into a local variable that is returned straight after dispatch, so
  // this works only because the inline host finishes the command before dispatch returns. The pair
  // holds the success flag and the payload text.
  auto invoke = [&](std::string name, json::Value args) {
    std::pair<bool, std::string> out;
    shell::Reply reply([&out](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
    EXPECT_TRUE(d.dispatch(host, shell::Invocation{name, std::move(args), reply})) << name;
    return out;
  };
  push(tool_reply("call_1", "on"));
  push(text_reply("Done."));
  // The send command does not return until the whole turn is over, so it gets its own thread while
  // the test thread sends the approval through the same dispatcher.
  auto turn = std::async(std::launch::async, [&] {
    return invoke("send_message_v2", {{"sessionId", sid},
                                      {"message", "Please fix my setting"},
                                      {"isConfirmation", false},
                                      {"imageAttachmentIds", nullptr}});
  });
  std::string approval_id;
  // Here the id is taken from the table of open questions instead of an event: its key is the
  // approval id. The lock is dropped before each pause so the turn can enter its question.
  for (int i = 0; i < 5000 && approval_id.empty(); ++i) {
    {
      std::lock_guard lock(state().pending_approvals->mutex);
      if (!state().pending_approvals->replies.empty())
        approval_id = state().pending_approvals->replies.begin()->first;
    }
    if (approval_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(approval_id.empty());
  EXPECT_EQ(invoke("approve_action", {{"approvalId", approval_id}}).second, "true");
  auto answer = turn.get();
  ASSERT_TRUE(answer.first) << answer.second;
  EXPECT_EQ(json::Value::parse(answer.second)["text"], "Done.");
  EXPECT_EQ(runs->load(), 1);
  // The question was closed by the first answer, so a repeated approval with the same id reports
  // "false" and the tool is not run again.
  EXPECT_EQ(invoke("approve_action", {{"approvalId", approval_id}}).second, "false");
}

// A window loaded again while a question is open reads the question from
// get_running_turn, exactly as the event asked it; once the question is
// answered, stopped or timed out it is not asked again, though the turn may
// run on (here its next model request stalls until the end of the case).
TEST_F(AgentTurnTest, AnOpenQuestionIsKeptForAWindowLoadedAgainUntilItCloses) {
  enum class End { Approved, Denied, Stopped, SignedOut, TimedOut };
  struct Case {
    const char* name;
    // Both the user's stop and a sign-in change are covered, since they close the question along
    // different paths: cancel_processing and stop_local_work.
    End end;
    int runs;
  };
  for (const Case& c : {Case{"approved", End::Approved, 1}, Case{"denied", End::Denied, 0},
                        Case{"stopped", End::Stopped, 0}, Case{"signed out", End::SignedOut, 0},
                        Case{"timed out", End::TimedOut, 0}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    zarn::agent::set_approval_timeout_for_testing(c.end == End::TimedOut ? 1 : 300);
    Dispatcher d;
    register_agent_commands(d);
    testing::InlineHost host(fx->state);
    // Asks the same command a reloaded window uses. Its payload is null when no turn runs, and
    // otherwise an object with the session, the step and the open question.
    auto running_turn = [&] {
      std::pair<bool, std::string> out;
      shell::Reply reply([&out](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
      EXPECT_TRUE(
          d.dispatch(host, shell::Invocation{"get_running_turn", json::Value::object(), reply}));
      EXPECT_TRUE(out.first) << out.second;
      return json::Value::parse(out.second);
    };
    push(tool_reply("call_1", "on"));
    // The stalled second request keeps the turn alive after the question is closed. Without it the
    // turn could finish first, and a null answer would say nothing about the question itself.
    ScriptedReply stall;
    stall.stall = true;
    service->script().push("/v1/messages", stall);
    auto turn = start("Please fix my setting");
    auto request = wait_event("approval-request");
    std::string id = request["approval_id"];

    auto asked = running_turn();
    EXPECT_EQ(asked["sessionId"], sid);
    EXPECT_EQ(asked["step"], nullptr);
    // The whole payload is compared, not just the id, so a field added to the event must also
    // appear in what is kept for a reloaded window.
    EXPECT_EQ(asked["approval"], request);

    switch (c.end) {
      case End::Approved:
      case End::Denied:
        EXPECT_TRUE(resolve_approval(*state().pending_approvals, id, c.end == End::Approved));
        break;
      case End::Stopped:
        cancel_processing(fx->emitter, state());
        break;
      case End::SignedOut:
        zarn::agent::stop_local_work(state());
        break;
      case End::TimedOut:
        // Nothing in this branch closes the question, so the test waits for the timeout event
        // before it reads the running turn again.
        EXPECT_EQ(wait_event("approval-timeout")["approval_id"], id);
        break;
    }
    // Read at once after the answer, without waiting for the turn's thread to wake. The question
    // must therefore be gone by the time resolve_approval returns, or this check would depend on
    // timing.
    auto after = running_turn();
    // After a stop the turn's thread may or may not have finished yet, so both a null turn and a
    // turn without a question are accepted.
    if (c.end == End::Stopped || c.end == End::SignedOut) {
      // The turn ends as well, sooner or later.
      EXPECT_TRUE(after.is_null() || after["approval"].is_null()) << after.dump();
    } else {
      EXPECT_EQ(after["sessionId"], sid) << "the turn runs on";
      EXPECT_EQ(after["approval"], nullptr) << after.dump();
      // The turn is still held by the stalled request here, so it has to be cancelled or waiting
      // for its result would block.
      cancel_processing(fx->emitter, state());
    }
    (void)turn.get();
    EXPECT_EQ(runs->load(), c.runs);
    // However the question was closed, a late Yes finds nothing to answer. This is what keeps a
    // tool from running after a stop or a timeout.
    EXPECT_FALSE(resolve_approval(*state().pending_approvals, id, true));
    EXPECT_TRUE(running_turn().is_null());
    std::lock_guard lock(state().pending_approvals->mutex);
    EXPECT_TRUE(state().pending_approvals->asked.empty()) << "a closed question stayed on record";
    runs->store(0);
  }
  zarn::agent::set_approval_timeout_for_testing(300);
}

TEST_F(AgentTurnTest, AnUndoAndATurnOfOneSessionKeepApart) {
  {
    // The guard marks the session busy for as long as it lives. While the undo side holds it, a
    // turn on that session is refused at once with session_busy; the end of the block releases it.
    auto undo = commands::safety::ProcessingGuard::try_new(state().busy_sessions, sid);
    ASSERT_TRUE(undo);
    auto refused = start("hello").get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "session_busy");
  }
  ScriptedReply stall;
  stall.stall = true;
  service->script().push("/v1/messages", stall);
  auto turn = start("hello");
  wait_event("debug-log", "llm_request");
  // The same rule from the other side: a turn waiting on the model holds the session, so an undo
  // cannot begin.
  EXPECT_FALSE(commands::safety::ProcessingGuard::try_new(state().busy_sessions, sid));
  cancel_processing(fx->emitter, state());
  EXPECT_FALSE(turn.get());
  // The mark must be gone by the time the turn's result is available, after a cancelled turn too,
  // or the session would stay blocked.
  EXPECT_TRUE(commands::safety::ProcessingGuard::try_new(state().busy_sessions, sid));
}

TEST_F(AgentTurnTest, ASignInChangeDuringARequestLeavesNoTrace) {
  ScriptedReply stall;
  stall.stall = true;
  service->script().push("/v1/messages", stall);
  auto turn = start("hello");
  wait_event("debug-log", "llm_request");
  // No cancel is requested here, yet the turn must end with the same error as a user's cancel and
  // leave as little behind.
  zarn::agent::stop_local_work(state());  // what a completed sign-in does first
  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled_before_admission");
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
  std::lock_guard lock(state().orchestrator->mutex);
  EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
}

TEST_F(AgentTurnTest, AFailedSaveOfTheUserMessageLeavesNothingForTheNextTurn) {
  // The trigger makes the database itself refuse each insert into messages, so the real save path
  // fails. The user message must then be taken out of the in-memory session as well, or memory and
  // table would disagree.
  fx->sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk is full'); "
      "END;");
  auto failed = start("first message").get();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk is full"), std::string::npos) << failed.error();
  {
    std::lock_guard lock(state().orchestrator->mutex);
    EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
  }
  fx->sql("DROP TRIGGER refuse;");
  push(text_reply("Hello."));
  auto ok = start("second message").get();
  ASSERT_TRUE(ok) << ok.error();
  // A request carries the session's history, so finding "first message" in it would mean the
  // failed turn had left its message behind.
  const std::string body = last_request_body();
  EXPECT_EQ(body.find("first message"), std::string::npos);
  EXPECT_NE(body.find("second message"), std::string::npos);
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "2");
}

TEST_F(AgentTurnTest, ASecretTheUserTypedNeverLeavesInToolOutput) {
  // The secret is stored before the turn, so it is known when the tool output arrives. Masking
  // compares texts: test_read knows nothing about secrets and returns the value in clear.
  store_secret(state(), sid, "vault", std::string(kSecret));
  push(reply_of("[" + call_of("c1", "test_read", "{}") + "]", "tool_use"));
  push(text_reply("Noted."));
  auto result = start("what is stored?").get();
  ASSERT_TRUE(result) << result.error();
  const std::string body = last_request_body();
  EXPECT_NE(body.find("The label on the router reads [REDACTED]."), std::string::npos) << body;
  EXPECT_EQ(body.find(kSecret), std::string::npos);
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM tool_results WHERE result_text LIKE '%" +
                       std::string(kSecret) + "%'"),
            "0");
  // Without this the zero above would also hold for an empty table. One row shows that the result
  // was saved, and saved in its masked form.
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM tool_results"), "1");
  std::lock_guard lock(fx->emitter.mutex);
  for (const auto& [event, payload] : fx->emitter.events)
    EXPECT_EQ(payload.find(kSecret), std::string::npos) << event;
}

TEST_F(AgentTurnTest, AnAnswerOfOnlyProtocolMarkupIsAskedAgainThenReplaced) {
  const std::string markup = reply_of(
      R"([{"type":"text","text":"<function_calls><invoke name=\"x\">1</invoke></function_calls>"}])");
  // One copy answers the first request and the other answers the retry. The user then gets the
  // fixed friendly text, and the request count of 2 shows that the model is asked again just once.
  push(markup);
  push(markup);
  auto result = start("hello").get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["text"], zarn::agent::protocol_text::friendly_message());
  EXPECT_EQ(wait_event("debug-log", "protocol_text_retry")["detail"]["attempt"], 1);
  wait_event("debug-log", "protocol_text_shown_fixed");
  EXPECT_EQ(service->request_count("/v1/messages"), 2u);
  std::lock_guard lock(state().orchestrator->mutex);
  const auto& messages = fx->orch().get_session(sid)->messages;
  ASSERT_EQ(messages.size(), 2u);  // the user message and the fixed notice only
  EXPECT_EQ(messages[1].role, "assistant");
}

TEST_F(AgentTurnTest, TheThirdMisuseOfCardToolsEndsTheTurnWithAnInfoCard) {
  // An invalid card, a card beside another call, then two cards at once.
  push(reply_of("[" + call_of("c1", "ui_done", "{}") + "]", "tool_use"));
  push(reply_of("[" + call_of("c2", "ui_info", R"({"summary_md":"x"})") + "," +
                    call_of("c3", "test_read", "{}") + "]",
                "tool_use"));
  push(reply_of("[" + call_of("c4", "ui_info", R"({"summary_md":"x"})") + "," +
                    call_of("c5", "ui_info", R"({"summary_md":"y"})") + "]",
                "tool_use"));
  auto result = start("hello").get();
  ASSERT_TRUE(result) << result.error();
  // The turn ends as a success whose text is itself a card in JSON, and the same card comes back
  // parsed under assistant_ui.
  EXPECT_EQ(
      (*result)["text"],
      R"({"kind":"info","summary":"I hit an internal response-format issue (mixed/multiple ui_* calls). Please try again."})");
  EXPECT_EQ((*result)["assistant_ui"]["kind"], "info");
  EXPECT_EQ(service->request_count("/v1/messages"), 3u);
  // The second request told the model what was wrong with its card.
  const auto& requests = service->requests();
  // Index 0 is the first request, so the complaint about c1 is looked for in bodies[1] and the one
  // about c2 and c3 in bodies[2]: each correction travels with the request after the mistake.
  std::vector<std::string> bodies;
  for (const auto& r : requests)
    if (r.path == "/v1/messages") bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find("Policy guard: invalid ui_* payload: missing summary_md"),
            std::string::npos);
  EXPECT_NE(bodies[2].find("Policy guard: do not mix ui_* tools"), std::string::npos);
  EXPECT_EQ(runs->load(), 0);
}

TEST_F(AgentTurnTest, AnActivatedPlaybookPutsItsProgressOnEachCard) {
  // The first turn takes two replies: the activation, whose output is parsed into steps, and then
  // a card. That card shows step 1, and the card of the next turn shows step 2.
  push(reply_of("[" + call_of("c1", "activate_playbook", R"({"name":"printer"})") + "]",
                "tool_use"));
  push(reply_of("[" + call_of("c2", "ui_info", R"({"summary_md":"Check the cable."})") + "]",
                "tool_use"));
  auto first = start("my printer is stuck").get();
  ASSERT_TRUE(first) << first.error();
  auto card = json::Value::parse((*first)["text"].get<std::string>());
  EXPECT_EQ(card["progress"]["step"], 1);
  EXPECT_EQ(card["progress"]["label"], "Check the cable");
  auto event = wait_event("debug-log", "playbook_activated");
  EXPECT_EQ(event["summary"], "Playbook 'printer' activated with 2 steps");

  push(reply_of("[" + call_of("c3", "ui_info", R"({"summary_md":"Restart it."})") + "]",
                "tool_use"));
  auto second = start("done").get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(json::Value::parse((*second)["text"].get<std::string>())["progress"]["step"], 2);
  std::lock_guard lock(state().orchestrator->mutex);
  // The run belongs to the session and not to a turn, which is how the second turn knows where to
  // go on. The card tools are not listed among the tools used; only activate_playbook is.
  const auto& run = *fx->orch().get_session(sid)->playbook_run;
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[0].label, "Check the cable");
  EXPECT_EQ(run.source, "local");
  EXPECT_EQ(run.tools_used, std::vector<std::string>{"activate_playbook"});
}

// The estimate the stand-in gives at 80 % of its 61,440-token limit.
std::string estimate_at(std::uint32_t tokens) {
  // The limits are 61,440 for blocked and 55,296, 90 % of that, for critical. Any lower number is
  // called a warning, even a very small one, so callers should pass 49,152 or more to get a
  // sensible level.
  const char* level = tokens >= 61440 ? "blocked" : tokens >= 55296 ? "critical" : "warning";
  // The doubled braces are format escapes and come out as single ones. The totals agree with each
  // other: 61,440 for input plus 4,096 kept for output makes 65,536.
  return fmt::format(
      R"({{"policyVersion":"zarn-context-v1","inputTokens":{},"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"{}","countingMethod":"deepseek-v4.1-estimate","reservationMicrousd":0}})",
      tokens, level);
}

// Adds earlier talk and an estimate near the limit, so that a turn first asks the model for a
// summary of the older history and only then sends its own request. Replies for /v1/messages must
// be queued in that order.
class CompactionTurnTest : public AgentTurnTest {
 protected:
  // Eight messages of earlier talk, the secret in the oldest.
  void seed_history() {
    // The history is put into memory only, not into the database, so the cases can find eight
    // messages in the session and still no rows in the messages table.
    std::lock_guard lock(state().orchestrator->mutex);
    auto* session = fx->orch().session_for_turn(sid);
    ASSERT_NE(session, nullptr);
    // The order is Q then A, so question i is at index 2i and answer i at 2i+1. Index 0 holds the
    // sentence with the secret in place of Q0.
    for (int i = 0; i < 4; ++i) {
      session->messages.push_back(
          {"user", i == 0 ? "My vault code is " + std::string(kSecret) : fmt::format("Q{}", i)});
      session->messages.push_back({"assistant", fmt::format("A{}", i)});
    }
    fx->orch().store_secret(sid, "vault", std::string(kSecret));
  }
  std::vector<std::string> message_bodies() {
    std::vector<std::string> out;
    for (const auto& r : service->requests())
      if (r.path == "/v1/messages") out.push_back(r.body);
    return out;
  }
};

TEST_F(CompactionTurnTest, OlderHistoryIsReplacedByTheSummaryAtEightyPercent) {
  seed_history();
  // 49,152 is exactly 80 % of 61,440, so the case also fixes that the threshold itself already
  // triggers the summary.
  service->script().push("/v1/context/estimate", ScriptedReply::json(200, estimate_at(49152)));
  // The summary is asked for first, so its text is queued first. If the two were swapped, "All
  // good." would be stored as the summary.
  push(text_reply("## Current state\nThe vault question is settled."));
  push(text_reply("All good."));
  auto result = start("next question").get();
  ASSERT_TRUE(result) << result.error();
  auto bodies = message_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The summary request: the history, the secret masked.
  EXPECT_NE(bodies[0].find("Older history:"), std::string::npos);
  // In the summary request the mask is written in lower case, unlike the upper-case mask in tool
  // output, so a search for one does not find the other.
  EXPECT_NE(bodies[0].find("My vault code is [redacted]"), std::string::npos);
  EXPECT_EQ(bodies[0].find(kSecret), std::string::npos);
  // The turn's request: the summary first, the cut history gone.
  EXPECT_NE(bodies[1].find("[Compressed session context]"), std::string::npos);
  // The quotes are part of the search, so only a whole message with the text A0 counts. A0 is cut
  // while Q1 stays, which puts the cut after the first exchange.
  EXPECT_EQ(bodies[1].find("\"A0\""), std::string::npos);
  EXPECT_NE(bodies[1].find("\"Q1\""), std::string::npos);
  EXPECT_EQ(fx->scalar("SELECT compressed_summary FROM sessions WHERE id='" + sid + "'"),
            "## Current state\nThe vault question is settled.");
  std::lock_guard lock(state().orchestrator->mutex);
  // Q1 (index 2) onwards: six kept, the new message and the answer.
  EXPECT_EQ(fx->orch().get_session(sid)->messages.size(), 8u);
}

TEST_F(CompactionTurnTest, ACancelDuringTheSummaryRequestKeepsTheHistory) {
  seed_history();
  service->script().push("/v1/context/estimate", ScriptedReply::json(200, estimate_at(49152)));
  ScriptedReply stall;
  stall.stall = true;
  service->script().push("/v1/messages", stall);
  auto turn = start("next question");
  // Waits on the service's own count so the cancel comes after the summary request has arrived
  // there. It gives up after about ten seconds and cancels anyway.
  for (int i = 0; i < 5000 && service->request_count("/v1/messages") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cancel_processing(fx->emitter, state());
  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled_before_admission");
  {
    std::lock_guard lock(state().orchestrator->mutex);
    // The eight seeded messages are all still there and the new question is not among them:
    // history is cut only once a summary has been received.
    EXPECT_EQ(fx->orch().get_session(sid)->messages.size(), 8u);
    EXPECT_FALSE(fx->orch().get_session(sid)->compressed_summary);
  }
  // The abandoned request gave the client back: the next turn goes through.
  push(text_reply("Fine."));
  auto next = start("again").get();
  ASSERT_TRUE(next) << next.error();
}

TEST_F(CompactionTurnTest, ASummaryWithoutTextDropsNoHistory) {
  struct Case {
    const char* name;
    std::string summary_reply;
  };
  // Three ways to have no usable summary: no content block, a text of only white space, and a tool
  // call without text. If one of these were accepted, the older messages would be replaced by
  // nothing.
  for (const Case& c :
       {Case{"no_text_block", reply_of("[]")}, Case{"blank_text", text_reply("  \n ")},
        Case{"only_a_tool_call", reply_of("[" + call_of("t", "x", "{}") + "]")}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_history();
    service->script().push("/v1/context/estimate", ScriptedReply::json(200, estimate_at(49152)));
    push(c.summary_reply);
    auto result = start("next question").get();
    ASSERT_FALSE(result);
    // The turn fails instead of going on with the full history or a shortened one, so the user's
    // question is not kept either.
    EXPECT_NE(result.error().find("context_estimate_unavailable"), std::string::npos)
        << result.error();
    EXPECT_EQ(fx->scalar("SELECT compressed_summary FROM sessions WHERE id='" + sid + "'"), "");
    // Zero although the session holds eight messages, because the seeded history exists only in
    // memory. It shows that the new question was not saved.
    EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
    std::lock_guard lock(state().orchestrator->mutex);
    const auto* session = fx->orch().get_session(sid);
    EXPECT_EQ(session->messages.size(), 8u);
    EXPECT_FALSE(session->compressed_summary);
  }
}

class ImageTurnTest : public AgentTurnTest {
 protected:
  void SetUp() override {
    AgentTurnTest::SetUp();
    // Must follow the base SetUp, which starts a new service; the account has to point at that
    // one, also when a table row calls SetUp again.
    account->base_url = service->base_url();
  }
  // Imports a small generated PNG through the real import path and returns its id. A failed import
  // is recorded as a test failure and gives an empty id, so the case runs on.
  std::string stored_image() {
    auto made = attachments::import_bytes(
        state(), sid, attachments::testing::png(attachments::testing::gradient(40, 30)),
        std::nullopt);
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : "";
  }
  attachments::testing::AccountGuard account;
};

TEST_F(ImageTurnTest, AStoredImageGoesWithTheUserMessage) {
  const std::string id = stored_image();
  push(text_reply("I see a gradient."));
  // The start helper sends no image ids, so the command is called directly here, and its result is
  // awaited at once.
  auto result = std::async(std::launch::async, [&] {
                  return send_message_v2(fx->emitter, state(), sid, "what is this?", false,
                                         std::vector<std::string>{id});
                }).get();
  ASSERT_TRUE(result) << result.error();
  const std::string body = last_request_body();
  auto request = json::Value::parse(body);
  // The new user message is the last in the request. With an image its content is a list instead
  // of plain text: the typed text first, then the image block.
  const auto& content = request["messages"].back()["content"];
  ASSERT_TRUE(content.is_array());
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content[0]["text"], "what is this?");
  EXPECT_EQ(content[1]["type"], "image");
  EXPECT_EQ(content[1]["source"]["media_type"], "image/png");
  EXPECT_FALSE(content[1]["source"]["data"].get<std::string>().empty());
  EXPECT_NE(body.find("Uploaded images are user-provided"), std::string::npos);
  EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "2");
}

TEST_F(ImageTurnTest, ASignInChangeWhileImagesArePreparedEndsTheTurnWithoutATrace) {
  struct Case {
    const char* name;
    bool turn_generation_too;  // a completed sign-in also stops local work
    const char* error;
  };
  for (const Case& c : {Case{"sign_in_generation", false, "attachment_account_changed"},
                        Case{"and_turn_generation", true, "cancelled_before_admission"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string id = stored_image();
    {
      std::lock_guard lock(account->mutex);
      // The image was stored just above, so the count is started over here. Call 1 is then the
      // first time the turn itself asks for the account.
      account->asks = 0;
      // Changes the sign-in in the middle of the turn: on the first ask the generation goes up, so
      // what the turn began with no longer matches. The case is copied into the callback, and
      // later calls do nothing.
      account->on_ask = [&, c](int call) {
        if (call != 1) return;
        ++account->gen;
        if (c.turn_generation_too) zarn::agent::stop_local_work(state());
      };
    }
    auto result = std::async(std::launch::async, [&] {
                    return send_message_v2(fx->emitter, state(), sid, "look", false,
                                           std::vector<std::string>{id});
                  }).get();
    {
      std::lock_guard lock(account->mutex);
      // The callback is removed before the next row calls SetUp and imports an image, so that work
      // does not change the sign-in again.
      account->on_ask = nullptr;
    }
    ASSERT_FALSE(result);
    // When both things change, the cancelled turn decides the error and not the changed account.
    // In both rows the turn ends before a model request is sent.
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(service->request_count("/v1/messages"), 0u);
    EXPECT_EQ(fx->scalar("SELECT count(*) FROM messages WHERE session_id='" + sid + "'"), "0");
    std::lock_guard lock(state().orchestrator->mutex);
    EXPECT_TRUE(fx->orch().get_session(sid)->messages.empty());
  }
}

TEST(AgentEventMessage, CardEventsGiveTheirTurnMessage) {
  // A confirmation does not read its payload, so text that is not JSON causes no error here, while
  // the same kind of text fails for an answer below.
  EXPECT_EQ(event_message("USER_CONFIRM", "garbage").value(), "Go ahead");
  // A single answer wins when both fields are present. With only a list, the list is passed on as
  // compact JSON text, and with neither field the message is the word "provided".
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", R"({"answer":"Yes","answers":[1]})").value(),
            "Yes");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", R"({"answers":["a","b"]})").value(),
            R"(["a","b"])");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", "{}").value(), "provided");
  EXPECT_EQ(event_message("USER_ANSWER_QUESTION", std::nullopt).error(), "payload required");
  // Only the beginning is compared, because the rest of the text is the JSON parser's own
  // description of the error.
  EXPECT_TRUE(
      event_message("USER_ANSWER_QUESTION", "nope").error().starts_with("invalid payload: "));
}

}  // namespace
}  // namespace zarn::commands::agent
