// The stored side of chat sessions: one row per conversation with its
// title, counts, flags and saved context state, the list with change counts,
// handoff children that continue a conversation, and deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::safety::journal {

struct SessionRecord {
  std::string id;
  std::string created_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::int32_t message_count = 0;
  std::int32_t change_count = 0;  // rows of `journal` with this session id
  std::optional<std::string> compressed_summary;
  std::optional<bool> resolved;  // absent while never marked
};

// The window's form: eight keys in field order, absent values as null.
json::Ordered to_json(const SessionRecord& record);

struct ContextState {
  std::optional<std::string> context_snapshot;
  std::optional<std::string> model_state;
  std::optional<std::string> parent_session_id;
};

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::sessions {

// Every call takes the open connection and locks nothing; callers hold the
// journal lock. Updates of a missing session succeed and change nothing.

Result<void> create_session_record(Db& db, std::string_view id, std::string_view created_at);
Result<std::optional<SessionRecord>> get_session(Db& db, std::string_view id);
// Sessions with a stored message count above 0, newest first.
Result<std::vector<SessionRecord>> list_sessions(Db& db);
Result<void> rename_session_title(Db& db, std::string_view id, std::string_view title);
// Sets the title only while none is set, in the same statement.
Result<void> update_session_title(Db& db, std::string_view id, std::string_view title);
// A missing session is an error.
Result<bool> session_needs_title(Db& db, std::string_view id);
// Clears a title given automatically with a first message that was taken
// back, unless the title has been changed since.
Result<void> take_back_session_title(Db& db, std::string_view id, std::string_view title);
Result<void> mark_session_resolved(Db& db, std::string_view id, bool resolved);
Result<void> end_session_record(Db& db, std::string_view id, std::string_view ended_at,
                                std::int32_t message_count);
Result<void> update_session_message_count(Db& db, std::string_view id, std::int32_t count);
// Stored masked; no summary clears the stored one to NULL.
Result<void> update_session_compressed_summary(Db& db, std::string_view id,
                                               const std::optional<std::string>& summary);
// A missing session is an error.
Result<ContextState> get_context_state(Db& db, std::string_view id);
// The model state is always replaced (masked); the snapshot only when given.
Result<void> save_context_state(Db& db, std::string_view id,
                                const std::optional<std::string>& context_snapshot,
                                std::string_view model_state);
// Creates the child session (count 1) and its seed message in one
// transaction; the parent is not changed.
Result<void> create_context_handoff(Db& db, std::string_view child_id, std::string_view parent_id,
                                    std::string_view created_at, std::string_view title,
                                    std::string_view seed, std::string_view model_state);
// Messages, changes, traces, archived outputs, then the row itself; a
// failure part-way leaves the statements before it done.
Result<void> delete_session(Db& db, std::string_view id);

}  // namespace zarn::safety::journal::sessions
