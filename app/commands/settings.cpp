/*
 * Answers the shell's settings and about commands, either from the shared application state or
 * from text files in the resource folder. The registered handlers read arguments from the Call,
 * run one of the functions above them and turn its Outcome into an Answer; the functions
 * themselves know nothing of the dispatcher and can be called directly. Session mode and locale
 * are set under the orchestrator slot's mutex, while settings, events and traces are reached under
 * the journal's mutex, and no function here locks both. The error text in an Outcome is passed on
 * as it stands.
 */
#include "app/commands/settings.hpp"

#include <fstream>
#include <sstream>

#include "app/agent/orchestrator.hpp"
#include "app/config/env.hpp"
#include "app/config/identity.hpp"
#include "app/startup/native_menu.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::commands::settings {
namespace {

constexpr std::size_t kFeedbackTraces = 5;

// A command with nothing to report still succeeds, with JSON null as its value, which keeps it
// apart from an Outcome that holds an error text.
json::Ordered null_answer() { return json::Ordered(nullptr); }

Answer to_answer(const Outcome& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::value(*outcome);
}

}  // namespace

// The mode is compared byte for byte before the lock is taken, so "Default" or " learn" is refused
// without touching the orchestrator. With no orchestrator in the slot there is no session to
// change, and the answer is still null.
Outcome set_session_mode(app::AppState& state, std::string_view session_id, std::string_view mode) {
  if (mode != "default" && mode != "learn") {
    return std::unexpected("Invalid session mode: " + std::string(mode));
  }
  // Held over both the null test and the call, so that code taking the same mutex cannot replace
  // the orchestrator between the two.
  std::lock_guard lock(state.orchestrator->mutex);
  if (auto& o = state.orchestrator->orchestrator) o->set_mode(session_id, mode);
  return null_answer();
}

Outcome set_locale(app::AppState& state, std::string_view session_id, std::string_view locale) {
  std::lock_guard lock(state.orchestrator->mutex);
  if (auto& o = state.orchestrator->orchestrator) o->set_locale(session_id, locale);
  return null_answer();
}

Outcome get_feedback_context(app::AppState& state) {
  // The lambda limits the lock to the query. The rows come back in a vector owned by this
  // function, so the JSON below is built with the journal already free for others.
  Result<std::vector<app::TraceRow>> traces = [&] {
    std::lock_guard lock(state.db->mutex);
    return state.db->connection->get_recent_traces(kFeedbackTraces);
  }();
  if (!traces) return std::unexpected("Failed to get traces: " + traces.error().context);
  json::Ordered list = json::Ordered::array();
  for (const auto& t : *traces) {
    json::Ordered row = json::Ordered::object();
    row["timestamp"] = t.timestamp;
    row["request"] = t.request;
    row["response"] = t.response;
    list.push_back(std::move(row));
  }
  // Ordered keeps keys as they are inserted, so the answer is written as version, os, traces;
  // moving these lines changes the text.
  json::Ordered answer = json::Ordered::object();
  answer["version"] = context::kVersion;
  answer["os"] = "macos";
  answer["traces"] = std::move(list);
  return answer;
}

Outcome track_event(app::AppState& state, std::string_view event_type, std::string_view data) {
  // Consent and recording under one holding, so a concurrent consent change
  // lands wholly before or after the event.
  std::lock_guard lock(state.db->mutex);
  auto consent = state.db->connection->get_setting(kTelemetryConsentKey);
  // A failed consent read is passed on bare, while a failed recording gets a prefix, which tells
  // the two apart.
  if (!consent) return std::unexpected(consent.error().context);
  // An unset consent is an empty optional and compares unequal to "true", so the event is dropped.
  // The caller gets null either way and cannot tell whether it was kept.
  if (*consent == "true") {
    if (auto r = state.db->connection->record_telemetry_event(event_type, data); !r) {
      return std::unexpected("Failed to track event: " + r.error().context);
    }
  }
  return null_answer();
}

