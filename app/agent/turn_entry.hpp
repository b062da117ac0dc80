// The process-wide turn gate: one permit held by the admitted turn until its
// end (turns are admitted in the order they began to wait), and a generation
// raised by every cancel and every sign-in change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/agent/runtime.hpp"

namespace zarn::agent {

class TurnEntry {
 public:
  // The one instance, created on first use (thread-safe).
  static TurnEntry& instance();

  // The process-wide generation of the agent runtime's header, which sign-in raises too.
  std::uint64_t generation() const { return app::turn_generation().load(); }
  void raise_generation() { app::turn_generation().fetch_add(1); }

  // Stops of one session's work (a chat being deleted) are numbered: a turn
  // notes the number before it takes its busy hold, and a stop of its
  // session with a higher number ends it, whatever other sessions do.
  std::uint64_t stop_epoch();
  bool stopped_since(std::string_view session_id, std::uint64_t noted);

  // A ticket lock: waiters are admitted first come, first served. False,
  // holding nothing, when the session was stopped after `noted_stop`, while
  // waiting included: a stopped turn leaves the queue without waiting for
  // the turn ahead of it.
  bool acquire(std::string_view session_id, std::uint64_t noted_stop);
  void release();

  // The session of the turn that holds the gate (it runs, from its
  // admission until its answer is stored), or nothing.
  std::optional<std::string> admitted_session();

  // Stops one session's turns: waiting ones leave the queue, and when the
  // admitted turn is the session's, `stop_admitted` runs under this object's
  // lock, so it cannot reach a turn of another session admitted meanwhile.
  void stop_session(std::string_view session_id, const std::function<void()>& stop_admitted);
  // Once no turn of the session can still be in flight (its deletion holds
  // the session exclusively), its stop number is no longer needed.
  void forget_stop(std::string_view session_id);

  // Tests: waits until `count` turns wait for admission.
  void wait_for_waiters(std::size_t count);

 private:
  void advance_locked();

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;  // tickets whose turn left the queue
  std::size_t waiting_ = 0;
  std::optional<std::string> admitted_;  // the session of the turn holding the gate
  std::uint64_t stop_epoch_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> stops_;  // session -> its last stop
};

// What a cancel, a completed sign-in and the stop of local work at sign-out
// share: the turn generation moves, the cancel flag is set, and every
// pending approval is answered No (the map is emptied). Emits nothing.
void stop_local_work(app::AgentRuntime& state);

// The same for one session only: its waiting turns give up; if its turn is
// the admitted one, the cancel flag is set and the pending approvals (all
// that turn's) are answered No. Other sessions' turns go on untouched.
void stop_session_work(app::AgentRuntime& state, std::string_view session_id);

// A sign-in change: with the Orchestrator lock held (taken before the
// journal's, around the journal swap), forget every session in memory.
void reset_sessions_locked(app::OrchestratorSlot& slot);

}  // namespace zarn::agent
