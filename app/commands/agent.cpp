#include "app/commands/agent.hpp"

#include <iostream>

#include "app/agent/orchestrator.hpp"
#include "app/agent/turn_entry.hpp"
#include "app/commands/assistant_ui.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/sessions.hpp"
#include "app/llm/turn_error.hpp"

namespace zarn::commands::agent {
namespace {

namespace journal = safety::journal;
using zarn::agent::TurnEntry;
using zarn::agent::orchestrator::Emitter;

// The session's hold for a turn: a recovery of the session marks it with a
// negative count, and then no turn starts.
class ProcessingGuard {
 public:
  static std::optional<ProcessingGuard> try_new_turn(std::shared_ptr<app::BusySessions> busy,
                                                     std::string session_id) {
    std::lock_guard lock(busy->mutex);
    auto& holds = busy->holds[session_id];
    if (holds < 0) return std::nullopt;
    ++holds;
    return ProcessingGuard(std::move(busy), std::move(session_id));
  }
  ProcessingGuard(ProcessingGuard&& other) noexcept
      : busy_(std::move(other.busy_)), session_id_(std::move(other.session_id_)) {}
  ProcessingGuard& operator=(ProcessingGuard&&) = delete;
  ~ProcessingGuard() {
    if (!busy_) return;
    std::lock_guard lock(busy_->mutex);
    auto it = busy_->holds.find(session_id_);
    if (it != busy_->holds.end() && --it->second == 0) busy_->holds.erase(it);
  }

