/*
 * The parts are checked first as plain functions, then whole ticks run against an in-memory
 * journal and a map that plays the folder tree. The fixture's scanner reads `tree` and `load`
 * through captured references to the fixture, so a test can change them between ticks, and
 * `measured` records which folders were listed and in what order. Tests that need a walk to
 * continue call add_job before the first tick, since the state is stored in that row.
 */
#include "app/health/disk_scanner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/journal/testing/temp_dir.hpp"

namespace zarn::health {
namespace {

using namespace std::chrono;
namespace sj = safety::journal;
using Sizes = std::vector<std::pair<std::string, std::uint64_t>>;

// Counted in KiB like the sizes in the tree, so it equals kWalkIntoKib and kGiB + 1 is the
// smallest size that is walked into.
constexpr std::uint64_t kGiB = 1048576;

TEST(DiskScannerParts, CategoriesPrivacyAndSizeTexts) {
  // "/Users/a/Library/Caches" is "other" because the cache pattern needs a slash after the name.
  // The mixed case in these paths also exercises the lowering.
  const std::pair<std::string_view, std::string_view> categories[] = {
      {"/Users/a/Library/Caches", "other"},
      {"/Users/a/Library/Caches/com.x", "cache"},
      {"/Users/a/src/web/node_modules", "build_artifact"},
      {"/Users/a/Downloads", "download"},
      {"/Users/a/.npm/_cacache", "package_cache"},
      {"/Users/a/Library/Application Support/MobileSync/Backup", "backup"},
      {"/Users/a/Library/Developer/CoreSimulator", "devtools"},
      {"/Users/a/Music/", "media"},
      {"/Users/a/Projects", "other"}};
  for (auto [path, want] : categories) EXPECT_EQ(categorize_path(path), want) << path;

  // "/Users/A" against the home "/Users/a" shows that case is ignored, and "DocumentsOld" that a
  // private name must match a whole component.
  const std::pair<std::string_view, bool> private_paths[] = {
      {"/Users/A/Desktop", true},       {"/Users/a/Documents/x", true},
      {"/Users/a/DocumentsOld", false}, {"/Users/a/Library/Mail", true},
      {"/Users/a/.Trash", true},        {"/Users/a/Library/Caches", false}};
  for (auto [path, want] : private_paths)
    EXPECT_EQ(is_macos_private(path, "/Users/a"), want) << path;

  EXPECT_EQ(size_text(1023), "1023 KB");
  EXPECT_EQ(size_text(1024), "1.0 MB");
  // The unit is chosen from the KiB count before rounding: 1048575 / 1024 is just under 1024 and
  // prints as "1024.0 MB".
  EXPECT_EQ(size_text(1048575), "1024.0 MB");
  EXPECT_EQ(size_text(1048576), "1.0 GB");

  EXPECT_DOUBLE_EQ(parse_load_average("{ 1.82 2.04 2.11 }\n"), 1.82);
  EXPECT_DOUBLE_EQ(parse_load_average("{ }"), 0.0);
  // Only the first word is tried, so the 1 after "high" is not picked up.
  EXPECT_DOUBLE_EQ(parse_load_average("{ high 1 }"), 0.0);
}

TEST(DiskScannerParts, StateRoundTripsAndReadsTheArrayForm) {
  DiskScanState state{{"/a", "/b"}, 2, 1, 42};
  EXPECT_EQ(to_config(state),
            R"({"queue":["/a","/b"],"total_top_level":2,"completed_top_level":1,"generation":42})");
  auto back = state_from_config(to_config(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->queue.size(), 2u);
  auto array = state_from_config(R"([["/x"],1,0,-3])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->generation, -3);
  // Each text fails a different check: a missing generation, a queue that is not an array, an
  // array of three values, and text that is not JSON.
  for (auto bad : {R"({"queue":[],"total_top_level":1,"completed_top_level":0})",
                   R"({"queue":"x","total_top_level":1,"completed_top_level":0,"generation":1})",
                   R"([[],1,0])", "nonsense"}) {
    EXPECT_FALSE(state_from_config(bad)) << bad;
  }
}

struct DiskFixture : ::testing::Test {
  sj::Db db = sj::testing::memory_journal();
  std::map<std::string, Sizes> tree;
  std::vector<std::string> measured;
  double load = 1.0;

  // The lambdas hold `this`, so the scanner must not outlive the fixture. A path absent from
  // `tree` is listed as empty, not as an error, which is how "/Users/a/big.iso" behaves in the
  // walk test.
  DiskScanner scanner() {
    return DiskScanner({.du_children = [this](const std::filesystem::path& p) -> Result<Sizes> {
                          measured.push_back(p.string());
                          auto it = tree.find(p.string());
                          if (it == tree.end()) return Sizes{};
                          return it->second;
                        },
                        .load_average = [this] { return load; },
                        .home = "/Users/a"});
  }
  // No config is set, so the first tick finds nothing to resume and starts a fresh walk.
  void add_job() {
    ASSERT_TRUE(
        sj::scans::upsert_scan_job(db, {.id = "job-1", .scan_type = "disk", .status = "running"}));
  }
  std::optional<DiskScanState> stored() {
    auto job = sj::scans::get_latest_scan_job(db, "disk");
    if (!job || !*job || !(*job)->config) return std::nullopt;
    return state_from_config(*(*job)->config);
  }
  std::vector<std::string> row_paths() {
    auto rows =
        sj::scans::query_scan_results(db, "disk", std::nullopt, std::nullopt, std::nullopt, 1000);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.path);
    // Sorting keeps the expectations independent of the order in which the query returns rows.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DiskFixture, NothingLargeEndsInOneTick) {
  add_job();
  // Desktop is well above the limit, so the tick could not end here if private entries were
  // queued.
  tree["/Users/a"] = {
      {"/Users/a/Library", kGiB}, {"/Users/a/Desktop", 5 * kGiB}, {"/Users/a/.zshrc", 1}};
  auto s = scanner();
  auto outcome = s.tick(seconds(10), db);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "Scan complete (no large directories to explore)");
  EXPECT_TRUE(outcome->done);
  // Exactly 1 GiB is not walked into; Desktop is private and gets no row.
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"/Users/a/.zshrc", "/Users/a/Library"}));
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->queue.empty());
}

