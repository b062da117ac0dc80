// A count of units of work left to spend, never of time, so a bounded task
// stops at the same point on every machine. Once an ask is refused it stays
// spent: a task that ran out never resumes part way.
#pragma once

#include <cstdint>

namespace zarn::tools {

class WorkUnits {
 public:
  explicit WorkUnits(std::uint64_t units) : units_(units), left_(units) {}
  // Takes `units` from what is left; false, and spent from then on, when
  // not that much is left.
  bool spend(std::uint64_t units) {
    if (spent_ || units > left_) {
      spent_ = true;
      left_ = 0;
      return false;
    }
    left_ -= units;
    return true;
  }
  bool spent() const { return spent_; }
  std::uint64_t left() const { return left_; }
  // Units spent so far (all of them once spent).
  std::uint64_t used() const { return units_ - left_; }

 private:
  std::uint64_t units_;
  std::uint64_t left_;
  bool spent_ = false;
};

}  // namespace zarn::tools
