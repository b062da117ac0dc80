// The health score: a flat list of check results turned into one weighted
// score from 0 to 100 with a letter grade, and a score per category. Pure:
// it runs nothing and reads nothing but the clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarn-health/checks.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::health {

struct CheckResult {
  std::string id;  // "security.firewall"
  Category category = Category::Security;
  std::string label;  // "Firewall"
  CheckStatus status = CheckStatus::Fail;
  std::string detail;
};

struct CategoryScore {
  Category category = Category::Security;
  std::uint8_t score = 0;
  char grade = 'F';
  std::vector<CheckResult> checks;  // in the order they came in
};

struct HealthScore {
  std::uint8_t overall_score = 0;
  char grade = 'F';
  std::vector<CategoryScore> categories;  // fixed category order, only those with checks
  std::string computed_at;                // RFC 3339 UTC, "+00:00"
  std::optional<std::string> device_id;
};

// "A" from 90, "B" from 75, "C" from 60, "D" from 45, else "F".
char grade_for(std::uint32_t score);

// Scores `checks`, keeping only those of `categories` when a filter is given
// (an empty filter keeps none). Whole-number arithmetic throughout, rounding
// down; no checks at all give 0 and "F".
HealthScore compute_score(std::vector<CheckResult> checks, std::optional<std::string> device_id,
                          const std::optional<std::vector<Category>>& categories);

json::Ordered to_json(const CheckResult& check);
json::Ordered to_json(const CategoryScore& category);
// Keys overall_score, overall_grade, categories, computed_at, device_id
// (null when absent, never left out).
json::Ordered to_json(const HealthScore& score);

}  // namespace zarn::health
