// The key and value table, the shortened list of recent LLM traces and the
// telemetry events. Every call takes the open connection and locks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"

namespace zarn::safety::journal::settings {

// Nothing when the key has no row; an empty value is a value.
Result<std::optional<std::string>> get_setting(Db& db, std::string_view key);
Result<void> set_setting(Db& db, std::string_view key, std::string_view value);

struct TraceSummary {
  std::string timestamp;
  std::string request;   // first 300 characters, "..." appended when longer
  std::string response;  // the same
};

// Newest first; a negative limit means no limit.
Result<std::vector<TraceSummary>> get_recent_traces(Db& db, std::int64_t limit);

// The data is stored as given (normally JSON, not checked).
Result<void> record_telemetry_event(Db& db, std::string_view event_type, std::string_view data);

// The first `max_chars` characters (Unicode scalar values) of UTF-8 text,
// followed by "..." when the text was longer. Shared with the other journal
// readers that shorten stored texts.
std::string shorten_chars(std::string_view text, std::size_t max_chars);

}  // namespace zarn::safety::journal::settings
