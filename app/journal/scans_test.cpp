/*
 * Exercises the storage of scan jobs and findings against a journal from memory_journal. Each test
 * writes its rows, mostly through the upsert calls, and reads them back through the list and query
 * calls, so it checks the SQL as well as the conversion of columns. Later checks in a test depend
 * on the rows stored by earlier steps.
 */
#include "app/journal/scans.hpp"

#include <gtest/gtest.h>

#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

// Fields not set here keep their defaults: progress 0 and empty optionals.
ScanJobRecord job(std::string id, std::optional<std::string> started,
                  std::optional<std::string> updated) {
  ScanJobRecord j;
  j.id = std::move(id);
  j.scan_type = "disk";
  j.status = "running";
  j.started_at = std::move(started);
  j.updated_at = std::move(updated);
  return j;
}

TEST(JournalScanJobs, OrderedByLatestTimeWithTimelessJobsLast) {
  Db db = testing::memory_journal();
  EXPECT_TRUE(scans::list_scan_jobs(db)->empty());
  EXPECT_FALSE(*scans::get_latest_scan_job(db, "disk"));
  // Stored first, so its last place in the result comes from the missing times and not from
  // insertion order.
  ASSERT_TRUE(scans::upsert_scan_job(db, job("none", std::nullopt, std::nullopt)));
  ASSERT_TRUE(scans::upsert_scan_job(
      db, job("a", "2024-01-01T00:00:00+00:00", "2024-01-03T00:00:00+00:00")));
  ASSERT_TRUE(scans::upsert_scan_job(db, job("b", "2024-01-02T00:00:00+00:00", std::nullopt)));
  // The first "b" has January 2 and would sort behind "a" with January 3. The replacement has
  // January 4, so "b" in front, with three ids in total, shows that the row was replaced and not
  // added.
  auto replaced = job("b", "2024-01-04T00:00:00+00:00", std::nullopt);
  replaced.progress_pct = 40;
  replaced.budget_secs = 30;
  replaced.config = "{\"roots\":[\"/\"]}";
  ASSERT_TRUE(scans::upsert_scan_job(db, replaced));
  auto jobs = scans::list_scan_jobs(db);
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "none"}));
  EXPECT_EQ(json::dump(to_json(jobs->front())),
            R"({"id":"b","scan_type":"disk","status":"running","progress_pct":40,)"
            R"("progress_detail":null,"budget_secs":30,"started_at":"2024-01-04T00:00:00+00:00",)"
            R"("updated_at":null,"completed_at":null,"config":"{\"roots\":[\"/\"]}"})");
  EXPECT_EQ((*scans::get_latest_scan_job(db, "disk"))->id, "b");
}

TEST(JournalScanResults, UpsertReplacesByPathAndQueriesFilter) {
  Db db = testing::memory_journal();
  auto finding = [](std::string path, std::optional<double> value,
                    std::optional<std::string> category = std::nullopt) {
    ScanResultInput f;
    f.path = std::move(path);
    f.value_num = value;
    f.category = std::move(category);
    return f;
  };
  // Inserted directly because ScanResultInput has no way to leave the path out. It must survive
  // the deletes by path below.
  ASSERT_TRUE(db.exec_batch(
      "INSERT INTO system_scan_results (scan_type, path, scanned_at) VALUES ('disk', NULL, 't')"));
  // Five findings with one repeated path leave four rows, and the row without a path makes five.
  // The repeated path keeps the later value, 20.
  ASSERT_TRUE(scans::upsert_scan_results(
      db, "disk",
      {finding("/Users/a/Big", 10, "cache"), finding("/Users/a/Big", 20, "cache"),
       finding("/Users/aXb", 5), finding("/users/a/small", 1, "cache"),
       finding("/tmp/x", std::nullopt)}));
  ASSERT_TRUE(scans::upsert_scan_results(db, "disk", {}));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM system_scan_results"), "5");

  struct Case {
    const char* name;
    std::optional<std::string> category;
    std::optional<double> min;
    std::optional<std::string> prefix;
    std::uint64_t limit;
    std::vector<std::string> paths;
  };
  // Rows without a value come last, and the empty string stands for the missing path. The minimum
  // of 5 is inclusive, so the row with exactly 5 stays. In "/users/a_" the underscore matches any
  // one character, both the slash and the "X", and case is ignored. In the last case
  // "/users/a/small" passes the category and the prefix but falls to the minimum, with 1 below 2.
  const Case kCases[] = {
      {"all", {}, {}, {}, 100, {"/Users/a/Big", "/Users/aXb", "/users/a/small", "", "/tmp/x"}},
      {"limit", {}, {}, {}, 2, {"/Users/a/Big", "/Users/aXb"}},
      {"category", "cache", {}, {}, 100, {"/Users/a/Big", "/users/a/small"}},
      {"minimum", {}, 5.0, {}, 100, {"/Users/a/Big", "/Users/aXb"}},
      {"prefix_like", {}, {}, "/users/a_", 100, {"/Users/a/Big", "/Users/aXb", "/users/a/small"}},
      {"all_three", "cache", 2.0, "/Users/", 100, {"/Users/a/Big"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = scans::query_scan_results(db, "disk", c.category, c.min, c.prefix, c.limit);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> paths;
    for (const auto& r : *got) paths.push_back(r.path.value_or(""));
    EXPECT_EQ(paths, c.paths);
  }
}

}  // namespace
}  // namespace zarn::safety::journal
