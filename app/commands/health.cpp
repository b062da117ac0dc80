/*
 * Turns the check rows stored in the journal into a score, a history and a text report, and opens
 * the macOS settings page that belongs to a check. Scanners write rows, the rows of the latest
 * write of each scan type become check results plus a tally, and those results are graded.
 * Commands that read the journal take its mutex once for the whole operation, and the helpers
 * beneath them do not lock. Scores and history are answered as JSON text inside a JSON string, so
 * a reader parses twice.
 */
#include "app/commands/health.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "app/health/machine_context.hpp"
#include "app/health/security_scanners.hpp"
#include "app/health/system_scanners.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/health.hpp"
#include "app/journal/scans.hpp"
#include "app/mac_tools/settings_pages.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::commands::health {
namespace sj = safety::journal;

namespace {

// Matching is exact, so "PASS" and a missing text both come out as Fail. Unknown checks have to be
// filtered out before this call, or they would be graded as failures too.
zh::CheckStatus status_of(const std::optional<std::string>& text) {
  if (text == "pass") return zh::CheckStatus::Pass;
  if (text == "warn") return zh::CheckStatus::Warn;
  return zh::CheckStatus::Fail;
}

// Scoring and keeping, with the journal lock held.
Outcome score_and_keep(sj::Db& db) {
  auto gathered = gather_all_checks(db);
  // With nothing to grade, the answer is the text "null" and no history row is written. That
  // includes a journal whose current checks are all unknown.
  if (gathered.checks.empty()) return json::Ordered("null");
  auto score = zh::compute_score(std::move(gathered.checks), std::nullopt, std::nullopt);
  auto categories = json::Ordered::array();
  for (const auto& c : score.categories) categories.push_back(zh::to_json(c));
  // Each call with something to score adds a row under a fresh id, even when the score has not
  // changed. The result of the insert is dropped, so the caller gets the score even when the row
  // could not be kept.
  sj::HealthScoreRecord record{.id = uuid::new_v4(),
                               .score = score.overall_score,
                               .grade = std::string(1, score.grade),
                               .categories = json::dump(categories),
                               .computed_at = score.computed_at,
                               .device_id = std::nullopt};
  (void)sj::health::insert_health_score(db, record);
  return json::Ordered(json::dump(zh::to_json(score)));
}

// The cast to a reference throws std::bad_cast if the state holds another kind of connection.
sj::Db& journal_db(app::AppState& state) {
  return dynamic_cast<sj::Connection&>(*state.db->connection).db();
}

// Counts pieces, not bytes: the box characters take three bytes each in UTF-8, so the fill
// constructor of std::string cannot repeat them. Zero or a negative count gives an empty text.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string_view display_name(zh::Category c) {
  switch (c) {
    case zh::Category::Security:
      return "Security";
    case zh::Category::Updates:
      return "Updates";
    case zh::Category::Performance:
      return "Performance";
    case zh::Category::Backups:
      return "Backups";
    case zh::Category::Network:
      return "Network";
  }
  return "";
}

std::string_view icon(zh::CheckStatus s) {
  switch (s) {
    case zh::CheckStatus::Pass:
      return "\u2713";
    case zh::CheckStatus::Warn:
      return "\u26a0";
    case zh::CheckStatus::Fail:
      return "\u2717";
  }
  return "";
}

Answer to_answer(Outcome outcome) {
  if (!outcome) return Answer::error(std::move(outcome.error()));
  return Answer::value(*outcome);
}

}  // namespace

