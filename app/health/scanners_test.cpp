// The five check scanners: their probes on real recorded output and on the
// edge cases of each threshold, and what a tick stores.
#include <gtest/gtest.h>

#include <fstream>

#include "app/health/security_scanners.hpp"
#include "app/health/system_scanners.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::health {
namespace {

using namespace std::chrono;
using platform::macos::testing::FixtureRunner;
using platform::macos::testing::out;
namespace sj = safety::journal;

// Stands for a program that finished on its own; tests of refused or missing programs use a runner
// without answers instead.
ProbeRun ran(std::string text, int exit = 0) {
  return ProbeRun{.ran = true, .exit = exit, .stdout_text = std::move(text), .stderr_text = ""};
}

struct Expect {
  std::string_view status;
  std::string_view detail;
};

// Compares status and detail but not the id, which the scanner tests check by position. The
// context names the failing row in table-driven tests.
void expect(const RawCheck& check, Expect want, std::string_view context = "") {
  EXPECT_EQ(check.status, want.status) << context;
  EXPECT_EQ(check.detail, want.detail) << context;
}

TEST(SecurityProbes, OnOffAnswersAndSilence) {
  // The detail is the program's answer word for word, so a change of wording shows up here as well
  // as a change of status.
  expect(firewall_check("Firewall is enabled. (State = 1)"),
         {"pass", "Firewall is enabled. (State = 1)"});
  expect(firewall_check("Firewall is disabled. (State = 0)"),
         {"fail", "Firewall is disabled. (State = 0)"});
  expect(filevault_check("FileVault is Off."), {"fail", "FileVault is Off."});
  // The sentence also contains "enabled", yet the disk is not encrypted now, so "Off" has to
  // decide.
  expect(filevault_check("FileVault is Off, but will be enabled after the next restart."),
         {"fail", "FileVault is Off, but will be enabled after the next restart."});
  expect(filevault_check("FileVault is On."), {"pass", "FileVault is On."});
  expect(sip_check("System Integrity Protection status: enabled."),
         {"pass", "System Integrity Protection status: enabled."});
  expect(gatekeeper_check("assessments disabled"), {"fail", "assessments disabled"});
  // A program that answered nothing, or not in the words of macOS's own
  // answer, says nothing about the protection.
  for (auto check :
       {firewall_check(""), filevault_check(""), sip_check(""), gatekeeper_check(""),
        firewall_check("usage: socketfilterfw"), filevault_check("filevault is on."),
        sip_check("System Integrity Protection status: unknown (Custom Configuration)."),
        gatekeeper_check("spctl: command not found")}) {
    // "filevault is on." differs from the real answer only in its capitals, which shows that the
    // wording is matched with case.
    EXPECT_EQ(check.status, kUnknown) << check.id << " " << check.detail;
  }
}

TEST(SecurityProbes, ScreenLock) {
  // 300 seconds is the last passing delay. 301 warns although it is shown as 5 minutes, because
  // the minutes are rounded down (301 / 60 = 5) after the limit has been judged in seconds.
  // Wording that is not about the screen lock is unknown, not a failure.
  const std::pair<std::string_view, Expect> cases[] = {
      {"screenLock delay is 300 seconds", {"pass", "Requires password after 300 seconds"}},
      {"screenLock delay is 301 seconds",
       {"warn", "Requires password after 5 minutes \u2014 consider reducing to 5 minutes or less"}},
      {"screenLock delay is 900 seconds",
       {"warn",
        "Requires password after 15 minutes \u2014 consider reducing to 5 minutes or less"}},
      {"screenLock is off", {"fail", "Screen lock is not enabled"}},
      {"screenLock delay is 5 seconds but not", {"fail", "Screen lock is not enabled"}},
      {"screenLock delay is immediate", {"pass", "Requires password immediately"}},
      {"Something Else", {kUnknown, "Something Else"}},
      {"", {kUnknown, ""}},
  };
  for (auto [answer, want] : cases) expect(screen_lock_check(answer), want, answer);
}

TEST(SecurityScanner, ReadsTheScreenLockFromStandardError) {
  fixtures::TempDir dir;
  std::filesystem::create_directory(dir.path() / "XProtect.bundle");
  FixtureRunner runner;  // sysadminctl's recorded answer is on standard error only
  SecurityScanner scanner(runner, dir.path() / "XProtect.bundle");
  auto checks = scanner.run_probes();
  // The later lines pick checks by index, so the number and order must hold before they are read.
  ASSERT_EQ(checks.size(), 6u);
  const std::string_view ids[] = {"security.firewall",    "security.filevault",
                                  "security.sip",         "security.gatekeeper",
                                  "security.screen_lock", "security.xprotect"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(checks[i].id, ids[i]);
  expect(checks[4], {"pass", "Requires password immediately"});
  expect(checks[5], {"pass", "XProtect.bundle present"});

  // The scripted empty answer takes the place of the recorded one; silence must give unknown,
  // never a missing lock.
  FixtureRunner silent;
  silent.on({"sysadminctl", "-screenLock", "status"}, out(""));
  EXPECT_EQ(SecurityScanner(silent, dir.path() / "none").run_probes()[4].status, kUnknown);
  // Missing from the folder that holds it: a Mac without XProtect. Without
  // that folder (this Linux system) there is nothing to judge.
  expect(SecurityScanner(silent, dir.path() / "none").run_probes()[5],
         {"fail", "XProtect.bundle missing"});
  // Here the parent folder is absent as well, which is what separates this case from the "none"
  // path above, whose parent is the temporary folder.
  expect(xprotect_check(dir.path() / "CoreServices/XProtect.bundle"),
         {kUnknown, "XProtect is not part of this system"});
  EXPECT_EQ(xprotect_check(std::filesystem::path(kXProtectBundle)).status, kUnknown);
}

TEST(UpdateProbes, ListingAndHomebrew) {
  // A listing is judged only once it holds a label or says that nothing is new. A Background
  // Security Improvement alone still passes, but any other label beside it warns. "CRITICAL" fails
  // only together with a label; the same line without one is unknown. The last case shows that a
  // carriage return at the line's end does no harm.
  const std::pair<std::string_view, std::string_view> listings[] = {
      {"* Label: Background Security Improvement 1\n* label: Safari\n", "warn"},
      {"* Label: Background Security Improvement 1\n", "pass"},
      {"Software Update Tool\n\nFinding available software\nNo new software available.\n", "pass"},
      {"* Label: x\nCRITICAL update for something", "fail"},
      // softwareupdate that could not finish (offline), or another program:
      // not "up to date".
      {"Software Update Tool\n\nFinding available software\n", kUnknown},
      {"\nCRITICAL update for something", kUnknown},
      {"", kUnknown},
      {"* Label: macOS Security Response\r\n", "fail"},
  };
  for (auto [listing, status] : listings) {
    EXPECT_EQ(os_updates_check(listing).status, status) << listing;
  }
  expect(brew_check(ran(R"({"formulae":[{}],"casks":[]})")), {"warn", "1 outdated package"});
  // Formulae and casks are added up: 7 + 3 = 10 fails, while a single one only warns and is worded
  // in the singular.
  expect(brew_check(ran(R"({"formulae":[1,2,3,4,5,6,7],"casks":[1,2,3]})")),
         {"fail", "10 outdated packages"});
  // Lists that are absent count as empty, so a valid object without them means nothing is
  // outdated.
  expect(brew_check(ran(R"({"other":[]})")), {"pass", "All packages up to date"});
  // The three unknown answers are told apart by their details: broken JSON, blank output, and an
  // exit status other than 0, where even valid JSON is not used.
  expect(brew_check(ran("{", 0)), {kUnknown, "Could not parse brew output"});
  expect(brew_check(ran(" \n")), {kUnknown, "Could not read Homebrew's answer"});
  expect(brew_check(ran("{}", 1)), {kUnknown, "Could not check Homebrew"});
}

TEST(UpdateScanner, RecordedMacWithHomebrewAndTheBudget) {
  fixtures::TempDir root;
  std::filesystem::create_directories(root.path() / "usr/local/bin");
  // An empty file is enough, since its presence under the root is what makes the scanner add the
  // Homebrew check.
  std::ofstream(root.path() / "usr/local/bin/brew") << "";
  FixtureRunner runner;
  UpdateScanner scanner(runner, root.path());
  auto checks = scanner.run_probes(seconds(60));
  ASSERT_EQ(checks.size(), 2u);
  expect(checks[0], {"warn", "Updates available"});
  // The Homebrew program resolves only on a Mac, so here the run fails and the
  // check says so instead of passing.
  expect(checks[1], {kUnknown, "Could not check Homebrew"});
  // The recording goes straight into the check, because the scanner cannot reach it on this
  // system.
  std::ifstream recorded(FixtureRunner::default_dir() / "brew_outdated_--json=v2.txt");
  expect(brew_check(ran({std::istreambuf_iterator<char>(recorded), {}})),
         {"warn", "3 outdated packages"});

  // With no time left after softwareupdate, no Homebrew check is made.
  auto late = scanner.run_probes(nanoseconds(0));
  ASSERT_EQ(late.size(), 1u);
  expect(late[0], {kUnknown, "Could not check for updates"});

  // Without a brew program only the macOS check is made.
  fixtures::TempDir bare;
  EXPECT_EQ(UpdateScanner(runner, bare.path()).run_probes(seconds(60)).size(), 1u);
}

TEST(BackupProbes, AgesAndAnswers) {
  // The backup name below spells this same instant, so each age added to it is the exact age of
  // the backup.
  const sys_seconds base = sys_days{2025y / 3 / 1} + hours{12};
  const std::string name = "/Volumes/B/2025-03-01-120000";
  // Hours and days are rounded down: 23 h 59 min shows 23h, and 167 hours show 6d. The status
  // changes at exactly 24 and 168 hours. A backup dated in the future passes with a negative age.
  const std::pair<seconds, Expect> ages[] = {
      {hours{23} + minutes{59}, {"pass", "Last backup: 23h ago"}},
      {seconds{86400}, {"warn", "Last backup: 1d ago"}},
      {hours{167}, {"warn", "Last backup: 6d ago"}},
      {hours{168}, {"fail", "Last backup: 7d ago"}},
      {-hours{2}, {"pass", "Last backup: -2h ago"}},
  };
  for (auto [age, want] : ages) expect(latest_backup_check(name, base + age), want);
  // A path whose last part is no date only warns, since some backup was named; an empty answer or
  // one with an error after the name counts as no backup at all.
  expect(latest_backup_check("/Volumes/B/latest", base), {"warn", "Could not parse backup date"});
  expect(latest_backup_check(name + " error", base), {"fail", "Not configured"});
  expect(latest_backup_check("", base), {"fail", "Not configured"});
  expect(backup_destination_check("No destinations configured."),
         {"fail", "No backup destination configured"});
  expect(backup_destination_check("Name : Disk"), {"pass", "Backup destination configured"});
}

TEST(BackupScanner, RecordedApfsBackupAndAMissingProgram) {
  FixtureRunner runner;
  // This is 12:20:05 UTC on 2024-09-18. The recorded name reads as 11:22:33, so the age is 57
  // minutes 32 seconds and rounds down to 0 hours.
  const sys_seconds recorded{seconds{1726662005}};
  auto checks = BackupScanner(runner).run_probes(recorded);
  // 2024-09-18-112233.backup, 57 minutes before the recording.
  expect(checks[0], {"pass", "Last backup: 0h ago"});
  expect(checks[1], {"pass", "Backup destination configured"});

  // A program that cannot run must not read as "Not configured", which is what an empty answer
  // means to the check itself.
  FixtureRunner none(std::filesystem::path("/nonexistent"));
  for (const auto& c : BackupScanner(none).run_probes(recorded)) EXPECT_EQ(c.status, kUnknown);
}

TEST(PerformanceProbes, Thresholds) {
  const sys_seconds boot{seconds{1000}};
  // The boot time is second 1000 and the clock is set to boot plus up, so up is the exact uptime.
  // The result is dereferenced unchecked and relies on the text being readable.
  auto uptime = [&](seconds up) { return *uptime_check("{ sec = 1000, usec = 0 }", boot + up); };
  // 1209600 seconds are 14 days and 2592000 are 30; one second less than 14 days still shows 13
  // and passes.
  expect(uptime(seconds{1209599}), {"pass", "Last restart: 13 days ago"});
  expect(uptime(seconds{1209600}), {"warn", "Last restart: 14 days ago"});
  expect(uptime(seconds{2592000}), {"fail", "Last restart: 30 days ago"});
  EXPECT_FALSE(uptime_check("nothing", boot));

  auto disk = [](std::uint64_t used_permille) {
    // With a total of 1000 bytes the used figure is in thousandths, which allows tests at half a
    // percent.
    return *disk_free_check(DiskSpace{1000, used_permille, 1000 - used_permille});
  };
  // The percentage is rounded before it is judged: 79.5 becomes 80 and warns, 79.4 becomes 79 and
  // passes. In the same way 89.5 fails as 90 while 89.4 only warns.
  EXPECT_EQ(disk(795).status, "warn");
  EXPECT_EQ(disk(795).detail, "80% used, 0 GB free");
  EXPECT_EQ(disk(894).status, "warn");
  EXPECT_EQ(disk(895).status, "fail");
  EXPECT_EQ(disk(794).status, "pass");
  EXPECT_FALSE(disk_free_check(std::nullopt));

  EXPECT_EQ(startup_items_check(29).status, "pass");
  EXPECT_EQ(startup_items_check(30).status, "warn");
  EXPECT_EQ(startup_items_check(50).status, "fail");

  // One byte below 8 GiB rounds down to 7 GB and warns, and one byte below 4 GiB fails. An empty
  // answer gives no check rather than an unknown one.
  expect(*memory_check("8589934591"), {"warn", "7 GB RAM"});
  expect(*memory_check("8589934592"), {"pass", "8 GB RAM"});
  EXPECT_EQ(memory_check("4294967295")->status, "fail");
  EXPECT_FALSE(memory_check(""));
}

TEST(PerformanceScanner, FallsBackToTheRootVolumeAndSkipsWhatItCannotRead) {
  fixtures::TempDir root;
  FixtureRunner runner;
  PerformanceScanner scanner(
      runner,
      [](const std::filesystem::path& p) -> std::optional<DiskSpace> {
        // Only the root volume has figures, so a disk check can appear only if the scanner asks
        // for "/" after its first choice failed. 268 of 500 GB is 53.6 percent, shown as 54.
        if (p == "/") return DiskSpace{500000000000, 268000000000, 232000000000};
        return std::nullopt;
      },
      root.path());
  auto checks = scanner.run_probes(sys_seconds{seconds{1726662005}});
  ASSERT_EQ(checks.size(), 4u);
  expect(checks[0], {"pass", "Last restart: 3 days ago"});
  expect(checks[1], {"pass", "54% used, 232 GB free"});
  // HOME is not redirected in this test, so the count depends on the machine and only the id is
  // compared.
  EXPECT_EQ(checks[2].id, "performance.startup_items");
  expect(checks[3], {"pass", "16 GB RAM"});

  FixtureRunner none(std::filesystem::path("/nonexistent"));
  // The empty reader stands for no disk figures. Uptime, disk and memory are left out entirely
  // when they cannot be read, while startup items need no program and stay.
  auto few = PerformanceScanner(none, {}, root.path()).run_probes(sys_seconds{});
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].id, "performance.startup_items");
}

