/*
 * Runs chat turns for the window and answers the commands around them, such as approvals,
 * cancelling and secrets. Each way of sending a message leads to run_agent_turn, which takes the
 * session's busy guard and then the turn gate, prepares images without the orchestrator lock, and
 * holds that lock for the model call and the closing writes. A cancel reaches the turn through a
 * shared flag and a generation counter, which it checks again after its waits. Commands turn the
 * outcome into an answer or an error text.
 */
#include "app/commands/agent.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "app/agent/orchestrator.hpp"
#include "app/agent/running_step.hpp"
#include "app/agent/turn.hpp"
#include "app/agent/turn_entry.hpp"
#include "app/attachments/account_link.hpp"
#include "app/attachments/image_policy.hpp"
#include "app/commands/assistant_ui.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/safety.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/sessions.hpp"
#include "app/llm/turn_error.hpp"

namespace zarn::commands::agent {
namespace {

namespace journal = ::zarn::safety::journal;
using zarn::agent::TurnEntry;
using zarn::agent::orchestrator::Emitter;

// Releases the turn gate on every way out of run_agent_turn. The pointer stays null until acquire
// has succeeded, so a failed acquire releases nothing. Copies are forbidden because two holders
// would release the gate twice.
struct GateHold {
  TurnEntry* entry = nullptr;
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (entry) entry->release();
  }
};

// Runs the image preparation on its own thread and gives it up when the
// cancel flag is seen first (tested at once, then every 25 ms). An abandoned
// preparation finishes on its own; it holds only copies.
attachments::Coded<attachments::PreparedTurn> prepare_images_cancellable(
    std::vector<zarn::agent::llm_client::Message> conversation, std::filesystem::path data_root,
    std::shared_ptr<std::atomic<bool>> cancel) {
  const std::string cancelled = "cancelled_before_admission";
  if (cancel->load()) return std::unexpected(cancelled);
  // Nothing to read: no thread, no lock, no request.
  bool any_image = false;
  // Earlier messages count as well: an image anywhere in the conversation needs the preparation,
  // not just one in the newest message.
  for (const auto& m : conversation)
    if (const auto* blocks = std::get_if<zarn::agent::llm_client::Blocks>(&m.content))
      any_image = any_image || !zarn::agent::image_context::local_ids(*blocks).empty();
  if (!any_image) return attachments::PreparedTurn{};
  // The promise is shared because the thread may outlive this call. After an early return the
  // thread still has somewhere to put its result, which then goes away with the last owner.
  auto promise = std::make_shared<std::promise<attachments::Coded<attachments::PreparedTurn>>>();
  auto future = promise->get_future();
  std::thread([promise, conversation = std::move(conversation),
               data_root = std::move(data_root)]() mutable {
    // An exception that leaves a thread's function ends the process, so it becomes an error value
    // here. The future gets a result either way.
    try {
      promise->set_value(attachments::prepare_turn(conversation, data_root));
    } catch (...) {
      promise->set_value(std::unexpected(std::string(attachments::kStorageFailed)));
    }
  }).detach();
  for (;;) {
    if (cancel->load()) return std::unexpected(cancelled);
    // The wait ends early once the result is there, so the interval delays only the notice of a
    // cancel, not a finished preparation.
    if (future.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) {
      // Both may be ready: the cancel still wins.
      if (cancel->load()) return std::unexpected(cancelled);
      return future.get();
    }
  }
}

std::expected<json::Ordered, std::string> v2_result(const TurnOutcome& outcome) {
  if (!outcome)
    return std::unexpected(
        zarn::agent::llm_client::turn_error::normalize_turn_error(outcome.error()));
  json::Ordered result = json::Ordered::object();
  result["text"] = *outcome;
  // The text is returned in full even when it holds a card. Without a card the key is absent, not
  // null.
  if (auto card = parse_assistant_ui(*outcome)) result["assistant_ui"] = to_json(*card);
  return result;
}

// Used when a call has no app to send events to: the turn still needs an Emitter, and its events
// are dropped.
class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, const json::Ordered&) override {}
};

}  // namespace

