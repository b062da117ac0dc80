/*
 * Keeps a session in step with the playbook it activated. Activation parses the playbook text into
 * a state, builds a run record with its source and content hash, and stores both in the session in
 * place of the earlier ones. Later a card passes through with_card_progress, which adds the
 * current progress to it, advances the state and records the step in the run. The session carries
 * the data between the two calls, and nothing here takes a lock, so the caller has to serialise
 * access to it.
 */
#include "app/agent/playbook_tracking.hpp"

#include <fmt/format.h>

#include "app/agent/events.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/knowledge/playbook_state.hpp"

namespace zarn::agent::orchestrator::agent_loop {
namespace {

// The result is a view into the same text and must not outlive it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

playbooks::PlaybookSource detect_source_from_content(std::string_view content) {
  using playbooks::PlaybookSource;
  auto start = content.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return PlaybookSource::Local;
  content.remove_prefix(start);
  if (!content.starts_with("---")) return PlaybookSource::Local;
  // The search starts on the newline that ends the opening fence. In "---\ntype: guide\n---\n" the
  // closing fence is found at 15, so `front` is the 12 characters "\ntype: guide"; its first line
  // is empty and matches no key.
  auto close = content.find("\n---", 3);
  if (close == std::string_view::npos) return PlaybookSource::Local;
  std::string_view front = content.substr(3, close - 3);
  std::optional<std::string_view> source;
  std::optional<std::string_view> type;
  for (;;) {
    auto nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.size() >= 7 && line.starts_with("source:"))
      source = trim(line.substr(7));
    else if (line.size() >= 5 && line.starts_with("type:"))
      type = trim(line.substr(5));
    // The last line has no newline. Leaving here matters because npos + 1 wraps to 0, which would
    // remove nothing and read the same line forever.
    if (nl == std::string_view::npos) break;
    front.remove_prefix(nl + 1);
  }
  if (source) return *source == "local" ? PlaybookSource::Local : PlaybookSource::Bundled;
  if (!type || *type == "user") return PlaybookSource::Local;
  return PlaybookSource::Bundled;
}

void on_playbook_activated(Emitter& emitter, Session& session, const json::Value& input,
                           std::string_view output) {
  if (!input.is_object() || !input.contains("name") || !input["name"].is_string()) return;
  const std::string name = input["name"].get<std::string>();
  auto state = playbooks::PlaybookState::from_content(name, output);
  const bool has_steps = !state.steps.empty();
  if (has_steps) {
    json::Value steps = json::Value::array();
    for (const auto& step : state.steps)
      steps.push_back({{"label", step.label}, {"number", step.number}});
    emit_debug(
        emitter, "playbook_activated",
        fmt::format("Playbook '{}' activated with {} steps", name, state.total_steps),
        json::Value{{"playbook", name}, {"steps", steps}, {"total_steps", state.total_steps}});
  }
  playbooks::PlaybookRunTracker run(
      name, has_steps ? std::optional<std::uint32_t>(state.total_steps) : std::nullopt,
      std::nullopt);
  run.set_meta(detect_source_from_content(output), playbooks::content_hash(output));
  session.playbook_run = std::move(run);
  session.active_playbook = std::move(state);
}

std::string with_card_progress(Session& session, std::string payload) {
  if (!session.active_playbook) return payload;
  auto progress = session.active_playbook->progress_json();
  if (!progress) return payload;
  const json::Value& p = *progress;
  std::uint32_t step = 0;
  if (auto it = p.find("step");
      it != p.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    step = it->get<std::uint32_t>();
  std::string label;
  if (auto it = p.find("label"); it != p.end() && it->is_string()) label = it->get<std::string>();
  try {
    json::Value card = json::Value::parse(payload);
    card["progress"] = *progress;
    payload = json::dump(card);
  } catch (const json::Value::exception&) {
    // Not JSON: the card goes out as the model wrote it.
  }
  // The progress was read before this increment, so the recorded step is the one on the card: with
  // current_step at 0 the card shows step 1 and step 1 is recorded.
  ++session.active_playbook->current_step;
  if (session.playbook_run) session.playbook_run->record_step(step, label);
  return payload;
}

}  // namespace zarn::agent::orchestrator::agent_loop
