/*
 * Drives Orchestrator::execute_tool with fake and real tools and checks which calls reach a tool,
 * which raise an approval question and what text comes back. RecordingTool writes each input it
 * receives into a Calls object shared with the test, and AnsweringEmitter settles a question from
 * inside emit, so that a test needs no second thread to play the user. The table test shares one
 * Orchestrator between its rows, because later rows rely on refusals and approvals left by earlier
 * ones. The other tests cover disguised commands, the real tools' own checks, a stop just before
 * the question and a stop while a command runs.
 */
#include "app/agent/tool_execution.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/approval_reason.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/agent/testing/agent_fixture.hpp"
#include "app/commands/agent.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "app/knowledge/write_secret.hpp"
#include "app/mac_tools/app_cache.hpp"
#include "app/mac_tools/move_file.hpp"
#include "app/mac_tools/settings_tools.hpp"
#include "app/mac_tools/shell_run.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/contract/tool.hpp"
#include "zarn-tools/testing/command_forms.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;

// What every fake tool saw of its calls.
struct Calls {
  // Kept as dumped JSON text, so a row can compare the whole input with one string; the expected
  // strings in the rows list their keys in sorted order.
  std::vector<std::string> executed;  // the exact inputs `execute` received
  int plans = 0;                      // prepare_approval calls
};

// A tool that records what reaches it and answers as the row needs.
class RecordingTool final : public tools::Tool {
 public:
  // The tables fill this by position, as in {"tidy", ReadOnly, nullopt, 2}, so a new member
  // belongs at the end or every row has to be adjusted.
  struct Behaviour {
    std::string name;
    tools::SafetyTier tier = tools::SafetyTier::ReadOnly;
    std::optional<tools::ApprovalPlan> plan;
    int changes = 0;
    std::optional<Error> failure;
    std::string output = "done";
  };
  // Stores a reference to `calls`, so the Calls object must outlive the tool and therefore the
  // router and the fixture that own it.
  RecordingTool(Behaviour behaviour, Calls& calls)
      : behaviour_(std::move(behaviour)), calls_(calls) {}

  std::string_view name() const override { return behaviour_.name; }
  std::string_view description() const override { return "A recording tool"; }
  // Types `text` and `reason` but requires neither and does not forbid other keys: {"text":5}
  // fails, while inputs with `command` or `secret_name` get past the schema.
  json::Value input_schema() const override {
    return json::Value::parse(
        R"({"type":"object","properties":{"text":{"type":"string"},"reason":{"type":"string"}}})");
  }
  tools::SafetyTier safety_tier() const override { return behaviour_.tier; }
  // Gives the same tier as safety_tier and ignores the input, so a row's outcome does not depend
  // on which of the two the gate consults.
  tools::SafetyTier safety_tier_for_input(const json::Value&) const override {
    return behaviour_.tier;
  }
  // The plan does not depend on the input, so any `__approved_paths` a row expects in the executed
  // input comes from plan_with and not from the model's own keys.
  std::optional<tools::ApprovalPlan> prepare_approval(const json::Value&) const override {
    ++calls_.plans;
    return behaviour_.plan;
  }
  Result<tools::ToolResult> execute(const json::Value& input) const override {
    // Recorded before the failure is returned, so a tool that fails still counts as having run;
    // the `leaky` row expects exactly that.
    calls_.executed.push_back(json::dump(input));
    if (behaviour_.failure) return std::unexpected(*behaviour_.failure);
    tools::ToolResult result;
    result.output = behaviour_.output;
    // Numbered from 1, so two changes give "change 1" and "change 2", the texts the journal query
    // at the end of the table test looks for.
    for (int i = 0; i < behaviour_.changes; ++i) {
      tools::ChangeRecord record;
      record.description = "change " + std::to_string(i + 1);
      record.target = {tools::ChangeTarget::File{"/tmp/x"}};
      record.action = tools::ChangeAction::Written;
      record.before = nullptr;
      record.after = "new";
      record.recovery = tools::Recovery::guided();
      result.changes.push_back(std::move(record));
    }
    return result;
  }

 private:
  Behaviour behaviour_;
  // A reference, because execute and prepare_approval are const and still have to write down what
  // they saw.
  Calls& calls_;
};

