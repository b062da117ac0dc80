/*
 * Checks the scoring arithmetic, the grade limits, the category filter and the JSON form. The
 * helpers build check lists from bare statuses, and the tests compare compute_score's results with
 * numbers worked out by hand.
 */
#include "zarn-health/score.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zarn::health {
namespace {

using enum CheckStatus;

// Ids count up from 0 within one call, as in "updates.0" and "updates.1", so two calls for the
// same category repeat them.
std::vector<CheckResult> of(Category category, std::initializer_list<CheckStatus> statuses) {
  std::vector<CheckResult> out;
  int n = 0;
  for (auto s : statuses) {
    out.push_back(
        {std::string(to_text(category)) + "." + std::to_string(n++), category, "L", s, ""});
  }
  return out;
}

std::vector<CheckResult> worked_example(bool with_network) {
  std::vector<CheckResult> all;
  // Given in reverse category order: the result must still come out in the fixed order.
  if (with_network) {
    for (auto& c : of(Category::Network, {Pass, Pass, Pass})) all.push_back(c);
  }
  for (auto& c : of(Category::Backups, {Fail, Pass})) all.push_back(c);
  for (auto& c : of(Category::Performance, {Pass, Warn, Pass, Pass})) all.push_back(c);
  for (auto& c : of(Category::Updates, {Warn, Fail})) all.push_back(c);
  for (auto& c : of(Category::Security, {Pass, Pass, Pass, Warn, Pass, Pass})) all.push_back(c);
  return all;
}

TEST(HealthScore, WorkedExampleWithAndWithoutNetwork) {
  auto score = compute_score(worked_example(true), std::nullopt, std::nullopt);
  // The weighted sum is 30*91 + 25*25 + 20*87 + 15*50 + 10*100 = 6845, and 6845 / 100 rounds down
  // to 68.
  EXPECT_EQ(score.overall_score, 68);
  EXPECT_EQ(score.grade, 'C');
  ASSERT_EQ(score.categories.size(), 5u);
  // In category order: 550/6 = 91, 50/2 = 25, 350/4 = 87, 100/2 = 50 and 300/3 = 100.
  const std::pair<int, char> expected[] = {{91, 'A'}, {25, 'F'}, {87, 'B'}, {50, 'D'}, {100, 'A'}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(score.categories[i].category, kCategories[i]);
    EXPECT_EQ(score.categories[i].score, expected[i].first) << i;
    EXPECT_EQ(score.categories[i].grade, expected[i].second) << i;
  }
  // Within a category the input order holds.
  EXPECT_EQ(score.categories[3].checks[0].status, Fail);

  auto without = compute_score(worked_example(false), std::nullopt, std::nullopt);
  // Dropping Network takes away 1000 points and a weight of 10: 5845 / 90 rounds down to 64.
  EXPECT_EQ(without.overall_score, 64);
  EXPECT_EQ(without.grade, 'C');
  EXPECT_EQ(without.categories.size(), 4u);
}

TEST(HealthScore, GradeEdges) {
  // Pairs each limit with the score just below it, so a comparison changed from >= to > would
  // show.
  const std::pair<std::uint32_t, char> cases[] = {{100, 'A'}, {90, 'A'}, {89, 'B'}, {75, 'B'},
                                                  {74, 'C'},  {60, 'C'}, {59, 'D'}, {45, 'D'},
                                                  {44, 'F'},  {0, 'F'}};
  for (auto [score, grade] : cases) EXPECT_EQ(grade_for(score), grade) << score;
}

TEST(HealthScore, RoundingDownPerCategory) {
  struct Case {
    // The lists stay valid because Case is an aggregate initialised with braces; handed through a
    // constructor, they would dangle.
    std::initializer_list<CheckStatus> statuses;
    int score;
    char grade;
  };
  // The first two need rounding: 250 / 3 = 83 and 200 / 3 = 66.
  const Case cases[] = {{{Pass, Pass, Warn}, 83, 'B'},
                        {{Pass, Warn, Warn}, 66, 'C'},
                        {{Pass, Warn}, 75, 'B'},
                        {{Warn}, 50, 'D'},
                        {{Fail, Fail}, 0, 'F'}};
  for (const auto& c : cases) {
    auto score = compute_score(of(Category::Updates, c.statuses), std::nullopt, std::nullopt);
    ASSERT_EQ(score.categories.size(), 1u);
    EXPECT_EQ(score.categories[0].score, c.score);
    EXPECT_EQ(score.categories[0].grade, c.grade);
    // One category's weight cancels out.
    EXPECT_EQ(score.overall_score, c.score);
  }
}

TEST(HealthScore, FiltersAndEmptyInput) {
  auto empty = compute_score({}, std::string("dev-1"), std::nullopt);
  EXPECT_EQ(empty.overall_score, 0);
  EXPECT_EQ(empty.grade, 'F');
  EXPECT_TRUE(empty.categories.empty());
  EXPECT_EQ(empty.device_id, "dev-1");

  // An empty filter differs from no filter: it removes every check, and the zero total weight must
  // give 0 instead of a division by zero.
  auto none = compute_score(worked_example(true), std::nullopt, std::vector<Category>{});
  EXPECT_TRUE(none.categories.empty());
  EXPECT_EQ(none.overall_score, 0);

  auto network =
      compute_score(worked_example(true), std::nullopt, std::vector<Category>{Category::Network});
  ASSERT_EQ(network.categories.size(), 1u);
  EXPECT_EQ(network.overall_score, 100);

  // An all-failing category still weighs in fully.
  auto checks = of(Category::Security, {Fail});
  for (auto& c : of(Category::Network, {Pass})) checks.push_back(c);
  EXPECT_EQ(compute_score(checks, std::nullopt, std::nullopt).overall_score, 25);  // 1000/40
}

TEST(HealthScore, JsonKeysOrderAndNullDevice) {
  auto checks = of(Category::Security, {Pass});
  // Pushing an element of the vector into itself is allowed; push_back copes with the
  // reallocation.
  checks.push_back(checks[0]);  // the same id twice counts twice
  auto score = compute_score(checks, std::nullopt, std::nullopt);
  EXPECT_EQ(score.categories[0].checks.size(), 2u);
  auto text = json::dump(to_json(score));
  // Only the start and the end of the text are compared, because computed_at changes with every
  // run. The start also fixes the key order.
  EXPECT_EQ(
      text.find(
          R"({"overall_score":100,"overall_grade":"A","categories":[{"category":"security","score":100,"grade":"A","checks":[{"id":"security.0","category":"security","label":"L","status":"pass","detail":""},)"),
      0u)
      << text;
  // The closing brace in the pattern shows that device_id is the last key.
  EXPECT_NE(text.find(R"(,"device_id":null})"), std::string::npos);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, but the offset must be
  // written as +00:00.
  EXPECT_TRUE(std::regex_match(
      score.computed_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << score.computed_at;
}

}  // namespace
}  // namespace zarn::health
