// The process-wide turn gate: one permit held by the admitted turn until its
// end (turns are admitted in the order they began to wait), and a generation
// raised by every cancel and every sign-in change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/startup/app_state.hpp"

namespace zarn::agent {

class TurnEntry {
 public:
  // The one instance, created on first use (thread-safe).
  static TurnEntry& instance();

  // The process-wide generation of AppState's header, which sign-in raises too.
  std::uint64_t generation() const { return app::turn_generation().load(); }
  void raise_generation() { app::turn_generation().fetch_add(1); }

  // A ticket lock: waiters are admitted first come, first served.
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// What a cancel, a completed sign-in and the stop of local work at sign-out
// share: the turn generation moves, the cancel flag is set, and every
// pending approval is answered No (the map is emptied). Emits nothing.
void stop_local_work(app::AppState& state);

// A sign-in change: with the Orchestrator lock held (taken before the
// journal's, around the journal swap), forget every session in memory.
void reset_sessions_locked(app::OrchestratorSlot& slot);

}  // namespace zarn::agent
