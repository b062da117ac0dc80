// The judgement of a line spends from one budget of work, counted in units,
// not time: whatever the text, every piece of work the walk hands the checks
// (commands, words, copies per folder and per program a pattern may name)
// was paid for from the budget, and no question spends more than it holds.
// A line that ran the budget out is refused by the hard limits, never taken
// for one that only looks, and starts spent for the next question.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  namespace budget = work_budget;
  if (size > budget::kMaxLineBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    budget::Judgement judgement;
    static constexpr std::string_view kNames[] = {"rm", "dd", "wipefs", "shred", "mkfs"};
    const auto walked = command_walk::walk(text);
    std::uint64_t handed = 0;
    for (const auto& c : command_walk::with_pattern_names(walked.as_run(), kNames))
      handed += 1 + c.args.size();
    if (handed > budget::current().used()) std::abort();
    if (budget::current().used() > budget::kLineUnits) std::abort();
    if (walked.too_involved && !budget::spent()) std::abort();
  }
  {
    budget::Judgement judgement;
    auto hard = safety::hard_denied(text, "/Users/fuzz");
    if (budget::spent() && !hard) std::abort();
    if (hard && !hard->starts_with("Refused: ")) std::abort();
  }
  // A line one question ran the budget out on is refused by the next at
  // once: its judgement starts spent, and the walk reads nothing of it.
  bool ran_out = false;
  {
    budget::Judgement judgement(text);
    const bool refused = sensitive::command_violation_depth(text, 0).has_value();
    ran_out = budget::spent();
    if (ran_out && !refused) std::abort();
  }
  if (ran_out) {
    budget::Judgement judgement(text);
    if (!budget::spent()) std::abort();
    const std::uint64_t before = budget::current().used();
    const auto walked = command_walk::walk(text);
    if (!walked.commands.empty() || budget::current().used() != before) std::abort();
  }
  {
    budget::Judgement judgement;
    const bool looks = shell_policy::is_look_only(text, shell_policy::Os::MacOs);
    if (budget::spent() && looks) std::abort();
  }
  {
    budget::Judgement judgement;
    auto deletion = delete_deny::deletion_violation(text, shell_policy::Os::MacOs);
    if (budget::spent() && !deletion) std::abort();
    auto credential = sensitive::command_violation_depth(text, 0);
    if (budget::spent() && !credential) std::abort();
  }
  return 0;
}
