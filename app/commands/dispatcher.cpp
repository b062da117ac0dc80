/*
 * Holds the command table and carries a page's call from its name to its reply. The Dispatcher
 * constructor indexes the table by name length and add attaches handlers. Then dispatch finds the
 * row and run_call executes it, in place for a synchronous command or on the host's pool
 * otherwise. Parameters are checked in table order before the handler sees a Call, so the Call
 * accessors can rely on the types the table promises. Entries point into the static table, and
 * pooled tasks point into the entries, so registration has to be finished before calls arrive.
 */
#include "app/commands/dispatcher.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zarn::commands {
namespace {

using S = Param::Source;
using T = ArgType;

// These builders keep the table short. The opt_ forms differ only in the required flag, which lets
// the key be absent or null.
Param text(std::string_view key) { return {S::Json, key, T::Text, true}; }
Param opt_text(std::string_view key) { return {S::Json, key, T::Text, false}; }
Param u64(std::string_view key) { return {S::Json, key, T::U64, true}; }
Param opt_u64(std::string_view key) { return {S::Json, key, T::U64, false}; }
Param u32(std::string_view key) { return {S::Json, key, T::U32, true}; }
Param boolean(std::string_view key) { return {S::Json, key, T::Bool, true}; }
Param opt_boolean(std::string_view key) { return {S::Json, key, T::Bool, false}; }
Param opt_texts(std::string_view key) { return {S::Json, key, T::Texts, false}; }
// The record name serves only the error text, as in "expected struct UpdateSettingsDraft"; the
// object's fields are not checked against it.
Param object(std::string_view key, std::string_view record) {
  return {S::Json, key, T::Object, true, record};
}
Param channel(std::string_view key) { return {S::Json, key, T::Channel, true}; }
Param event_type(std::string_view key) { return {S::Json, key, T::EventType, true}; }
// Values supplied by the host carry no key or type, since read_params looks only at their source.
const Param kState{S::State};
const Param kUpdater{S::Updater};
const Param kApp{S::App};

constexpr Kind A = Kind::Async;

// Parameter order decides which failure the page sees: subscription_delete_account lists confirm
// before the state, so a missing confirm is reported even while the state is absent. Names must be
// 7 to 32 bytes long to be reachable through dispatch, and a row's index must fit in 8 bits, so
// the table can hold at most 256 rows.
std::vector<CommandSpec> build_table() {
  return {
      {"install_app_update",
       A,
       {kUpdater, text("checkId"), u64("sourceRevision"), channel("onEvent")}},
      {"check_app_update", A, {kApp, kUpdater}},
      {"test_update_source", A, {kApp, kUpdater, object("settings", "UpdateSettingsDraft")}},
      {"save_update_settings", A, {kUpdater, object("settings", "UpdateSettingsDraft")}},
      {"get_update_settings", A, {kUpdater}},
      {"open_health_fix", A, {text("checkId")}},
      {"export_health_report", A, {kState}},
      {"get_health_history", A, {kState, opt_u64("limit")}},
      {"run_health_check", A, {kState}},
      {"get_health_score", A, {kState}},
      {"get_scan_jobs", A, {kState}},
      {"resume_scan", A, {kState, text("scanType")}},
      {"pause_scan", A, {kState, text("scanType")}},
      {"trigger_scan", A, {kState, text("scanType")}},
      {"delete_knowledge_file", A, {kState, text("path")}},
      {"read_knowledge_file", A, {kState, text("path")}},
      {"list_knowledge", A, {kState, opt_text("category")}},
      {"set_session_mode", A, {kState, text("sessionId"), text("mode")}},
      {"set_ui_locale", Kind::Sync, {kApp, text("locale")}},
      {"set_locale", A, {kState, text("sessionId"), text("locale")}},
      {"get_feedback_context", A, {kState}},
      {"track_event", A, {kState, text("eventType"), text("data")}},
      {"set_telemetry_consent", A, {kState, boolean("enabled")}},
      {"get_telemetry_consent", A, {kState}},
      {"get_license_notices", A, {kApp}},
      {"get_app_version", A, {}},
      {"restore_admin_prompt", A, {kState, text("sessionId"), text("changeId")}},
      {"recover_change", A, {kState, text("sessionId"), text("changeId")}},
      {"get_changes", A, {kState, text("sessionId")}},
      {"cancel_processing", A, {kApp, kState}},
      {"get_running_turn", A, {kState}},
      {"deny_action", A, {kState, text("approvalId")}},
      {"approve_action", A, {kState, text("approvalId")}},
      {"store_secret", A, {kState, text("sessionId"), text("secretName"), text("secretValue")}},
      {"record_action_confirmation", A, {kState, text("sessionId"), text("message")}},
      {"send_user_event",
       A,
       {kState, kApp, text("sessionId"), event_type("eventType"), opt_text("payload")}},
      {"send_message_v2",
       A,
       {kState, kApp, text("sessionId"), text("message"), opt_boolean("isConfirmation"),
        opt_texts("imageAttachmentIds")}},
      {"send_message",
       A,
       {kState, kApp, text("sessionId"), text("message"), opt_boolean("isConfirmation")}},
      {"mark_resolved", A, {kState, text("sessionId"), boolean("resolved")}},
      {"export_session", A, {kState, text("sessionId")}},
      {"get_session_summary", A, {kState, text("sessionId")}},
      {"get_session_messages", A, {kState, text("sessionId")}},
      {"list_sessions", A, {kState}},
      {"rename_session", A, {kState, text("sessionId"), text("title")}},
      {"delete_session", A, {kState, text("sessionId")}},
      {"end_session", A, {kState, text("sessionId")}},
      {"get_tool_result_excerpt",
       A,
       {kState, text("sessionId"), text("resultId"), u64("offset"), u64("maxChars")}},
      {"build_recovery_brief", A, {kState, text("sessionId")}},
      {"continue_session", A, {kState, text("sessionId"), opt_text("recoveryBrief")}},
      {"get_context_status", A, {kState, text("sessionId")}},
      {"get_session", A, {kState, text("sessionId")}},
      {"create_session", A, {kState}},
      {"subscription_delete_account", A, {text("confirm"), kState}},
      {"subscription_logout", A, {kState}},
      {"subscription_save_context_window", A, {u32("totalLimitTokens"), kState}},
      {"subscription_context_window", A, {kState}},
      {"subscription_account", A, {kState}},
      {"subscription_refresh_login", A, {kState}},
      {"subscription_login_verify", A, {text("code"), kState}},
      {"subscription_login_resend", A, {opt_text("locale")}},
      {"subscription_login_start", A, {text("email"), opt_text("locale")}},
      {"subscription_restore_login", A, {kState}},
      {"pick_screen_attachment", A, {text("sessionId"), kApp, kState}},
      {"screenshot_mode", Kind::Sync, {}},
      {"request_screen_permission", A, {}},
      {"capture_screen_attachment", A, {text("sessionId"), kApp, kState}},
      {"discard_image_attachment", A, {text("id"), kState}},
      {"preview_image_attachment", A, {text("id"), kState}},
      {"get_image_attachment", A, {text("id"), kState}},
      {"import_image_attachment",
       A,
       {text("sessionId"), text("dataBase64"), opt_text("filename"), kState}},
      {"image_model_capabilities", A, {kState}},
      {"fetch_notices", A, {}},
      {"app_env", Kind::Sync, {}},
  };
}

// How a JSON value is named in a type error ("integer `5`", "string \"x\"").
std::string unexpected(const json::Value& v) {
  // Scalars are shown with their value, while arrays and objects give only their kind, which keeps
  // the message short however large the argument is.
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(v));
    // Dumping as JSON supplies the quotes and escapes, so the text yes appears as string "yes".
    case json::Value::value_t::string:
      return fmt::format("string {}", json::dump(v));
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// "invalid type" means the wrong kind of JSON value. A value of the right kind but outside its
// range is worded "invalid value" by the callers instead.
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// For u32 the maximum is 4294967295, so 4294967296 gives "invalid value: integer `4294967296`,
// expected u32". A -1 takes the signed branch with the same wording, and 1.5 falls through to
// "invalid type".
std::optional<std::string> check_number(const json::Value& v, std::uint64_t max,
                                        std::string_view type_name) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values and would reject every valid number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) {
      return fmt::format("invalid value: {}, expected {}", unexpected(v), type_name);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // signed: negative here
    return fmt::format("invalid value: {}, expected {}", unexpected(v), type_name);
  }
  return invalid_type(v, type_name);
}

