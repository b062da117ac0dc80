#include "app/agent/turn_entry.hpp"

#include "app/agent/orchestrator.hpp"

namespace zarn::agent {

TurnEntry& TurnEntry::instance() {
  static TurnEntry entry;
  return entry;
}

void TurnEntry::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void TurnEntry::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

void stop_local_work(app::AppState& state) {
  TurnEntry::instance().raise_generation();
  if (state.cancel_requested) state.cancel_requested->store(true);
  if (!state.pending_approvals) return;
  std::lock_guard lock(state.pending_approvals->mutex);
  for (auto& [id, reply] : state.pending_approvals->replies) {
    try {
      reply.set_value(false);
    } catch (const std::future_error&) {
      // Already answered: the waiting call has its reply.
    }
  }
  state.pending_approvals->replies.clear();
}

void reset_sessions_locked(app::OrchestratorSlot& slot) {
  if (slot.orchestrator) slot.orchestrator->reset_subscription_sessions();
}

}  // namespace zarn::agent
