/*
 * Drives the diagnosis with program answers from a FixtureRunner and a clock fixed by the caller,
 * so uptime does not depend on the day the tests run. A test overrides the answers it cares about
 * with on() before calling diagnose; the rest stay as recorded. The parsers are also called
 * directly with short texts that hit their edge cases.
 */
#include "app/mac_tools/performance_diagnose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::performance {
namespace {

using testing::FixtureRunner;
using testing::out;

constexpr std::uint64_t kRecordedAt = 1726662005;  // when the fixtures were recorded
const std::vector<std::string> kPs{"ps", "-axo", "pid=,rss=,pcpu=,comm="};

// Used and Capacity can stay 0 because the diagnosis works out its percentage from the total and
// the available space.
std::string df_answer(std::uint64_t total_kb, std::uint64_t available_kb) {
  return fmt::format(
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1s2 {} 0 {} 0% /\n",
      total_kb, available_kb);
}

// The Result is dereferenced unchecked, since execute returns a value even when no program runs.
tools::ToolResult diagnose(FixtureRunner& runner, std::uint64_t now = kRecordedAt) {
  return *MacPerformanceDiagnose(runner, [now] { return now; }).execute({});
}

TEST(PerformanceDiagnose, TheRecordedMacIsHealthy) {
  FixtureRunner runner;
  auto r = diagnose(runner);
  EXPECT_EQ(r.output,
            "Primary cause: healthy\nNo single bottleneck found — the Mac looks healthy.\n\n"
            "RAM 16 GB · swap 0.4 GB · disk 54% · uptime 3d");
  EXPECT_EQ(r.data["ram_total_gb"], 16.0);
  EXPECT_EQ(r.data["swap_used_gb"], 0.4);
  EXPECT_EQ(r.data["uptime_days"], 3);
  ASSERT_EQ(r.data["top_cpu"].size(), 5u);
  ASSERT_EQ(r.data["top_memory"].size(), 5u);
  EXPECT_EQ(r.data["top_cpu"][0]["name"], "Driftwood Sync Helper (Renderer)");
  // A single df call shows that the Data volume answered and "/" was not asked.
  EXPECT_EQ(runner.count("df"), 1u);
}

TEST(PerformanceDiagnose, TheChainOfRules) {
  struct Case {
    std::string_view name, ps, swap;
    std::uint64_t available_kb;  // of 1000000
    std::string_view primary;
    // Checked apart from the cause, because in disk_beats_thermal the signal is true although disk
    // is named.
    bool thermal;
  };
  // The cases sit close to the limits: 90.0 is not a runaway but 90.1 is, and 512.00M is 0.5 GB of
  // swap, below the 1 GB limit. Free space of 200000 means 80% used, 80000 means 92% and 50000
  // means 95%.
  const Case cases[] = {
      {"protected_busy_is_healthy", "10 100 95.0 /usr/libexec/busyd\n", "used = 0.00M", 500000,
       "healthy", false},
      {"exactly_90_not_runaway", "10 100 90.0 /Applications/A.app/Contents/MacOS/A\n",
       "used = 0.00M", 500000, "healthy", false},
      {"runaway_beats_swap_and_disk", "10 100 90.1 /Applications/A.app/Contents/MacOS/A\n",
       "used = 3.00G", 50000, "cpu", false},
      {"thermal", "0 100 55.0 kernel_task\n", "used = 512.00M", 200000, "thermal", true},
      {"disk_beats_thermal", "0 100 55.0 kernel_task\n", "used = 512.00M", 80000, "disk", true},
      {"memory", "", "total = 4096.00M  used = 2.50G  free = 1.00G", 500000, "memory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRunner runner;
    runner.on(kPs, out(std::string(c.ps)));
    runner.on({"sysctl", "-n", "vm.swapusage"}, out(std::string(c.swap)));
    runner.on({"df", "-k", "/System/Volumes/Data"}, out(df_answer(1000000, c.available_kb)));
    auto r = diagnose(runner);
    EXPECT_EQ(r.data["primary"], c.primary);
    EXPECT_EQ(r.data["signals"]["thermal_throttle"], c.thermal);
  }
}

TEST(PerformanceDiagnose, Headlines) {
  FixtureRunner runner;
  runner.on(kPs, out("10 2048 99.6 /Applications/Lumen Notes.app/Contents/MacOS/Lumen Notes\n"));
  // Eight days on top of the recorded three give 11, past the 7 after which the restart note
  // appears.
  auto r = diagnose(runner, kRecordedAt + 8 * 86400);
  EXPECT_EQ(r.output,
            "Primary cause: cpu\nRunaway process: Lumen Notes is using 100% CPU. Uptime is 11 "
            "days — a restart is worth suggesting.\n\nRAM 16 GB · swap 0.4 GB · disk 54% · "
            "uptime 11d");
  // The headline rounds 99.6 to 100, while the data keeps one decimal. The 2048 KB become 2 MB.
  EXPECT_EQ(r.data["top_cpu"][0], (json::Value{{"pid", 10},
                                               {"name", "Lumen Notes"},
                                               {"cpu_pct", 99.6},
                                               {"mem_mb", 2},
                                               {"system", false}}));
}

TEST(PerformanceDiagnose, Parsers) {
  EXPECT_EQ(parse_swap_gb("total = 1024.00M  used = 0.00M  free = 1024.00M"), 0.0);
  EXPECT_EQ(parse_swap_gb("used = 2.50G"), 2.5);
  // Without a unit the number is bytes, so 1048576 is 1/1024 GB.
  EXPECT_EQ(parse_swap_gb("used = 1048576"), 1048576.0 / (1 << 30));
  EXPECT_EQ(parse_swap_gb("nothing here"), 0.0);

  const std::uint64_t boot = 1726384382;
  const std::string text = "{ sec = 1726384382, usec = 482911 } Sun Sep 15 09:13:02 2024";
  EXPECT_EQ(parse_uptime_days(text, boot + 7 * 86400), 7u);
  // A boot time equal to now counts as no uptime.
  EXPECT_EQ(parse_uptime_days(text, boot), 0u);
  EXPECT_EQ(parse_uptime_days("garbage", boot + 86400), 0u);

  // Two of the five rows are dropped: the one with pid 2 has no command, and "x" is not a pid.
  auto samples = parse_processes(
      "  1 2048 0.0 /sbin/launchd\n 2 100 1.0\nx 1 1 foo\n"
      "  7 1024 0.5 /Applications/Quarter Report.app/Contents/MacOS/Quarter  Report\n"
      "  8 1024 0.5 second\n");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_TRUE(samples[0].protected_process);
  // The double space inside the path comes back as one.
  EXPECT_EQ(samples[1].name, "Quarter Report");
  EXPECT_EQ(samples[1].mem_mb, 1.0);
  EXPECT_TRUE(is_protected("mdworker_shared", "mdworker_shared"));
  // The names are case-sensitive, and /Applications/ is not a protected folder.
  EXPECT_FALSE(is_protected("Mds", "/Applications/Mds"));

  // Equal memory keeps the ps order.
  FixtureRunner runner;
  runner.on(kPs, out("5 1024 0 first\n6 1024 0 second\n"));
  auto r = diagnose(runner);
  EXPECT_EQ(r.data["top_memory"][0]["name"], "first");
  EXPECT_EQ(r.data["top_memory"][1]["name"], "second");
}

// With no figures at all no limit is reached and the chain falls through to healthy.
TEST(PerformanceDiagnose, NothingRunnableGivesZeros) {
  FixtureRunner runner(std::filesystem::path("/nonexistent"));
  auto r = diagnose(runner);
  EXPECT_EQ(r.output,
            "Primary cause: healthy\nNo single bottleneck found — the Mac looks healthy.\n\n"
            "RAM 0 GB · swap 0.0 GB · disk 0% · uptime 0d");
  EXPECT_TRUE(r.data["top_cpu"].empty());
}

}  // namespace
}  // namespace zarn::platform::macos::performance
