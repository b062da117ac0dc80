/*
 * Keeps the chat sessions of the journal: creates, lists, titles, counts, ends, hands over and
 * deletes rows of `sessions`. Reads of whole records share one SELECT and one row reader, while
 * single writes go through a small helper that runs a statement and adds a context to its error.
 * Work that touches several tables runs inside a transaction and counts only once it is committed.
 * Summaries, context snapshots, model states and handoff seeds are masked before they reach a
 * statement. No state is kept here between calls; everything lives in the database passed in.
 */
#include "app/journal/sessions.hpp"

#include "app/journal/redaction.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal {

// Absent values are written as null rather than left out, so the object has the same keys for
// every record, in the order they are set here.
json::Ordered to_json(const SessionRecord& record) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
  };
  json::Ordered out = json::Ordered::object();
  out["id"] = record.id;
  out["created_at"] = record.created_at;
  out["ended_at"] = optional(record.ended_at);
  out["title"] = optional(record.title);
  out["message_count"] = record.message_count;
  out["change_count"] = record.change_count;
  out["compressed_summary"] = optional(record.compressed_summary);
  // `resolved` has three states: null means nobody has decided, which a reader must not take for
  // false.
  out["resolved"] = record.resolved ? json::Ordered(*record.resolved) : json::Ordered(nullptr);
  return out;
}

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::sessions {

namespace {

using tools::redact::redact_secrets;

// The change counts come from one grouped pass over `journal`, joined once,
// rather than one sub-query per session.
constexpr std::string_view kSelectSessions =
    "SELECT s.id, s.created_at, s.ended_at, s.title, s.message_count, COALESCE(j.n, 0), "
    "s.compressed_summary, s.resolved FROM sessions s LEFT JOIN (SELECT session_id, COUNT(*) AS n "
    "FROM journal GROUP BY session_id) j ON j.session_id = s.id";

// The column numbers follow the order in kSelectSessions, so a change to that list must be made
// here too. Column 5 is the joined change count, which COALESCE turns from NULL into 0 for a
// session without changes; a plain integer read is therefore enough.
Result<SessionRecord> read_session(const Statement& row) {
  SessionRecord record;
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto created = row.text(1);
  if (!created) return std::unexpected(std::move(created.error()));
  auto ended = row.optional_text(2);
  if (!ended) return std::unexpected(std::move(ended.error()));
  auto title = row.optional_text(3);
  if (!title) return std::unexpected(std::move(title.error()));
  auto count = row.int32(4);
  if (!count) return std::unexpected(std::move(count.error()));
  auto changes = row.int32(5);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto summary = row.optional_text(6);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto resolved = row.optional_int64(7);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  record.id = std::move(*id);
  record.created_at = std::move(*created);
  record.ended_at = std::move(*ended);
  record.title = std::move(*title);
  record.message_count = *count;
  record.change_count = *changes;
  record.compressed_summary = std::move(*summary);
  // NULL leaves the field empty, 0 gives false and any other number gives true.
  if (*resolved) record.resolved = **resolved != 0;
  return record;
}

// The arguments are bound in the order given, the first to ?1, so each caller must list them by
// the numbers in its SQL and not by its own parameter order. Success does not tell whether a row
// matched: an UPDATE for an unknown id changes nothing and reports nothing.
Result<void> update(Db& db, std::string_view sql, std::string_view context, const auto&... args) {
  auto done = db.execute(sql, args...);
  if (!done) return fail(std::move(done.error()), std::string(context));
  return {};
}

}  // namespace

// The count starts at 0, which keeps the session out of list_sessions until a message count is
// stored. An id already in use is refused by the primary key and comes back as an error.
Result<void> create_session_record(Db& db, std::string_view id, std::string_view created_at) {
  return update(db, "INSERT INTO sessions (id, created_at, message_count) VALUES (?1, ?2, 0)",
                "Failed to insert session record", id, created_at);
}

Result<std::optional<SessionRecord>> get_session(Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kSelectSessions) + " WHERE s.id = ?1");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_session query");
  if (auto bound = stmt->bind(1, id); !bound) {
    return fail(std::move(bound.error()), "Failed to get session");
  }
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()), "Failed to get session");
  // An unknown id is a normal answer here, an empty optional inside a success. session_needs_title
  // and get_context_state treat the same case as an error.
  if (!*row) return std::optional<SessionRecord>();
  auto record = read_session(*stmt);
  if (!record) return fail(std::move(record.error()), "Failed to get session");
  return std::optional<SessionRecord>(std::move(*record));
}

