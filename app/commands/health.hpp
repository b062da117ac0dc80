// The health commands: run the five check scanners and score what they
// stored, score without scanning, the score history, the text report, and
// the settings page that fixes a check.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/health/scanner.hpp"
#include "app/journal/db.hpp"
#include "zarn-health/score.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::commands::health {

namespace zh = zarn::health;

// The product's web address named at the foot of the report.
inline constexpr std::string_view kProductWebAddress = "https://zarn.app";

using Outcome = std::expected<json::Ordered, std::string>;

// The current checks of one scan type: at most 100 rows, highest value
// first. Only the rows of that type's latest write count (an older row is a
// check the last run could not make), and unknown checks are not scored.
std::vector<zh::CheckResult> checks_from_scan_results(safety::journal::Db& db,
                                                      std::string_view scan_type,
                                                      zh::Category category);
// The scored checks of the five scan types (security, updates, backups,
// performance, network, in that order) and the tally of every current check,
// those that could not be checked included.
struct GatheredChecks {
  std::vector<zh::CheckResult> checks;
  zh::CheckTally tally;
};
GatheredChecks gather_all_checks(safety::journal::Db& db);

// The five check scanners in the order the health check runs them.
using ScannerSet = std::vector<std::unique_ptr<zh::Scanner>>;
ScannerSet check_scanners(proc::ProgramRunner& runner, zh::DiskSpaceReader disk_space);

// Each answers the JSON text of a HealthScore as a string, or the string
// "null" when no check is stored.
Outcome run_health_check(app::Journal& journal, safety::journal::Db& db, ScannerSet scanners);
Outcome get_health_score(app::Journal& journal, safety::journal::Db& db);
Outcome get_health_history(app::Journal& journal, safety::journal::Db& db,
                           std::optional<std::uint64_t> limit);
Outcome export_health_report(app::Journal& journal, safety::journal::Db& db);

// The report for a score, as of `now`, for the computer named `device`
// running the system named `os` ("Linux" on this build). When `not_checked`
// checks could not be checked, a line under the overall score counts them
// beside the scored ones.
std::string report_text(const zh::HealthScore& score, std::string_view device, std::string_view os,
                        rfc3339::TimePoint now, std::size_t not_checked = 0);
// The host name, or "Unknown" when it cannot be read or is not UTF-8.
std::string device_name();

// The System Settings page that fixes `check_id`, or the refusal text.
std::expected<std::string, std::string> fix_page(std::string_view check_id);
// Starts "open" on the page without waiting; `launch` is the seam tests fill.
// Where the system has no System Settings app (`opens_settings_pages` false:
// any system but macOS) nothing starts and the answer says the page cannot
// be opened here.
using Launch = std::function<Result<void>(const proc::Cmd&)>;
Outcome open_health_fix(std::string_view check_id, const Launch& launch, bool opens_settings_pages);

void register_health_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::health
