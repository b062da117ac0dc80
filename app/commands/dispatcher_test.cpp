/*
 * Checks the command table and the Dispatcher from outside. The table is compared row by row with
 * a contract written as text, which small parsers turn into expected parameters. The dispatch
 * tests send calls through an inline host and compare the exact reply texts, mostly using a
 * dispatcher whose handlers echo their arguments. The helper call gathers whether the name was
 * taken and how the reply was settled into one Outcome.
 */
#include "app/commands/dispatcher.hpp"
#include "app/commands/testing/inline_host.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarn::commands {
namespace {

// handled is what dispatch returned; ok and payload come from the reply and keep their defaults
// when nobody answers.
struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string payload;
};

// The reply writes into a local variable by reference, so the host given here must run spawned
// tasks before dispatch returns. A real pool could write after the variable is gone.
Outcome call(const Dispatcher& d, Host& host, std::string name, json::Value args) {
  Outcome out;
  shell::Reply reply([&out](bool ok, std::string payload) {
    out.ok = ok;
    out.payload = std::move(payload);
  });
  out.handled = d.dispatch(host, shell::Invocation{std::move(name), std::move(args), reply});
  return out;
}

// A dispatcher whose every command answers its arguments back.
Dispatcher echoing() {
  // Echoing the arguments shows what reached the handler, including nulls and unknown keys.
  // Registering under every table name also proves that add accepts each of them.
  Dispatcher d;
  for (const auto& command : command_table()) {
    EXPECT_TRUE(d.add(command.name, [](Call& c) { return Answer::value(c.args()); }).has_value());
  }
  return d;
}

// Guards the limits the Dispatcher builds on: unique names, because lookup stops at the first
// match, and lengths from 7 to 32 bytes, because dispatch refuses others before searching.
TEST(CommandTable, HoldsTheSeventyThreeCommandsOnce) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 73u);
  std::set<std::string_view> names, sync;
  for (const auto& c : table) {
    // insert reports false in second when the name is already in the set, which exposes a
    // duplicate row.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 7u);
    EXPECT_LE(c.name.size(), 32u);
    if (c.kind == Kind::Sync) sync.insert(c.name);
  }
  // Listing the synchronous commands by name makes any change of kind a deliberate one, since
  // these run on the caller's thread and hold it until they finish.
  EXPECT_EQ(sync, (std::set<std::string_view>{"set_ui_locale", "screenshot_mode", "app_env"}));
  EXPECT_EQ(table.front().name, "install_app_update");
  EXPECT_EQ(table.back().name, "app_env");
  Dispatcher d;
  // The empty handler is never stored, because the name lookup fails first.
  EXPECT_EQ(d.add("not_a_command", nullptr).error().text(),
            "no command not_a_command in the table");
}