Result<std::vector<SessionRecord>> list_sessions(Db& db) {
  // Sessions without messages are skipped. The order compares `created_at` as text, so newest
  // first holds only while the timestamps share one format and offset.
  auto stmt = db.prepare(std::string(kSelectSessions) +
                         " WHERE s.message_count > 0 ORDER BY s.created_at DESC");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare list_sessions query");
  std::vector<SessionRecord> out;
  // `first` only chooses the error context: a failure on the first step counts as a failed query,
  // a later one as a failure while collecting. In both cases the rows read so far are dropped.
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      return fail(std::move(row.error()), first ? "Failed to execute list_sessions query"
                                                : "Failed to collect session records");
    }
    if (!*row) break;
    auto record = read_session(*stmt);
    if (!record) return fail(std::move(record.error()), "Failed to collect session records");
    out.push_back(std::move(*record));
  }
  return out;
}

// Replaces whatever title is there, unlike update_session_title below.
Result<void> rename_session_title(Db& db, std::string_view id, std::string_view title) {
  return update(db, "UPDATE sessions SET title = ?1 WHERE id = ?2", "Failed to rename session",
                title, id);
}

// The NULL test sits in the same statement as the write, so a title set in the meantime is kept
// without a separate check. When one exists, the call still succeeds and changes nothing.
Result<void> update_session_title(Db& db, std::string_view id, std::string_view title) {
  return update(db, "UPDATE sessions SET title = ?1 WHERE id = ?2 AND title IS NULL",
                "Failed to update session title", title, id);
}

// Clears the title only while it still equals `title`. If "A" was set and the session has since
// been renamed to "B", taking back "A" matches no row and "B" stays. Here ?1 is the id, so the
// arguments run the other way round from the two functions above.
Result<void> take_back_session_title(Db& db, std::string_view id, std::string_view title) {
  return update(db, "UPDATE sessions SET title = NULL WHERE id = ?1 AND title = ?2",
                "Failed to take back session title", id, title);
}

// SQLite evaluates `title IS NULL` to 1 or 0, so the value itself is never NULL. An empty string
// counts as a title.
Result<bool> session_needs_title(Db& db, std::string_view id) {
  constexpr std::string_view kContext = "Failed to check session title";
  auto stmt = db.prepare("SELECT title IS NULL FROM sessions WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()), std::string(kContext));
  if (auto bound = stmt->bind(1, id); !bound)
    return fail(std::move(bound.error()), std::string(kContext));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()), std::string(kContext));
  if (!*row) return fail(Error{"Query returned no rows"}, std::string(kContext));
  auto needs = stmt->int64(0);
  if (!needs) return fail(std::move(needs.error()), std::string(kContext));
  return *needs != 0;
}

Result<void> mark_session_resolved(Db& db, std::string_view id, bool resolved) {
  return update(db, "UPDATE sessions SET resolved = ?1 WHERE id = ?2",
                "Failed to mark session resolved", resolved, id);
}

// Overwrites both the end time and the count, so the caller must pass the final total.
Result<void> end_session_record(Db& db, std::string_view id, std::string_view ended_at,
                                std::int32_t message_count) {
  return update(db, "UPDATE sessions SET ended_at = ?1, message_count = ?2 WHERE id = ?3",
                "Failed to end session record", ended_at, message_count, id);
}

// Stores an absolute number, not an increment. A count above 0 is also what makes the session
// appear in list_sessions.
Result<void> update_session_message_count(Db& db, std::string_view id, std::int32_t count) {
  return update(db, "UPDATE sessions SET message_count = ?1 WHERE id = ?2",
                "Failed to update session message count", count, id);
}

Result<void> update_session_compressed_summary(Db& db, std::string_view id,
                                               const std::optional<std::string>& summary) {
  // An absent summary is stored as NULL and so clears an earlier one; save_context_state treats an
  // absent snapshot differently.
  std::optional<std::string> masked;
  if (summary) masked = redact_secrets(*summary);
  return update(db, "UPDATE sessions SET compressed_summary = ?1 WHERE id = ?2",
                "Failed to update session compressed summary", masked, id);
}