Outcome set_telemetry_consent(app::AppState& state, bool enabled) {
  std::lock_guard lock(state.db->mutex);
  // The stored text must stay exactly "true" or "false": track_event and get_telemetry_consent
  // compare against "true" and take everything else as a refusal.
  if (auto r = state.db->connection->set_setting(kTelemetryConsentKey, enabled ? "true" : "false");
      !r) {
    return std::unexpected("Failed to save setting: " + r.error().context);
  }
  return null_answer();
}

Outcome get_telemetry_consent(app::AppState& state) {
  Result<std::optional<std::string>> consent = [&] {
    std::lock_guard lock(state.db->mutex);
    return state.db->connection->get_setting(kTelemetryConsentKey);
  }();
  if (!consent) return std::unexpected("Failed to get setting: " + consent.error().context);
  return json::Ordered(*consent == "true");
}

json::Ordered get_app_version() { return json::Ordered(context::kVersion); }

std::optional<std::string> read_license_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  // An empty file inserts nothing, which marks buffer as failed but leaves its text empty; the
  // blank check below then answers nothing.
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  // This has to come before the trim, which needs valid UTF-8.
  if (!tools::text::is_valid_utf8(text)) return std::nullopt;
  // Trimming only decides whether the text is blank. The untrimmed text is returned, so leading
  // blank lines survive.
  if (env::trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

// The two files are read independently: one that is missing or blank gives null under its own key
// and leaves the other as it is.
json::Ordered load_license_notices(const std::filesystem::path& folder) {
  json::Ordered answer = json::Ordered::object();
  auto notice = read_license_text(folder / "NOTICE");
  auto third = read_license_text(folder / "THIRD-PARTY-NOTICES.txt");
  answer["notice"] = notice ? json::Ordered(*notice) : json::Ordered(nullptr);
  answer["thirdParty"] = third ? json::Ordered(*third) : json::Ordered(nullptr);
  return answer;
}

// The handlers capture nothing and take what they need from the Call, so registering them ties
// them to no particular state or window.
void register_settings_commands(Dispatcher& d) {
  (void)d.add("set_session_mode", [](Call& c) {
    return to_answer(set_session_mode(c.state(), c.text("sessionId"), c.text("mode")));
  });
  (void)d.add("set_ui_locale", [](Call& c) {
    // The menu belongs to the app, so without one this command is rejected, unlike
    // get_license_notices, which still answers.
    if (c.app() == nullptr) return Answer::error("no window to hold the menu");
    auto r = native_menu::set_ui_locale(*c.app(), c.text("locale"));
    return r ? Answer::null() : Answer::error(r.error());
  });
  (void)d.add("set_locale", [](Call& c) {
    return to_answer(set_locale(c.state(), c.text("sessionId"), c.text("locale")));
  });
  (void)d.add("get_feedback_context",
              [](Call& c) { return to_answer(get_feedback_context(c.state())); });
  (void)d.add("track_event", [](Call& c) {
    return to_answer(track_event(c.state(), c.text("eventType"), c.text("data")));
  });
  (void)d.add("set_telemetry_consent", [](Call& c) {
    return to_answer(set_telemetry_consent(c.state(), c.boolean("enabled")));
  });
  (void)d.add("get_telemetry_consent",
              [](Call& c) { return to_answer(get_telemetry_consent(c.state())); });
  (void)d.add("get_license_notices", [](Call& c) {
    // Has the same shape as load_license_notices gives for a missing folder, so a caller finds
    // both keys even with no app or no resource folder.
    json::Ordered none = json::Ordered::object();
    none["notice"] = nullptr;
    none["thirdParty"] = nullptr;
    if (c.app() == nullptr) return Answer::value(none);
    auto resources = c.app()->resource_dir();
    if (!resources) return Answer::value(none);
    return Answer::value(load_license_notices(*resources / "licenses"));
  });
  (void)d.add("get_app_version", [](Call&) { return Answer::value(get_app_version()); });
  (void)d.add("app_env", [](Call&) { return Answer::value(env::app_env()); });
}

}  // namespace zarn::commands::settings