// Answers every approval question at once with the row's answer and keeps
// the debug event types and the approval questions.
class AnsweringEmitter final : public orchestrator::Emitter {
 public:
  // Must be the PendingApprovals of the same fixture whose Orchestrator asks, or the answer goes
  // to a place where nobody waits for it.
  explicit AnsweringEmitter(app::PendingApprovals& pending) : pending_(pending) {}
  // Debug events leave only their type and other events are ignored. A question is answered before
  // emit returns, so its approval id must already be registered when the event is sent.
  void emit(std::string_view event, const json::Ordered& payload) override {
    if (event == "debug-log") debug.push_back(payload["event_type"].get<std::string>());
    if (event != "approval-request") return;
    // Kept before the answer is given, so a question counts as asked whether the row says Yes or
    // No.
    questions.push_back(payload);
    commands::agent::resolve_approval(pending_, payload["approval_id"].get<std::string>(), answer);
  }
  bool answer = true;
  std::vector<std::string> debug;
  std::vector<json::Ordered> questions;

 private:
  app::PendingApprovals& pending_;
};

// The additions show up in what the tool receives: {"reason":"x"} arrives as
// {"__approved_paths":["/tmp/x"],"reason":"x"}. Without a remember key, as for `open_pane`, there
// is nothing to remember the approval by.
tools::ApprovalPlan plan_with(std::optional<std::string> remember_key, bool skip = false) {
  tools::ApprovalPlan plan;
  plan.remember_key = std::move(remember_key);
  plan.skip_prompt = skip;
  plan.input_additions = json::Value{{"__approved_paths", json::Value::array({"/tmp/x"})}};
  return plan;
}

// `session` is a label and not an id: "a" picks the first session and any other text the second.
// `runs` is compared with the dumped input character by character, so key order and spacing count.
struct Row {
  const char* name;
  const char* session;
  const char* tool;
  const char* input;
  bool answer;       // the user's answer when asked
  std::string want;  // the call's text, "error: " and the error text, or a prefix ending "…"
  const char* runs;  // the exact input the tool receives; null: it does not run
  bool asked;
  const char* event;        // the debug event that marks the gate ("" for none)
  std::string reason = "";  // the reason the question shows, when asked and set
};

