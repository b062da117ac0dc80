/*
 * Tests the health commands, mostly against real journal files in temporary directories: what is
 * scored, what is kept as history, and the exact texts of the report and the refusals. The journal
 * tests store check rows by hand or let the scanners run on recorded or real programs, then call
 * the command functions directly and parse what they return. Settings pages are tested with a fake
 * launcher, so no program starts there.
 */
#include "app/commands/health.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/journal/connection.hpp"
#include "app/journal/health.hpp"
#include "app/journal/scans.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::commands::health {
namespace {

namespace sj = safety::journal;
using platform::macos::testing::FixtureRunner;

// A journal file of its own, as the app opens one.
struct HealthJournal {
  // Declared first so that it is destroyed last, after the connection to the file inside it is
  // gone.
  sj::testing::TempDir dir;
  app::Journal journal;
  // Not owned: it points into the connection that journal holds and is valid only while that
  // connection stays in place.
  sj::Db* db = nullptr;

  HealthJournal() {
    auto opened = sj::schema::init_db((dir.path() / "journal.db").string());
    // Throws because the fatal ASSERT macros return from the function, which a constructor does
    // not allow.
    if (!opened) throw std::runtime_error(opened.error().text());
    journal.connection = std::make_unique<sj::Connection>(std::move(*opened));
    // Taken only after the database has moved into the connection; an address from before would
    // point at the moved-from object.
    db = &dynamic_cast<sj::Connection&>(*journal.connection).db();
  }

  void store(std::string_view type, std::vector<zh::RawCheck> checks) {
    // A failed assertion returns only from this helper: the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(zh::store_checks(*db, type, checks));
  }
};

// The framework builds a new fixture object for each test, so each one starts with an empty
// journal.
struct HealthFixture : ::testing::Test, HealthJournal {
  std::size_t history_size() {
    // -1 asks for the whole history. A read that fails counts as 0 entries.
    auto records = sj::health::list_health_scores(*db, -1);
    return records ? records->size() : 0;
  }
  json::Value score_json(const Outcome& outcome) {
    EXPECT_TRUE(outcome) << outcome.error();
    // The answer is a JSON string whose content is JSON text, so the string is taken out first and
    // then parsed.
    return json::Value::parse(outcome->get<std::string>());
  }
};

TEST_F(HealthFixture, EmptyJournalAnswersNullAndKeepsNothing) {
  EXPECT_EQ(get_health_score(journal, *db)->get<std::string>(), "null");
  EXPECT_EQ(history_size(), 0u);
  EXPECT_EQ(export_health_report(journal, *db).error(),
            "No health data available. Run a health check first.");
  EXPECT_EQ(get_health_history(journal, *db, 0)->get<std::string>(), "[]");
}

TEST_F(HealthFixture, NetworkOnlyScoresOneCategoryAndKeepsHistory) {
  store("network", {{"network.dns", "DNS Resolution", "pass", ""},
                    {"network.internet", "Internet Connectivity", "fail", ""}});
  auto score = score_json(get_health_score(journal, *db));
  // One pass and one failure in the only category give half of 100.
  EXPECT_EQ(score["overall_score"], 50);
  ASSERT_EQ(score["categories"].size(), 1u);
  EXPECT_EQ(score["categories"][0]["category"], "network");
  EXPECT_TRUE(score["device_id"].is_null());
  (void)get_health_score(journal, *db);
  // Two calls on unchanged checks leave two rows, because scoring keeps a row each time.
  EXPECT_EQ(history_size(), 2u);

  auto history =
      json::Value::parse(get_health_history(journal, *db, std::nullopt)->get<std::string>());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["score"], 50);
  // The history holds the categories as JSON text, not as a nested array.
  EXPECT_TRUE(history[0]["categories"].is_string());
  EXPECT_NE(history[0]["id"], history[1]["id"]);
  EXPECT_EQ(json::Value::parse(get_health_history(journal, *db, 1)->get<std::string>()).size(), 1u);
}

TEST_F(HealthFixture, OnlyTheLatestRunAndKnownAnswersAreScored) {
  store("updates", {{"updates.os", "macOS Updates", "pass", "Up to date"},
                    {"updates.brew", "Homebrew Packages", "fail", "12 outdated packages"}});
  // The next run could not look at Homebrew: its old row stays in the
  // journal but is not the computer's state now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This write gives updates.os a later time than the brew row, which makes it the current run.
  // Without the pause both writes could carry the same time, and the brew row would still count.
  store("updates", {{"updates.os", "macOS Updates", "pass", "Up to date"}});
  // A silent probe is neither a pass nor a fail.
  store("security", {{"security.screen_lock", "Screen Lock", zh::kUnknown, ""},
                     {"security.sip", "System Integrity Protection", "PASS", "x"}});
  // Of the four stored rows two remain: the brew row is too old and the screen lock is unknown.
  // Security comes first because the gathering order is fixed, although updates was stored first.
  auto checks = gather_all_checks(*db).checks;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].id, "security.sip");
  EXPECT_EQ(checks[0].status, zh::CheckStatus::Fail);  // letter case counts
  EXPECT_EQ(checks[1].id, "updates.os");
}