// No launch agent folder at all is a system without them, not one without
// startup items; one folder that can be listed is enough to count.
TEST(PerformanceScanner, StartupItemsNeedAFolderToCount) {
  fixtures::TempDir root;
  // HOME points to a folder that is never created, which keeps the real user's launch agents out
  // of the count.
  fixtures::EnvGuard home("HOME", (root.path() / "home").c_str());
  FixtureRunner none(std::filesystem::path("/nonexistent"));
  expect(PerformanceScanner(none, {}, root.path()).run_probes(sys_seconds{})[0],
         {kUnknown, "No launch agent folders on this system"});
  std::filesystem::create_directories(root.path() / "Library/LaunchDaemons");
  expect(PerformanceScanner(none, {}, root.path()).run_probes(sys_seconds{})[0],
         {"pass", "0 startup items"});
}

TEST(NetworkProbes, AnswersAndPrograms) {
  expect(internet_check(ran("PING x\n\n1 packets transmitted, 1 packets received, 0.0% loss\n")),
         {"pass", "Internet reachable"});
  // The packet counts make this a real answer, so it is a failure in spite of the exit status; the
  // usage text further down exits with 2 as well and is unknown.
  expect(internet_check(ran("1 packets transmitted, 0 packets received", 2)),
         {"fail", "No internet connectivity"});
  expect(gateway_check(ran("   route to: default\n    gateway: fe80::1%en0\n")), {"pass", "fe80"});
  // The routing message arrives on standard error with an empty standard output. It is a definite
  // statement that no route exists, so the check fails instead of being unknown.
  expect(gateway_check(ProbeRun{.ran = true,
                                .exit = 1,
                                .stdout_text = "",
                                .stderr_text = "route: writing to routing socket: not in table\n"}),
         {"fail", "No default gateway found"});
  // Not an answer of macOS's route: the usage text of Linux's route, say.
  for (const ProbeRun& other :
       {ran("no route"), ran("Usage: route [-nNvee] [-FC] [<AF>]  List kernel routing tables", 3),
        ran("")}) {
    expect(gateway_check(other), {kUnknown, "The default route could not be read on this system"});
  }
  expect(internet_check(ran("Usage: ping [-aAbBdDfhLnOqrRUvV64] destination", 2)),
         {kUnknown, "The connectivity check gave an answer Zarn cannot read"});
  expect(dns_check(ran("nslookup: invalid option", 1)),
         {kUnknown, "The DNS check gave an answer Zarn cannot read"});
  // The answer still contains an address line, so finding one must not be enough to pass.
  expect(dns_check(ran("** server can't find x: NXDOMAIN\nAddress: 1.2.3.4", 1)),
         {"fail", "DNS resolution failed"});

  FixtureRunner runner;
  // The command asked for and the name of its recording differ, so the two are tied together by
  // hand.
  runner.recorded({"nslookup", std::string(kDnsProbeHost)}, "nslookup_www.example.com");
  // BSD ping's -W counts milliseconds: three seconds are 3000.
  runner.recorded({"ping", "-c", "1", "-W", "3000", std::string(kPingProbeAddress)},
                  "ping_-c_1_-W_3_203.0.113.53");
  auto checks = NetworkScanner(runner).run_probes();
  expect(checks[0], {"pass", "DNS resolution working"});
  // The latency is read from the recorded reply, whereas the scripted answer without a time
  // earlier gives the plain text.
  expect(checks[1], {"pass", "Internet reachable (2.417ms latency)"});
  expect(checks[2], {"pass", "192.0.2.1"});

  FixtureRunner none(std::filesystem::path("/nonexistent"));
  // Without programs each network check stays unknown, so a system lacking them does not read as
  // offline.
  for (const auto& c : NetworkScanner(none).run_probes()) EXPECT_EQ(c.status, kUnknown);
}

