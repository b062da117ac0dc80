// The managed state handed to every command that needs it, built once at the
// end of start-up. The layers below see only their part of it: the journal
// and data folder (LocalData), the agent's running state (AgentRuntime).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/agent/runtime.hpp"
#include "zarn-tools/base/guarded.hpp"

namespace zarn::updater {
class UpdateService;
}

namespace zarn::playbooks {
struct SharedRegistry;
}

namespace zarn::app {

struct AppState : AgentRuntime {
  std::shared_ptr<Guarded<std::optional<std::string>>> scan_trigger;
  std::shared_ptr<Guarded<std::set<std::string>>> paused_scans;
  std::shared_ptr<playbooks::SharedRegistry> playbooks;
};

// The updater's managed state, managed next to AppState.
struct ManagedUpdater {
  std::shared_ptr<updater::UpdateService> service;
};

}  // namespace zarn::app
