// The agent's running state as the parts that start, stop or clear its work
// see it: the Orchestrator behind its lock, the approvals waiting for an
// answer, the stop flag and the chats busy with a turn, beside the journal
// and the data folders. Start-up builds it as part of the managed state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/journal/journal.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client {
class LlmClient;
}

namespace zarn::agent::orchestrator {
class Orchestrator;
}

namespace zarn::app {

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

// A question as the window was asked it: the "approval-request" payload,
// kept while its call waits, so that a window loaded again meanwhile can ask
// it again.
struct AskedQuestion {
  std::string session_id;
  json::Ordered request;
};

// Approval id -> the one-shot yes/no reply of the waiting tool call.
struct PendingApprovals {
  std::mutex mutex;
  std::map<std::string, std::promise<bool>> replies;
  // Approval id -> its question, while the asking call waits. A question is
  // open only while its reply is in `replies`: an answer, a stop or the
  // time-out takes the reply out before the call stops waiting.
  std::map<std::string, AskedQuestion> asked;
};

// Session id -> hold count of ProcessingGuard.
struct BusySessions {
  std::mutex mutex;
  std::map<std::string, std::int64_t> holds;
};

// Sign-in, sign-out and the session commands take this much of the managed
// state: enough to stop, clear or run the agent's work.
struct AgentRuntime : LocalData {
  std::shared_ptr<OrchestratorSlot> orchestrator;
  std::shared_ptr<PendingApprovals> pending_approvals;
  std::filesystem::path knowledge_dir;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<BusySessions> busy_sessions;
};

}  // namespace zarn::app