TEST(CheckScanners, TickStoresOneRowPerCheckAndCountsPasses) {
  sj::Db db = sj::testing::memory_journal();
  fixtures::TempDir dir;
  FixtureRunner runner;
  SecurityScanner scanner(runner, dir.path() / "XProtect.bundle");
  auto outcome = scanner.tick(seconds(60), db);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // Firewall off and XProtect missing on the recorded Mac.
  EXPECT_EQ(outcome->message, "4/6 checks passed");
  EXPECT_EQ(outcome->progress_pct, 100u);
  EXPECT_TRUE(outcome->done);
  // The second tick writes the same checks again; the six rows found afterwards show that they
  // were replaced, not added.
  ASSERT_TRUE(scanner.tick(seconds(60), db));
  auto rows =
      sj::scans::query_scan_results(db, "security", std::nullopt, std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.category, "security");
    // Two values are enough here because no security check on this recording warns, which would
    // store 50.
    EXPECT_EQ(row.value_num, row.value_text == "pass" ? 100.0 : 0.0);
    EXPECT_EQ(row.generation, 1);
    EXPECT_FALSE(row.stale);
  }

  // "Pass" with a capital is not the status "pass" and scores 0, like any other unrecognised text.
  auto results = checks_to_results({{"a", "A", "warn", "d"}, {"b", "B", "Pass", ""}}, "updates", 1);
  EXPECT_EQ(results[0].value_num, 50.0);
  EXPECT_EQ(results[1].value_num, 0.0);
}