Result<ContextState> get_context_state(Db& db, std::string_view id) {
  constexpr std::string_view kContext = "Failed to load context state";
  auto stmt = db.prepare(
      "SELECT context_snapshot, model_state, parent_session_id FROM sessions WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()), std::string(kContext));
  if (auto bound = stmt->bind(1, id); !bound)
    return fail(std::move(bound.error()), std::string(kContext));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()), std::string(kContext));
  if (!*row) return fail(Error{"Query returned no rows"}, std::string(kContext));
  ContextState state;
  // The pointers stand in the order of the selected columns, so value i lands in the matching
  // field. A new column needs a place in the SELECT, in this array and in the loop bound.
  std::optional<std::string>* fields[] = {&state.context_snapshot, &state.model_state,
                                          &state.parent_session_id};
  for (int i = 0; i < 3; ++i) {
    auto value = stmt->optional_text(i);
    if (!value) return fail(std::move(value.error()), std::string(kContext));
    *fields[i] = std::move(*value);
  }
  return state;
}

Result<void> save_context_state(Db& db, std::string_view id,
                                const std::optional<std::string>& context_snapshot,
                                std::string_view model_state) {
  // An absent snapshot stays NULL, and COALESCE then keeps the stored one, so this call cannot
  // clear a snapshot. The model state is replaced each time.
  std::optional<std::string> snapshot;
  if (context_snapshot) snapshot = redact_secrets(*context_snapshot);
  return update(db,
                "UPDATE sessions SET context_snapshot = COALESCE(?1, context_snapshot), "
                "model_state = ?2 WHERE id = ?3",
                "Failed to persist context state", snapshot,
                redaction::redact_model_state(model_state), id);
}

// Creates the child session together with its opening message, so neither can exist without the
// other. The child's count is set to 1 for that seed, which makes it show up in list_sessions at
// once. The parent is only named by id; its row is neither read nor changed.
Result<void> create_context_handoff(Db& db, std::string_view child_id, std::string_view parent_id,
                                    std::string_view created_at, std::string_view title,
                                    std::string_view seed, std::string_view model_state) {
  // Masking is done before the transaction begins, which keeps the time spent inside it short.
  const std::string masked_seed = redact_secrets(seed);
  const std::string masked_state = redaction::redact_model_state(model_state);
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()), "Failed to begin handoff persistence");
  auto child = update(db,
                      "INSERT INTO sessions (id, created_at, title, message_count, "
                      "parent_session_id, model_state) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                      "Failed to persist handoff session", child_id, created_at, title, parent_id,
                      masked_state);
  // Returning here or after the message leaves the transaction uncommitted, so a session without
  // its seed is not kept. The error already has its context from `update`.
  if (!child) return child;
  auto message =
      update(db,
             "INSERT INTO messages (id, session_id, role, content, timestamp, "
             "action_taken, action_confirmation) VALUES (?1, ?2, 'user', ?3, ?4, 0, 0)",
             "Failed to persist handoff seed", uuid::new_v4(), child_id, masked_seed, created_at);
  if (!message) return message;
  if (auto done = tx->commit(); !done) {
    return fail(std::move(done.error()), "Failed to commit handoff session");
  }
  return {};
}

Result<void> delete_session(Db& db, std::string_view id) {
  struct Step {
    std::string_view sql;
    std::string_view context;
  };
  // Each statement takes the session id as its only parameter, which lets one loop run them all.
  // The session row goes last, after the rows that refer to it.
  static constexpr Step kSteps[] = {
      {"DELETE FROM messages WHERE session_id = ?1", "Failed to delete messages"},
      {"DELETE FROM journal WHERE session_id = ?1", "Failed to delete journal entries"},
      {"DELETE FROM llm_traces WHERE session_id = ?1", "Failed to delete traces"},
      {"DELETE FROM tool_results WHERE session_id = ?1", "Failed to delete tool results"},
      {"DELETE FROM sessions WHERE id = ?1", "Failed to delete session"},
  };
  // All or nothing: a failure half-way must not leave a chat whose change
  // records (its undo) are gone while its messages remain.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()), "Failed to begin session deletion");
  for (const auto& step : kSteps) {
    // Returned as it is, because `update` has already added the context of this step.
    if (auto done = update(db, step.sql, step.context, id); !done) return done;
  }
  if (auto done = tx->commit(); !done) {
    return fail(std::move(done.error()), "Failed to commit session deletion");
  }
  return {};
}

}  // namespace zarn::safety::journal::sessions
