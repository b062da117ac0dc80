/*
 * Admits turns one at a time by ticket number; one mutex guards the queue, the admitted session
 * and the numbered stops, and one condition variable wakes all waiters to recheck. A turn reads
 * stop_epoch first, passes that number to acquire, and owes a release only if acquire returned
 * true. The free functions at the end tie the gate to the runtime's cancel flag and pending
 * approvals.
 */
#include "app/agent/turn_entry.hpp"

#include "app/agent/orchestrator.hpp"

namespace zarn::agent {

TurnEntry& TurnEntry::instance() {
  static TurnEntry entry;
  return entry;
}

std::uint64_t TurnEntry::stop_epoch() {
  std::lock_guard lock(mutex_);
  return stop_epoch_;
}

bool TurnEntry::stopped_since(std::string_view session_id, std::uint64_t noted) {
  std::lock_guard lock(mutex_);
  auto it = stops_.find(session_id);
  return it != stops_.end() && it->second > noted;
}

bool TurnEntry::acquire(std::string_view session_id, std::uint64_t noted_stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  auto stopped = [&] {
    auto it = stops_.find(session_id);
    return it != stops_.end() && it->second > noted_stop;
  };
  ++waiting_;
  // Wakes wait_for_waiters, which sleeps on the same condition variable.
  turn_.notify_all();
  turn_.wait(lock, [&] { return serving_ == ticket || stopped(); });
  --waiting_;
  if (serving_ != ticket) {
    // Skipped when the queue reaches it.
    abandoned_.insert(ticket);
    return false;
  }
  // Its number came up but a stop landed too: the ticket is used up here, since a caller told
  // false does not release.
  if (stopped()) {
    advance_locked();
    lock.unlock();
    turn_.notify_all();
    return false;
  }
  admitted_ = std::string(session_id);
  return true;
}

void TurnEntry::advance_locked() {
  // With serving_ at 4 and tickets 5 and 6 abandoned, this ends at 7; stopping at 5 would block
  // the queue for good.
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void TurnEntry::release() {
  {
    std::lock_guard lock(mutex_);
    admitted_.reset();
    advance_locked();
  }
  turn_.notify_all();
}

std::optional<std::string> TurnEntry::admitted_session() {
  std::lock_guard lock(mutex_);
  return admitted_;
}

void TurnEntry::stop_session(std::string_view session_id,
                             const std::function<void()>& stop_admitted) {
  {
    std::lock_guard lock(mutex_);
    // Incremented before storing, so the first stop is 1 and exceeds a noted 0.
    stops_.insert_or_assign(std::string(session_id), ++stop_epoch_);
    if (admitted_ == session_id && stop_admitted) stop_admitted();
  }
  turn_.notify_all();
}

void TurnEntry::forget_stop(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = stops_.find(session_id); it != stops_.end()) stops_.erase(it);
}

void TurnEntry::wait_for_waiters(std::size_t count) {
  std::unique_lock lock(mutex_);
  turn_.wait(lock, [&] { return waiting_ >= count; });
}

namespace {

void deny_pending_approvals(app::AgentRuntime& state) {
  if (!state.pending_approvals) return;
  // stop_session_work arrives here holding the gate's mutex, so code holding this one must not
  // call into TurnEntry.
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

}  // namespace

void stop_local_work(app::AgentRuntime& state) {
  TurnEntry::instance().raise_generation();
  if (state.cancel_requested) state.cancel_requested->store(true);
  deny_pending_approvals(state);
}

void stop_session_work(app::AgentRuntime& state, std::string_view session_id) {
  // The generation is not raised here, because it is shared by all sessions.
  TurnEntry::instance().stop_session(session_id, [&] {
    if (state.cancel_requested) state.cancel_requested->store(true);
    deny_pending_approvals(state);
  });
}

void reset_sessions_locked(app::OrchestratorSlot& slot) {
  if (slot.orchestrator) slot.orchestrator->reset_subscription_sessions();
}

}  // namespace zarn::agent