namespace {

// The checks of the scan type's current run into `out`; every one of them,
// unknown ones too, into `tally`.
void read_checks(sj::Db& db, std::string_view scan_type, zh::Category category,
                 std::vector<zh::CheckResult>& out, zh::CheckTally& tally) {
  auto rows =
      sj::scans::query_scan_results(db, scan_type, std::nullopt, std::nullopt, std::nullopt, 100);
  // A failed read leaves both outputs as they were, so the type adds nothing to the score or the
  // tally.
  if (!rows) return;
  // The latest write of this scan type is the current run; a row it did not
  // replace is what an earlier run found, not the computer's state now.
  std::optional<rfc3339::TimePoint> latest;
  // Two passes are needed because the newest time must be known before any row can be judged, and
  // the rows do not come ordered by time.
  for (const auto& row : *rows) {
    auto at = rfc3339::parse(row.scanned_at);
    if (at && (!latest || *at > *latest)) latest = *at;
  }
  for (const auto& row : *rows) {
    auto at = rfc3339::parse(row.scanned_at);
    // With rows at 10:00 and 10:05 only the 10:05 ones go on, and a row whose time cannot be
    // parsed is dropped. If no row has a readable time, latest stays empty and every row counts.
    if (latest && (!at || *at < *latest)) continue;
    // A null status is a check with a result: it scores as a failure.
    tally.add(row.value_text ? std::string_view(*row.value_text) : std::string_view("fail"));
    // Already tallied above, but it never becomes a check result, so it is reported as unchecked
    // without lowering the grade.
    if (row.value_text == zh::kUnknown) continue;
    out.push_back({.id = row.path.value_or(""),
                   .category = category,
                   .label = row.key.value_or(""),
                   .status = status_of(row.value_text),
                   .detail = row.metadata.value_or("")});
  }
}

}  // namespace

std::vector<zh::CheckResult> checks_from_scan_results(sj::Db& db, std::string_view scan_type,
                                                      zh::Category category) {
  std::vector<zh::CheckResult> out;
  zh::CheckTally ignored;
  read_checks(db, scan_type, category, out, ignored);
  return out;
}

// Results are appended type by type, so the checks keep the order of this table. Takes no lock
// itself; the commands here call it with the journal mutex held.
GatheredChecks gather_all_checks(sj::Db& db) {
  const std::pair<std::string_view, zh::Category> types[] = {
      {"security", zh::Category::Security},
      {"updates", zh::Category::Updates},
      {"backups", zh::Category::Backups},
      {"performance", zh::Category::Performance},
      {"network", zh::Category::Network}};
  GatheredChecks all;
  for (auto [type, category] : types) read_checks(db, type, category, all.checks, all.tally);
  return all;
}

ScannerSet check_scanners(proc::ProgramRunner& runner, zh::DiskSpaceReader disk_space) {
  ScannerSet set;
  set.push_back(std::make_unique<zh::SecurityScanner>(runner));
  set.push_back(std::make_unique<zh::UpdateScanner>(runner));
  set.push_back(std::make_unique<zh::BackupScanner>(runner));
  set.push_back(std::make_unique<zh::PerformanceScanner>(runner, std::move(disk_space)));
  set.push_back(std::make_unique<zh::NetworkScanner>(runner));
  return set;
}

// Scans and scores inside one blocking job and waits for it. The caller must not hold
// journal.mutex, because the job takes it while this function is waiting for the result.
Outcome run_health_check(app::Journal& journal, sj::Db& db, ScannerSet scanners) {
  // The job refers to journal and db by reference, which holds because get() below waits for it to
  // finish. The scanners are unique pointers, so the job can be moved but not copied.
  auto job = proc::tracked_spawn_blocking([&journal, &db,
                                           scanners = std::move(scanners)]() -> Outcome {
    // One lock spans all scans and the scoring, so no other holder of the mutex can change the
    // rows in between.
    std::lock_guard lock(journal.mutex);
    for (const auto& scanner : scanners) {
      // A failed scan is logged and the loop goes on, so the remaining scanners still run. The
      // score then uses whatever rows the journal holds for the failed type.
      auto ticked = scanner->tick(std::chrono::seconds(60), db);
      if (ticked) continue;
      std::string_view kind = scanner->scan_type();
      std::string_view word = kind == "updates" ? "update" : kind == "backups" ? "backup" : kind;
      // The precision is passed along because a string_view need not end in a null byte.
      std::fprintf(stderr, "[health] %.*s scan failed: %s\n", static_cast<int>(word.size()),
                   word.data(), ticked.error().text().c_str());
    }
    return score_and_keep(db);
  });
  try {
    // A standard exception that escapes the job comes out here and becomes an ordinary error
    // answer.
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Scanner task failed: ") + e.what());
  }
}

