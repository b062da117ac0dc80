/*
 * Turns conversation records into SQL on the connection it is handed, and rows back into structs.
 * Message contents, traces and tool outputs pass through redact_secrets on the way in, the model
 * state through redact_model_state, so the read functions return masked text as stored. Admission
 * and roll-back group their writes in a Transaction; the other writers run a single statement.
 * Readers step a prepared statement until it reports no row. Image ids are kept as JSON text in
 * one column, which read_id_list decodes both for whole messages and for the set of referenced
 * images.
 */
#include "app/journal/messages.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/journal/redaction.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal {

// The order of these assignments is the key order of the dumped text, which a test compares as an
// exact string, so moving a line changes the output.
json::Ordered to_json(const MessageRecord& record) {
  json::Ordered out = json::Ordered::object();
  out["id"] = record.id;
  out["session_id"] = record.session_id;
  out["role"] = record.role;
  out["content"] = record.content;
  out["timestamp"] = record.timestamp;
  out["action_taken"] = record.action_taken;
  out["action_confirmation"] = record.action_confirmation;
  return out;
}

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::messages {

namespace {

using tools::redact::redact_secrets;

// SQLite binds at most a signed 64-bit value; larger limits mean "all".
std::int64_t clamp_u64(std::uint64_t value) {
  // Without the cap, 2^63 would turn negative in the cast; with it, 9223372036854775807 is bound
  // instead.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Decodes the stored id column, all or nothing: "[]" gives an empty vector, while "[1]" fails
// because its element is a number. Order and repeats are kept. The strings are not checked to be
// UUIDs here; admission does that before it writes them.
Result<std::vector<std::string>> read_id_list(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::LastWins);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) {
    return fail(
        fmt::format("image_attachment_ids: expected an array, found {}", json::type_name(*parsed)));
  }
  std::vector<std::string> ids;
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      return fail(
          fmt::format("image_attachment_ids: expected a string, found {}", json::type_name(item)));
    }
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// UTF-8 bytes after a character's first have the form 10xxxxxx. In "€" (E2 82 AC) the last two
// match, so the three bytes count as one character.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte offset of character number `chars` (the text's size when past it).
std::size_t byte_at_char(std::string_view text, std::uint64_t chars) {
  // The comparison comes before the increment, so `seen` is the number of the character starting
  // at i. In "aé€bc" the characters start at bytes 0, 1, 3, 6 and 7: character 3 gives 6, and
  // character 5 gives the size, 8. In valid UTF-8 a cut at the result never splits a character.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

// Counts by the same rule as byte_at_char, so an offset equal to this count lands exactly at the
// end of the text. "aé€bc" counts 5 in 8 bytes.
std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Relies on the column order of the SELECT in get_messages: five texts, two flags, then the id
// list. Change the two together.
Result<MessageRecord> read_message(const Statement& row) {
  MessageRecord record;
  // The position in this array is the column number, so its order must match the query's.
  std::string* texts[] = {&record.id, &record.session_id, &record.role, &record.content,
                          &record.timestamp};
  for (int i = 0; i < 5; ++i) {
    auto value = row.text(i);
    if (!value) return std::unexpected(std::move(value.error()));
    *texts[i] = std::move(*value);
  }
  // Flags that do not read as integers count as not set.
  auto taken = row.int32(5);
  // The result is tested before it is dereferenced, and any non-zero integer counts as set.
  record.action_taken = taken && *taken != 0;
  auto confirmation = row.int32(6);
  record.action_confirmation = confirmation && *confirmation != 0;
  auto ids_text = row.text(7);
  if (!ids_text) return std::unexpected(std::move(ids_text.error()));
  auto ids = read_id_list(*ids_text);
  if (!ids) return std::unexpected(row.column_error(7, ids.error().text()));
  record.image_attachment_ids = std::move(*ids);
  return record;
}

}  // namespace

// One unreadable row fails the whole call, so a caller never gets a shortened conversation as if
// it were complete. A session without messages gives an empty vector. Timestamps are compared as
// text, which follows time only while the rows share one format.
Result<std::vector<MessageRecord>> get_messages(Db& db, std::string_view session_id) {
  auto stmt = db.prepare(
      "SELECT id, session_id, role, content, timestamp, action_taken, action_confirmation, "
      "image_attachment_ids FROM messages WHERE session_id = ?1 ORDER BY timestamp ASC");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to prepare get_messages query");
  if (auto bound = stmt->bind(1, session_id); !bound) {
    return fail(std::move(bound.error()), "Failed to execute get_messages query");
  }
  std::vector<MessageRecord> out;
  // The query starts running at the first step, so an error there is reported as a failure to
  // execute, and a later one as a failure to collect.
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      return fail(std::move(row.error()), first ? "Failed to execute get_messages query"
                                                : "Failed to collect message records");
    }
    if (!*row) break;
    auto record = read_message(*stmt);
    if (!record) return fail(std::move(record.error()), "Failed to collect message records");
    out.push_back(std::move(*record));
  }
  return out;
}