// The summary counts only checks with a result; a check that could not run
// is neither passed nor failed, and is counted apart.
TEST(CheckScanners, SummaryCountsOnlyChecksWithAResult) {
  struct Case {
    const char* name;
    std::vector<std::string_view> statuses;
    const char* want;
  };
  // In the long case 4 passes, one failure and one warning make 6 results, and the other 9 of the
  // 15 are counted apart. With no result at all the wording depends on whether one or several
  // checks were made, and an empty list keeps the plain fraction.
  const Case cases[] = {
      {"all_pass", {"pass", "pass", "pass"}, "3/3 checks passed"},
      {"mixed_results", {"pass", "warn", "fail", "pass"}, "2/4 checks passed"},
      {"mostly_unknown",
       {"pass", kUnknown, "pass", "pass", kUnknown, kUnknown, "fail", kUnknown, "pass", kUnknown,
        kUnknown, "warn", kUnknown, kUnknown, kUnknown},
       "4/6 checks passed, 9 could not be checked"},
      {"one_unknown", {"pass", kUnknown}, "1/1 checks passed, 1 could not be checked"},
      {"all_unknown", {kUnknown, kUnknown}, "None of the 2 checks could be checked"},
      {"the_only_one_unknown", {kUnknown}, "The only check could not be checked"},
      {"other_text_is_a_result", {"PASS", kUnknown}, "0/1 checks passed, 1 could not be checked"},
      {"none", {}, "0/0 checks passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new journal for each case keeps rows of one case out of the next, since they share scan
    // type and ids.
    sj::Db db = sj::testing::memory_journal();
    std::vector<RawCheck> checks;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // RawCheck keeps only a view of its id, so the strings must outlive the checks. There are
      // fifteen, as many as the longest case uses; a longer one needs more names here.
      static const std::string ids[] = {"c0", "c1", "c2",  "c3",  "c4",  "c5",  "c6", "c7",
                                        "c8", "c9", "c10", "c11", "c12", "c13", "c14"};
      checks.push_back({ids[i], "Check", c.statuses[i], ""});
    }
    auto outcome = store_checks(db, "network", checks);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->message, c.want);
  }
}

}  // namespace
}  // namespace zarn::health