 private:
  ProcessingGuard(std::shared_ptr<app::BusySessions> busy, std::string session_id)
      : busy_(std::move(busy)), session_id_(std::move(session_id)) {}
  std::shared_ptr<app::BusySessions> busy_;
  std::string session_id_;
};

struct GateHold {
  TurnEntry* entry = nullptr;
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (entry) entry->release();
  }
};

// The first 60 characters as received, or "Screenshot" for a blank message.
std::string title_for(std::string_view message) {
  if (message.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return "Screenshot";
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < message.size() && count < 60) {
    auto c = static_cast<unsigned char>(message[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(message.substr(0, std::min(i, message.size())));
}

std::expected<json::Ordered, std::string> v2_result(const TurnOutcome& outcome) {
  if (!outcome)
    return std::unexpected(
        zarn::agent::llm_client::turn_error::normalize_turn_error(outcome.error()));
  json::Ordered result = json::Ordered::object();
  result["text"] = *outcome;
  if (auto card = parse_assistant_ui(*outcome)) result["assistant_ui"] = to_json(*card);
  return result;
}

class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, const json::Ordered&) override {}
};

}  // namespace

TurnOutcome run_agent_turn(Emitter& emitter, app::AppState& state, std::string_view session_id,
                           std::string_view message, bool is_confirmation,
                           const std::optional<std::vector<std::string>>& image_attachment_ids) {
  static const std::vector<std::string> kNone;
  const auto& ids = image_attachment_ids ? *image_attachment_ids : kNone;
  // 1, 2.
  if (ids.size() > 3) return std::unexpected(std::string("image_policy_limit_exceeded"));
  auto guard = ProcessingGuard::try_new_turn(state.busy_sessions, std::string(session_id));
  if (!guard) return std::unexpected(std::string("session_busy"));
  // 3 to 8: admission.
  auto& entry = TurnEntry::instance();
  const auto noted = entry.generation();
  const std::string cancelled = "cancelled_before_admission";
  GateHold gate;
  entry.acquire();
  gate.entry = &entry;
  if (entry.generation() != noted) return std::unexpected(cancelled);
  state.cancel_requested->exchange(false);
  if (entry.generation() != noted) {
    state.cancel_requested->exchange(true);
    return std::unexpected(cancelled);
  }
  auto& slot = *state.orchestrator;
  { std::lock_guard wait(slot.mutex); }
  if (entry.generation() != noted) {
    state.cancel_requested->store(true);
    return std::unexpected(cancelled);
  }
  // 9. The session in memory. Stored images are prepared by the attachment
  // store once it exists; until then a turn carries no prepared image.
  {
    std::lock_guard lock(slot.mutex);
    if (auto restored = slot.orchestrator->restore_session_if_needed(session_id); !restored)
      return std::unexpected(restored.error().text());
  }
  zarn::agent::image_context::ImageTurn images;
  // 13, 14.
  if (state.cancel_requested->load() || entry.generation() != noted)
    return std::unexpected(cancelled);
  std::lock_guard lock(slot.mutex);
  if (state.cancel_requested->load() || entry.generation() != noted)
    return std::unexpected(cancelled);
  auto& orch = *slot.orchestrator;
  orch.refresh_http_client();
  // 16.
  auto answer =
      orch.send_message_with_images(emitter, session_id, message, ids, is_confirmation, images);
  if (!answer) return std::unexpected("Agent error: " + answer.error());
  // 17 to 19: the closing writes never fail the turn.
  auto& db = *state.db;
  {
    std::lock_guard db_lock(db.mutex);
    if (auto saved = journal::messages::save_message_with_flags(journal::db_of(db), session_id,
                                                                "assistant", *answer, false, false);
        !saved)
      std::cerr << "[warn] Failed to persist assistant message: " << saved.error().text() << "\n";
  }
  if (orch.get_session(session_id) != nullptr) {
    std::lock_guard db_lock(db.mutex);
    auto count = journal::messages::count_session_messages(journal::db_of(db), session_id);
    Result<void> updated = count ? journal::sessions::update_session_message_count(
                                       journal::db_of(db), session_id, *count)
                                 : Result<void>(std::unexpected(count.error()));
    if (!updated)
      std::cerr << "[warn] Failed to update message count: " << updated.error().text() << "\n";
  }
  {
    std::lock_guard db_lock(db.mutex);
    auto needs = journal::sessions::session_needs_title(journal::db_of(db), session_id);
    if (needs && *needs) {
      if (auto titled = journal::sessions::update_session_title(journal::db_of(db), session_id,
                                                                title_for(message));
          !titled)
        std::cerr << "[warn] Failed to set local session title: " << titled.error().text() << "\n";
    }
  }
  return *answer;
}

std::expected<json::Ordered, std::string> send_message_v2(
    Emitter& emitter, app::AppState& state, std::string_view session_id, std::string_view message,
    bool is_confirmation, const std::optional<std::vector<std::string>>& image_attachment_ids) {
  return v2_result(
      run_agent_turn(emitter, state, session_id, message, is_confirmation, image_attachment_ids));
}

std::expected<std::string, std::string> event_message(std::string_view event_type,
                                                      const std::optional<std::string>& payload) {
  if (event_type == "USER_CONFIRM") return std::string("Go ahead");
  if (event_type == "USER_SKIP_OPTIONAL")
    return std::string("Skip this optional step and continue.");
  if (!payload) return std::unexpected(std::string("payload required"));
  json::Value value;
  try {
    // A key given twice is an error, as for every record the window sends.
    value = json::Value::parse(*payload, nullptr, true, false);
  } catch (const json::Value::exception& e) {
    return std::unexpected(std::string("invalid payload: ") + e.what());
  }
  if (value.is_null()) return std::unexpected(std::string("payload required"));
  if (!value.is_object())
    return std::unexpected(std::string("invalid payload: expected an object"));
  if (value.contains("answer") && !value["answer"].is_null()) {
    if (!value["answer"].is_string())
      return std::unexpected(std::string("invalid payload: \"answer\" must be a string"));
    return value["answer"].get<std::string>();
  }
  if (value.contains("answers") && !value["answers"].is_null()) return json::dump(value["answers"]);
  return std::string("provided");
}

std::expected<json::Ordered, std::string> send_user_event(
    Emitter& emitter, app::AppState& state, std::string_view session_id,
    std::string_view event_type, const std::optional<std::string>& payload) {
  auto message = event_message(event_type, payload);
  if (!message) return std::unexpected(message.error());
  return v2_result(run_agent_turn(emitter, state, session_id, *message, true, std::nullopt));
}

TurnOutcome send_message(Emitter& emitter, app::AppState& state, std::string_view session_id,
                         std::string_view message, bool is_confirmation) {
  auto answer = run_agent_turn(emitter, state, session_id, message, is_confirmation, std::nullopt);
  if (!answer)
    return std::unexpected(
        zarn::agent::llm_client::turn_error::normalize_turn_error(answer.error()));
  return answer;
}

bool resolve_approval(app::PendingApprovals& pending, std::string_view approval_id, bool answer) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.replies.find(std::string(approval_id));
  if (it == pending.replies.end()) return false;
  auto reply = std::move(it->second);
  pending.replies.erase(it);
  try {
    reply.set_value(answer);
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void cancel_processing(Emitter& emitter, app::AppState& state) {
  TurnEntry::instance().raise_generation();
  state.cancel_requested->store(true);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.pending_approvals->mutex);
    for (auto& [id, reply] : state.pending_approvals->replies) {
      ids.push_back(id);
      try {
        reply.set_value(false);
      } catch (const std::future_error&) {
      }
    }
    state.pending_approvals->replies.clear();
  }
  for (const auto& id : ids) {
    json::Ordered payload = json::Ordered::object();
    payload["approval_id"] = id;
    emitter.emit("approval-timeout", payload);
  }
}

