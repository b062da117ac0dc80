// The managed state handed to every command that needs it, built once at the
// end of start-up, and the small seams through which the shell's own commands
// reach the journal and the agent until those subsystems take their place.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::updater {
class UpdateService;
}

namespace zarn::playbooks {
struct SharedRegistry;
}

namespace zarn::agent::llm_client {
class LlmClient;
}

namespace zarn::agent::orchestrator {
class Orchestrator;
}

namespace zarn::app {

// One stored LLM trace (already masked), as the journal keeps it.
struct TraceRow {
  std::string timestamp;
  std::string request;
  std::string response;
};

// What the shell's settings commands use of the journal connection: its
// settings table, its traces and its telemetry events. Errors carry the
// journal's outermost text ("Failed to execute get_setting") as context.
class JournalConnection {
 public:
  virtual ~JournalConnection() = default;
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Result<void> set_setting(std::string_view key, std::string_view value) = 0;
  virtual Result<std::vector<TraceRow>> get_recent_traces(std::size_t limit) = 0;
  virtual Result<void> record_telemetry_event(std::string_view event_type,
                                              std::string_view data) = 0;
};

// The journal connection behind the one mutex everybody shares; held only
// around journal calls.
struct Journal {
  std::mutex mutex;
  std::unique_ptr<JournalConnection> connection;
};

// The Orchestrator behind its mutex; a running turn holds it throughout, and
// so does every session command for its own work (the journal's mutex is
// always taken second). Empty only in tests that need no agent.
struct OrchestratorSlot {
  OrchestratorSlot();
  ~OrchestratorSlot();  // where the Orchestrator is a complete type
  std::mutex mutex;
  std::unique_ptr<agent::orchestrator::Orchestrator> orchestrator;
  // The LLM client every agent request goes through, shared with the
  // Orchestrator. Sign-in sets its bearer token under this mutex (empty:
  // nobody signed in).
  std::shared_ptr<agent::llm_client::LlmClient> llm;
};

// The turn gate's generation: raised whenever local work must stop, so that
// a turn still waiting for admission gives up.
inline std::atomic<std::uint64_t>& turn_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// Approval id -> the one-shot yes/no reply of the waiting tool call.
struct PendingApprovals {
  std::mutex mutex;
  std::map<std::string, std::promise<bool>> replies;
};

// Session id -> hold count of ProcessingGuard.
struct BusySessions {
  std::mutex mutex;
  std::map<std::string, std::int64_t> holds;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// Fields in their fixed order.
struct AppState {
  std::shared_ptr<OrchestratorSlot> orchestrator;
  std::shared_ptr<PendingApprovals> pending_approvals;
  std::shared_ptr<Journal> db;
  std::filesystem::path data_root;
  std::filesystem::path knowledge_dir;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<BusySessions> busy_sessions;
  std::shared_ptr<Guarded<std::optional<std::string>>> scan_trigger;
  std::shared_ptr<Guarded<std::set<std::string>>> paused_scans;
  std::shared_ptr<playbooks::SharedRegistry> playbooks;
};

// The updater's managed state, managed next to AppState.
struct ManagedUpdater {
  std::shared_ptr<updater::UpdateService> service;
};

}  // namespace zarn::app