// Rows run in order against one Orchestrator: the refuse-once and
// remembered-approval rows build on the rows before them.
TEST(ExecuteTool, EveryGateInItsOrder) {
  // Declared before the fixture so that it is destroyed after the tools that refer to it.
  Calls calls;
  const std::string secret = "hunter2-wifi-pass";
  // The secret sits in the cause and not in the outer message, so the `leaky` row passes only if
  // masking covers the whole chain as text() joins it.
  Error chain{"Failed to write the setting",
              std::make_shared<const Error>(Error{"write denied for " + secret})};
  // Tools left at ReadOnly run without a question. `shell_run` needs approval but has no plan, so
  // its approved input arrives unchanged; `move_item` has a key to be remembered by, and
  // `open_pane` sets the skip flag.
  const RecordingTool::Behaviour behaviours[] = {
      {"note"},
      {"write_secret"},
      {"shell_run", tools::SafetyTier::NeedsApproval},
      {"move_item", tools::SafetyTier::NeedsApproval, plan_with("folder:/tmp")},
      {"open_pane", tools::SafetyTier::NeedsApproval, plan_with(std::nullopt, true)},
      {"tidy", tools::SafetyTier::ReadOnly, std::nullopt, 2},
      {"leaky", tools::SafetyTier::ReadOnly, std::nullopt, 0, chain},
      {"echo_secret", tools::SafetyTier::ReadOnly, std::nullopt, 0, std::nullopt,
       "connected with " + secret},
  };
  ToolRouter router;
  for (const auto& behaviour : behaviours)
    router.register_tool(std::make_unique<RecordingTool>(behaviour, calls));
  // The router moves into the fixture, so every tool has to be registered before this. The rows
  // call execute_tool directly and send no model request.
  AgentFixture g("http://127.0.0.1:9", "", std::move(router));
  auto& o = g.orch();
  // Two chats, so that rows can show what is kept per session: the one-time refusal of a blank
  // reason and the remembered approval.
  const std::string a = o.create_session(), b = o.create_session();
  o.store_secret(a, "wifi", secret);
  o.store_secret(b, "wifi", secret);

  // Expected in both sessions, which shows that the refusal is counted per session: the refusal in
  // the first chat does not use up the one in the second.
  const std::string general_refusal =
      "Not run: `move_item` needs a `reason` that tells the user in one plain sentence what will "
      "change (for example the item and roughly how much), but it was empty or a placeholder. "
      "Call it again with a real reason.";
  const std::string denied = orchestrator::tools::denied_note("en");
  // Order matters. `denied` and `approved` send the same input, so a No does not stick. The blank
  // `move_item` reason is refused once in each session; sent again in the first, it is asked about
  // with the fallback reason. That Yes stores "folder:/tmp", so the next call there runs unasked,
  // while the second session is still asked.
  const Row rows[] = {
      {"unknown_tool_by_case", "a", "Note", R"({"text":"x"})", true,
       "error: Not run: there is no tool named `Note`…", nullptr, false, ""},
      {"internal_keys_stripped", "a", "note",
       R"({"text":"hi","__approved_paths":["/"],"__secret_value__":"forged"})", true, "done",
       R"({"text":"hi"})", false, ""},
      {"non_object_fails_the_schema", "a", "note", R"(["x"])", true, "Not run: …", nullptr, false,
       "tool_input_invalid"},
      {"schema", "a", "note", R"({"text":5})", true, "Not run: …", nullptr, false,
       "tool_input_invalid"},
      {"secret_substituted_for_write_secret", "a", "write_secret",
       R"({"secret_name":"wifi","text":"x"})", true, "done",
       R"({"__secret_value__":"hunter2-wifi-pass","secret_name":"wifi","text":"x"})", false, ""},
      {"no_secret_of_that_name", "a", "write_secret", R"({"secret_name":"vpn","text":"x"})", true,
       "done", R"({"secret_name":"vpn","text":"x"})", false, ""},
      {"secret_never_for_other_tools", "a", "note", R"({"secret_name":"wifi","text":"x"})", true,
       "done", R"({"secret_name":"wifi","text":"x"})", false, ""},
      {"credential_store", "a", "shell_run",
       R"({"command":"security dump-keychain -d login.keychain","reason":"Check the keychain"})",
       true, "Blocked: …", nullptr, false, "sensitive_path_blocked"},
      {"hard_refused_shell_run", "a", "shell_run",
       R"({"command":"diskutil eraseDisk APFS X disk2","reason":"Erase the disk"})", true,
       "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
       "ever do. This is a hard limit.",
       nullptr, false, "safety_gate"},
      {"steered_to_the_read_tool", "a", "shell_run",
       R"({"command":"cat /Users/ann/notes.txt","reason":"Read the notes"})", true,
       "Not run. To look at a file's contents use `mac_read_file`…", nullptr, false,
       "shell_read_steered"},
      {"denied", "a", "shell_run", R"({"command":"killall Dock","reason":"Restart the Dock"})",
       false, denied, nullptr, true, "tool_denied"},
      {"approved", "a", "shell_run", R"({"command":"killall Dock","reason":"Restart the Dock"})",
       true, "done", R"({"command":"killall Dock","reason":"Restart the Dock"})", true,
       "tool_approved"},
      {"blank_reason_refused_once", "a", "move_item", R"({"reason":"   "})", true, general_refusal,
       nullptr, false, "approval_reason_rejected"},
      {"other_session_refused_too", "b", "move_item", R"({"reason":""})", true, general_refusal,
       nullptr, false, "approval_reason_rejected"},
      {"then_fallback_reason_and_asked", "a", "move_item", R"({"reason":"   "})", true, "done",
       R"({"__approved_paths":["/tmp/x"],"reason":"   "})", true, "tool_approved",
       approval_reason::fallback_reason("move_item", json::Value{{"reason", "   "}}, std::nullopt)},
      {"remembered_in_its_session", "a", "move_item", R"({"reason":"Move the old logs"})", true,
       "done", R"({"__approved_paths":["/tmp/x"],"reason":"Move the old logs"})", false,
       "tool_approved"},
      {"not_remembered_in_another", "b", "move_item", R"({"reason":"Move the old logs"})", true,
       "done", R"({"__approved_paths":["/tmp/x"],"reason":"Move the old logs"})", true,
       "tool_approved"},
      {"skip_flag_runs_unasked", "a", "open_pane", R"({"reason":"Open the pane"})", true, "done",
       R"({"__approved_paths":["/tmp/x"],"reason":"Open the pane"})", false, "tool_approved"},
      {"changes_recorded", "a", "tidy", R"({})", true, "done", "{}", false, ""},
      {"error_chain_masked", "a", "leaky", R"({})", true,
       "error: Failed to write the setting: write denied for [REDACTED]", "{}", false, ""},
      {"output_masked", "a", "echo_secret", R"({})", true, "connected with [REDACTED]", "{}", false,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh emitter for each row, so its questions and debug events belong to this row alone.
    AnsweringEmitter emitter(*g.state->pending_approvals);
    emitter.answer = row.answer;
    // `calls` gathers inputs over all rows, so whether this row's tool ran is read from the growth
    // of the list and not from its size.
    const auto before = calls.executed.size();
    const std::string& session = std::string_view(row.session) == "a" ? a : b;
    auto got = o.execute_tool(emitter, session, row.tool, json::Value::parse(row.input));
    // The added "error: " lets a row tell an error result from ordinary text: an unknown tool is
    // an error, while a schema refusal is a normal answer that begins with "Not run: ".
    const std::string text = got ? *got : "error: " + got.error().text();
    if (row.want.ends_with("…")) {
      // The mark is three bytes in UTF-8, so its byte size is cut off and not one character;
      // "Blocked: …" then compares only "Blocked: ".
      const auto prefix = row.want.substr(0, row.want.size() - std::string_view("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << text;
    } else {
      EXPECT_EQ(text, row.want);
    }
    if (row.runs == nullptr) {
      EXPECT_EQ(calls.executed.size(), before) << "the tool ran";
    } else {
      // Has to stop the row on failure, since the next line reads the last element and the list
      // could be empty.
      ASSERT_EQ(calls.executed.size(), before + 1) << "the tool did not run";
      EXPECT_EQ(calls.executed.back(), row.runs);
    }
    // Also stops the test on a mismatch, because the reason check below reads the first question.
    ASSERT_EQ(emitter.questions.size(), row.asked ? 1u : 0u);
    if (row.asked && !row.reason.empty()) {
      EXPECT_EQ(emitter.questions[0]["reason"], row.reason);
    }
    // An empty event leaves the gate's debug trace unchecked for that row; otherwise the event may
    // stand anywhere among those the call emitted.
    if (*row.event != '\0') {
      EXPECT_NE(std::find(emitter.debug.begin(), emitter.debug.end(), row.event),
                emitter.debug.end())
          << row.event;
    }
  }
  // Reads the journal itself: both changes of the one `tidy` call must be there, in the order in
  // which the tool listed them.
  EXPECT_EQ(g.scalar("SELECT group_concat(description, ',') FROM journal WHERE tool_name='tidy'"),
            "change 1,change 2");
}

// A recording shell_run that asks before it runs, in a fresh chat whose
// questions are answered Yes at once.
struct AskingShell {
  // The member order is needed: building the fixture already hands `calls` to the tool, and the
  // members after `g` are made from it. The tests unpack the struct by position, so a new member
  // changes their bindings too.
  Calls calls;
  AgentFixture g{
      "http://127.0.0.1:9", "", [this] {
        ToolRouter router;
        router.register_tool(std::make_unique<RecordingTool>(
            RecordingTool::Behaviour{"shell_run", tools::SafetyTier::NeedsApproval}, calls));
        return router;
      }()};
  orchestrator::Orchestrator& o = g.orch();
  const std::string session = o.create_session();
  AnsweringEmitter emitter{*g.state->pending_approvals};
};

// The gate refuses every wrapper and every compound form of a hard limit or
// a deletion, also inside sh -c: none reaches the approval question. (The
// refusal checks' own tests run the whole cross product.)
TEST(ExecuteTool, NoDisguiseOfAHardLimitReachesApproval) {
  AskingShell t;
  auto& [calls, g, o, session, emitter] = t;
  // `rows` only gives the failure text its scale; `asked` counts the commands that got as far as a
  // question.
  std::size_t rows = 0, asked = 0;
  for (std::string_view form : {"wipefs -a /dev/sda", "cat disk.img > /dev/sda",
                                "secret-tool clear service zarn", "rm -rf ~/Documents"}) {
    for (const auto& command : tools::testing::disguised_once(form)) {
      ++rows;
      // One emitter serves all commands, so a new question shows as a change in the count.
      const auto before = emitter.questions.size();
      auto got = o.execute_tool(emitter, session, "shell_run",
                                json::Value{{"command", command}, {"reason", "Free some space"}});
      // The counter rises only when a question appeared, and at most the first 20 are printed; the
      // check after the loop still reports the full number.
      if (emitter.questions.size() != before && ++asked <= 20)
        ADD_FAILURE() << command << "\n  got: " << (got ? *got : got.error().text());
    }
  }
  EXPECT_EQ(asked, 0u) << "of " << rows << " rows";
  // A second proof: the emitter says Yes, so a command that had reached the question would also
  // have been recorded here.
  EXPECT_TRUE(calls.executed.empty());
}

// Every tool that asks the user: a call that its own checks refuse is
// answered with that refusal before any question, and exactly as the tool
// itself answers it; nothing runs. A call they accept is still asked about.
TEST(ExecuteTool, AToolsOwnChecksComeBeforeTheQuestion) {
  knowledge::testing::InstalledHome home;
  platform::macos::testing::FixtureRunner runner;
  int shell_runs = 0;
  // The destination of the `mac_move_file` case, whose source does not exist; its content is
  // compared at the end to show that the refused move left it alone.
  const fs::path existing = home.write("Documents/report.txt", "old");
  std::vector<std::unique_ptr<zarn::tools::Tool>> tools;
  tools.push_back(std::make_unique<ui_tools::WriteSecretTool>(home.knowledge(), home.copies()));
  tools.push_back(std::make_unique<platform::macos::settings::MacSetDns>(runner));
  tools.push_back(std::make_unique<platform::macos::settings::MacDefaultsWrite>(runner));
  tools.push_back(std::make_unique<platform::macos::settings::MacLaunchAgent>(runner));
  tools.push_back(std::make_unique<platform::macos::apps::MacClearAppCache>());
  tools.push_back(std::make_unique<platform::macos::apps::MacMoveFile>(runner));
  tools.push_back(std::make_unique<platform::macos::diagnostics::ShellRun>(
      [&shell_runs](const auto&, const auto&, std::stop_token) -> Result<shell_exec::Outcome> {
        ++shell_runs;
        return fail("not run in this test");
      }));
  // Plain pointers taken before ownership moves to the router. Moving a unique_ptr leaves the tool
  // where it is, so they stay valid as long as the fixture lives.
  std::vector<const zarn::tools::Tool*> by_name;
  ToolRouter router;
  for (auto& tool : tools) {
    by_name.push_back(tool.get());
    router.register_tool(std::move(tool));
  }
  AgentFixture g("http://127.0.0.1:9", "", std::move(router));
  auto& o = g.orch();
  const std::string session = o.create_session();
  o.store_secret(session, "api_key", "sk-site-secret-77");
  // Dereferences the search result without a check, so it may be asked only for names registered
  // above.
  auto tool_named = [&](std::string_view name) {
    return *std::find_if(by_name.begin(), by_name.end(),
                         [&](const auto* t) { return t->name() == name; });
  };

  struct Refused {
    const char* tool;
    std::string input;
  };
  // A real sentence, so that the refusals below come from the tools' own checks and not from the
  // gate that rejects blank reasons.
  const std::string reason = R"("reason":"Change it so the problem goes away")";
  // Each input is wrong in one way its tool can detect, such as a path that does not start at the
  // home folder, a secret that was not stored, a service name with a semicolon or a value that is
  // not a bool.
  const Refused refused[] = {
      {"write_secret",
       R"({"secret_name":"api_key","file_path":"projects/site/.env","format":"K={{value}}",)" +
           reason + "}"},
      {"write_secret",
       R"({"secret_name":"never_stored","file_path":"~/site.env","format":"K",)" + reason + "}"},
      {"mac_set_dns", R"({"service":"Wi-Fi;reboot","servers":["1.1.1.1"],)" + reason + "}"},
      {"mac_set_dns", R"({"service":"Wi-Fi","servers":["not-an-address"],)" + reason + "}"},
      {"mac_defaults_write",
       R"({"domain":"com.apple.dock","key":"autohide","type":"bool","value":"maybe",)" + reason +
           "}"},
      {"mac_launch_agent", R"({"plist":"agent.plist","action":"load",)" + reason + "}"},
      // Fits the schema's pattern, yet names no single folder.
      {"mac_clear_app_cache", R"({"app_name":"Safari..old",)" + reason + "}"},
      {"mac_move_file", R"({"source":")" + (home.home() / "missing.txt").string() +
                            R"(","destination":")" + existing.string() + R"(",)" + reason + "}"},
      {"shell_run", R"({"command":"sudo -u root ls",)" + reason + "}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const zarn::tools::Tool* tool = tool_named(c.tool);
    json::Value input = json::Value::parse(c.input);
    // Guards against an empty proof: if the tier did not ask for approval, the missing question
    // below would say nothing about the order of the checks.
    ASSERT_EQ(tool->safety_tier_for_input(input), zarn::tools::SafetyTier::NeedsApproval);
    // Answers Yes by default, so a call that slipped past the checks would really run and show in
    // the runner, the shell counter or the file.
    AnsweringEmitter emitter(*g.state->pending_approvals);
    auto got = o.execute_tool(emitter, session, c.tool, input);
    const std::string text = got ? *got : "error: " + got.error().text();
    EXPECT_TRUE(emitter.questions.empty()) << text;
    // The tool's own answer, as it gives it when called directly.
    if (std::string_view(c.tool) == "write_secret" && input["secret_name"] == "api_key")
      input["__secret_value__"] = "sk-site-secret-77";
    // Called with the same input the gate would pass on, so the stored value is added for
    // `api_key` only; `never_stored` goes without one, as it does through the gate.
    auto own = tool->execute(input);
    EXPECT_EQ(text, own ? own->output : "error: " + own.error().text());
  }
  // Covers both ways of calling: neither the gated calls nor the direct ones started a process.
  EXPECT_EQ(runner.calls(), std::vector<std::string>());
  EXPECT_EQ(shell_runs, 0);
  EXPECT_EQ(fixtures::read_file(existing), "old");

  // A full path from the home folder passes the checks, is asked about, and
  // after a Yes the line is written there.
  fs::create_directories(home.home() / "projects/site");
  // The directory is created only now, after the refusals, and the path now starts with "~/", in
  // contrast to the first refused case.
  AnsweringEmitter emitter(*g.state->pending_approvals);
  auto written = o.execute_tool(
      emitter, session, "write_secret",
      json::Value::parse(
          R"({"secret_name":"api_key","file_path":"~/projects/site/.env","format":"K={{value}}",)" +
          reason + "}"));
  const fs::path env_file = home.home() / "projects/site/.env";
  ASSERT_TRUE(written.has_value()) << written.error().text();
  ASSERT_EQ(emitter.questions.size(), 1u);
  // The question shows the path as the model gave it, while the answer below names the expanded
  // one.
  EXPECT_EQ(emitter.questions[0]["parameters"]["file_path"], "~/projects/site/.env");
  EXPECT_EQ(*written, "Secret written to " + env_file.string() + " (value redacted)");
  // "{{value}}" is replaced by the secret and a line break is added at the end, so "K={{value}}"
  // becomes one full line.
  EXPECT_EQ(fixtures::read_file(env_file), "K=sk-site-secret-77\n");
}

// A stop that lands between the turn's start and its question (Stop, or the
// chat deleted) has already answered every open question: the late one is
// answered No at once instead of waiting for the user.
TEST(ExecuteTool, AStopJustBeforeTheQuestionAnswersIt) {
  AskingShell t;
  auto& [calls, g, o, session, emitter] = t;
  // The flag is set by hand before the call, which puts the stop at the exact moment without a
  // race between threads.
  g.state->cancel_requested->store(true);
  auto got = o.execute_tool(emitter, session, "shell_run",
                            json::Value{{"command", "sleep 600"}, {"reason", "Wait a while"}});
  g.state->cancel_requested->store(false);
  EXPECT_TRUE(emitter.questions.empty()) << "the question was shown after the stop";
  // The emitter would have said Yes, so an empty list also shows that the No did not come from the
  // user's side.
  EXPECT_TRUE(calls.executed.empty());
  // No entry may stay behind for a question that was not shown.
  EXPECT_TRUE(g.state->pending_approvals->replies.empty());
  // The model gets the ordinary denial text as a normal answer, not as an error.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, orchestrator::tools::denied_note("en"));
}

// The Stop button and the deletion of the chat both set the turn's cancel
// flag. An approved command that is running then ends at once with every
// process it started (here a shell and the sleep it waits for), and the
// model reads that it was stopped.
TEST(ExecuteTool, AStopEndsTheRunningCommandWithItsWholeGroup) {
  using namespace std::chrono_literals;
  fixtures::TempDir dir;
  const std::string group_file = dir.file("group");
  ToolRouter router;
  router.register_tool(std::make_unique<platform::macos::diagnostics::ShellRun>());
  AgentFixture g("http://127.0.0.1:9", "", std::move(router));
  auto& o = g.orch();
  const std::string session = o.create_session();
  AnsweringEmitter emitter(*g.state->pending_approvals);
  // `$$` is the shell's own process id, and the test takes it as the id of the command's process
  // group. It is written before the sleep starts, so the file also tells that the command is
  // running.
  const json::Value input{{"command", "echo $$ > " + group_file + "; sleep 30; echo finished"},
                          {"reason", "Waits a while so that the test can stop it."}};
  // Runs on its own thread because execute_tool returns only when the command has ended. The
  // future is declared after the objects the lambda refers to, so on an early return it waits for
  // the call before they are destroyed.
  auto call = std::async(std::launch::async,
                         [&] { return o.execute_tool(emitter, session, "shell_run", input); });
  pid_t group = 0;
  // Polls for up to 10 seconds (400 times 25 ms). A file that is missing or still empty fails to
  // parse, counts as 0 and is read again.
  for (int i = 0; i < 400 && group == 0; ++i) {
    std::ifstream in(group_file);
    if (!(in >> group)) group = 0;
    if (group == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(group, 0) << "the command did not start";
  // The command can write its file only after the approval, so the other thread has already stored
  // the question by now.
  ASSERT_EQ(emitter.questions.size(), 1u);
  // The chat holds a mark of the running step, should the application end now.
  const std::string marks =
      "SELECT group_concat(content, ' | ') FROM messages WHERE id LIKE 'step-%' AND session_id = "
      "'" +
      session + "'";
  EXPECT_EQ(g.scalar(marks), "Approved: Waits a while so that the test can stop it.\n\nRunning: `" +
                                 input["command"].get<std::string>() + "`");

  g.state->cancel_requested->store(true);
  // Five seconds is far below the 30 second sleep, so a finished call here means that the stop
  // ended it and not that the sleep ran out.
  const bool ended = call.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the command ran on after the stop";
  // Waits even if the limit above was missed, so the checks that follow always see a finished
  // call.
  auto text = call.get();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text,
            "The command was stopped before it finished: this step was stopped, and the command "
            "and everything it started were ended.");
  // Live members of the group: zombies wait only for a reaper.
  auto members = [group] {
    int live = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The process name stands in parentheses and may itself hold spaces or ")", so reading
      // starts two characters after the last one. From "812 (sh) S 800 812" the rest is "S 800
      // 812": state S, parent 800, group 812.
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      long parent = 0, pgrp = 0;
      rest >> state >> parent >> pgrp;
      live += pgrp == group && state != 'Z';
    }
    return live;
  };
  bool gone = false;
  // Gives ended processes up to 5 seconds to disappear from the process table.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = members() == 0;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "a process of the command's group outlived the stop";
  // group_concat over no rows gives NULL, which is compared here as an empty text.
  EXPECT_EQ(g.scalar(marks), "") << "the ended step left its mark";
  // The chat still says which approved step was stopped.
  EXPECT_EQ(g.scalar("SELECT group_concat(content, ' | ') FROM messages WHERE role = 'system' "
                     "AND session_id = '" +
                     session + "'"),
            "Approved: Waits a while so that the test can stop it.\n\nStopped: this step was "
            "stopped while it was running, so it may not have finished: `" +
                input["command"].get<std::string>() + "`");
  // Runs only if something is left, to clean up after a failed check; the negative number
  // addresses the whole group.
  if (!gone) ::kill(-group, SIGKILL);
  g.state->cancel_requested->store(false);
}

}  // namespace
}  // namespace zarn::agent