void store_secret(app::AppState& state, std::string_view session_id, std::string_view name,
                  std::string value) {
  std::lock_guard lock(state.orchestrator->mutex);
  if (state.orchestrator->orchestrator)
    state.orchestrator->orchestrator->store_secret(session_id, name, std::move(value));
}

std::expected<void, std::string> record_action_confirmation(app::AppState& state,
                                                            std::string_view session_id,
                                                            std::string_view message) {
  std::lock_guard lock(state.db->mutex);
  auto& db = journal::db_of(*state.db);
  if (auto saved =
          journal::messages::save_message_with_flags(db, session_id, "user", message, false, true);
      !saved)
    return std::unexpected("Failed to save confirmation message: " + saved.error().text());
  if (auto marked = journal::messages::mark_last_action_taken(db, session_id); !marked)
    return std::unexpected("Failed to mark action taken: " + marked.error().text());
  return {};
}

void register_agent_commands(Dispatcher& d) {
  auto emitter_of = [](Call& c) -> std::unique_ptr<Emitter> {
    if (c.app() != nullptr)
      return std::make_unique<zarn::agent::orchestrator::AppEmitter>(*c.app());
    return std::make_unique<NullEmitter>();
  };
  auto answer = [](const std::expected<json::Ordered, std::string>& r) {
    return r ? Answer::value(*r) : Answer::error(r.error());
  };
  (void)d.add("send_message_v2", [=](Call& c) {
    auto emitter = emitter_of(c);
    std::optional<std::vector<std::string>> ids;
    if (c.args().contains("imageAttachmentIds") && !c.args()["imageAttachmentIds"].is_null())
      ids = c.texts("imageAttachmentIds");
    return answer(send_message_v2(*emitter, c.state(), c.text("sessionId"), c.text("message"),
                                  c.optional_boolean("isConfirmation").value_or(false), ids));
  });
  (void)d.add("send_user_event", [=](Call& c) {
    auto emitter = emitter_of(c);
    return answer(send_user_event(*emitter, c.state(), c.text("sessionId"), c.text("eventType"),
                                  c.optional_text("payload")));
  });
  (void)d.add("send_message", [=](Call& c) {
    auto emitter = emitter_of(c);
    auto r = send_message(*emitter, c.state(), c.text("sessionId"), c.text("message"),
                          c.optional_boolean("isConfirmation").value_or(false));
    return r ? Answer::value(json::Value(*r)) : Answer::error(r.error());
  });
  (void)d.add("approve_action", [](Call& c) {
    return Answer::value(
        json::Value(resolve_approval(*c.state().pending_approvals, c.text("approvalId"), true)));
  });
  (void)d.add("deny_action", [](Call& c) {
    return Answer::value(
        json::Value(resolve_approval(*c.state().pending_approvals, c.text("approvalId"), false)));
  });
  (void)d.add("cancel_processing", [=](Call& c) {
    auto emitter = emitter_of(c);
    cancel_processing(*emitter, c.state());
    return Answer::null();
  });
  (void)d.add("store_secret", [](Call& c) {
    store_secret(c.state(), c.text("sessionId"), c.text("secretName"), c.text("secretValue"));
    return Answer::null();
  });
  (void)d.add("record_action_confirmation", [](Call& c) {
    auto r = record_action_confirmation(c.state(), c.text("sessionId"), c.text("message"));
    return r ? Answer::null() : Answer::error(r.error());
  });
}

}  // namespace zarn::commands::agent
