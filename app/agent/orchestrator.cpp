/*
 * Holds the live sessions in memory and moves them to and from the journal. A turn works on a
 * Session in live_sessions_: restore_session_if_needed loads one that is absent, the persist and
 * rollback methods write it back, and outbound_messages derives the list for the model from a
 * copy. Journal access takes db_->mutex and remembered approvals have their own mutex. No lock is
 * taken here for live_sessions_, so calls that use it must not overlap.
 */
#include "app/agent/orchestrator.hpp"

#include <fmt/format.h>

#include "app/agent/context_payload.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/sessions.hpp"
#include "app/llm/reply_language.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::app {
// Defined here, where the Orchestrator is a complete type.
OrchestratorSlot::OrchestratorSlot() = default;
OrchestratorSlot::~OrchestratorSlot() = default;
}  // namespace zarn::app

namespace zarn::agent::orchestrator {
namespace {

namespace journal = safety::journal;

// A draft is recognised by role and content, not by an id, so callers compare it with the last
// message only.
bool same_draft(const Message& last, const MessageContent& draft) {
  return last.role == "user" && llm_client::content_equal(last.content, draft);
}

}  // namespace

// The cancel flag, refusals and remembered approvals are created here and belong to the whole
// orchestrator, not to one session.
Orchestrator::Orchestrator(std::shared_ptr<llm_client::LlmClient> llm, ToolRouter tool_router,
                           std::string computer_description,
                           std::shared_ptr<app::PendingApprovals> pending_approvals,
                           std::shared_ptr<app::Journal> db, std::filesystem::path knowledge_dir)
    : llm_(std::move(llm)),
      tool_router_(std::move(tool_router)),
      computer_description_(std::move(computer_description)),
      knowledge_dir_(std::move(knowledge_dir)),
      pending_approvals_(std::move(pending_approvals)),
      db_(std::move(db)),
      cancel_requested_(std::make_shared<std::atomic<bool>>(false)),
      reason_refusals_(std::make_shared<ReasonRefusals>()),
      remembered_approvals_(std::make_shared<RememberedApprovals>()) {}

// The new session exists in memory only; no journal row is written here.
std::string Orchestrator::create_session() {
  Session session;
  session.id = uuid::new_v4();
  session.created_at = rfc3339::now();
  // Copied first, because the session and its id are moved into the map.
  std::string id = session.id;
  live_sessions_.insert_or_assign(id, std::move(session));
  return id;
}

const Session* Orchestrator::get_session(std::string_view id) const {
  auto it = live_sessions_.find(std::string(id));
  return it == live_sessions_.end() ? nullptr : &it->second;
}

// Gives write access to the stored session; the pointer is of no use once that entry is erased.
Session* Orchestrator::session_for_turn(std::string_view id) {
  auto it = live_sessions_.find(std::string(id));
  return it == live_sessions_.end() ? nullptr : &it->second;
}

// Remembered approvals go even when the session is not live; the result tells only whether a live
// one was removed. The journal is left alone, so a stored session can be restored later.
bool Orchestrator::end_session(std::string_view id) {
  {
    std::lock_guard lock(remembered_approvals_->mutex);
    auto& pairs = remembered_approvals_->pairs;
    std::erase_if(pairs, [&](const auto& pair) { return pair.first == id; });
  }
  return live_sessions_.erase(std::string(id)) > 0;
}

void Orchestrator::set_mode(std::string_view id, std::string_view mode) {
  if (auto* s = session_for_turn(id)) s->mode = std::string(mode);
}

void Orchestrator::set_locale(std::string_view id, std::string_view locale) {
  auto* s = session_for_turn(id);
  // An unchanged locale has to return here, or each repeated call would throw away the reply
  // language already settled.
  if (s == nullptr || s->locale == locale) return;
  s->locale = std::string(locale);
  s->reply_language.reset();
}

// An existing name is overwritten and an unknown session is ignored. Values live in memory only:
// restore_session_if_needed brings none back. compact_subscription_context masks them in the
// summary input.
void Orchestrator::store_secret(std::string_view id, std::string_view name, std::string value) {
  if (auto* s = session_for_turn(id))
    s->secrets.insert_or_assign(std::string(name), std::move(value));
}

std::optional<std::string> Orchestrator::get_secret(std::string_view id,
                                                    std::string_view name) const {
  const auto* s = get_session(id);
  if (s == nullptr) return std::nullopt;
  auto it = s->secrets.find(std::string(name));
  if (it == s->secrets.end()) return std::nullopt;
  return it->second;
}

Result<void> Orchestrator::seed_session_messages(std::string_view id,
                                                 std::vector<Message> messages) {
  auto* s = session_for_turn(id);
  if (s == nullptr) return fail("Session not found");
  // Seeding replaces the list, so a session with history is refused. The journal is not written
  // here.
  if (!s->messages.empty()) return fail("New handoff session is not empty");
  s->messages = std::move(messages);
  return {};
}

// Drops live state and approvals for all sessions but leaves the journal, from which sessions can
// be restored.
void Orchestrator::reset_subscription_sessions() {
  {
    std::lock_guard lock(remembered_approvals_->mutex);
    remembered_approvals_->pairs.clear();
  }
  live_sessions_.clear();
}

void Orchestrator::refresh_http_client() {
  // If no new client can be built, the current one stays in use.
  if (auto client = llm_client::build_http_client()) llm_->http = std::move(client);
}

std::vector<Message> Orchestrator::messages_for_llm(std::string_view id) const {
  std::vector<Message> out;
  const auto* s = get_session(id);
  if (s == nullptr) return out;
  out.reserve(s->messages.size() + 1);
  // A summary of nothing but whitespace counts as none, so no empty wrapper is sent.
  if (s->compressed_summary && !tools::text_norm::trim(*s->compressed_summary).empty()) {
    std::string text(kCompressedPrefix);
    text += *s->compressed_summary;
    text += kCompressedSuffix;
    // Comes first because it stands for messages older than those that follow.
    out.push_back(Message{"assistant", std::move(text)});
  }
  out.insert(out.end(), s->messages.begin(), s->messages.end());
  return out;
}

std::vector<Message> Orchestrator::outbound_messages(std::string_view id,
                                                     const image_context::ImageTurn& image_turn,
                                                     std::string_view turn_language,
                                                     bool is_confirmation) const {
  auto list = messages_for_llm(id);
  const auto* s = get_session(id);
  const std::size_t own = s == nullptr ? 0 : s->messages.size();
  // Counts the messages placed before the session's own: five of its own plus a summary make six,
  // so the offset is 1. Without a summary it is 0.
  const std::uint64_t offset = list.size() > own ? list.size() - own : 0;
  list = image_context::hydrate(std::move(list), offset, image_turn);
  // Changes only the local list, so the language addition does not end up in the session's
  // history.
  reply_language::append_to_turn(list, turn_language, is_confirmation);
  return list;
}

Result<void> Orchestrator::restore_session_if_needed(std::string_view id) {
  // A live session wins over the journal, since it may hold changes not yet saved.
  if (get_session(id) != nullptr) return {};
  Session session;
  session.id = std::string(id);
  std::string created_at;
  {
    // Held across all the reads, so row, state and messages come from the same moment.
    std::lock_guard lock(db_->mutex);
    auto& db = journal::db_of(*db_);
    auto row = journal::sessions::get_session(db, id);
    if (!row) return fail(std::move(row.error()), std::string(kLoadMetadataFailed));
    if (!*row) return fail(fmt::format("Session not found: {}", id));
    auto state = journal::sessions::get_context_state(db, id);
    if (!state) return std::unexpected(std::move(state.error()));
    // The saved state is preferred because after a compaction it holds just the shortened tail.
    // The message records serve only when it is absent or empty.
    if (state->model_state && !state->model_state->empty()) {
      auto messages = llm_client::read_messages(*state->model_state);
      // Unreadable state is an error and not a reason to use the records, which could bring back
      // messages the summary already covers.
      if (!messages) return fail(std::string(kDamagedState));
      session.messages = std::move(*messages);
    } else {
      auto stored = journal::messages::get_messages(db, id);
      if (!stored) return fail(std::move(stored.error()), std::string(kLoadMessagesFailed));
      session.messages.reserve(stored->size());
      for (auto& record : *stored) {
        session.messages.push_back(
            Message{std::move(record.role),
                    image_context::user_content(record.content, record.image_attachment_ids)});
      }
    }
    session.compressed_summary = (*row)->compressed_summary;
    created_at = (*row)->created_at;
  }
  auto parsed = rfc3339::parse(created_at);
  // An unreadable creation time does not block the restore; the current time takes its place.
  session.created_at = parsed ? *parsed : rfc3339::now();
  // Inserted last, so a failed restore leaves no half-filled session behind.
  live_sessions_.insert_or_assign(session.id, std::move(session));
  return {};
}

Result<void> Orchestrator::persist_model_state(std::string_view id) {
  const auto* s = get_session(id);
  if (s == nullptr) return fail(fmt::format("Session not found: {}", id));
  // Serialised before the lock is taken, which keeps the time under the mutex short.
  const std::string state = llm_client::write_messages(s->messages);
  std::lock_guard lock(db_->mutex);
  return journal::sessions::save_context_state(journal::db_of(*db_), id, std::nullopt, state);
}

Result<void> Orchestrator::persist_context_snapshot(
    std::string_view id, const llm_client::context::ContextSnapshot& snapshot) {
  const auto* s = get_session(id);
  if (s == nullptr) return fail(fmt::format("Session not found: {}", id));
  const std::string state = llm_client::write_messages(s->messages);
  const std::string snapshot_text = snapshot.to_json_text();
  std::lock_guard lock(db_->mutex);
  return journal::sessions::save_context_state(journal::db_of(*db_), id, snapshot_text, state);
}

// The state is written even when the last message is not the draft and nothing is removed. An
// unknown session gets its error from persist_model_state.
Result<void> Orchestrator::rollback_draft(std::string_view id, const MessageContent& draft) {
  if (auto* s = session_for_turn(id);
      s != nullptr && !s->messages.empty() && same_draft(s->messages.back(), draft)) {
    s->messages.pop_back();
  }
  return persist_model_state(id);
}

// For a draft that already has a journal row: the row's id, the earlier snapshot and the shortened
// list go to the journal in one call. rollback_draft deals only with the list.
Result<void> Orchestrator::rollback_admitted_draft(
    std::string_view id, const MessageContent& draft, std::string_view admitted_message_id,
    const std::optional<std::string>& saved_snapshot) {
  auto* s = session_for_turn(id);
  if (s == nullptr) return fail(fmt::format("Session not found: {}", id));
  if (!s->messages.empty() && same_draft(s->messages.back(), draft)) s->messages.pop_back();
  const std::string state = llm_client::write_messages(s->messages);
  std::lock_guard lock(db_->mutex);
  auto& db = journal::db_of(*db_);
  // The count still includes the row about to go, hence the minus one: five stored messages pass
  // 4. Counting under the same lock keeps other users of the mutex from adding one in between.
  auto count = journal::messages::count_session_messages(db, id);
  if (!count) return std::unexpected(std::move(count.error()));
  return journal::messages::rollback_admitted_user_message(db, id, admitted_message_id,
                                                           saved_snapshot, state, *count - 1);
}

std::string Orchestrator::persist_and_bound_tool_output(std::string_view session_id,
                                                        std::string_view tool_use_id,
                                                        std::string_view tool_name,
                                                        std::string_view output) {
  const std::string result_id = uuid::new_v4();
  // A storage failure does not fail the call. It shows only in the text of an oversized output.
  bool stored = false;
  {
    std::lock_guard lock(db_->mutex);
    stored = journal::messages::store_tool_result(journal::db_of(*db_), result_id, session_id,
                                                  tool_use_id, tool_name, output)
                 .has_value();
  }
  // Up to 6000 bytes go back unchanged, without a result id.
  if (output.size() <= context_payload::kMaxToolResultBytes) {
    return std::string(output);
  }
  // The note stands in front because bounding keeps the beginning; anywhere in the middle it could
  // be cut away with the omitted part.
  const std::string text =
      stored ? fmt::format(
                   "Complete output is stored locally as resultId {}; call read_tool_result with "
                   "resultId, offset, and maxChars to retrieve an excerpt.\n{}",
                   result_id, output)
             : fmt::format("Full output storage failed; excerpt retrieval is unavailable.\n{}",
                           output);
  return context_payload::bound_tool_result_text(text);
}

}  // namespace zarn::agent::orchestrator
