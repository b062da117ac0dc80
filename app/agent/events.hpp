// The agent's progress events to the window: "debug-log" with a DebugEvent,
// and "context-usage" with a session's context snapshot. Fire and forget.
#pragma once

#include <string>
#include <string_view>

#include "app/llm/context.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::shell {
class App;
}

namespace zarn::agent::orchestrator {

// Where events go: the window shell in the application, a recorder in tests.
// Callable from any thread; delivery failures are not reported.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, const json::Ordered& payload) = 0;
};

// Events to every listener of the application's window.
class AppEmitter final : public Emitter {
 public:
  explicit AppEmitter(shell::App& app) : app_(&app) {}
  void emit(std::string_view event, const json::Ordered& payload) override;

 private:
  shell::App* app_;
};

struct DebugEvent {
  std::string timestamp;  // UTC, three fractional digits, "Z"
  std::string event_type;
  std::string summary;
  json::Value detail;

  // {"timestamp", "event_type", "summary", "detail"} in this order.
  json::Ordered to_json() const;
};

// "2025-03-04T05:06:07.089Z".
std::string millisecond_timestamp(rfc3339::TimePoint t);

void emit_debug(Emitter& emitter, std::string_view event_type, std::string_view summary,
                json::Value detail);

// The snapshot's eight keys plus "sessionId", all in alphabetical order.
json::Ordered context_usage_payload(std::string_view session_id,
                                    const llm_client::context::ContextSnapshot& snapshot);
void emit_context_usage(Emitter& emitter, std::string_view session_id,
                        const llm_client::context::ContextSnapshot& snapshot);

}  // namespace zarn::agent::orchestrator
