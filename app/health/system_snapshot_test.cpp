/*
 * Checks the snapshot's phrases on hand-written answers, then gather() on recorded program output,
 * and last the cache rules with a file in a temporary folder. The phrase tests pass their own time
 * and so compare whole sentences. gather() reads the real clock, so its test checks only the parts
 * of the backup and uptime texts that do not move with time.
 */
#include "app/health/system_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::health {
namespace {

using namespace std::chrono;
using platform::macos::testing::FixtureRunner;

// The recorded Mac's clock: 2024-09-18T12:20:05Z.
const sys_seconds kRecorded{seconds{1726662005}};

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next line reads it. An existing file is replaced.
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SystemSnapshot, BackupAges) {
  // The same moment as in the backup's name, read as UTC, so each case's age is exactly the
  // difference the code computes.
  const sys_seconds base = sys_days{2025y / 3 / 1} + hours{12};
  const std::string name = "/Volumes/B/Backups.backupdb/Mac/2025-03-01-120000";
  struct Case {
    seconds age;
    std::string_view want;
  };
  // The cases sit on both sides of each change of wording: 3600 seconds is the first "1h", 23h59m
  // still counts in hours and 24h is the first day. The last puts the backup three hours in the
  // future.
  const Case cases[] = {{minutes{30}, "Time Machine: last backup less than 1h ago"},
                        {seconds{3600}, "Time Machine: last backup 1h ago"},
                        {hours{23} + minutes{59}, "Time Machine: last backup 23h ago"},
                        {hours{24}, "Time Machine: last backup 1d ago"},
                        {hours{47}, "Time Machine: last backup 1d ago"},
                        {-hours{3}, "Time Machine: last backup less than 1h ago"}};
  for (const auto& c : cases) {
    EXPECT_EQ(backup_status_text(name, "", base + c.age), c.want) << c.age.count();
  }
  // Without a latest backup the destination is ignored, even though it has a name.
  EXPECT_EQ(backup_status_text("", "Name : X", base), "Time Machine: not configured");
  // A name that gives no time still reports a backup, only without an age.
  EXPECT_EQ(backup_status_text(name + ".zip", "", base), "Time Machine: last backup");
  // Covers a line before the name, a doubled colon, spaces around the value and a second "Name"
  // line that must not win.
  EXPECT_EQ(backup_status_text(name, "ID : 1\nName:: Home Disk \nName : Other", base),
            "Time Machine: last backup less than 1h ago to \"Home Disk\"");
}

TEST(SystemSnapshot, PostureDiskItemsAndUptime) {
  EXPECT_EQ(security_posture_text("FileVault is On.", "Firewall is disabled. (State = 0)",
                                  "System Integrity Protection status: enabled."),
            "FileVault on, Firewall off, SIP enabled");
  // The words are matched by case, so "ENABLED" says nothing, just like the empty and the unknown
  // answer.
  EXPECT_EQ(security_posture_text("", "ENABLED", "?"), "");

  // The numbers are total, used and available. The used share of 53.6% rounds to 54, which leaves
  // the 46% expected here.
  EXPECT_EQ(disk_free_text(DiskSpace{500000000000, 268000000000, 232000000000}),
            "500 GB total, 232 GB free (46%), 268 GB in use (startup disk, decimal GB)");
  EXPECT_EQ(disk_free_text(std::nullopt), "");

  EXPECT_EQ(startup_items_text({0, 3}), "3 launch daemons");
  EXPECT_EQ(startup_items_text({2, 1}), "2 launch agents, 1 launch daemons");
  EXPECT_EQ(startup_items_text({0, 0}), "");

  // Boot at second 1000 makes the added seconds the uptime itself: 86400 is the first to show
  // days, and one second less rounds down to 23 hours.
  const sys_seconds boot{seconds{1000}};
  EXPECT_EQ(uptime_text("{ sec = 1000, usec = 5 } Thu", boot + seconds{86400}), "1 days 0 hours");
  EXPECT_EQ(uptime_text("{ sec = 1000, usec = 5 } Thu", boot + seconds{86399}), "23 hours");
  // "usec" ends in "sec" but must not be taken for the boot time.
  EXPECT_EQ(uptime_text("{ usec = 5 }", boot), "");
}

// Six files and one folder go in, and three entries count. The names vary the case, the ending and
// the part before the dot, so a looser or stricter match shifts the total. A folder that does not
// exist counts as zero, not as an error.
TEST(SystemSnapshot, PlistCountingIsExact) {
  fixtures::TempDir dir;
  for (auto name : {"a.plist", "b.plist", ".plist", "c.PLIST", "d.plist.bak", "e"}) {
    put(dir.path() / name, "");
  }
  std::filesystem::create_directory(dir.path() / "folder.plist");
  EXPECT_EQ(count_plist_files(dir.path()), 3u);
  EXPECT_EQ(count_plist_files(dir.path() / "missing"), 0u);
}