// The id and timestamp are made here and not returned. The image column is not named, so it takes
// the table's default, and the statement leaves the session's message_count alone.
Result<void> save_message_with_flags(Db& db, std::string_view session_id, std::string_view role,
                                     std::string_view content, bool action_taken,
                                     bool action_confirmation) {
  auto done = db.execute(
      "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, "
      "action_confirmation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      uuid::new_v4(), session_id, role, redact_secrets(content), rfc3339::now_text(), action_taken,
      action_confirmation);
  if (!done) return fail(std::move(done.error()), "Failed to insert message");
  return {};
}

// The subquery looks at assistant rows only, so a newer user message does not matter. With no such
// row it yields NULL, which equals no id, and an update of zero rows still succeeds.
Result<void> mark_last_action_taken(Db& db, std::string_view session_id) {
  auto done = db.execute(
      "UPDATE messages SET action_taken = 1 WHERE id = (SELECT id FROM messages WHERE session_id "
      "= ?1 AND role = 'assistant' ORDER BY timestamp DESC LIMIT 1)",
      session_id);
  if (!done) return fail(std::move(done.error()), "Failed to mark last action taken");
  return {};
}

// Ids are checked and texts masked before the transaction opens, so a bad id returns without
// touching the database. The writes then follow in one transaction that ends with the commit.
Result<std::string> accept_user_message_with_images(
    Db& db, std::string_view session_id, std::string_view content, bool is_confirmation,
    std::string_view context_snapshot, std::string_view model_state, std::int32_t message_count,
    const std::vector<std::string>& image_attachment_ids) {
  json::Value ids = json::Value::array();
  for (const auto& id : image_attachment_ids) {
    // Parsing alone would also accept another spelling, such as upper case. Writing the bytes back
    // out and comparing refuses those, which matters because referenced_images compares ids as
    // plain strings.
    auto bytes = uuid::parse(id);
    if (!bytes) return fail(fmt::format("invalid attachment id: not a UUID: \"{}\"", id));
    if (uuid::hyphenated(*bytes) != id) return fail("invalid_attachment_id");
    ids.push_back(id);
  }
  const std::string masked_content = redact_secrets(content);
  const std::string masked_snapshot = redact_secrets(context_snapshot);
  // The model state is JSON, so its own masker replaces string values and keeps keys and large
  // integers intact; text that does not parse is masked as plain text.
  const std::string masked_state = redaction::redact_model_state(model_state);

  // Each return between here and the commit abandons the writes made so far, so the commit has to
  // stay the last step that can fail.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()), "Failed to begin user-message admission");
  const std::string message_id = uuid::new_v4();
  auto inserted = db.execute(
      "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, "
      "action_confirmation) VALUES (?1, ?2, 'user', ?3, ?4, 0, ?5)",
      message_id, session_id, masked_content, rfc3339::now_text(), is_confirmation);
  if (!inserted)
    return fail(std::move(inserted.error()), "Failed to persist admitted user message");
  // With no images this writes "[]", so read_id_list finds an array for an admitted message either
  // way.
  auto images = db.execute("UPDATE messages SET image_attachment_ids = ?1 WHERE id = ?2",
                           json::dump(ids), message_id);
  if (!images) return std::unexpected(std::move(images.error()));
  // The count is the caller's absolute number, not an increment.
  auto state = db.execute(
      "UPDATE sessions SET message_count = ?1, context_snapshot = ?2, model_state = ?3 WHERE id = "
      "?4",
      message_count, masked_snapshot, masked_state, session_id);
  if (!state)
    return fail(std::move(state.error()), "Failed to persist admitted conversation state");
  // An update that matches no row is a success to SQL, so the unknown session has to be caught by
  // the row count. Doing it before the commit also discards the message inserted above.
  if (*state == 0) return fail("session_not_found");
  if (auto done = tx->commit(); !done) {
    return fail(std::move(done.error()), "Failed to commit admitted user message");
  }
  return message_id;
}

// Nothing here remembers the earlier state: the caller passes the snapshot, model state and count
// the session should go back to.
Result<void> rollback_admitted_user_message(Db& db, std::string_view session_id,
                                            std::string_view message_id,
                                            const std::optional<std::string>& context_snapshot,
                                            std::string_view model_state,
                                            std::int32_t message_count) {
  const std::string masked_state = redaction::redact_model_state(model_state);
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()), "Failed to begin draft rollback");
  auto removed =
      db.execute("DELETE FROM messages WHERE id = ?1 AND session_id = ?2 AND role = 'user'",
                 message_id, session_id);
  if (!removed) return fail(std::move(removed.error()), "Failed to remove rejected draft");
  // A missing snapshot is written as NULL, as in a session that never had one. The number of rows
  // deleted above is not consulted, so the state is restored even when no message matched.
  auto restored = db.execute(
      "UPDATE sessions SET context_snapshot = ?1, model_state = ?2, message_count = ?3 WHERE id = "
      "?4",
      context_snapshot, masked_state, message_count, session_id);
  if (!restored) {
    return fail(std::move(restored.error()), "Failed to restore saved conversation state");
  }
  if (auto done = tx->commit(); !done) {
    return fail(std::move(done.error()), "Failed to commit draft rollback");
  }
  return {};
}

