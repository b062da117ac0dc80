/*
 * Keeps a trace of a running step as a system message in the chat, so that a step cut short by the
 * program ending can still be found and explained. `mark_running` writes the message under a
 * prefixed id and returns that id, which the caller needs to remove the mark with `clear` or turn
 * it into a lasting note with `close_stopped`. `close_interrupted` handles marks that got neither,
 * finding them by prefix across all sessions. Closing a mark rewrites its text and strips the
 * prefix, after which it is an ordinary message.
 */
#include "app/journal/step_marks.hpp"

#include <fmt/format.h>

#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal::step_marks {
namespace {

// A mark is a message whose id carries this prefix; nothing else makes one.
constexpr std::string_view kIdPrefix = "step-";
// Written when a mark is made and searched for when it is closed, so both sides must use this same
// text; a mark stored with different wording would lose its prefix but keep its old content.
constexpr std::string_view kRunning = "\n\nRunning: ";
constexpr std::string_view kInterrupted =
    "\n\nInterrupted: Zarn ended while this step was running, so it may not have finished: ";
constexpr std::string_view kStopped =
    "\n\nStopped: this step was stopped while it was running, so it may not have finished: ";

}  // namespace

Result<std::string> mark_running(Db& db, std::string_view session_id, std::string_view reason,
                                 std::string_view what) {
  const std::string id = fmt::format("{}{}", kIdPrefix, uuid::new_v4());
  // Secrets are masked over the whole composed text before it is stored, so both the reason and
  // the step description are covered.
  const std::string content =
      tools::redact::redact_secrets(fmt::format("Approved: {}{}{}", reason, kRunning, what));
  auto done = db.execute(
      "INSERT INTO messages (id, session_id, role, content, timestamp) "
      "VALUES (?1, ?2, 'system', ?3, ?4)",
      id, session_id, content, rfc3339::now_text());
  if (!done) return fail(std::move(done.error()), "Failed to mark the running step");
  return id;
}

Result<void> clear(Db& db, std::string_view mark_id) {
  auto done = db.execute("DELETE FROM messages WHERE id = ?1", mark_id);
  if (!done) return fail(std::move(done.error()), "Failed to clear the step mark");
  return {};
}

Result<void> close_stopped(Db& db, std::string_view mark_id) {
  // Matches the full id, so a mark already cleared or closed is not found and the call succeeds
  // without a change.
  auto done = db.execute(
      "UPDATE messages SET content = replace(content, ?2, ?3), id = substr(id, ?4)"
      " WHERE id = ?1",
      mark_id, std::string(kRunning), std::string(kStopped),
      static_cast<std::int64_t>(kIdPrefix.size() + 1));
  if (!done) return fail(std::move(done.error()), "Failed to note the stopped step");
  return {};
}

// The order matters: titling and counting both find their sessions by the mark prefix, which the
// last update removes. If an earlier statement fails, the marks are still there for another call
// to find.
Result<std::size_t> close_interrupted(Db& db) {
  const std::string prefix(kIdPrefix);
  // The title a finished turn would have set: the first 60 characters of the
  // turn's message (the latest user message before the step), "Screenshot"
  // for a blank one; only where no title was set.
  auto titled = db.execute(
      "UPDATE sessions SET title = ("
      " SELECT CASE WHEN trim(u.content, ' ' || char(9, 10, 11, 12, 13)) = '' THEN 'Screenshot'"
      " ELSE substr(u.content, 1, 60) END"
      " FROM messages u, messages s"
      " WHERE s.session_id = sessions.id AND substr(s.id, 1, length(?1)) = ?1"
      " AND u.session_id = s.session_id AND u.role = 'user' AND u.timestamp <= s.timestamp"
      " ORDER BY u.timestamp DESC, u.rowid DESC LIMIT 1)"
      " WHERE title IS NULL AND EXISTS (SELECT 1 FROM messages s WHERE s.session_id = sessions.id"
      " AND substr(s.id, 1, length(?1)) = ?1 AND EXISTS (SELECT 1 FROM messages u"
      " WHERE u.session_id = s.session_id AND u.role = 'user' AND u.timestamp <= s.timestamp))",
      prefix);
  if (!titled) return fail(std::move(titled.error()), "Failed to title interrupted chats");
  // The mark counts as one of the chat's messages from now on.
  auto counted = db.execute(
      "UPDATE sessions SET message_count = (SELECT COUNT(*) FROM messages m"
      " WHERE m.session_id = sessions.id) WHERE EXISTS (SELECT 1 FROM messages s"
      " WHERE s.session_id = sessions.id AND substr(s.id, 1, length(?1)) = ?1)",
      prefix);
  if (!counted) return fail(std::move(counted.error()), "Failed to count interrupted chats");
  auto closed = db.execute(
      "UPDATE messages SET content = replace(content, ?2, ?3), id = substr(id, length(?1) + 1)"
      " WHERE substr(id, 1, length(?1)) = ?1",
      prefix, std::string(kRunning), std::string(kInterrupted));
  if (!closed) return fail(std::move(closed.error()), "Failed to close interrupted steps");
  // The number comes from the closing update alone, so it reflects marks closed, not sessions
  // titled or recounted.
  return static_cast<std::size_t>(*closed);
}

}  // namespace zarn::safety::journal::step_marks
