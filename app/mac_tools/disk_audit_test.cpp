/*
 * Runs the disk audit tool end to end against a temporary HOME, a real SQLite journal and scripted
 * tmutil answers, then checks its text and JSON. store() writes scan rows of a chosen age and
 * keeps their timestamp in scanned_at_, and audit() builds a tool over that journal and runs it. A
 * test that skips store() has no journal file, so its answer comes from the live scan. The last
 * two tests need no fixture: they check size texts and refused input.
 */
#include "app/mac_tools/disk_audit.hpp"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/journal/db.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos::disk_audit {
namespace {

namespace fs = std::filesystem;
using safety::journal::Db;
using testing::FixtureRunner;
using testing::out;

// googletest builds a new fixture for each test, so rows, files and HOME never carry over from one
// test to the next.
class DiskAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A header with no snapshot lines below it counts as 0 snapshots. The test that wants a count
    // brings its own runner.
    runner_.on({"tmutil", "listlocalsnapshots", "/"}, out("Snapshots for disk /:\n"));
  }
  // A journal file with the scan table, its rows scanned `age` ago.
  void store(
      std::chrono::hours age,
      std::initializer_list<std::tuple<std::string, std::optional<std::string>, double>> rows,
      std::string_view scan_type = "disk") {
    auto db = Db::open(journal_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // ASSERT in a helper returns from the helper alone, so after a failure here the calling test
    // still runs on, without its rows.
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec_batch("CREATE TABLE IF NOT EXISTS system_scan_results (id INTEGER PRIMARY "
                       "KEY, scan_type TEXT NOT NULL, category TEXT, path TEXT, key TEXT, "
                       "value_num REAL, value_text TEXT, metadata TEXT, stale INTEGER NOT "
                       "NULL DEFAULT 0, scanned_at TEXT NOT NULL, generation INTEGER NOT "
                       "NULL DEFAULT 0)"));
    // Cut to whole seconds and kept as text, because the audit prints this same string after
    // "scanned:" and the test compares it exactly.
    scanned_at_ = rfc3339::format(std::chrono::floor<std::chrono::seconds>(rfc3339::now() - age));
    for (const auto& [path, key, kb] : rows)
      ASSERT_TRUE(
          db->execute("INSERT INTO system_scan_results (scan_type, path, key, value_num, "
                      "scanned_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                      std::string(scan_type), path, key, kb, scanned_at_));
  }
  tools::ToolResult audit(const json::Value& input, bool with_journal = true) {
    DiskAudit tool(runner_, with_journal ? std::optional(journal_) : std::nullopt);
    auto got = tool.execute(input);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a failed
    // call yields an empty result for the later checks.
    EXPECT_TRUE(got.has_value());
    return got.value_or(tools::ToolResult{});
  }
  std::string home(std::string_view rel) const { return (home_.path() / rel).string(); }

  // Must stay the first member: env_ and journal_ are initialized from its path, and members are
  // destroyed in reverse order, so env_ goes before the folder does.
  fixtures::TempDir home_;
  fixtures::EnvGuard env_{"HOME", home_.path().c_str()};
  // Just a path at first; the file exists once store() has opened it with the create flag.
  fs::path journal_ = home_.path() / "journal.db";
  std::string scanned_at_;
  FixtureRunner runner_;
};

TEST_F(DiskAuditTest, AnswersFromFreshStoredRowsThatPassThePrivacyTest) {
  // 23 hours still counts as fresh, while 25 hours in the next test does not. The two rows under
  // Documents and Library/Mail are the largest, so they would lead the list if the privacy test
  // let them through.
  store(std::chrono::hours(23), {{home("Library/Caches"), "Caches", 4096.0},
                                 {home("Projects/big"), std::nullopt, 2048.7},
                                 {home("tiny"), "Tiny", 0.4},
                                 {home("Documents/Taxes"), "Taxes", 9999.0},
                                 {home("Library/Mail/V10"), "Mail", 8888.0}});
  auto got = audit(json::Value::object());
  EXPECT_EQ(got.output, fmt::format("=== Disk Space Audit ===\nTotal: 6.0 MB  (from background "
                                    "scan)  [scanned: {}]\n\n"
                                    "      4.0 MB  Caches  ({})\n"
                                    "      2.0 MB  big  ({})",
                                    scanned_at_, home("Library/Caches"), home("Projects/big")));
  // 4096 + 2048: the fraction of 2048.7 is dropped, the 0.4 KB row is not listed, and the
  // protected rows add nothing to the total. 6144 / 1024 gives the "6.0 MB" above.
  EXPECT_EQ(got.data["total_kb"], 6144);
  // This row was stored without a key, so its label is the last part of its path.
  EXPECT_EQ(got.data["entries"][1], (json::Value{{"label", "big"},
                                                 {"path", home("Projects/big")},
                                                 {"size_kb", 2048},
                                                 {"size_human", "2.0 MB"}}));
}

TEST_F(DiskAuditTest, StaleRowsFallBackToALiveScanOfTheKnownFolders) {
  store(std::chrono::hours(25), {{home("Library/Caches"), "Caches", 4096.0}});
  // The Downloads and .Trash files, at 300 KB, are larger than both expected entries, so a scan
  // that touched those folders would show up in the entry count and at the top of the list.
  home_.write("Library/Caches/app/blob", std::string(200 * 1024, 'x'));
  home_.write("Downloads/film.mov", std::string(300 * 1024, 'x'));
  home_.write(".Trash/old", std::string(300 * 1024, 'x'));
  home_.write(".npm/_cacache/x", std::string(100 * 1024, 'x'));
  FixtureRunner recorded;  // the recorded tmutil answer: two Time Machine snapshots
  // Built by hand because audit() uses runner_, whose scripted answer holds no snapshots.
  DiskAudit tool(recorded, journal_);
  auto got = tool.execute(json::Value::object());
  ASSERT_TRUE(got.has_value());
  const auto& entries = got->data["entries"];
  ASSERT_EQ(entries.size(), 2u) << got->output;
  // Larger first: 200 KB of caches, then 100 KB of npm.
  EXPECT_EQ(entries[0]["label"], "System & App Caches");
  EXPECT_EQ(entries[1]["label"], "npm Cache");
  EXPECT_EQ(got->data["time_machine_snapshots"], 2);
  EXPECT_TRUE(got->output.starts_with("=== Disk Space Audit ===\nTotal scannable space used: "))
      << got->output;
  EXPECT_TRUE(got->output.ends_with(
      "\n\nTime Machine local snapshots: 2 snapshot(s) found (managed by macOS, auto-purged when "
      "space is needed)"))
      << got->output;
  EXPECT_EQ(got->output.find("Downloads"), std::string::npos);
}

TEST_F(DiskAuditTest, NothingToMeasureSaysSo) {
  auto got = audit(json::Value::object(), /*with_journal=*/false);
  EXPECT_EQ(got.output,
            "=== Disk Space Audit ===\nTotal scannable space used: 0 KB\n\nNo significant space "
            "usage found in common locations.");
  EXPECT_EQ(got.data["entries"], json::Value::array());
  EXPECT_EQ(got.data["time_machine_snapshots"], 0);
  // The journal was opened read-only: a missing file is not created.
  EXPECT_FALSE(fs::exists(journal_));
  // The first call had no journal path at all. This one names a file that does not exist, the case
  // in which a writable open with the create flag would make it.
  audit(json::Value::object());
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(DiskAuditTest, TargetWildcardsMatchOnlyThemselves) {
  // In an SQL LIKE pattern "_" matches any one character, so an unescaped "~/a_b" would also bring
  // in aXb/y. The row under "other" lies outside the target either way.
  store(
      std::chrono::hours(1),
      {{home("a_b/x"), "x", 5000.0}, {home("aXb/y"), "y", 6000.0}, {home("other/z"), "z", 7000.0}});
  auto got = audit(json::Value{{"target", "~/a_b"}});
  ASSERT_EQ(got.data["entries"].size(), 1u) << got.output;
  EXPECT_EQ(got.data["entries"][0]["label"], "x");
  // "%" would match every row unescaped; escaped it matches none and the
  // (missing) folder is scanned live instead.
  got = audit(json::Value{{"target", "~/%"}});
  EXPECT_EQ(got.output.find("from background scan"), std::string::npos) << got.output;
  EXPECT_EQ(got.data["entries"], json::Value::array());
}

TEST_F(DiskAuditTest, ProtectedTargetsAreSkippedEvenWithStoredRows) {
  store(std::chrono::hours(1), {{home("Documents/Taxes"), "Taxes", 9999.0}});
  // The upper-case spelling must be caught too, since macOS volumes usually ignore case and it
  // would open the same Documents folder. The message repeats the target as typed, with "~" left
  // in place.
  auto got = audit(json::Value{{"target", "~/DOCUMENTS"}});
  EXPECT_EQ(got.output,
            "Skipped '~/DOCUMENTS': this is a macOS-protected directory. Scanning it would trigger "
            "a system permission prompt.");
  EXPECT_EQ(got.data, (json::Value{{"skipped", true}, {"reason", "macos_privacy"}}));
}

TEST_F(DiskAuditTest, MinimumKeepsStoredRowsAtAndLiveChildrenAbove) {
  // 1024 KB is exactly the 1 MB minimum, and a stored row at the minimum is kept.
  store(std::chrono::hours(1), {{home("data/exact"), "exact", 1024.0}});
  auto got = audit(json::Value{{"target", "~/data"}, {"min_size_mb", 1}});
  ASSERT_EQ(got.data["entries"].size(), 1u) << got.output;

  // Without the journal the next call has to measure the folder itself.
  fs::remove(journal_);
  // Exactly 1 MB, which the live scan leaves out; one byte more, as in the next file, is enough to
  // be listed.
  home_.write("live/exact", std::string(1024 * 1024, 'x'));
  home_.write("live/more", std::string(1024 * 1024 + 1, 'x'));
  got = audit(json::Value{{"target", "~/live"}, {"min_size_mb", 1}});
  ASSERT_EQ(got.data["entries"].size(), 1u) << got.output;
  EXPECT_EQ(got.data["entries"][0]["label"], "more");
  EXPECT_NE(got.output.find("  (live scan of ~/live)\n"), std::string::npos) << got.output;
}

TEST(DiskAuditText, SizeTextsAtTheEdges) {
  EXPECT_EQ(size_text(1023), "1023 KB");
  EXPECT_EQ(size_text(1024), "1.0 MB");
  // The unit is chosen before rounding: 1048575 KB is below 1 GB, so it stays in MB, and 1023.999
  // rounds up to 1024.0.
  EXPECT_EQ(size_text(1048575), "1024.0 MB");
  EXPECT_EQ(size_text(1048576), "1.0 GB");
}

TEST(DiskAuditText, RefusesInputOutsideItsSchema) {
  FixtureRunner runner;
  DiskAudit tool(runner, std::nullopt);
  // One input for each kind of misfit: a number below the minimum, a wrong type and an unknown
  // key.
  for (const auto& input : {json::Value{{"min_size_mb", -1}}, json::Value{{"target", 3}},
                            json::Value{{"extra", true}}}) {
    auto got = tool.execute(input);
    // A refusal is a successful Result that carries the error in its data, not a failed one.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, (json::Value{{"error", "invalid_input"}}));
  }
}

}  // namespace
}  // namespace zarn::platform::macos::disk_audit
