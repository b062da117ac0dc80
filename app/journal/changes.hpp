// The change journal: one row per change a tool made, with the recovery
// that undoes it; read back as JournalEntry records for the agent, the
// change log of the window and the recovery engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::safety::journal {

struct JournalEntry {
  std::string id;
  std::string session_id;
  std::string timestamp;
  std::string tool_name;
  std::string description;
  tools::ChangeTarget target;
  tools::ChangeAction action = tools::ChangeAction::Ran;
  json::Value before;  // null when the stored text was not JSON
  json::Value after;
  tools::Recovery recovery;
  std::optional<std::string> recovered_at;
  std::optional<std::string> recovery_note;  // the recovery message JSON, kept as text
};

// "auto", "guided", "unknown" or "none" for the window; a "none" recovery
// whose code (or, lacking one, reason) is "shell_command" shows as "unknown".
std::string recovery_kind(const JournalEntry& entry);

// The window's form: the entry's fields with "recovery_kind" after
// "recovery"; every key always present.
json::Ordered to_json(const JournalEntry& entry);
json::Ordered to_json(const std::vector<JournalEntry>& entries);

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::changes {

// Every call takes the open connection and locks nothing; callers hold the
// journal lock (the recovery engine around its own transaction).

// Returns the new row's id. The session id is not checked; nothing in a
// change is masked.
Result<std::string> record_change(Db& db, std::string_view session_id, std::string_view tool_name,
                                  const tools::ChangeRecord& change);
Result<std::optional<JournalEntry>> get_change(Db& db, std::string_view id);
// Oldest first; one unreadable row fails the whole list.
Result<std::vector<JournalEntry>> get_changes(Db& db, std::string_view session_id);
// Sets recovered_at (now) and the note; an id with no row in this journal
// is an error, so a recovery is never recorded against nothing.
Result<void> mark_recovered(Db& db, std::string_view id, std::string_view note);

// Reads one row of "id, session_id, timestamp, tool_name, description,
// target, action, before, after, recovery, recovered_at, recovery_note".
Result<JournalEntry> row_to_entry(const Statement& row);

}  // namespace zarn::safety::journal::changes
