/*
 * Feeds scripted df answers to df_k and startup_disk_summary and checks the figures, the rejected
 * forms and the fallback order. An answer set with on() is matched by the full command line.
 */
#include "app/mac_tools/disk_space.hpp"

#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::disk_space {
namespace {

using platform::macos::testing::FixtureRunner;
using platform::macos::testing::out;

// df_k skips the first line unread, so without this header the data line itself would be lost.
constexpr std::string_view kHeader =
    "Filesystem   1024-blocks      Used Available Capacity iused      ifree %iused  Mounted on\n";

TEST(DiskSpace, ReadsTheRecordedDataVolume) {
  FixtureRunner runner;
  auto f = df_k(runner, "/System/Volumes/Data");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->total_bytes, 488245288ull * 1024);
  EXPECT_EQ(f->available_bytes, 226781512ull * 1024);
  EXPECT_EQ(f->used_bytes, (488245288ull - 226781512ull) * 1024);
  // 54% used after rounding, hence 46% free, though 232 of 500 GB is nearer 46.4%.
  EXPECT_EQ(startup_disk_summary(runner),
            "Startup disk: 500 GB total, 232 GB free (46%), 268 GB in use");
}

TEST(DiskSpace, UnreadableAnswersGiveNothing) {
  FixtureRunner runner;
  // The figures are good; the exit code of 1 alone rejects them.
  runner.on({"df", "-k", "/a"}, out(std::string(kHeader) + "/dev/x 100 50 50\n", 1));
  runner.on({"df", "-k", "/b"}, out(std::string(kHeader) + "/dev/x 100 50\n"));
  // The blank lines are passed over, and 160 available exceeds the total of 100.
  runner.on({"df", "-k", "/c"}, out(std::string(kHeader) + "\n  \n/dev/x 100 50 160 50% /c\n"));
  runner.on({"df", "-k", "/d"}, out(std::string(kHeader) + "/dev/x 100 5x 50\n"));
  runner.on({"df", "-k", "/e"}, out(std::string(kHeader) + "/dev/x 0 0 0\n"));
  // 2^54 KB, one past the largest count accepted.
  runner.on({"df", "-k", "/f"}, out(std::string(kHeader) + "/dev/x 18014398509481984 0 0\n"));
  EXPECT_FALSE(df_k(runner, "/a"));
  EXPECT_FALSE(df_k(runner, "/b"));
  EXPECT_EQ(df_k(runner, "/c"), (DiskFigures{102400, 0, 163840}));  // available past total: used 0
  EXPECT_FALSE(df_k(runner, "/d"));
  EXPECT_FALSE(df_k(runner, "/e"));
  EXPECT_FALSE(df_k(runner, "/f"));
  // No answer was scripted for this path, so the run itself fails.
  EXPECT_FALSE(df_k(runner, "/missing"));
}

TEST(DiskSpace, SummaryFallsBackToRootThenToItsMessage) {
  FixtureRunner runner;
  runner.on({"df", "-k", "/System/Volumes/Data"}, out("", 1));
  // 488281250 KB is exactly 500,000,000,000 bytes, so no rounding hides a mistake.
  runner.on({"df", "-k", "/"},
            out(std::string(kHeader) + "/dev/disk1 488281250 244140625 244140625 50% /\n"));
  EXPECT_EQ(startup_disk_summary(runner),
            "Startup disk: 500 GB total, 250 GB free (50%), 250 GB in use");
  FixtureRunner none;
  none.on({"df", "-k", "/System/Volumes/Data"}, out("", 1));
  none.on({"df", "-k", "/"}, out("", 1));
  EXPECT_EQ(startup_disk_summary(none), "Startup disk: free space could not be read.");
}

}  // namespace
}  // namespace zarn::disk_space
