/*
 * Groups a flat list of checks by category, averages the points within each, then combines the
 * averages by weight into one graded score. The to_json overloads build on each other, from check
 * to category to whole score.
 */
#include "zarn-health/score.hpp"

#include <algorithm>

#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::health {

char grade_for(std::uint32_t score) {
  if (score >= 90) return 'A';
  if (score >= 75) return 'B';
  if (score >= 60) return 'C';
  if (score >= 45) return 'D';
  return 'F';
}

HealthScore compute_score(std::vector<CheckResult> checks, std::optional<std::string> device_id,
                          const std::optional<std::vector<Category>>& categories) {
  if (categories) {
    // Filtering comes first, so a category left out adds neither points nor weight.
    std::erase_if(checks, [&](const CheckResult& c) {
      return std::find(categories->begin(), categories->end(), c.category) == categories->end();
    });
  }

  HealthScore out;
  std::uint32_t weighted = 0;
  std::uint32_t weights = 0;
  for (Category category : kCategories) {
    CategoryScore entry{.category = category};
    std::uint32_t sum = 0;
    for (const auto& check : checks) {
      if (check.category != category) continue;
      sum += points(check.status);
      entry.checks.push_back(check);
    }
    // Skipping an empty category avoids a division by zero below and keeps its weight out of the
    // total, so absent areas don't lower the score.
    if (entry.checks.empty()) continue;
    auto score =
        std::min<std::uint32_t>(sum / static_cast<std::uint32_t>(entry.checks.size()), 100);
    entry.score = static_cast<std::uint8_t>(score);
    entry.grade = grade_for(score);
    // Uses the average already rounded down: Pass, Warn, Warn gives 200 / 3 = 66, and 66 is what
    // gets weighted.
    weighted += weight(category) * score;
    weights += weight(category);
    out.categories.push_back(std::move(entry));
  }
  // Divides by the weights present, not by 100. Without Network they add up to 90.
  std::uint32_t overall = weights == 0 ? 0 : std::min<std::uint32_t>(weighted / weights, 100);
  out.overall_score = static_cast<std::uint8_t>(overall);
  out.grade = grade_for(overall);
  out.computed_at = rfc3339::now_text();
  out.device_id = std::move(device_id);
  return out;
}

json::Ordered to_json(const CheckResult& check) {
  json::Ordered o;
  o["id"] = check.id;
  o["category"] = to_text(check.category);
  o["label"] = check.label;
  o["status"] = to_text(check.status);
  o["detail"] = check.detail;
  return o;
}

json::Ordered to_json(const CategoryScore& category) {
  json::Ordered o;
  o["category"] = to_text(category.category);
  o["score"] = category.score;
  // A char is an integer type; the one-letter string makes the grade text.
  o["grade"] = std::string(1, category.grade);
  json::Ordered checks = json::Ordered::array();
  for (const auto& c : category.checks) checks.push_back(to_json(c));
  o["checks"] = std::move(checks);
  return o;
}

json::Ordered to_json(const HealthScore& score) {
  json::Ordered o;
  o["overall_score"] = score.overall_score;
  o["overall_grade"] = std::string(1, score.grade);
  json::Ordered categories = json::Ordered::array();
  for (const auto& c : score.categories) categories.push_back(to_json(c));
  o["categories"] = std::move(categories);
  o["computed_at"] = score.computed_at;
  o["device_id"] = score.device_id ? json::Ordered(*score.device_id) : json::Ordered(nullptr);
  return o;
}

}  // namespace zarn::health