// Not a pure read: when there is anything to score, this also adds a row to the history.
Outcome get_health_score(app::Journal& journal, sj::Db& db) {
  std::lock_guard lock(journal.mutex);
  return score_and_keep(db);
}

Outcome get_health_history(app::Journal& journal, sj::Db& db, std::optional<std::uint64_t> limit) {
  std::uint64_t n = limit.value_or(30);
  std::lock_guard lock(journal.mutex);
  // The limit arrives unsigned but the query takes a signed one. Without the cap, 2^64 - 1 would
  // turn into -1.
  auto records = sj::health::list_health_scores(
      db, n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n));
  if (!records) return std::unexpected(records.error().text());
  auto array = json::Ordered::array();
  for (const auto& r : *records) array.push_back(sj::to_json(r));
  return json::Ordered(json::dump(array));
}

std::string device_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The call is told one byte less than the zeroed buffer holds, so a terminator remains even when
  // a long name is cut without one.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Unknown";
  std::string name(buffer);
  if (!tools::text::is_valid_utf8(name)) return "Unknown";
  return name;
}

std::string report_text(const zh::HealthScore& score, std::string_view device, std::string_view os,
                        rfc3339::TimePoint now, std::size_t not_checked) {
  std::string out;
  out += "\u2554" + repeat("\u2550", 42) + "\u2557\n";
  // 9 spaces, the 18 characters of the title and 15 spaces fill the 42 columns between the side
  // bars; a title of another length needs other padding.
  out += "\u2551" + std::string(9, ' ') + "Zarn health report" + std::string(15, ' ') + "\u2551\n";
  out += "\u255a" + repeat("\u2550", 42) + "\u255d\n";
  out += "\n";
  out += fmt::format("Device:     {}\n", device);
  out += fmt::format("OS:         {}\n", os);
  // The time is cut, not rounded: 09:15:27.5 prints as 09:15.
  out += fmt::format("Generated:  {:%Y-%m-%d %H:%M} UTC\n",
                     std::chrono::floor<std::chrono::seconds>(now));
  out += "\n";
  out += fmt::format("Overall Score: {} ({})\n", score.overall_score, score.grade);
  if (not_checked > 0) {
    // Counted from the score itself, so the line and the grades agree.
    zh::CheckTally tally{.unknown = not_checked};
    // A warning has a result but has not passed. One pass, one warning and one failure with
    // not_checked at 9 give "1/3 checks passed, 9 could not be checked".
    for (const auto& category : score.categories) {
      for (const auto& check : category.checks) {
        ++tally.with_result;
        if (check.status == zh::CheckStatus::Pass) ++tally.passed;
      }
    }
    out += zh::tally_text(tally) + "\n";
  }
  // 44 is the 42 columns of the box plus its two corners.
  const std::string separator = repeat("\u2500", 44);
  out += separator + "\n";
  for (const auto& category : score.categories) {
    out += "\n";
    out += fmt::format("\u25b8 {} \u2014 {} ({})\n", display_name(category.category),
                       category.score, category.grade);
    for (const auto& check : category.checks) {
      out += fmt::format("  {} {} \u2014 {}\n", icon(check.status), check.label, check.detail);
    }
  }
  out += "\n" + separator + "\n";
  out += fmt::format("Generated by Zarn ({})\n", kProductWebAddress);
  out += "Health data collected locally on this device.\n";
  return out;
}

