/*
 * Stores each change a tool made as a row of the journal table and turns rows back into
 * JournalEntry records and into JSON for the window. record_change() writes the row and returns
 * the id that get_change() and mark_recovered() take later. Both reading calls select the same
 * columns through kSelect and decode them in row_to_entry(), so those two must agree on the column
 * order. Errors are handed up as results, with a sentence added on the way saying which step
 * failed.
 */
#include "app/journal/changes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::safety::journal {

// A code, when there is one, decides alone and the reason is not looked at: a code "other" with
// the reason "shell_command" gives "none". Every other kind of recovery passes through under its
// own name.
std::string recovery_kind(const JournalEntry& entry) {
  if (const auto* none = std::get_if<tools::Recovery::None>(&entry.recovery.value)) {
    const std::string& word = none->code ? *none->code : none->reason;
    return word == "shell_command" ? "unknown" : "none";
  }
  return std::string(entry.recovery.kind());
}

json::Ordered to_json(const JournalEntry& entry) {
  // Keeps the key with a null value when there is no text, so the window can count on it being
  // there.
  auto or_null = [](const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
  };
  json::Ordered out = json::Ordered::object();
  out["id"] = entry.id;
  out["session_id"] = entry.session_id;
  out["timestamp"] = entry.timestamp;
  out["tool_name"] = entry.tool_name;
  out["description"] = entry.description;
  out["target"] = entry.target.to_json();
  out["action"] = std::string(tools::to_string(entry.action));
  // The entry's values and the output are different JSON types, so the value crosses over as text.
  out["before"] = json::Ordered::parse(entry.before.dump());
  out["after"] = json::Ordered::parse(entry.after.dump());
  out["recovery"] = entry.recovery.to_json();
  out["recovery_kind"] = recovery_kind(entry);
  out["recovered_at"] = or_null(entry.recovered_at);
  out["recovery_note"] = or_null(entry.recovery_note);
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
json::Ordered to_json(const std::vector<JournalEntry>& entries) {
  json::Ordered out = json::Ordered::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::changes {

namespace {

// row_to_entry() reads these columns by number, from id at 0 to recovery_note at 11. A column
// added or moved here must be changed there too. The queries append their own WHERE clause.
constexpr std::string_view kSelect =
    "SELECT id, session_id, timestamp, tool_name, description, target, action, before, after, "
    "recovery, recovered_at, recovery_note FROM journal";

// Ties the cause to its column, so the message shows which stored value could not be read.
Error conversion_error(const Statement& row, int column, const Error& cause) {
  return row.column_error(column, fmt::format("Conversion error: {}", cause.text()));
}

// Used for before and after only: bad text there becomes null and the entry stays readable,
// whereas a bad target, action or recovery fails the row.
json::Value lenient(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::LastWins);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Steps until the statement reports no further row. The first error ends the run and drops the
// entries read so far, so callers never get a partial list.
template <class Row>
Result<std::vector<JournalEntry>> collect(Row& stmt) {
  std::vector<JournalEntry> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto entry = row_to_entry(stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
}

}  // namespace

// Fetches the ten required texts first and only then converts them, so a column that can't be read
// is reported ahead of one whose content is malformed. The statement must already stand on a row.
Result<JournalEntry> row_to_entry(const Statement& row) {
  std::array<std::string, 10> texts;
  // The order decides which error is reported when several columns fail: with 0 and 5 both
  // unreadable, the error is about 5.
  for (int column : {5, 6, 7, 8, 9, 0, 1, 2, 3, 4}) {
    auto value = row.text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    texts[column] = std::move(*value);
  }
  JournalEntry entry;
  auto target = tools::ChangeTarget::from_json_text(texts[5]);
  if (!target) return std::unexpected(conversion_error(row, 5, target.error()));
  entry.target = std::move(*target);
  auto action = tools::parse_change_action(texts[6]);
  if (!action) return std::unexpected(conversion_error(row, 6, action.error()));
  entry.action = *action;
  entry.before = lenient(texts[7]);
  entry.after = lenient(texts[8]);
  auto recovery = tools::Recovery::from_json_text(texts[9]);
  if (!recovery) return std::unexpected(conversion_error(row, 9, recovery.error()));
  entry.recovery = std::move(*recovery);
  // The plain texts need no conversion and are moved out, so the array must not be read after
  // this.
  entry.id = std::move(texts[0]);
  entry.session_id = std::move(texts[1]);
  entry.timestamp = std::move(texts[2]);
  entry.tool_name = std::move(texts[3]);
  entry.description = std::move(texts[4]);
  // These two may be null, which is how a change not yet recovered is told apart, so they are read
  // apart from the required ten.
  auto recovered_at = row.optional_text(10);
  if (!recovered_at) return std::unexpected(std::move(recovered_at.error()));
  auto note = row.optional_text(11);
  if (!note) return std::unexpected(std::move(note.error()));
  entry.recovered_at = std::move(*recovered_at);
  entry.recovery_note = std::move(*note);
  return entry;
}

// Makes the id and the time itself, so callers can't supply either. The recovery columns are not
// part of the insert; mark_recovered() fills them later.
Result<std::string> record_change(Db& db, std::string_view session_id, std::string_view tool_name,
                                  const tools::ChangeRecord& change) {
  const std::string id = uuid::new_v4();
  const std::string timestamp = rfc3339::now_text();
  // The arguments are bound by position, so their order must follow the column list.
  auto done = db.execute(
      "INSERT INTO journal (id, session_id, timestamp, tool_name, description, target, action, "
      "before, after, recovery) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      id, session_id, timestamp, tool_name, change.description, change.target.to_json_text(),
      tools::to_string(change.action), json::dump(change.before), json::dump(change.after),
      change.recovery.to_json_text());
  if (!done) return fail(std::move(done.error()), "Failed to insert journal entry");
  return id;
}

// Has three outcomes: an error when the query or the decoding fails, an empty optional when no row
// has this id, and otherwise the entry.
Result<std::optional<JournalEntry>> get_change(Db& db, std::string_view id) {
  auto stmt = db.prepare(fmt::format("{} WHERE id = ?1", kSelect));
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_change query");
  if (auto bound = stmt->bind(1, id); !bound) {
    return fail(std::move(bound.error()), "Failed to execute get_change query");
  }
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()), "Failed to read journal entry");
  // An unknown id is a successful answer here, unlike in mark_recovered(), where it is an error.
  if (!*row) return std::optional<JournalEntry>();
  auto entry = row_to_entry(*stmt);
  if (!entry) return fail(std::move(entry.error()), "Failed to read journal entry");
  return std::optional<JournalEntry>(std::move(*entry));
}

Result<std::vector<JournalEntry>> get_changes(Db& db, std::string_view session_id) {
  // The times are sorted as stored text, which matches the order in time as long as they are all
  // written in the same form. Rows with equal times have no set order among themselves.
  auto stmt = db.prepare(fmt::format("{} WHERE session_id = ?1 ORDER BY timestamp ASC", kSelect));
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_changes query");
  if (auto bound = stmt->bind(1, session_id); !bound) {
    return fail(std::move(bound.error()), "Failed to execute get_changes query");
  }
  // A session without changes gives an empty list, not an error.
  auto entries = collect(*stmt);
  if (!entries) return fail(std::move(entries.error()), "Failed to collect journal entries");
  return entries;
}

// Sets the time and the note in one statement, so a row can't end up with only one of them.
// Calling it again for the same id replaces both.
Result<void> mark_recovered(Db& db, std::string_view id, std::string_view note) {
  // The id is the last placeholder here, after the two new values.
  auto done = db.execute("UPDATE journal SET recovered_at = ?1, recovery_note = ?2 WHERE id = ?3",
                         rfc3339::now_text(), note, id);
  if (!done) return fail(std::move(done.error()), "Failed to mark change as recovered");
  // No row: the change is not in this journal (a sign-in or sign-out
  // switched the journal, or its chat was deleted). An undo must not pass
  // as recorded then.
  if (*done == 0)
    return fail(Error{fmt::format("change {} is not in this journal", id)},
                "Failed to mark change as recovered");
  return {};
}

}  // namespace zarn::safety::journal::changes