Result<std::int32_t> count_session_messages(Db& db, std::string_view session_id) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
  if (!stmt) return fail(std::move(stmt.error()), "Failed to count session messages");
  if (auto bound = stmt->bind(1, session_id); !bound) {
    return fail(std::move(bound.error()), "Failed to count session messages");
  }
  // COUNT without GROUP BY yields exactly one row, 0 for an unknown session, so only the error
  // needs checking and not whether a row came.
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()), "Failed to count session messages");
  auto count = stmt->int32(0);
  if (!count) return fail(std::move(count.error()), "Failed to count session messages");
  return *count;
}

Result<void> save_llm_trace(Db& db, std::string_view session_id, std::string_view request,
                            std::string_view response) {
  auto done = db.execute(
      "INSERT INTO llm_traces (id, session_id, timestamp, request, response) VALUES (?1, ?2, ?3, "
      "?4, ?5)",
      uuid::new_v4(), session_id, rfc3339::now_text(), redact_secrets(request),
      redact_secrets(response));
  if (!done) return fail(std::move(done.error()), "Failed to insert LLM trace");
  return {};
}

// The caller chooses the id, since read_tool_result later finds the text by it. The masked text is
// stored at full length; cutting happens on reading.
Result<void> store_tool_result(Db& db, std::string_view id, std::string_view session_id,
                               std::string_view tool_use_id, std::string_view tool_name,
                               std::string_view result_text) {
  auto done = db.execute(
      "INSERT INTO tool_results (id, session_id, tool_use_id, tool_name, result_text, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      id, session_id, tool_use_id, tool_name, redact_secrets(result_text), rfc3339::now_text());
  if (!done) return fail(std::move(done.error()), "Failed to persist complete tool result");
  return {};
}

// Loads the whole text and cuts it in memory. An empty optional means no row is visible to this
// session, which is distinct from an empty excerpt and from a database error.
Result<std::optional<ToolResultExcerpt>> read_tool_result(Db& db, std::string_view session_id,
                                                          std::string_view id, std::uint64_t offset,
                                                          std::uint64_t max_chars) {
  // The subquery climbs one parent only, so a grandchild finds nothing. For a session without a
  // parent it is NULL and matches no row.
  auto stmt = db.prepare(
      "SELECT tool_name, result_text FROM tool_results WHERE id = ?1 AND (session_id = ?2 OR "
      "session_id = (SELECT parent_session_id FROM sessions WHERE id = ?2))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(id, session_id); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ToolResultExcerpt>();
  auto name = stmt->text(0);
  if (!name) return std::unexpected(std::move(name.error()));
  auto text = stmt->text(1);
  if (!text) return std::unexpected(std::move(text.error()));
  // For "aé€bc" with offset 1 and max_chars 2, begin is byte 1 and length is 5 bytes, giving "é€".
  // An offset past the end gives begin equal to the size, for which substr returns an empty view
  // instead of throwing. The limit is counted from `rest`, so offset and max_chars are never added
  // and cannot overflow.
  const std::size_t begin = byte_at_char(*text, offset);
  const std::string_view rest = std::string_view(*text).substr(begin);
  const std::size_t length = byte_at_char(rest, max_chars);
  return std::optional<ToolResultExcerpt>(
      ToolResultExcerpt{std::move(*name), std::string(rest.substr(0, length)), count_chars(*text)});
}

// Lists only what the session stored itself; a parent's results, though readable by id, do not
// appear. A limit of 0 gives an empty list.
Result<std::vector<std::pair<std::string, std::string>>> list_tool_result_refs(
    Db& db, std::string_view session_id, std::uint64_t limit) {
  auto stmt = db.prepare(
      "SELECT id, tool_name FROM tool_results WHERE session_id = ?1 ORDER BY created_at DESC "
      "LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(session_id, clamp_u64(limit)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = stmt->text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    out.emplace_back(std::move(*id), std::move(*name));
  }
  return out;
}

// An unreadable list fails the whole call instead of being skipped, so a caller cannot mistake a
// partial set for the full one. An id named by several messages appears once.
Result<std::set<std::string>> referenced_images(Db& db,
                                                const std::optional<std::string>& session_id) {
  // The query for all sessions has no parameter, which is why the bind below is conditional.
  auto stmt = session_id
                  ? db.prepare("SELECT image_attachment_ids FROM messages WHERE session_id = ?1")
                  : db.prepare("SELECT image_attachment_ids FROM messages");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (session_id) {
    if (auto bound = stmt->bind(1, *session_id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  std::set<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto text = stmt->text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ids = read_id_list(*text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    out.insert(ids->begin(), ids->end());
  }
  return out;
}

}  // namespace zarn::safety::journal::messages
