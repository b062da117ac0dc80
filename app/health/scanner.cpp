/*
 * Runs programs for the health checks, reads their answers, and turns finished checks into journal
 * rows with a one-line summary. A scanner gets text through probe or text_read, judges it into
 * RawCheck records, and hands those to store_checks, which tallies and writes them in one step.
 * The remaining functions are readers for single facts: startup items, boot time and backup time.
 * They report unusable input through an empty optional, an empty string or a folder count, so
 * callers can tell "no answer" from a bad one.
 */
#include "app/health/scanner.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "app/config/env.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::health {

std::vector<safety::journal::ScanResultInput> checks_to_results(const std::vector<RawCheck>& checks,
                                                                std::string_view category,
                                                                std::int64_t generation) {
  std::vector<safety::journal::ScanResultInput> rows;
  rows.reserve(checks.size());
  for (const auto& check : checks) {
    // The comparison is exact, so "Pass" scores 0, and so does an unknown status. Only value_text
    // tells an unknown check from a failed one in the stored row.
    double value = check.status == "pass" ? 100.0 : check.status == "warn" ? 50.0 : 0.0;
    rows.push_back({.path = std::string(check.id),
                    .category = std::string(category),
                    .key = std::string(check.label),
                    .value_num = value,
                    .value_text = std::string(check.status),
                    .metadata = check.detail,
                    .stale = false,
                    .generation = generation});
  }
  return rows;
}

void CheckTally::add(std::string_view status) {
  if (status == kUnknown) {
    ++unknown;
    return;
  }
  ++with_result;
  if (status == "pass") ++passed;
}

std::string tally_text(const CheckTally& tally) {
  // "0/0 checks passed" would read as a computer that passed nothing.
  if (tally.with_result == 0 && tally.unknown == 1) return "The only check could not be checked";
  if (tally.with_result == 0 && tally.unknown > 1)
    return fmt::format("None of the {} checks could be checked", tally.unknown);
  // An empty set of checks also ends up here and reads "0/0 checks passed".
  std::string text = fmt::format("{}/{} checks passed", tally.passed, tally.with_result);
  if (tally.unknown > 0) text += fmt::format(", {} could not be checked", tally.unknown);
  return text;
}

Result<TickOutcome> store_checks(safety::journal::Db& db, std::string_view scan_type,
                                 const std::vector<RawCheck>& checks) {
  CheckTally tally;
  for (const auto& c : checks) tally.add(c.status);
  // The scan type doubles as the category of each row, and the generation is 1 on every tick.
  auto written = safety::journal::scans::upsert_scan_results(
      db, scan_type, checks_to_results(checks, scan_type, 1));
  if (!written) return std::unexpected(written.error());
  return TickOutcome{tally_text(tally), 100, true};
}

std::string ProbeRun::answer() const {
  // An exit status that is absent also differs from 0, so such a run answers nothing.
  if (!ran || exit != 0) return "";
  return std::string(env::trim_unicode_space(stdout_text));
}

ProbeRun probe(proc::ProgramRunner& runner, const proc::Cmd& cmd) {
  ProbeRun run;
  auto out = runner.run(cmd);
  if (!out) return run;
  // A run stopped for time or memory keeps its partial output, but with ran false answer() will
  // not pass that on as a full answer.
  run.ran = !out->timed_out && !out->memory_exceeded;
  run.exit = out->exit;
  run.stdout_text = out->stdout_text();
  run.stderr_text = out->stderr_text();
  return run;
}

std::string text_read(proc::ProgramRunner& runner, std::string_view program,
                      std::initializer_list<std::string_view> args) {
  return probe(runner, proc::Cmd(program).args(args)).answer();
}

DiskSpaceReader disk_space_reader(proc::ProgramRunner& runner) {
  // The reader keeps a reference to the runner, so the runner must outlive it; system_runner()
  // lives until the program ends.
  return [&runner](const std::filesystem::path& path) {
    return disk_space::df_k(runner, path.string());
  };
}

proc::ProgramRunner& system_runner() {
  static proc::SystemRunner runner;
  return runner;
}

namespace {

// The count of a folder that can be listed; nothing for one that cannot.
std::optional<std::uint64_t> listed_plist_count(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    // An error midway ends the count and keeps what was found so far; only a folder that cannot be
    // opened gives nothing.
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // The last dot decides: "a.b.plist" counts, while "plist" and ".plist" have no extension.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) == "plist") ++count;
  }
  return count;
}

}  // namespace

std::uint64_t count_plist_files(const std::filesystem::path& folder) {
  return listed_plist_count(folder).value_or(0);
}

StartupItems count_startup_items(const std::filesystem::path& root) {
  std::filesystem::path user = "Library/LaunchAgents";
  if (const char* home = std::getenv("HOME"); home && tools::text::is_valid_utf8(home)) {
    user = std::filesystem::path(home) / "Library/LaunchAgents";
  }
  StartupItems items;
  auto add = [&items](const std::filesystem::path& folder, std::uint64_t& to) {
    // A folder that cannot be listed adds nothing and is left out of folders_listed, which keeps
    // "no folders" apart from "empty folders".
    if (auto n = listed_plist_count(folder)) {
      to += *n;
      ++items.folders_listed;
    }
  };
  add(user, items.agents);
  add(root / "Library/LaunchAgents", items.agents);
  add(root / "Library/LaunchDaemons", items.daemons);
  return items;
}

std::optional<std::int64_t> parse_boot_time(std::string_view answer) {
  constexpr std::string_view marker = "sec = ";
  auto at = answer.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + marker.size());
  // "usec = " contains the marker too. From "{ sec = 1000, usec = 0 }" this cut leaves "1000, u",
  // and the cut at the comma leaves "1000".
  rest = rest.substr(0, rest.find(marker));
  rest = rest.substr(0, rest.find(','));
  rest = env::trim_unicode_space(rest);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // parse_u64 accepts a leading "+" of its own, so without this test "-+5" would be read as -5.
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  auto magnitude = parse_u64(rest);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
    // overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

namespace {

// Takes exactly n digits off the front of s. On failure s is unchanged, but out may hold a partial
// number.
bool read_digits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_backup_time(std::string_view answer) {
  auto slash = answer.rfind('/');
  std::string_view s = slash == std::string_view::npos ? answer : answer.substr(slash + 1);
  constexpr std::string_view apfs_suffix = ".backup";
  if (s.ends_with(apfs_suffix)) s.remove_suffix(apfs_suffix.size());
  int y, mo, d, h, mi, se;
  // Each step consumes text and the chain stops at the first mismatch, so the order is the format
  // itself. "2024-09-18-112233" gives 11:22:33, and the final empty test refuses trailing text.
  if (!read_digits(s, 4, y) || !take(s, '-') || !read_digits(s, 2, mo) || !take(s, '-') ||
      !read_digits(s, 2, d) || !take(s, '-') || !read_digits(s, 2, h) || !read_digits(s, 2, mi) ||
      !read_digits(s, 2, se) || !s.empty()) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. A second of 60 is let through and carries into the
  // next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

}  // namespace zarn::health
