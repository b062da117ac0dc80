/*
 * Reads and writes the settings, LLM trace and telemetry tables through a connection the caller
 * supplies. Statements that only write go through `execute` in one step, while reads prepare, bind
 * and step by hand so that each stage can report its own failure. Trace texts pass through the
 * character-based shortener on their way out, which leaves the stored rows at full length.
 */
#include "app/journal/settings.hpp"

#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::safety::journal::settings {

namespace {

// Byte length of the first `max_chars` characters of UTF-8 text (every byte
// that does not continue a character starts one).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars, bool& longer) {
  // Counts characters but returns bytes. For "中a" with a limit of 1, byte 0 starts the first
  // character, bytes 1 and 2 continue it, and byte 3 starts a second one, so the result is 3 with
  // `longer` set.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested only at the start of a further character, so text of exactly `max_chars` characters
    // runs to the end and is not called longer, and a cut never splits a character.
    if (chars == max_chars) {
      longer = true;
      return i;
    }
    ++chars;
  }
  longer = false;
  return text.size();
}

}  // namespace

std::string shorten_chars(std::string_view text, std::size_t max_chars) {
  bool longer = false;
  std::size_t bytes = prefix_bytes(text, max_chars, longer);
  std::string out(text.substr(0, bytes));
  // The dots come on top of the limit: a shortened text has `max_chars` characters plus three.
  if (longer) out += "...";
  return out;
}

Result<std::optional<std::string>> get_setting(Db& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_setting");
  if (auto bound = stmt->bind(1, key); !bound) {
    return fail(std::move(bound.error()), "Failed to execute get_setting");
  }
  // Stepping to the row is reading it: its failure is SQLite's own error.
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a success with an empty optional, which callers can tell apart from a stored empty
  // string.
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<void> set_setting(Db& db, std::string_view key, std::string_view value) {
  // OR REPLACE lets one statement serve both a new key and an existing one, so callers need not
  // check first.
  auto done =
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  if (!done) return fail(std::move(done.error()), "Failed to set setting");
  return {};
}

Result<std::vector<TraceSummary>> get_recent_traces(Db& db, std::int64_t limit) {
  auto stmt = db.prepare(
      "SELECT timestamp, request, response FROM llm_traces ORDER BY timestamp DESC "
      "LIMIT ?1");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_recent_traces");
  if (auto bound = stmt->bind(1, limit); !bound) {
    return fail(std::move(bound.error()), "Failed to query traces");
  }
  std::vector<TraceSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()), "Failed to collect traces");
    if (!*row) break;
    auto timestamp = stmt->text(0);
    // A column is read only if the one before it succeeded; otherwise an empty placeholder stands
    // in. The loop below checks in column order, so the first real failure is the one reported.
    auto request = timestamp ? stmt->text(1) : Result<std::string>();
    auto response = request ? stmt->text(2) : Result<std::string>();
    for (auto* part : {&timestamp, &request, &response}) {
      if (!*part) return fail(std::move(part->error()), "Failed to collect traces");
    }
    out.push_back(
        {std::move(*timestamp), shorten_chars(*request, 300), shorten_chars(*response, 300)});
  }
  return out;
}

Result<void> record_telemetry_event(Db& db, std::string_view event_type, std::string_view data) {
  auto done = db.execute(
      "INSERT INTO telemetry_events (id, event_type, data, timestamp) VALUES (?1, ?2, ?3, ?4)",
      uuid::new_v4(), event_type, data, rfc3339::now_text());
  if (!done) return fail(std::move(done.error()), "Failed to record telemetry event");
  return {};
}

}  // namespace zarn::safety::journal::settings
