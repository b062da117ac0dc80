/*
 * Answers four commands against shared app state: one returns the journal's scan jobs as a JSON
 * array, and the others edit a set of paused types and a one-value trigger slot. Each piece of
 * state has its own mutex, and no two of them are held at once here. The command functions return
 * an Outcome, which to_answer turns into the dispatcher's Answer.
 */
#include "app/commands/scans.hpp"

#include <mutex>

#include "app/journal/connection.hpp"
#include "app/journal/scans.hpp"

namespace zarn::commands::scans {
namespace sj = safety::journal;

namespace {

Answer to_answer(Outcome outcome) {
  if (!outcome) return Answer::error(std::move(outcome.error()));
  return Answer::value(*outcome);
}

}  // namespace

Outcome get_scan_jobs(app::AppState& state) {
  std::lock_guard lock(state.db->mutex);
  // The cast throws std::bad_cast if the state holds another kind of connection, so an
  // sj::Connection is a precondition.
  auto& db = dynamic_cast<sj::Connection&>(*state.db->connection).db();
  auto jobs = sj::scans::list_scan_jobs(db);
  if (!jobs) return std::unexpected("Failed to list scan jobs: " + jobs.error().text());
  auto array = json::Ordered::array();
  for (const auto& job : *jobs) array.push_back(sj::to_json(job));
  return array;
}

Outcome pause_scan(app::AppState& state, std::string_view scan_type) {
  std::lock_guard lock(state.paused_scans->mutex);
  state.paused_scans->value.insert(std::string(scan_type));
  return json::Ordered(nullptr);
}

// Erasing a type that is not in the set changes nothing, so a repeated resume still succeeds.
Outcome resume_scan(app::AppState& state, std::string_view scan_type) {
  std::lock_guard lock(state.paused_scans->mutex);
  state.paused_scans->value.erase(std::string(scan_type));
  return json::Ordered(nullptr);
}

// The two locks are taken one after the other, so another thread can see the type unpaused before
// the slot changes. The slot keeps one value: triggering disk and then security leaves security.
Outcome trigger_scan(app::AppState& state, std::string_view scan_type) {
  {
    std::lock_guard lock(state.paused_scans->mutex);
    state.paused_scans->value.erase(std::string(scan_type));
  }
  {
    std::lock_guard lock(state.scan_trigger->mutex);
    state.scan_trigger->value = std::string(scan_type);
  }
  return json::Ordered("Scan triggered for " + std::string(scan_type));
}

void register_scan_commands(Dispatcher& d) {
  (void)d.add("get_scan_jobs", [](Call& c) { return to_answer(get_scan_jobs(c.state())); });
  (void)d.add("resume_scan",
              [](Call& c) { return to_answer(resume_scan(c.state(), c.text("scanType"))); });
  (void)d.add("pause_scan",
              [](Call& c) { return to_answer(pause_scan(c.state(), c.text("scanType"))); });
  (void)d.add("trigger_scan",
              [](Call& c) { return to_answer(trigger_scan(c.state(), c.text("scanType"))); });
}

}  // namespace zarn::commands::scans
