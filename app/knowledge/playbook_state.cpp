/*
 * Turns a playbook's Markdown into numbered steps, renders the progress object and keeps the log
 * of a run. from_content passes each second-level heading to step_of, which splits it and converts
 * the number, and takes emoji and description from the registry's frontmatter parser.
 * progress_json only reads current_step; advancing it is up to the caller. PlaybookRunTracker
 * times each step from the end of the one before, so steps must be recorded in the order they
 * finish.
 */
#include "app/knowledge/playbook_state.hpp"

#include <algorithm>
#include <charconv>

#include "app/knowledge/knowledge_files.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::playbooks {
namespace {
namespace text_norm = tools::text_norm;

// The whole view must be digits and the value must fit: "4294967295" is accepted, while
// "4294967296" gives nothing instead of wrapping to 0.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<PlaybookStep> step_of(std::string_view text) {
  auto split = split_step_number(text);
  if (!split) return std::nullopt;
  auto number = parse_u32(split->first);
  if (!number) return std::nullopt;
  return PlaybookStep{*number, std::move(split->second)};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_step_number(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto rest = text_norm::trim(text.substr(digits));
  // At most one separator is removed, so "3 -- x" keeps the label "- x". None is needed either: "6
  // Label" gives "Label".
  for (std::string_view sep : {":", ".", "\u2014", "-"}) {
    if (rest.starts_with(sep)) {
      rest.remove_prefix(sep.size());
      break;
    }
  }
  auto label = text_norm::trim(rest);
  if (label.empty()) return std::nullopt;
  return std::pair{std::string(text.substr(0, digits)), std::string(label)};
}

PlaybookState PlaybookState::from_content(std::string_view name, std::string_view text) {
  PlaybookState state;
  state.name = std::string(name);
  for (auto raw : knowledge::split_lines(text)) {
    auto line = text_norm::trim(raw);
    // The line is already trimmed, so indented headings count. "### " fails because its third
    // character is not a space.
    if (!line.starts_with("## ")) continue;
    auto rest = text_norm::trim(line.substr(3));
    if (rest.starts_with("Step ") || rest.starts_with("step ")) {
      // The rest is not trimmed again, so "Step  7" with two spaces leaves a leading space, finds
      // no digits and is no step.
      if (auto step = step_of(rest.substr(5))) {
        state.steps.push_back(std::move(*step));
        continue;
      }
    }
    if (auto step = step_of(rest)) state.steps.push_back(std::move(*step));
  }
  state.total_steps = static_cast<std::uint32_t>(state.steps.size());
  // Without usable frontmatter the steps are kept and both fields stay unset.
  if (auto meta = parse_frontmatter(text)) {
    state.emoji = meta->emoji;
    state.description = meta->description;
  }
  return state;
}

std::optional<json::Value> PlaybookState::progress_json() const {
  if (steps.empty()) return std::nullopt;
  // The empty check above must come first, since size() - 1 would wrap around. With 3 steps and
  // current_step 7 the index becomes 2.
  const auto& shown = steps[std::min<std::size_t>(current_step, steps.size() - 1)];
  json::Value all = json::Value::array();
  for (const auto& s : steps) all.push_back(json::Value{{"number", s.number}, {"label", s.label}});
  json::Value out{{"step", shown.number},
                  {"total", total_steps},
                  {"label", shown.label},
                  {"all_steps", std::move(all)},
                  {"playbook_name", name}};
  if (emoji) out["emoji"] = *emoji;
  if (description) out["description"] = *description;
  return out;
}

// Both times start equal, so the first step is measured from activation.
PlaybookRunTracker::PlaybookRunTracker(std::string name, std::optional<std::uint32_t> total,
                                       const std::optional<TriggerContext>& trigger,
                                       Clock::time_point now)
    : run_id(uuid::new_v4()),
      playbook_name(std::move(name)),
      trigger_kind(trigger ? trigger->kind : "user"),
      trigger_detail(trigger ? trigger->detail : std::nullopt),
      trigger_number(trigger ? trigger->number : std::nullopt),
      total_steps(total),
      started_at(now),
      last_step_at(now) {}

void PlaybookRunTracker::set_meta(PlaybookSource src, std::string hash) {
  source = std::string(to_string(src));
  content_hash = std::move(hash);
}

void PlaybookRunTracker::record_step(std::uint32_t number, std::string label,
                                     Clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_step_at).count();
  // The clamp comes before the cast, because a negative time would become a huge unsigned number.
  // The step's start is the previous mark, which is why last_step_at moves only afterwards.
  steps.push_back(StepRunDetail{number, std::move(label), "completed",
                                static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                                last_step_at});
  last_step_at = now;
}

void PlaybookRunTracker::record_tool(std::string_view tool_name) {
  // Names are compared exactly and kept in order of first use.
  if (std::find(tools_used.begin(), tools_used.end(), tool_name) == tools_used.end()) {
    tools_used.emplace_back(tool_name);
  }
}

}  // namespace zarn::playbooks
