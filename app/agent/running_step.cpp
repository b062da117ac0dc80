/*
 * Tells which step runs now and which question a chat still waits on. Running puts its step into
 * one process-wide cell and empties the cell when destroyed, while current() copies the step out
 * under the same mutex. The cell has room for a single step, so overlapping Running objects would
 * overwrite and clear each other's. Questions are looked up in the pending approvals instead.
 */
#include "app/agent/running_step.hpp"

#include <array>
#include <mutex>
#include <string_view>

namespace zarn::agent::running_step {
namespace {

struct Cell {
  std::mutex mutex;
  std::optional<Step> step;
};

Cell& cell() {
  static Cell c;
  return c;
}

// The keys the window's step label reads, in its order of preference.
constexpr std::array<std::string_view, 9> kTargetKeys = {"host",     "domain",       "url",
                                                         "app_name", "process_name", "service_name",
                                                         "path",     "source",       "file_path"};

}  // namespace

json::Value target_of(const json::Value& input) {
  json::Value out = json::Value::object();
  if (!input.is_object()) return out;
  for (auto key : kTargetKeys) {
    auto it = input.find(std::string(key));
    // A key that is absent or holds something other than text is left out, so the result can be an
    // empty object.
    if (it != input.end() && it->is_string()) out[std::string(key)] = *it;
  }
  return out;
}

Running::Running(Step step) {
  std::lock_guard lock(cell().mutex);
  cell().step = std::move(step);
}

Running::~Running() {
  std::lock_guard lock(cell().mutex);
  cell().step.reset();
}

std::optional<Step> current() {
  std::lock_guard lock(cell().mutex);
  return cell().step;
}

std::optional<json::Ordered> open_question(app::PendingApprovals& pending,
                                           std::string_view session_id) {
  std::lock_guard lock(pending.mutex);
  // One turn, and in it one call, asks at a time.
  for (const auto& [id, question] : pending.asked)
    if (question.session_id == session_id && pending.replies.contains(id)) return question.request;
  return std::nullopt;
}

}  // namespace zarn::agent::running_step