TEST(SystemSnapshot, GathersFromTheRecordedMac) {
  fixtures::TempDir root;
  std::filesystem::create_directories(root.path() / "Library/LaunchDaemons");
  put(root.path() / "Library/LaunchDaemons/x.plist", "");
  FixtureRunner runner;
  std::vector<std::string> asked;
  // This reader knows only "/" and notes each path it is asked for, which forces gather() to fall
  // back and lets the test check the order.
  SnapshotSources sources{
      .runner = &runner,
      .disk_space = [&](const std::filesystem::path& p) -> std::optional<DiskSpace> {
        asked.push_back(p.string());
        if (p == "/") return DiskSpace{100000000000, 50000000000, 50000000000};
        return std::nullopt;
      },
      .root = root.path()};
  auto s = SystemSnapshot::gather(sources);
  // The APFS backup name ends in ".backup" and still gives an age.
  EXPECT_TRUE(s.backup_status.starts_with("Time Machine: last backup ")) << s.backup_status;
  // The number of days grows with the real date, so only the text around it is compared.
  EXPECT_TRUE(s.backup_status.ends_with("d ago to \"Avery Backup\"")) << s.backup_status;
  EXPECT_EQ(s.security_posture, "FileVault on, Firewall off, SIP enabled");
  EXPECT_EQ(asked, (std::vector<std::string>{"/System/Volumes/Data", "/"}));
  EXPECT_EQ(s.disk_free, "100 GB total, 50 GB free (50%), 50 GB in use (startup disk, decimal GB)");
  // Both forms of the uptime text end this way, whatever its length.
  EXPECT_TRUE(s.uptime.ends_with(" hours"));
  auto prompt = s.to_prompt_string();
  EXPECT_TRUE(prompt.starts_with("Backup: Time Machine"));
  EXPECT_NE(prompt.find("\nSecurity: FileVault on"), std::string::npos);
  // The line comes from the plist put under the temporary root; with no startup items it would be
  // missing.
  EXPECT_NE(prompt.find("\nStartup Items: "), std::string::npos);
}

TEST(SystemSnapshot, FormatAndStaleness) {
  fixtures::TempDir dir;
  auto file = dir.path() / kSystemSnapshotFile;
  // An older format is refused, and so is a file that names none, though the struct's own default
  // is the current one.
  put(file, R"({"gathered_at":"2020-01-01T00:00:00+00:00","uptime":"1 hours","format":1})");
  EXPECT_FALSE(SystemSnapshot::load(dir.path()));
  put(file, R"({"gathered_at":"2020-01-01T00:00:00+00:00","uptime":"1 hours"})");
  EXPECT_FALSE(SystemSnapshot::load(dir.path()));
  put(file, R"({"gathered_at":"2020-01-01T00:00:00+00:00","uptime":"1 hours","format":2})");
  auto loaded = SystemSnapshot::load(dir.path());
  ASSERT_TRUE(loaded);
  // The absent keys load as empty texts and get no line.
  EXPECT_EQ(loaded->to_prompt_string(), "Uptime: 1 hours");

  // With no recordings, no disk-space reader and no launch folders under the root, a gathered
  // snapshot comes out empty, which makes it easy to tell from the cached "1 hours".
  FixtureRunner runner(std::filesystem::path("/nonexistent"));
  SnapshotSources sources{.runner = &runner, .disk_space = {}, .root = dir.path()};
  auto at = *rfc3339::parse("2020-01-01T00:00:00+00:00");
  // One second short of 6 hours keeps the file; at exactly 21600 seconds it is gathered again.
  SystemSnapshot::refresh_if_stale(dir.path(), sources, at + seconds{21599});
  EXPECT_EQ(SystemSnapshot::load(dir.path())->uptime, "1 hours");
  SystemSnapshot::refresh_if_stale(dir.path(), sources, at + seconds{21600});
  auto renewed = SystemSnapshot::load(dir.path());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->uptime, "");
  // No Time Machine to ask: the prompt says nothing about backups rather
  // than "not configured".
  EXPECT_EQ(renewed->backup_status, "");
  EXPECT_EQ(renewed->to_prompt_string(), "");

  FixtureRunner no_backups(std::filesystem::path("/nonexistent"));
  // Here the program does run but answers nothing, which is the one case that means "not
  // configured".
  no_backups.on({"tmutil", "latestbackup"}, platform::macos::testing::out("", 1));
  EXPECT_EQ(SystemSnapshot::gather({.runner = &no_backups, .disk_space = {}, .root = dir.path()})
                .backup_status,
            "Time Machine: not configured");
}

}  // namespace
}  // namespace zarn::health