// The command table as the page's contract writes it: name | kind |
// parameters in the handler's order. Every row of command_table() must say
// the same, so a misspelt key, a wrong type or a lost "optional" fails here.
constexpr std::string_view kContractTable = R"(
install_app_update | asynchronous | [updater]; `checkId` text; `sourceRevision` whole number; `onEvent` channel
check_app_update | asynchronous | [app]; [updater]
test_update_source | asynchronous | [app]; [updater]; `settings` object (update settings draft)
save_update_settings | asynchronous | [updater]; `settings` object (update settings draft)
get_update_settings | asynchronous | [updater]
open_health_fix | asynchronous | `checkId` text
export_health_report | asynchronous | [state]
get_health_history | asynchronous | [state]; `limit` whole number, optional
run_health_check | asynchronous | [state]
get_health_score | asynchronous | [state]
get_scan_jobs | asynchronous | [state]
resume_scan | asynchronous | [state]; `scanType` text
pause_scan | asynchronous | [state]; `scanType` text
trigger_scan | asynchronous | [state]; `scanType` text
delete_knowledge_file | asynchronous | [state]; `path` text
read_knowledge_file | asynchronous | [state]; `path` text
list_knowledge | asynchronous | [state]; `category` text, optional
set_session_mode | asynchronous | [state]; `sessionId` text; `mode` text
set_ui_locale | synchronous | [app]; `locale` text
set_locale | asynchronous | [state]; `sessionId` text; `locale` text
get_feedback_context | asynchronous | [state]
track_event | asynchronous | [state]; `eventType` text; `data` text
set_telemetry_consent | asynchronous | [state]; `enabled` true/false
get_telemetry_consent | asynchronous | [state]
get_license_notices | asynchronous | [app]
get_app_version | asynchronous | none
restore_admin_prompt | asynchronous | [state]; `sessionId` text; `changeId` text
recover_change | asynchronous | [state]; `sessionId` text; `changeId` text
get_changes | asynchronous | [state]; `sessionId` text
cancel_processing | asynchronous | [app]; [state]
get_running_turn | asynchronous | [state]
deny_action | asynchronous | [state]; `approvalId` text
approve_action | asynchronous | [state]; `approvalId` text
store_secret | asynchronous | [state]; `sessionId` text; `secretName` text; `secretValue` text
record_action_confirmation | asynchronous | [state]; `sessionId` text; `message` text
send_user_event | asynchronous | [state]; [app]; `sessionId` text; `eventType` event type; `payload` text, optional
send_message_v2 | asynchronous | [state]; [app]; `sessionId` text; `message` text; `isConfirmation` true/false, optional; `imageAttachmentIds` list of texts, optional
send_message | asynchronous | [state]; [app]; `sessionId` text; `message` text; `isConfirmation` true/false, optional
mark_resolved | asynchronous | [state]; `sessionId` text; `resolved` true/false
export_session | asynchronous | [state]; `sessionId` text
get_session_summary | asynchronous | [state]; `sessionId` text
get_session_messages | asynchronous | [state]; `sessionId` text
list_sessions | asynchronous | [state]
rename_session | asynchronous | [state]; `sessionId` text; `title` text
delete_session | asynchronous | [state]; `sessionId` text
end_session | asynchronous | [state]; `sessionId` text
get_tool_result_excerpt | asynchronous | [state]; `sessionId` text; `resultId` text; `offset` whole number; `maxChars` whole number
build_recovery_brief | asynchronous | [state]; `sessionId` text
continue_session | asynchronous | [state]; `sessionId` text; `recoveryBrief` text, optional
get_context_status | asynchronous | [state]; `sessionId` text
get_session | asynchronous | [state]; `sessionId` text
create_session | asynchronous | [state]
subscription_delete_account | asynchronous | `confirm` text; [state]
subscription_logout | asynchronous | [state]
subscription_save_context_window | asynchronous | `totalLimitTokens` whole number; [state]
subscription_context_window | asynchronous | [state]
subscription_account | asynchronous | [state]
subscription_refresh_login | asynchronous | [state]
subscription_login_verify | asynchronous | `code` text; [state]
subscription_login_resend | asynchronous | `locale` text, optional
subscription_login_start | asynchronous | `email` text; `locale` text, optional
subscription_restore_login | asynchronous | [state]
pick_screen_attachment | asynchronous | `sessionId` text; [app]; [state]
screenshot_mode | synchronous | none
request_screen_permission | asynchronous | none
capture_screen_attachment | asynchronous | `sessionId` text; [app]; [state]
discard_image_attachment | asynchronous | `id` text; [state]
preview_image_attachment | asynchronous | `id` text; [state]
get_image_attachment | asynchronous | `id` text; [state]
import_image_attachment | asynchronous | `sessionId` text; `dataBase64` text; `filename` text, optional; [state]
image_model_capabilities | asynchronous | [state]
fetch_notices | asynchronous | none
app_env | synchronous | none)";

// Owns its strings, unlike Param, because the pieces it is read from are temporaries that vanish
// after each row.
struct ContractParam {
  Param::Source source;
  std::string key;
  ArgType type = ArgType::Text;
  bool required = true;
  std::string record;
};

// Keeps empty pieces, and returns the whole text as one piece when the separator does not occur.
// The separator must not be empty, or start would never advance.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    auto at = text.find(sep, start);
    // When no separator is left, npos as the length takes everything up to the end.
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

// Reads one cell item. For "`limit` whole number, optional" the closing backtick is at index 6, so
// the key is the 5 characters from index 1 and the type starts at index 8, past the backtick and
// the blank. Cutting the 10-character suffix ", optional" leaves "whole number".
ContractParam read_contract_param(const std::string& item) {
  using S = Param::Source;
  if (item == "[state]") return {S::State, ""};
  if (item == "[updater]") return {S::Updater, ""};
  if (item == "[app]") return {S::App, ""};
  ContractParam p{S::Json, ""};
  EXPECT_EQ(item.front(), '`') << item;
  const auto close = item.find('`', 1);
  p.key = item.substr(1, close - 1);
  std::string type = item.substr(close + 2);
  // The suffix has to go before the comparisons below, which match the whole type text.
  if (type.ends_with(", optional")) {
    p.required = false;
    type.resize(type.size() - std::string_view(", optional").size());
  }
  if (type == "text") {
    p.type = ArgType::Text;
  } else if (type == "whole number") {
    // Widths as the contract gives them: only totalLimitTokens is 32-bit.
    p.type = p.key == "totalLimitTokens" ? ArgType::U32 : ArgType::U64;
  } else if (type == "true/false") {
    p.type = ArgType::Bool;
  } else if (type == "list of texts") {
    p.type = ArgType::Texts;
  } else if (type == "object (update settings draft)") {
    p.type = ArgType::Object;
    p.record = "UpdateSettingsDraft";
  } else if (type == "channel") {
    p.type = ArgType::Channel;
  } else if (type == "event type") {
    p.type = ArgType::EventType;
  } else {
    // The failure is recorded without stopping the test, and the parameter goes back with its
    // default type of Text.
    ADD_FAILURE() << "unknown type in the contract: " << item;
  }
  return p;
}

