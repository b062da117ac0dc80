// The shell's own settings and about commands: session mode and locale,
// telemetry consent and events, feedback context, licence notices, version
// and environment, and the interface language of the menu.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::settings {

inline constexpr std::string_view kTelemetryConsentKey = "telemetry_consent";

// A command's answer, or the text that rejects it.
using Outcome = std::expected<json::Ordered, std::string>;

Outcome set_session_mode(app::AppState& state, std::string_view session_id, std::string_view mode);
Outcome set_locale(app::AppState& state, std::string_view session_id, std::string_view locale);
// {"version", "os", "traces": [{"timestamp", "request", "response"}]}, the 5 newest.
Outcome get_feedback_context(app::AppState& state);
Outcome track_event(app::AppState& state, std::string_view event_type, std::string_view data);
Outcome set_telemetry_consent(app::AppState& state, bool enabled);
Outcome get_telemetry_consent(app::AppState& state);
json::Ordered get_app_version();

// The file's whole text, as read; nothing when it is missing, unreadable,
// not UTF-8, empty or only white space.
std::optional<std::string> read_license_text(const std::filesystem::path& path);
// {"notice", "thirdParty"} from "NOTICE" and "THIRD-PARTY-NOTICES.txt".
json::Ordered load_license_notices(const std::filesystem::path& folder);

// Registers set_session_mode, set_ui_locale, set_locale, get_feedback_context,
// track_event, set_telemetry_consent, get_telemetry_consent,
// get_license_notices, get_app_version and app_env.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::settings
