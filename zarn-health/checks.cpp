/*
 * Maps categories and check outcomes to their text and numbers. Both numbers are computed from the
 * enumerator's position, so reordering either enum changes scores.
 */
#include "zarn-health/checks.hpp"

namespace zarn::health {

std::string_view to_text(Category category) {
  switch (category) {
    case Category::Security:
      return "security";
    case Category::Updates:
      return "updates";
    case Category::Performance:
      return "performance";
    case Category::Backups:
      return "backups";
    case Category::Network:
      return "network";
  }
  return "network";
}

// Security at position 0 gives 30; Network at 4 gives 30 - 20 = 10.
std::uint32_t weight(Category category) { return 30 - 5 * static_cast<std::uint32_t>(category); }

std::string_view to_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  return "fail";
}

// A fourth status would wrap below zero.
std::uint32_t points(CheckStatus status) { return 100 - 50 * static_cast<std::uint32_t>(status); }

}  // namespace zarn::health