// Row order counts as well, since rows are compared by position. A new command therefore needs its
// contract line at the same place as its table entry.
TEST(CommandTable, EveryRowMatchesTheContract) {
  // Skips the newline right after the raw string opens. The closing delimiter sits on the last
  // row, so no empty row follows.
  std::vector<std::string> rows = split(kContractTable.substr(1), "\n");
  const auto& table = command_table();
  // Fatal on purpose: the loop indexes the table by contract row and would read past its end if
  // the table were shorter.
  ASSERT_EQ(rows.size(), table.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row has exactly three cells; the parameters inside the last one are separated by
    // semicolons and are split later.
    const auto cells = split(rows[i], " | ");
    ASSERT_EQ(cells.size(), 3u) << rows[i];
    const CommandSpec& got = table[i];
    SCOPED_TRACE(cells[0]);
    EXPECT_EQ(got.name, cells[0]);
    EXPECT_EQ(got.kind == Kind::Sync ? "synchronous" : "asynchronous", cells[1]);
    std::vector<ContractParam> want;
    // "none" stands for an empty parameter list and is not an item that read_contract_param could
    // read.
    if (cells[2] != "none")
      for (const auto& item : split(cells[2], "; ")) want.push_back(read_contract_param(item));
    // Also fatal, because the loop below indexes the table's parameters by the contract's count.
    ASSERT_EQ(got.params.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE(k);
      const Param& p = got.params[k];
      EXPECT_EQ(p.source, want[k].source);
      // Host-supplied values have no key, type or record to compare, so the source alone decides.
      if (want[k].source != Param::Source::Json) continue;
      EXPECT_EQ(p.key, want[k].key);
      EXPECT_EQ(p.type, want[k].type);
      EXPECT_EQ(p.required, want[k].required);
      EXPECT_EQ(p.record, want[k].record);
    }
  }
}

// For a case with handled false, the ok and payload columns are not looked at.
struct TextCase {
  std::string_view label;
  std::string_view name;
  std::string_view args;  // JSON
  bool handled;
  bool ok;
  std::string_view payload;
};

// The first six cases probe the name lookup. "APP_ENV" and " app_env" have permitted lengths and
// fail on the byte comparison, while 6 and 33 bytes fail the length guard; the latter is a valid
// 32-byte name plus one letter. The rest cover argument checks, where only the first failing
// parameter may be reported, and two calls that must succeed.
constexpr TextCase kTextCases[] = {
    {"unknown name", "no_such_command", "{}", false, false, ""},
    {"other case", "APP_ENV", "{}", false, false, ""},
    {"leading blank", " app_env", "{}", false, false, ""},
    {"trailing blank", "app_env ", "{}", false, false, ""},
    {"6 bytes", "app_en", "{}", false, false, ""},
    {"33 bytes", "subscription_save_context_windowX", "{}", false, false, ""},
    {"missing key", "set_telemetry_consent", "{}", true, false,
     "invalid args `enabled` for command `set_telemetry_consent`: command set_telemetry_consent "
     "missing required key enabled"},
    {"null for a required text", "set_session_mode", R"({"sessionId":null,"mode":"learn"})", true,
     false,
     "invalid args `sessionId` for command `set_session_mode`: invalid type: null, expected a "
     "string"},
    {"first failing parameter only", "set_session_mode", R"({"sessionId":1})", true, false,
     "invalid args `sessionId` for command `set_session_mode`: invalid type: integer `1`, expected "
     "a string"},
    {"boolean", "set_telemetry_consent", R"({"enabled":"yes"})", true, false,
     "invalid args `enabled` for command `set_telemetry_consent`: invalid type: string \"yes\", "
     "expected a boolean"},
    {"negative u64", "get_tool_result_excerpt",
     R"({"sessionId":"s","resultId":"r","offset":-1,"maxChars":5})", true, false,
     "invalid args `offset` for command `get_tool_result_excerpt`: invalid value: integer `-1`, "
     "expected u64"},
    {"float u64", "get_health_history", R"({"limit":1.5})", true, false,
     "invalid args `limit` for command `get_health_history`: invalid type: floating point `1.5`, "
     "expected u64"},
    {"u32 overflow", "subscription_save_context_window", R"({"totalLimitTokens":4294967296})", true,
     false,
     "invalid args `totalLimitTokens` for command `subscription_save_context_window`: invalid "
     "value: integer `4294967296`, expected u32"},
    {"list element", "send_message_v2",
     R"({"sessionId":"s","message":"m","imageAttachmentIds":["a",2]})", true, false,
     "invalid args `imageAttachmentIds` for command `send_message_v2`: invalid type: integer `2`, "
     "expected a string"},
    {"event type", "send_user_event", R"({"sessionId":"s","eventType":"USER_NOPE"})", true, false,
     "invalid args `eventType` for command `send_user_event`: unknown variant `USER_NOPE`, "
     "expected "
     "one of `USER_CONFIRM`, `USER_SKIP_OPTIONAL`, `USER_ANSWER_QUESTION`"},
    {"object", "save_update_settings", R"({"settings":[]})", true, false,
     "invalid args `settings` for command `save_update_settings`: invalid type: sequence, expected "
     "struct UpdateSettingsDraft"},
    {"channel", "install_app_update", R"({"checkId":"c","sourceRevision":1,"onEvent":"nope"})",
     true, false,
     "invalid args `onEvent` for command `install_app_update`: invalid value: string \"nope\", "
     "expected a channel id"},
    {"optional missing or null", "list_knowledge", R"({"category":null})", true, true,
     R"({"category":null})"},
    {"extra keys ignored", "get_feedback_context", R"({"unknown":1})", true, true,
     R"({"unknown":1})"},
    {"argument checked before state", "subscription_delete_account", "{}", true, false,
     "invalid args `confirm` for command `subscription_delete_account`: command "
     "subscription_delete_account missing required key confirm"},
};

