// The approved step that runs now, and the question a turn waits on, as the
// window asks for them when it opens a chat whose turn it did not start (the
// page was loaded again meanwhile): the chat then shows the step with its
// clock and the Stop button, or asks the question again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/agent/runtime.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::running_step {

struct Step {
  std::string session_id;
  std::string tool;
  // Only the members that name what the step works on (a host, an app, a
  // file), as the window's step label shows them; never the whole input.
  json::Value target;
  std::string started_at;  // RFC 3339, when the step began to run
};

// The input members a step label may show.
json::Value target_of(const json::Value& input);

// Marks `step` as running for its lifetime (one turn, and so one step, runs
// at a time). Thread-safe.
class Running {
 public:
  explicit Running(Step step);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// The step that runs now, or nothing. Thread-safe.
std::optional<Step> current();

// The "approval-request" payload of the question that a call of
// `session_id` waits on and that is still open, or nothing once it was
// answered, stopped or timed out. Takes the map's mutex.
std::optional<json::Ordered> open_question(app::PendingApprovals& pending,
                                           std::string_view session_id);

}  // namespace zarn::agent::running_step
