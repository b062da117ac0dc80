/*
 * Builds the payloads of the agent's debug and context-usage events and passes them to an Emitter,
 * which alone knows where they go. Debug events keep the order in which their keys are set, while
 * usage payloads are sorted.
 */
#include "app/agent/events.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "shell/app.hpp"

namespace zarn::agent::orchestrator {

void AppEmitter::emit(std::string_view event, const json::Ordered& payload) {
  app_->emit(event, payload);
}

json::Ordered DebugEvent::to_json() const {
  // The assignments below fix the key order of the payload, so moving one changes the output.
  json::Ordered out = json::Ordered::object();
  out["timestamp"] = timestamp;
  out["event_type"] = event_type;
  out["summary"] = summary;
  out["detail"] = json::Ordered(detail);
  return out;
}

std::string millisecond_timestamp(rfc3339::TimePoint t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, which keeps `frac` between 0 and 999: -0.25 s gives second
  // -1 and 750.
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const auto frac = (ms - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, frac);
}

void emit_debug(Emitter& emitter, std::string_view event_type, std::string_view summary,
                json::Value detail) {
  DebugEvent event{millisecond_timestamp(rfc3339::now()), std::string(event_type),
                   std::string(summary), std::move(detail)};
  emitter.emit("debug-log", event.to_json());
}

json::Ordered context_usage_payload(std::string_view session_id,
                                    const llm_client::context::ContextSnapshot& snapshot) {
  // A free-form value: its keys come out in byte order.
  json::Value value = json::sorted(snapshot.to_json());
  // A null snapshot still yields an object, with the session id as its only key.
  if (value.is_null()) value = json::Value::object();
  value["sessionId"] = std::string(session_id);
  return json::Ordered(value);
}

void emit_context_usage(Emitter& emitter, std::string_view session_id,
                        const llm_client::context::ContextSnapshot& snapshot) {
  emitter.emit("context-usage", context_usage_payload(session_id, snapshot));
}

}  // namespace zarn::agent::orchestrator
