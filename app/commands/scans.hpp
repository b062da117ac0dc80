// The scan commands: the recorded scan jobs, and pausing, resuming or
// triggering a scan type. Nothing schedules scans from these values yet;
// they only change the paused set and the trigger slot.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::scans {

using Outcome = std::expected<json::Ordered, std::string>;

Outcome get_scan_jobs(app::AppState& state);
Outcome pause_scan(app::AppState& state, std::string_view scan_type);
Outcome resume_scan(app::AppState& state, std::string_view scan_type);
// "Scan triggered for {scanType}"; the type leaves the paused set first.
Outcome trigger_scan(app::AppState& state, std::string_view scan_type);

void register_scan_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::scans
