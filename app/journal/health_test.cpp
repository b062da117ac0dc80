/*
 * Checks that scores list newest first, keep their exact JSON form, respect the limit and cannot
 * be overwritten.
 */
#include "app/journal/health.hpp"

#include <gtest/gtest.h>

#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

TEST(JournalHealthScores, NewestFirstAndNeverReplaced) {
  Db db = testing::memory_journal();
  HealthScoreRecord older{
      "h1",        71, "C", R"([{"id":"security","score":60}])", "2024-01-01T00:00:00+00:00",
      std::nullopt};
  HealthScoreRecord newer{"h2", 90, "A", "[]", "2024-02-01T00:00:00+00:00", "mac-1"};
  ASSERT_TRUE(health::insert_health_score(db, older));
  ASSERT_TRUE(health::insert_health_score(db, newer));
  // Reuses "h1" with a later date and another score, so an overwrite would change both the order
  // and the score checked below.
  auto clash =
      health::insert_health_score(db, {"h1", 10, "F", "[]", "2025-01-01T00:00:00+00:00", {}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().context, "Failed to insert health score");

  auto all = health::list_health_scores(db, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "h2");
  EXPECT_EQ((*all)[1].score, 71);
  // The categories come out as an escaped string, which shows they are not embedded as an array.
  EXPECT_EQ(
      json::dump(to_json((*all)[1])),
      R"({"id":"h1","score":71,"grade":"C","categories":"[{\"id\":\"security\",\"score\":60}]",)"
      R"("computed_at":"2024-01-01T00:00:00+00:00","device_id":null})");
  EXPECT_EQ(health::list_health_scores(db, 1)->size(), 1u);
}

}  // namespace
}  // namespace zarn::safety::journal
