/*
 * Serves the application's settings, trace and telemetry calls by handing each to the settings
 * functions together with the connection it owns. Just the traces need converting on the way out.
 */
#include "app/journal/connection.hpp"

#include <limits>

#include "app/journal/settings.hpp"

namespace zarn::safety::journal {

Result<std::optional<std::string>> Connection::get_setting(std::string_view key) {
  return settings::get_setting(db_, key);
}

Result<void> Connection::set_setting(std::string_view key, std::string_view value) {
  return settings::set_setting(db_, key, value);
}

Result<std::vector<app::TraceRow>> Connection::get_recent_traces(std::size_t limit) {
  // A size_t above the int64 maximum would turn negative in the cast, so it is capped first: with
  // 64-bit sizes, SIZE_MAX becomes INT64_MAX and not -1.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  auto traces = settings::get_recent_traces(db_, static_cast<std::int64_t>(std::min(limit, kMax)));
  if (!traces) return std::unexpected(std::move(traces.error()));
  std::vector<app::TraceRow> rows;
  rows.reserve(traces->size());
  for (auto& t : *traces) {
    rows.push_back({std::move(t.timestamp), std::move(t.request), std::move(t.response)});
  }
  return rows;
}

Result<void> Connection::record_telemetry_event(std::string_view event_type,
                                                std::string_view data) {
  return settings::record_telemetry_event(db_, event_type, data);
}

}  // namespace zarn::safety::journal