std::string state_not_managed(std::string_view field, std::string_view name) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`: the application has not "
      "finished starting",
      field, name);
}

// The same three names are spelled out in the rejection text of check_argument, so both places
// must change together.
constexpr std::string_view kEventTypes[] = {"USER_CONFIRM", "USER_SKIP_OPTIONAL",
                                            "USER_ANSWER_QUESTION"};

}  // namespace

// Built on the first call and constant afterwards. Callers may keep pointers to its rows, as
// Dispatcher does, because the vector is never resized.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string missing_key(std::string_view name, std::string_view key) {
  return fmt::format("command {} missing required key {}", name, key);
}

// Returns nothing when the value is acceptable. A null passes for an optional parameter; for a
// required one it reaches the type checks and is reported like any other wrong type, for example
// "invalid type: null, expected a string".
std::optional<std::string> check_argument(const Param& param, const json::Value* value) {
  if (value == nullptr) return std::nullopt;  // the caller decides on missing keys
  const json::Value& v = *value;
  if (v.is_null() && !param.required) return std::nullopt;
  switch (param.type) {
    case T::Text:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case T::U64:
      // No unsigned value can exceed this maximum, so for u64 only negative numbers and other
      // kinds are refused.
      return check_number(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case T::U32:
      return check_number(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case T::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case T::Texts:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // The reason describes the offending element, not the list: ["a",2] gives "invalid type:
      // integer `2`, expected a string". An empty list passes.
      for (const auto& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
      }
      return std::nullopt;
    case T::Object:
      if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", param.record));
      return std::nullopt;
    case T::Channel:
      if (!v.is_string()) return invalid_type(v, "a string");
      // Call::channel dereferences the result of the same parse without testing it, so it depends
      // on this check having passed.
      if (!shell::parse_channel_id(v)) {
        return fmt::format("invalid value: {}, expected a channel id", unexpected(v));
      }
      return std::nullopt;
    case T::EventType: {
      if (!v.is_string()) return invalid_type(v, "a string");
      const auto& s = v.get_ref<const std::string&>();
      // The comparison is exact and case-sensitive.
      for (auto e : kEventTypes) {
        if (s == e) return std::nullopt;
      }
      return fmt::format(
          "unknown variant `{}`, expected one of `USER_CONFIRM`, "
          "`USER_SKIP_OPTIONAL`, `USER_ANSWER_QUESTION`",
          s);
    }
  }
  return std::nullopt;
}

// For required text parameters, whose presence and type were checked beforehand. A key the table
// does not list may be absent, and at then throws, which run_call turns into a rejection.
std::string Call::text(std::string_view key) const {
  return args_.at(std::string(key)).get<std::string>();
}

// An absent key and an explicit null both become nullopt, while an empty string remains a present
// value.
std::optional<std::string> Call::optional_text(std::string_view key) const {
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool Call::boolean(std::string_view key) const { return args_.at(std::string(key)).get<bool>(); }

std::optional<bool> Call::optional_boolean(std::string_view key) const {
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return it->get<bool>();
}

// Serves U32 parameters too; their range was checked, so a handler can narrow the result without
// loss.
std::uint64_t Call::number(std::string_view key) const {
  return args_.at(std::string(key)).get<std::uint64_t>();
}

std::optional<std::uint64_t> Call::optional_number(std::string_view key) const {
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Absent, null and an empty list all come back as an empty vector, so a handler cannot tell them
// apart.
std::vector<std::string> Call::texts(std::string_view key) const {
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

// Must be used only with a parameter declared as a channel, since the parsed id is dereferenced
// without a test.
shell::Channel Call::channel(std::string_view key) const {
  return host_->channel(*shell::parse_channel_id(args_.at(std::string(key))));
}

// Puts each row's index in the bucket for its name length; app_env, for instance, goes into bucket
// 7. The array has 33 buckets, so a name over 32 bytes would write outside it.
Dispatcher::Dispatcher() {
  const auto& table = command_table();
  entries_.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The handler starts empty, and dispatch treats such an entry as an unknown name.
    entries_.push_back({&table[i], nullptr});
    by_length_[table[i].name.size()].push_back(static_cast<std::uint8_t>(i));
  }
}

// Adding the same name again replaces its handler. There is no lock, and pooled tasks read the
// entries through pointers, so this must not run alongside dispatch.
Result<void> Dispatcher::add(std::string_view name, Handler handler) {
  for (auto& e : entries_) {
    if (e.command->name == name) {
      e.handler = std::move(handler);
      return {};
    }
  }
  return fail(fmt::format("no command {} in the table", name));
}

namespace {

// Reads the parameters in table order; the first failure is the rejection.
std::optional<std::string> read_params(const CommandSpec& command, const json::Value& args,
                                       Host& host, std::shared_ptr<app::AppState>& state,
                                       std::shared_ptr<app::ManagedUpdater>& updater) {
  for (const auto& p : command.params) {
    switch (p.source) {
      case S::State:
        // The shared pointer ends up in the Call, which keeps the state alive until the handler
        // has finished even if the host lets go of it.
        state = host.app_state();
        if (!state) return state_not_managed("state", command.name);
        break;
      case S::Updater:
        updater = host.updater();
        if (!updater) return state_not_managed("updater", command.name);
        break;
      // Nothing is fetched or checked here. Call::app asks the host when the handler needs it, and
      // the answer may be null.
      case S::App:
        break;
      case S::Json: {
        const json::Value* value = nullptr;
        // Arguments that are not an object count as having no keys: a command with only optional
        // parameters still runs, and a required one is reported missing.
        if (args.is_object()) {
          auto it = args.find(std::string(p.key));
          if (it != args.end()) value = &*it;
        }
        if (value == nullptr) {
          if (p.required)
            return invalid_args(command.name, p.key, missing_key(command.name, p.key));
          break;
        }
        if (auto reason = check_argument(p, value))
          return invalid_args(command.name, p.key, *reason);
        break;
      }
    }
  }
  return std::nullopt;
}

// Runs on the caller's thread or a pool thread and settles the reply once, by resolving or
// rejecting. Missing state is therefore noticed when the call runs, not when it is queued.
void run_call(const CommandSpec& command, const Handler& handler, Host& host,
              shell::Invocation& inv) {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::ManagedUpdater> updater;
  if (auto error = read_params(command, inv.args, host, state, updater)) {
    inv.reply.reject(std::move(*error));
    return;
  }
  // The arguments can be moved out because read_params is done with them; the reply stays in the
  // invocation for the lines below.
  Call call(command.name, std::move(inv.args), std::move(state), std::move(updater), host);
  Answer answer;
  // An exception derived from std::exception becomes a rejection with its message, so the page
  // still gets an answer.
  try {
    answer = handler(call);
  } catch (const std::exception& e) {
    answer = Answer::error(e.what());
  }
  if (answer.ok) {
    // The payload is already JSON and goes out as it stands, whereas a rejection carries plain
    // text.
    inv.reply.resolve_json_text(std::move(answer.payload));
  } else {
    inv.reply.reject(std::move(answer.payload));
  }
}

}  // namespace

bool Dispatcher::dispatch(Host& host, shell::Invocation invocation) const {
  const std::string_view name = invocation.name;
  // This guard keeps the bucket index within the 33 slots. A false result leaves the invocation
  // unanswered, for the shell to reply to.
  if (name.size() < 7 || name.size() > 32) return false;
  const Entry* found = nullptr;
  for (std::uint8_t i : by_length_[name.size()]) {
    // The bucket guarantees equal lengths, so comparing that many bytes is an exact match and
    // cannot read past either name.
    if (std::memcmp(entries_[i].command->name.data(), name.data(), name.size()) == 0) {
      found = &entries_[i];
      break;
    }
  }
  if (found == nullptr || !found->handler) return false;
  if (found->command->kind == Kind::Sync) {
    run_call(*found->command, found->handler, host, invocation);
    return true;
  }
  // The task owns the invocation but only borrows the entry and the host, so both the Dispatcher
  // and the host must outlive it. The lambda is mutable because run_call moves the arguments out,
  // and after this move the name view must not be used.
  host.spawn([found, &host, inv = std::move(invocation)]() mutable {
    run_call(*found->command, found->handler, host, inv);
  });
  return true;
}

}  // namespace zarn::commands