// Grades the stored checks afresh but, unlike the score commands, adds nothing to the history.
Outcome export_health_report(app::Journal& journal, sj::Db& db) {
  std::lock_guard lock(journal.mutex);
  auto gathered = gather_all_checks(db);
  if (gathered.checks.empty())
    return std::unexpected("No health data available. Run a health check first.");
  // Only the checks are moved out; the tally is a separate member and is still read below.
  auto score = zh::compute_score(std::move(gathered.checks), std::nullopt, std::nullopt);
  return json::Ordered(report_text(score, device_name(),
                                   zh::platform_display_name(zh::build_platform()), rfc3339::now(),
                                   gathered.tally.unknown));
}

std::expected<std::string, std::string> fix_page(std::string_view check_id) {
  constexpr std::string_view software_update =
      "x-apple.systempreferences:com.apple.Software-Update-Settings.extension";
  constexpr std::string_view time_machine =
      "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension";
  // Ids are compared exactly, letter case included, and several ids may share one page.
  const std::pair<std::string_view, std::string_view> pages[] = {
      {"security.firewall",
       "x-apple.systempreferences:com.apple.Network-Settings.extension?Firewall"},
      {"security.filevault", "x-apple.systempreferences:com.apple.preference.security?FDE"},
      {"security.gatekeeper", "x-apple.systempreferences:com.apple.preference.security?General"},
      {"security.screen_lock",
       "x-apple.systempreferences:com.apple.Lock-Screen-Settings.extension"},
      {"security.xprotect", software_update},
      {"updates.os", software_update},
      {"backups.timemachine", time_machine},
      {"backups.timemachine_dest", time_machine},
  };
  for (auto [id, page] : pages) {
    if (id == check_id) return std::string(page);
  }
  if (check_id == "security.sip") {
    return std::unexpected("SIP must be changed from Recovery Mode (csrutil enable)");
  }
  return std::unexpected(fmt::format("No settings pane for check: {}", check_id));
}

Outcome open_health_fix(std::string_view check_id, const Launch& launch,
                        bool opens_settings_pages) {
  // Looked up first, so a refusal about the check itself wins over the one about the system.
  auto page = fix_page(check_id);
  if (!page) return std::unexpected(page.error());
  // Elsewhere "open" would start, find no handler for the address and fail
  // unseen, while the answer said the page was open.
  if (!opens_settings_pages) {
    return std::unexpected(
        "The settings page for this check cannot be opened on this system: it belongs to the "
        "macOS System Settings app, which this computer does not have.");
  }
  proc::Cmd cmd("open");
  cmd.arg(*page);
  // Success means that the program was started, not that the page appeared.
  if (auto started = launch(cmd); !started) {
    return std::unexpected("Failed to open settings: " + started.error().text());
  }
  // A real JSON null, unlike the string "null" of the score commands.
  return json::Ordered(nullptr);
}

// Ties command names and argument keys to the functions above. Those take their launcher, program
// runner and disk reader as parameters, and the real ones are chosen here.
void register_health_commands(Dispatcher& d) {
  (void)d.add("open_health_fix", [](Call& c) {
    return to_answer(open_health_fix(
        c.text("checkId"), [](const proc::Cmd& cmd) { return cmd.launch_inner(false); },
        settings_pages::system_opens_settings_pages()));
  });
  (void)d.add("export_health_report", [](Call& c) {
    return to_answer(export_health_report(*c.state().db, journal_db(c.state())));
  });
  (void)d.add("get_health_history", [](Call& c) {
    return to_answer(
        get_health_history(*c.state().db, journal_db(c.state()), c.optional_number("limit")));
  });
  (void)d.add("run_health_check", [](Call& c) {
    // The scanners are built anew for every call, since run_health_check takes ownership of the
    // set.
    return to_answer(
        run_health_check(*c.state().db, journal_db(c.state()),
                         check_scanners(zh::system_runner(), zh::disk_space_reader())));
  });
  (void)d.add("get_health_score", [](Call& c) {
    return to_answer(get_health_score(*c.state().db, journal_db(c.state())));
  });
}

}  // namespace zarn::commands::health