// State and updater are both supplied, so a rejection in these cases can come only from the
// arguments.
TEST(Dispatcher, AnswersWithTheExactTexts) {
  Dispatcher d = echoing();
  testing::InlineHost host;
  host.state = std::make_shared<app::AppState>();
  host.managed_updater = std::make_shared<app::ManagedUpdater>();
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.label);
    auto out = call(d, host, std::string(c.name), json::parse(c.args).value());
    EXPECT_EQ(out.handled, c.handled);
    // An unhandled call gets no reply, which leaves nothing further to compare.
    if (!c.handled) continue;
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.payload, c.payload);
  }
}

// The calls still count as handled, because the name was found before the parameters were read.
// The page thus receives a start-up message and not the answer for an unknown command.
TEST(Dispatcher, StateThatIsNotManagedYetRejectsTheCall) {
  Dispatcher d = echoing();
  testing::InlineHost host(nullptr);  // start-up has handed nothing to the shell
  auto out = call(d, host, "get_telemetry_consent", json::Value::object());
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload,
            "state not managed for field `state` on command `get_telemetry_consent`: the "
            "application has not finished starting");
  // This command takes only the updater, so it reaches the updater branch, which the first call
  // stops short of.
  auto updater = call(d, host, "get_update_settings", json::Value::object());
  EXPECT_EQ(updater.payload,
            "state not managed for field `updater` on command `get_update_settings`: the "
            "application has not finished starting");
}

// Separates two kinds of failure: a table command without a handler is left to the shell, whereas
// a handler that returns an error has answered. fetch_notices takes no parameters, so the host
// needs no preparation.
TEST(Dispatcher, UnregisteredCommandsAreUnknownAndFailingHandlersAreNot) {
  Dispatcher d;
  testing::InlineHost host;
  EXPECT_FALSE(call(d, host, "fetch_notices", json::Value::object()).handled);
  ASSERT_TRUE(d.add("fetch_notices", [](Call&) { return Answer::error("service_unavailable"); }));
  auto out = call(d, host, "fetch_notices", json::Value::object());
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.ok);
  // The handler's code arrives bare, without the "invalid args" wording used for argument
  // failures.
  EXPECT_EQ(out.payload, "service_unavailable");
}

// The host's spawn counter tells the two paths apart, as both replies are already there when call
// returns. It stays at 0 after app_env and rises to 1 after get_app_version; neither command takes
// parameters.
TEST(Dispatcher, SyncCommandsAnswerInPlaceAndTheOthersRunOnThePool) {
  Dispatcher d = echoing();
  testing::InlineHost host;
  EXPECT_EQ(call(d, host, "app_env", json::Value::object()).payload, "{}");
  EXPECT_EQ(host.spawned, 0);
  EXPECT_TRUE(call(d, host, "get_app_version", json::Value::object()).ok);
  EXPECT_EQ(host.spawned, 1);
}

}  // namespace
}  // namespace zarn::commands
