#include "zarn-tools/policy/line/work_budget.hpp"

#include <fmt/format.h>

namespace zarn::tools::work_budget {
namespace {

thread_local Budget* open_budget = nullptr;
thread_local std::map<std::type_index, std::shared_ptr<void>>* open_kept = nullptr;
// The last line whose judgement ran its budget out on this thread.
thread_local std::string spent_line;
thread_local bool have_spent_line = false;

}  // namespace

std::string refusal() {
  return "Refused: this command is too involved for Zarn to read before it runs it. Split it "
         "into shorter, simpler commands and run them one at a time.";
}

std::optional<std::string> too_long(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return std::nullopt;
  return fmt::format(
      "Refused: this command is {} KB long, more than Zarn reads before it runs a command "
      "({} KB). Split it into shorter commands.",
      (line.size() + 1023) / 1024, kMaxLineBytes / 1024);
}

Judgement::Judgement() : outer_(open_budget) {
  if (outer_ != nullptr) return;
  open_budget = &own_;
  open_kept = &kept_;
}

Judgement::Judgement(std::string_view line) : Judgement() {
  if (outer_ != nullptr) return;
  line_ = line;
  if (have_spent_line && spent_line == line) own_.spend(own_.left() + 1);
}

Judgement::~Judgement() {
  if (outer_ != nullptr) return;
  open_budget = nullptr;
  open_kept = nullptr;
  if (line_ && own_.spent() && !(have_spent_line && spent_line == *line_)) {
    spent_line.assign(*line_);
    have_spent_line = true;
  }
}

std::shared_ptr<void>* kept_slot(std::type_index kind) {
  return open_kept == nullptr ? nullptr : &(*open_kept)[kind];
}

Budget& current() {
  if (open_budget != nullptr) return *open_budget;
  // Work done outside a judgement is bounded by its caller; give it a
  // budget of its own per thread, refilled whenever it runs low.
  thread_local Budget loose;
  if (loose.left() < kLineUnits / 2) loose = Budget();
  return loose;
}

}  // namespace zarn::tools::work_budget