TEST_F(HealthFixture, RunHealthCheckOnTheRecordedMac) {
  FixtureRunner runner;
  // The disk space reader is left empty, and the fixture runner answers for the programs.
  auto outcome = run_health_check(journal, *db, check_scanners(runner, {}));
  auto score = score_json(outcome);
  std::vector<std::string> categories;
  for (const auto& c : score["categories"]) categories.push_back(c["category"]);
  // The score lists performance before backups, while the checks are gathered with backups first,
  // so the score has an order of its own.
  EXPECT_EQ(categories,
            (std::vector<std::string>{"security", "updates", "performance", "backups", "network"}));
  // The name lookup and the ping have no recording under the names they run
  // with: unknown, so only the gateway is scored.
  ASSERT_EQ(score["categories"][4]["checks"].size(), 1u);
  EXPECT_EQ(score["categories"][4]["checks"][0]["id"], "network.gateway");
  EXPECT_EQ(history_size(), 1u);
  // Shows that the update scan really went through the runner.
  EXPECT_GT(runner.count("softwareupdate"), 0u);
}

// The real programs of this Linux system: whatever only macOS can answer
// (its protections, Time Machine, software updates, launch agents, the
// BSD route) is unknown, so nothing is graded on a question nobody asked.
TEST_F(HealthFixture, OnThisSystemMacOnlyChecksAreUnknownAndNotScored) {
  auto score = score_json(
      run_health_check(journal, *db, check_scanners(zh::system_runner(), zh::disk_space_reader())));
  // Maps check id to stored status; the id is in the row's path. The rows are read directly
  // because unknown checks do not appear in the score.
  std::map<std::string, std::string> status;
  for (std::string_view type : {"security", "updates", "backups", "performance", "network"}) {
    auto rows =
        sj::scans::query_scan_results(*db, type, std::nullopt, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows) status[row.path.value_or("")] = row.value_text.value_or("");
  }
  for (std::string_view id :
       {"security.firewall", "security.filevault", "security.sip", "security.gatekeeper",
        "security.screen_lock", "security.xprotect", "updates.os", "backups.timemachine",
        "backups.timemachine_dest", "performance.startup_items", "network.gateway"}) {
    EXPECT_EQ(status[std::string(id)], zh::kUnknown) << id;
  }
  // The score is null when no check had a result. Otherwise security must be missing from it,
  // since the security checks listed above are all unknown.
  if (!score.is_null()) {
    for (const auto& c : score["categories"]) EXPECT_NE(c["category"], "security");
  }
  auto report = export_health_report(journal, *db);
  ASSERT_TRUE(report) << report.error();  // df measures "/" here
  EXPECT_NE(report->get<std::string>().find("\nOS:         Linux\n"), std::string::npos);
}

TEST_F(HealthFixture, ReportText) {
  std::vector<zh::CheckResult> checks = {
      {"security.firewall", zh::Category::Security, "Firewall", zh::CheckStatus::Pass, "on"},
      {"security.sip", zh::Category::Security, "System Integrity Protection", zh::CheckStatus::Warn,
       ""},
      {"network.dns", zh::Category::Network, "DNS Resolution", zh::CheckStatus::Fail, "down"},
  };
  auto score = zh::compute_score(checks, std::nullopt, std::nullopt);
  // The seconds and their fraction must not show in the report, which prints 09:15.
  auto now = *rfc3339::parse("2025-03-04T09:15:27.5+00:00");
  // A pass and a warning make security 75, so a warning is worth half a pass. The overall 56 is
  // not the plain mean of 75 and 0, which would be 37.5: security weighs more than network. With
  // not_checked left at 0 there is no count line.
  EXPECT_EQ(report_text(score, "mac.local", "macOS", now),
            "╔══════════════════════════════════════════╗\n"
            "║         Zarn health report               ║\n"
            "╚══════════════════════════════════════════╝\n"
            "\n"
            "Device:     mac.local\n"
            "OS:         macOS\n"
            "Generated:  2025-03-04 09:15 UTC\n"
            "\n"
            "Overall Score: 56 (D)\n"
            "────────────────────────────────────────────\n"
            "\n"
            "▸ Security — 75 (B)\n"
            "  ✓ Firewall — on\n"
            "  ⚠ System Integrity Protection — \n"
            "\n"
            "▸ Network — 0 (F)\n"
            "  ✗ DNS Resolution — down\n"
            "\n"
            "────────────────────────────────────────────\n"
            "Generated by Zarn (https://zarn.app)\n"
            "Health data collected locally on this device.\n");
  // The count line sits directly between the score and the separator. Its 3 is counted from the
  // score, while the 9 is the argument.
  EXPECT_NE(report_text(score, "mac.local", "macOS", now, 9)
                .find("\nOverall Score: 56 (D)\n1/3 checks passed, 9 could not be checked\n"
                      "────"),
            std::string::npos);
}