TEST_F(DiskFixture, WalksAcrossTicksAndResumes) {
  add_job();
  // Both entries pass the limit, which makes the total 2 for the rest of this walk.
  tree["/Users/a"] = {{"/Users/a/Library", kGiB + 1}, {"/Users/a/big.iso", 2 * kGiB}};
  tree["/Users/a/Library"] = {{"/Users/a/Library/Caches", kGiB + 1},
                              {"/Users/a/Library/Mail", 3 * kGiB}};
  tree["/Users/a/Library/Caches"] = {{"/Users/a/Library/Caches/com.x", 10}};
  auto s = scanner();

  // A zero budget measures the home folder and nothing more.
  auto first = s.tick(nanoseconds(0), db);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "Scanning ~/Library (2 dirs remaining)");
  EXPECT_EQ(first->progress_pct, 0u);
  EXPECT_FALSE(first->done);
  auto again = s.tick(nanoseconds(0), db);
  // The second tick resumed from the stored queue, so the home folder was not listed again.
  EXPECT_EQ(measured, (std::vector<std::string>{"/Users/a"}));
  EXPECT_EQ(again->message, first->message);

  // High load pauses on the same folder.
  load = 4.5;
  EXPECT_FALSE(s.is_system_idle());
  // The budget is ample, so the load of 4.5 is what stops the loop, before a folder is taken off
  // the queue.
  EXPECT_FALSE(s.tick(seconds(10), db)->done);
  load = 4.0;
  EXPECT_FALSE(s.is_system_idle());  // idle only below 4.0, but the walk runs at 4.0

  // Library is listed first and puts Caches behind big.iso, then big.iso lists as empty, then
  // Caches is listed. That makes 3 completed of 2, or 150 percent before the clamp.
  auto last = s.tick(seconds(10), db);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message, "Scan complete");
  EXPECT_TRUE(last->done);
  EXPECT_EQ(last->progress_pct, 100u);  // three measured for two queued: capped
  // Mail gets a row inside a walked folder but is never walked into.
  EXPECT_EQ(measured, (std::vector<std::string>{"/Users/a", "/Users/a/Library", "/Users/a/big.iso",
                                                "/Users/a/Library/Caches"}));
  auto paths = row_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/Users/a/Library/Mail"), paths.end());
  // Only com.x lies below a "/caches/" part; the row of the Caches folder itself is "other".
  auto rows = sj::scans::query_scan_results(db, "disk", std::string("cache"), std::nullopt,
                                            std::nullopt, 10);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().key, "com.x");
  EXPECT_EQ(rows->front().value_text, "10 KB");
  // The generation travels in the stored config, so rows written by a later tick carry the number
  // chosen by the first.
  EXPECT_EQ(rows->front().generation, stored()->generation);
}

TEST_F(DiskFixture, WithoutAJobRowEveryTickStartsAgainAndAFailedHomeIsAnError) {
  tree["/Users/a"] = {{"/Users/a/Library", kGiB + 1}};
  auto s = scanner();
  // With no job row save_state has nowhere to write, so each tick lists the home folder anew.
  ASSERT_TRUE(s.tick(nanoseconds(0), db));
  ASSERT_TRUE(s.tick(nanoseconds(0), db));
  EXPECT_EQ(measured, (std::vector<std::string>{"/Users/a", "/Users/a"}));

  // There is still no job row, so this tick starts fresh and reaches the failing listing.
  DiskScanner failing({.du_children = [](const std::filesystem::path&) -> Result<Sizes> {
                         return std::unexpected(Error{"cannot list"});
                       },
                       .load_average = [] { return 0.0; },
                       .home = "/Users/a"});
  auto outcome = failing.tick(seconds(1), db);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "cannot list");
}

}  // namespace
}  // namespace zarn::health