// The holds are taken in a fixed order: busy guard, gate, orchestrator mutex, and the database
// mutex inside that one. They are released in reverse, so the session stays busy until everything
// else is free. Keep this order when adding a lock.
TurnOutcome run_agent_turn(Emitter& emitter, app::AppState& state, std::string_view session_id,
                           std::string_view message, bool is_confirmation,
                           const std::optional<std::vector<std::string>>& image_attachment_ids) {
  // Static, so that the reference below stays valid when the caller gave no list.
  static const std::vector<std::string> kNone;
  const auto& ids = image_attachment_ids ? *image_attachment_ids : kNone;
  // 1, 2.
  if (ids.size() > 3) return std::unexpected(std::string("image_policy_limit_exceeded"));
  auto& entry = TurnEntry::instance();
  // Noted before the busy hold: a deletion of this chat that refuses new
  // holds only after this point still stops this turn.
  const auto noted_stop = entry.stop_epoch();
  // Held until the turn ends, the wait for the gate included, so an undo or
  // a deletion of this session cannot start meanwhile.
  auto guard = commands::safety::ProcessingGuard::try_new_turn(state.busy_sessions, session_id);
  if (!guard) return std::unexpected(std::string("session_busy"));
  // 3 to 8: admission.
  const auto noted = entry.generation();
  const std::string cancelled = "cancelled_before_admission";
  // True once a stop has come since the values were noted. The generation is raised by
  // cancel_processing whatever the session, while the stop epoch is asked about this session
  // alone. It is asked again after each wait, because a stop may arrive during any of them.
  auto moved = [&] {
    return entry.generation() != noted || entry.stopped_since(session_id, noted_stop);
  };
  GateHold gate;
  if (!entry.acquire(session_id, noted_stop)) return std::unexpected(cancelled);
  gate.entry = &entry;
  // Acquiring the gate may have taken a while, so a cancel from that time must be caught before
  // the flag is cleared.
  if (moved()) return std::unexpected(cancelled);
  // Clears a flag left by an earlier turn, which would stop this one at once. A cancel landing
  // just before this line loses its flag too, but it raised the generation first, so the next
  // check sees it and sets the flag again.
  state.cancel_requested->exchange(false);
  if (moved()) {
    state.cancel_requested->exchange(true);
    return std::unexpected(cancelled);
  }
  // The empty lock below only waits until the current holder of the orchestrator has let go;
  // nothing is done under it. The check after it catches a stop given during that wait.
  auto& slot = *state.orchestrator;
  { std::lock_guard wait(slot.mutex); }
  if (moved()) {
    state.cancel_requested->store(true);
    return std::unexpected(cancelled);
  }
  // 9, 10. A copy of the conversation with the new message, for the images.
  std::vector<zarn::agent::llm_client::Message> conversation;
  {
    std::lock_guard lock(slot.mutex);
    auto& orch = *slot.orchestrator;
    if (auto restored = orch.restore_session_if_needed(session_id); !restored)
      return std::unexpected(restored.error().text());
    // When the session is not found the conversation stays empty, and only the new message goes to
    // the preparation.
    if (const auto* session = orch.get_session(session_id)) conversation = session->messages;
  }
  // Added to the local copy only; the session's own messages are not touched here.
  conversation.push_back({"user", zarn::agent::image_context::user_content(message, ids)});
  // 11. Without the Orchestrator lock: session commands and sign-in changes
  // go on meanwhile.
  auto prepared =
      prepare_images_cancellable(std::move(conversation), state.data_root, state.cancel_requested);
  if (!prepared) return std::unexpected(prepared.error());
  // Both references point into prepared, which therefore has to live until the turn ends.
  const zarn::agent::image_context::ImageTurn& images = prepared->turn;
  const auto& scope = prepared->scope;
  // 12.
  if (scope)
    if (auto verified = scope->verify(); !verified) return std::unexpected(verified.error());
  // 13, 14.
  if (state.cancel_requested->load() || moved()) return std::unexpected(cancelled);
  // Held until the function returns, so other users of the orchestrator wait while the model
  // answers. Taking it can itself wait, which is why the cancel checks are repeated right after.
  std::lock_guard lock(slot.mutex);
  if (state.cancel_requested->load() || moved()) return std::unexpected(cancelled);
  // The account may have changed while the images were prepared or the lock was awaited. Comparing
  // just before sending keeps images prepared under one account from going out under another.
  if (scope && attachments::account_link()->generation() != scope->generation)
    return std::unexpected(std::string("attachment_account_changed"));
  auto& orch = *slot.orchestrator;
  orch.refresh_http_client();
  // 16.
  auto answer =
      orch.send_message_with_images(emitter, session_id, message, ids, is_confirmation, images);
  // Only a failure of the send itself gets this prefix; refusals before it return their code or
  // text as it is.
  if (!answer) return std::unexpected("Agent error: " + answer.error());
  // 17 to 19: the closing writes never fail the turn.
  auto& db = *state.db;
  {
    // Each closing write takes the database lock in a block of its own, so other users of the
    // database can get in between.
    std::lock_guard db_lock(db.mutex);
    if (auto saved = journal::messages::save_message_with_flags(journal::db_of(db), session_id,
                                                                "assistant", *answer, false, false);
        !saved)
      std::cerr << "[warn] Failed to persist assistant message: " << saved.error().text() << "\n";
  }
  if (orch.get_session(session_id) != nullptr) {
    std::lock_guard db_lock(db.mutex);
    // The count is read back from the stored messages instead of being raised by one, so it stays
    // right when the save above failed.
    auto count = journal::messages::count_session_messages(journal::db_of(db), session_id);
    // A failed count is put into the same result type, so the single check below reports either
    // failure.
    Result<void> updated = count ? journal::sessions::update_session_message_count(
                                       journal::db_of(db), session_id, *count)
                                 : Result<void>(std::unexpected(count.error()));
    if (!updated)
      std::cerr << "[warn] Failed to update message count: " << updated.error().text() << "\n";
  }
  // The chat was titled when its first message was stored; this only
  // catches a title that could not be stored then.
  {
    std::lock_guard db_lock(db.mutex);
    auto needs = journal::sessions::session_needs_title(journal::db_of(db), session_id);
    // A title that is already there is kept, and a failed lookup leaves the title alone.
    if (needs && *needs) {
      if (auto titled = journal::sessions::update_session_title(
              journal::db_of(db), session_id, zarn::agent::turn::session_title(message));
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

// Turns a window event into the text of the user's message. The two fixed events ignore the
// payload, and any other type needs one. For example, {"answer":"yes"} gives yes,
// {"answers":["a","b"]} gives the JSON text ["a","b"], and {} gives provided.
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
  // The text "null" is valid JSON, so it gets past the parser and is treated here like a missing
  // payload.
  if (value.is_null()) return std::unexpected(std::string("payload required"));
  if (!value.is_object())
    return std::unexpected(std::string("invalid payload: expected an object"));
  // A single answer wins over a list when both are present. A null answer counts as absent, so
  // {"answer":null,"answers":[1]} gives [1].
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
  // A bad payload ends here, before the session is marked busy or a turn is started.
  if (!message) return std::unexpected(message.error());
  // An event runs as a confirmation and carries no images.
  return v2_result(run_agent_turn(emitter, state, session_id, *message, true, std::nullopt));
}

// The same turn as send_message_v2 but without images, answered as plain text with no card looked
// for. The error is normalised here because run_agent_turn returns it raw.
TurnOutcome send_message(Emitter& emitter, app::AppState& state, std::string_view session_id,
                         std::string_view message, bool is_confirmation) {
  auto answer = run_agent_turn(emitter, state, session_id, message, is_confirmation, std::nullopt);
  if (!answer)
    return std::unexpected(
        zarn::agent::llm_client::turn_error::normalize_turn_error(answer.error()));
  return answer;
}

// An approval can be answered once: its promise is taken out of the map under the lock, so a
// second call with the same id finds nothing. The result tells whether this call delivered the
// answer, not what the answer was.
bool resolve_approval(app::PendingApprovals& pending, std::string_view approval_id, bool answer) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.replies.find(std::string(approval_id));
  if (it == pending.replies.end()) return false;
  auto reply = std::move(it->second);
  pending.replies.erase(it);
  // set_value throws when the promise already holds an answer. That is reported like an unknown
  // id.
  try {
    reply.set_value(answer);
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void cancel_processing(Emitter& emitter, app::AppState& state) {
  // The generation must rise before the flag is set. A starting turn clears the flag and relies on
  // the raised generation to notice a cancel that it has just wiped out.
  TurnEntry::instance().raise_generation();
  state.cancel_requested->store(true);
  // The ids are collected under the lock and announced after it, so the emitter is not called
  // while approvals are locked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.pending_approvals->mutex);
    for (auto& [id, reply] : state.pending_approvals->replies) {
      ids.push_back(id);
      // Whoever waits on the approval is woken with a refusal. A promise that was already answered
      // throws and is passed over, so the remaining ones still get theirs.
      try {
        reply.set_value(false);
      } catch (const std::future_error&) {
      }
    }
    // From here on, resolve_approval returns false for these ids.
    state.pending_approvals->replies.clear();
  }
  for (const auto& id : ids) {
    json::Ordered payload = json::Ordered::object();
    payload["approval_id"] = id;
    // A cancelled approval is announced under the timeout event's name, one event for each id.
    emitter.emit("approval-timeout", payload);
  }
}

void store_secret(app::AppState& state, std::string_view session_id, std::string_view name,
                  std::string value) {
  // A turn holds this same lock while the model answers, so a call made during that time waits for
  // it to end.
  std::lock_guard lock(state.orchestrator->mutex);
  if (state.orchestrator->orchestrator)
    state.orchestrator->orchestrator->store_secret(session_id, name, std::move(value));
}

std::expected<void, std::string> record_action_confirmation(app::AppState& state,
                                                            std::string_view session_id,
                                                            std::string_view message) {
  // One hold of the lock covers both writes, so no other user of this mutex comes between saving
  // the message and marking the action.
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
  // The helper lambdas are locals, so handlers that need them capture them by value and can
  // outlive this function. Each handler keeps the returned pointer in a local, because the turn
  // receives only a reference.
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
    // A missing key and an explicit null both leave the list unset. An empty list is passed on,
    // and run_agent_turn treats it the same way.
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
    // False is the user's decision here; a denial that was delivered still answers true.
    return Answer::value(
        json::Value(resolve_approval(*c.state().pending_approvals, c.text("approvalId"), false)));
  });
  (void)d.add("cancel_processing", [=](Call& c) {
    auto emitter = emitter_of(c);
    cancel_processing(*emitter, c.state());
    return Answer::null();
  });
  // The turn that runs now, its approved step and the question it waits on,
  // for a window that did not start it (the page was loaded again): null
  // when no turn runs.
  (void)d.add("get_running_turn", [](Call& c) {
    auto session = zarn::agent::TurnEntry::instance().admitted_session();
    if (!session) return Answer::null();
    json::Value step = nullptr;
    // The step is read after the session, and the turn may have changed in between, so a step of
    // another session is left out and stays null.
    if (auto running = zarn::agent::running_step::current();
        running && running->session_id == *session)
      step = json::Value{
          {"tool", running->tool}, {"input", running->target}, {"startedAt", running->started_at}};
    json::Value approval = nullptr;
    if (auto asked =
            zarn::agent::running_step::open_question(*c.state().pending_approvals, *session))
      approval = json::sorted(*asked);
    return Answer::value(
        json::Value{{"sessionId", *session}, {"step", step}, {"approval", approval}});
  });
  (void)d.add("store_secret", [](Call& c) {
    // The reply is null and does not repeat the secret.
    store_secret(c.state(), c.text("sessionId"), c.text("secretName"), c.text("secretValue"));
    return Answer::null();
  });
  (void)d.add("record_action_confirmation", [](Call& c) {
    auto r = record_action_confirmation(c.state(), c.text("sessionId"), c.text("message"));
    return r ? Answer::null() : Answer::error(r.error());
  });
}

}  // namespace zarn::commands::agent