// Every figure made from the stored checks counts alike: the score grades
// only checks with a result, and the report counts those beside the ones
// that could not be checked, in the words of the scanners' summaries.
TEST(HealthFigures, CountOnlyChecksWithAResult) {
  using Stored = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;
  struct Case {
    const char* name;
    Stored stored;
    // The number of stored statuses other than unknown, over all types.
    std::size_t scored;
    const char* report_line;  // under the overall score; none when every check has a result
  };
  const auto u = zh::kUnknown;
  // In mostly_unknown the results are 1 from security, 3 from performance and 2 from network, so
  // 6, of which 4 pass. The unknown ones are 5 + 1 + 2 + 1 = 9.
  const Case cases[] = {
      {"every_check_a_result", {{"security", {"pass", "fail"}}, {"network", {"warn"}}}, 3, nullptr},
      {"mostly_unknown",
       {{"security", {u, u, u, u, u, "pass"}},
        {"updates", {u}},
        {"backups", {u, u}},
        {"performance", {"pass", "pass", "fail"}},
        {"network", {"pass", "warn", u}}},
       6,
       "4/6 checks passed, 9 could not be checked"},
      {"a_type_with_only_unknown",
       {{"updates", {u}}, {"backups", {"pass", "warn"}}},
       2,
       "1/2 checks passed, 1 could not be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new journal for each case, so the rows of one case cannot count in the next.
    HealthJournal j;
    for (const auto& [type, statuses] : c.stored) {
      std::vector<zh::RawCheck> checks;
      // Six ids, because the longest status list has six entries; a longer list needs more of
      // them. Types can share ids, since rows are kept apart by type.
      static const std::string ids[] = {"a", "b", "c", "d", "e", "f"};
      for (std::size_t i = 0; i < statuses.size(); ++i)
        checks.push_back({ids[i], "Check", statuses[i], "seen"});
      j.store(type, checks);
    }
    auto score = json::Value::parse(get_health_score(j.journal, *j.db)->get<std::string>());
    // A type with only unknown checks has no category in the score and so adds nothing to this
    // sum.
    std::size_t graded = 0;
    for (const auto& category : score["categories"]) graded += category["checks"].size();
    EXPECT_EQ(graded, c.scored);

    auto report = export_health_report(j.journal, *j.db);
    ASSERT_TRUE(report) << report.error();
    const std::string text = report->get<std::string>();
    const auto overall = text.find("Overall Score: ");
    ASSERT_NE(overall, std::string::npos);
    // Cuts out the one line after the overall score, from the newline that ends the score line up
    // to the next newline.
    const auto line_start = text.find('\n', overall) + 1;
    const std::string next = text.substr(line_start, text.find('\n', line_start) - line_start);
    if (c.report_line) {
      EXPECT_EQ(next, c.report_line);
    } else {
      // When every check has a result, the separator follows the score at once.
      EXPECT_EQ(next, "────────────────────────────────────────────");
    }
  }
}

TEST(HealthFix, PagesAndRefusals) {
  std::vector<std::string> opened;
  // Records the command instead of starting it, so the test can also tell when nothing was
  // launched.
  Launch launch = [&](const proc::Cmd& cmd) -> Result<void> {
    opened.push_back(std::get<std::string>(cmd.program()) + " " + cmd.arguments().at(0));
    return {};
  };
  EXPECT_TRUE(open_health_fix("updates.os", launch, true));
  // The command is built with the bare name "open", yet its program reads back as a full path.
  EXPECT_EQ(opened, (std::vector<std::string>{
                        "/usr/bin/open "
                        "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"}));
  EXPECT_EQ(open_health_fix("security.sip", launch, true).error(),
            "SIP must be changed from Recovery Mode (csrutil enable)");
  // The id differs from a listed one only in letter case, and that is enough for a refusal.
  EXPECT_EQ(open_health_fix("Security.Firewall", launch, true).error(),
            "No settings pane for check: Security.Firewall");
  EXPECT_EQ(open_health_fix("updates.brew", launch, true).error(),
            "No settings pane for check: updates.brew");
  // Still one: the refusals above returned before the launcher was reached.
  EXPECT_EQ(opened.size(), 1u);
  Launch failing = [](const proc::Cmd&) -> Result<void> {
    return std::unexpected(Error{"no open"});
  };
  // The launcher's own error text is appended to the message.
  EXPECT_EQ(open_health_fix("security.firewall", failing, true).error(),
            "Failed to open settings: no open");

  // Without the Settings app (this build's system) nothing starts; refusals
  // about the check itself still come first.
  opened.clear();
  EXPECT_EQ(open_health_fix("security.firewall", launch, false).error(),
            "The settings page for this check cannot be opened on this system: it belongs to the "
            "macOS System Settings app, which this computer does not have.");
  // The page lookup comes before the system check, so the text is the same as where settings pages
  // can be opened.
  EXPECT_EQ(open_health_fix("security.sip", launch, false).error(),
            "SIP must be changed from Recovery Mode (csrutil enable)");
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace zarn::commands::health
