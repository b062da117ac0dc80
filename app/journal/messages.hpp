// The journal's side of a conversation: chat messages, the admission of a
// turn's user message with the session's state in one transaction (and its
// roll-back), LLM traces and the archive of complete tool outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::safety::journal {

struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string timestamp;
  bool action_taken = false;
  bool action_confirmation = false;
  std::vector<std::string> image_attachment_ids;
};

// The window's form: seven keys in field order; the image ids are not part
// of it.
json::Ordered to_json(const MessageRecord& record);

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::messages {

// Every text that may carry a secret (contents, snapshots, traces, tool
// outputs) is masked before it is written. Every call takes the open
// connection and locks nothing; callers hold the journal lock.

Result<std::vector<MessageRecord>> get_messages(Db& db, std::string_view session_id);

Result<void> save_message_with_flags(Db& db, std::string_view session_id, std::string_view role,
                                     std::string_view content, bool action_taken,
                                     bool action_confirmation);

// Marks the session's latest assistant message; none is no error.
Result<void> mark_last_action_taken(Db& db, std::string_view session_id);

// Stores the turn's user message, its image ids and the session's new
// count, context snapshot and model state, all or nothing. Image ids must be
// canonical UUID text ("invalid_attachment_id" for another spelling); a
// session without a row fails with "session_not_found". Returns the new
// message id.
Result<std::string> accept_user_message_with_images(
    Db& db, std::string_view session_id, std::string_view content, bool is_confirmation,
    std::string_view context_snapshot, std::string_view model_state, std::int32_t message_count,
    const std::vector<std::string>& image_attachment_ids);

// Takes an admission back: deletes that user message (only a "user" row of
// that session) and restores the session's snapshot, state and count.
Result<void> rollback_admitted_user_message(Db& db, std::string_view session_id,
                                            std::string_view message_id,
                                            const std::optional<std::string>& context_snapshot,
                                            std::string_view model_state,
                                            std::int32_t message_count);

Result<std::int32_t> count_session_messages(Db& db, std::string_view session_id);

Result<void> save_llm_trace(Db& db, std::string_view session_id, std::string_view request,
                            std::string_view response);

Result<void> store_tool_result(Db& db, std::string_view id, std::string_view session_id,
                               std::string_view tool_use_id, std::string_view tool_name,
                               std::string_view result_text);

struct ToolResultExcerpt {
  std::string tool_name;
  std::string excerpt;
  std::uint64_t total_chars = 0;  // characters (code points) of the whole stored text
};

// Offsets and sizes count characters. Readable from the session that stored
// it and from its direct handoff children; nothing otherwise.
Result<std::optional<ToolResultExcerpt>> read_tool_result(Db& db, std::string_view session_id,
                                                          std::string_view id, std::uint64_t offset,
                                                          std::uint64_t max_chars);

// (id, tool name) pairs, newest first.
Result<std::vector<std::pair<std::string, std::string>>> list_tool_result_refs(
    Db& db, std::string_view session_id, std::uint64_t limit);

// Every attachment id that a message names, of one session or of all.
Result<std::set<std::string>> referenced_images(Db& db,
                                                const std::optional<std::string>& session_id);

}  // namespace zarn::safety::journal::messages
