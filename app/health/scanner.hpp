// What every background scanner is, the record of one check, and the common
// tick of the five check scanners: run the probes, store one row per check,
// answer how many of the checks with a result passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/proc.hpp"
#include "app/journal/db.hpp"
#include "app/journal/scans.hpp"
#include "app/mac_tools/disk_space.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "zarn-tools/base/error.hpp"

namespace zarn::health {

struct TickOutcome {
  std::string message;
  std::uint32_t progress_pct = 0;
  bool done = false;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual std::string_view scan_type() const = 0;
  virtual std::string_view display_name() const = 0;
  // Blocking: starts programs and writes the journal; the caller holds the
  // journal lock throughout.
  virtual Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) = 0;
  virtual bool is_system_idle() { return true; }
};

// A probe that could not answer (its program missing, refused, stopped, or
// silent where silence proves nothing) gives this status: stored like any
// check, never scored, so an absent answer neither passes nor fails.
inline constexpr std::string_view kUnknown = "unknown";

struct RawCheck {
  std::string_view id;      // "security.firewall"
  std::string_view label;   // "Firewall"
  std::string_view status;  // "pass", "warn", "fail" or kUnknown
  std::string detail;
};

// The figures people read about a set of checks. Only a check with a result
// (any status but kUnknown) is counted as passed or not; the others are
// counted apart, so a computer whose checks cannot run here does not read as
// failing them.
struct CheckTally {
  std::size_t passed = 0;       // status exactly "pass"
  std::size_t with_result = 0;  // every status but kUnknown
  std::size_t unknown = 0;
  void add(std::string_view status);
};
// "{passed}/{with_result} checks passed", followed by ", {unknown} could not
// be checked" when any could not; when checks were made and none has a
// result, only that none could be checked.
std::string tally_text(const CheckTally& tally);

// One row per check, in order: path = id, key = label, value 100/50/0 for
// pass/warn/anything else, value_text = status, metadata = detail.
std::vector<safety::journal::ScanResultInput> checks_to_results(const std::vector<RawCheck>& checks,
                                                                std::string_view category,
                                                                std::int64_t generation);

// Steps 2-5 of a check scanner's tick: store the rows under `scan_type` and
// answer their tally_text. Only the journal write can fail.
Result<TickOutcome> store_checks(safety::journal::Db& db, std::string_view scan_type,
                                 const std::vector<RawCheck>& checks);

// One program run as the probes see it.
struct ProbeRun {
  bool ran = false;  // started and finished on its own (not refused, missing or stopped)
  std::optional<std::int32_t> exit;
  std::string stdout_text;  // lossily decoded, not trimmed
  std::string stderr_text;
  // The text read: trimmed standard output of a run that exited 0, else "".
  std::string answer() const;
};

ProbeRun probe(proc::ProgramRunner& runner, const proc::Cmd& cmd);
std::string text_read(proc::ProgramRunner& runner, std::string_view program,
                      std::initializer_list<std::string_view> args);

// The runner the application's scanners start real programs with.
proc::ProgramRunner& system_runner();

// Sizes of a volume in bytes, as df reports them.
using DiskSpace = disk_space::DiskFigures;
using DiskSpaceReader = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;

// df through the program runner.
DiskSpaceReader disk_space_reader(proc::ProgramRunner& runner = system_runner());

// Entries directly in `folder` whose name has the extension "plist", exactly
// (of any kind; a name that only starts with its dot has none). A folder that
// cannot be read counts 0.
std::uint64_t count_plist_files(const std::filesystem::path& folder);

// HOME/Library/LaunchAgents (relative when HOME is unset or not text) plus
// `root`/Library/LaunchAgents, and `root`/Library/LaunchDaemons apart.
struct StartupItems {
  std::uint64_t agents = 0;
  std::uint64_t daemons = 0;
  std::size_t folders_listed = 0;  // of the three; 0 where none exists
};
StartupItems count_startup_items(const std::filesystem::path& root = "/");

// The boot time of "sysctl -n kern.boottime": the number after the first
// "sec = ", up to the next "," (or the next "sec = ", or the end).
std::optional<std::int64_t> parse_boot_time(std::string_view answer);

// An unsigned 64-bit decimal with an optional leading "+", nothing else.
using platform::macos::parse_u64;

// The time in a Time Machine backup name (the part after the last "/"),
// "%Y-%m-%d-%H%M%S" as UTC. APFS backup disks name it with ".backup" after
// the seconds; that suffix is read too, any other text is not.
std::optional<std::chrono::sys_seconds> parse_backup_time(std::string_view answer);

}  // namespace zarn::health
