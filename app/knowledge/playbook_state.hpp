// What the agent loop keeps while a playbook runs in a session: the steps
// found in its text with the step reached (the card's progress object), and a
// record of the run (steps done with their times, tools used, its origin).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/knowledge/playbook_registry.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::playbooks {

struct PlaybookStep {
  std::uint32_t number = 0;  // as written in the heading
  std::string label;
};

// Built from an activated playbook's text; changed only by the turn running
// in its session.
struct PlaybookState {
  std::string name;  // as the agent asked for it
  std::vector<PlaybookStep> steps;
  std::uint32_t total_steps = 0;
  std::uint32_t current_step = 0;  // index into steps, one more per card shown
  std::optional<std::string> emoji;
  std::optional<std::string> description;

  // Steps are the "## " headings that start with a number, optionally after
  // "Step "/"step ", and carry a label.
  static PlaybookState from_content(std::string_view name, std::string_view text);

  // {"all_steps", "description"?, "emoji"?, "label", "playbook_name", "step",
  // "total"} for the step reached (the last one once past the end); nothing
  // without steps.
  std::optional<json::Value> progress_json() const;
};

// The leading ASCII digits and the label after one separator (":", ".", em
// dash, "-"); nothing without digits or without a label.
std::optional<std::pair<std::string, std::string>> split_step_number(std::string_view text);

// What started a run; sessions start without one in this version.
struct TriggerContext {
  std::string kind;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> number;
};

struct StepRunDetail {
  std::uint32_t number = 0;
  std::string label;
  std::string status;  // always "completed"
  std::optional<std::uint64_t> duration_ms;
  std::chrono::system_clock::time_point started_at;
};

class PlaybookRunTracker {
 public:
  using Clock = std::chrono::system_clock;

  PlaybookRunTracker(std::string name, std::optional<std::uint32_t> total_steps,
                     const std::optional<TriggerContext>& trigger,
                     Clock::time_point now = Clock::now());

  void set_meta(PlaybookSource source, std::string hash);
  // The step took the time since the previous one (or since activation);
  // a clock set back counts 0.
  void record_step(std::uint32_t number, std::string label, Clock::time_point now = Clock::now());
  void record_tool(std::string_view tool_name);

  std::string run_id;
  std::string playbook_name;
  std::string trigger_kind;
  std::optional<std::string> trigger_detail;
  std::optional<std::uint32_t> trigger_number;
  std::vector<StepRunDetail> steps;
  std::vector<std::string> tools_used;
  std::optional<std::string> source;
  std::optional<std::string> content_hash;
  std::optional<std::uint32_t> total_steps;
  Clock::time_point started_at;
  Clock::time_point last_step_at;
};

}  // namespace zarn::playbooks
