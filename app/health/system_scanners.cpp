/*
 * Checks backups, machine health and network reachability by running system tools, asking for disk
 * space and counting startup items, then grading the results. The check functions only interpret
 * values they are given, and those that depend on time take `now` as a parameter, so their results
 * do not depend on the clock. Each run_probes gathers the inputs and collects the rows, and each
 * tick passes them to store_checks. Rows are handled in two ways when a value cannot be read:
 * uptime, disk and memory leave their row out, while the backup and network scanners report
 * unknown if a tool did not run.
 */
#include "app/health/system_scanners.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/config/env.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::health {
namespace {

std::chrono::sys_seconds now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The result is a view into `text`, so the caller must keep that string alive while using it. An
// empty view means no line matched; the line feed itself is not included.
std::string_view first_line_with(std::string_view text, std::string_view word) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.contains(word)) return line;
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return {};
}

// Whether the program's output, either stream and whatever its exit
// status, holds one of `phrases` (lower case), compared without case.
bool says_any(const ProbeRun& run, std::initializer_list<std::string_view> phrases) {
  // The line feed keeps a phrase from being formed by the end of one stream and the start of the
  // other.
  const std::string text = tools::text::ascii_lower(run.stdout_text + "\n" + run.stderr_text);
  for (auto phrase : phrases)
    if (text.contains(phrase)) return true;
  return false;
}

}  // namespace

RawCheck latest_backup_check(std::string_view answer, std::chrono::sys_seconds now) {
  constexpr std::string_view id = "backups.timemachine", label = "Time Machine Backup";
  // Empty text counts as no backup set up, so the caller must deal with a tool that did not run
  // before coming here.
  if (answer.empty() || answer.contains("No backups") || answer.contains("error")) {
    return {id, label, "fail", "Not configured"};
  }
  auto at = parse_backup_time(answer);
  if (!at) return {id, label, "warn", "Could not parse backup date"};
  // Negative for a backup in the past; dividing by -3600 turns it into positive whole hours. A
  // backup 30 hours old gives d = -108000 and h = 30, which warns as "1d ago". Exactly 24 hours
  // already warns, and 168 hours, seven days, fails.
  std::int64_t d = (*at - now).count();
  std::int64_t h = d / -3600;
  if (d > -86400) return {id, label, "pass", fmt::format("Last backup: {}h ago", h)};
  return {id, label, h >= 168 ? "fail" : "warn", fmt::format("Last backup: {}d ago", h / 24)};
}

RawCheck backup_destination_check(std::string_view answer) {
  bool ok = !answer.empty() && !answer.contains("No destinations") &&
            !tools::text::ascii_lower(answer).contains("error");
  if (ok)
    return {"backups.timemachine_dest", "Backup Destination", "pass",
            "Backup destination configured"};
  return {"backups.timemachine_dest", "Backup Destination", "fail",
          "No backup destination configured"};
}

std::optional<RawCheck> uptime_check(std::string_view boottime_answer,
                                     std::chrono::sys_seconds now) {
  auto boot = parse_boot_time(boottime_answer);
  if (!boot) return std::nullopt;
  std::int64_t s = now.time_since_epoch().count() - *boot;
  // The limits are 14 and 30 days in seconds. An uptime of 20 days is 1728000 seconds and warns;
  // day 30 itself fails.
  std::string_view status = s < 1209600 ? "pass" : s < 2592000 ? "warn" : "fail";
  return RawCheck{"performance.uptime", "System Uptime", status,
                  fmt::format("Last restart: {} days ago", s / 86400)};
}

std::optional<RawCheck> disk_free_check(const std::optional<DiskSpace>& space) {
  if (!space) return std::nullopt;
  std::uint64_t p = 0;
  // A total of zero would divide by zero below; p then stays 0.
  if (space->total_bytes > 0) {
    // Halves away from zero on U / T * 100, in whole numbers.
    std::uint64_t scaled = space->used_bytes * 100;
    // Adds one when twice the remainder reaches the total. With 895 of 1000 bytes used, 89500 /
    // 1000 is 89 with 500 left over, so p becomes 90. The cap at 100 covers a used figure larger
    // than the total.
    p = scaled / space->total_bytes +
        ((scaled % space->total_bytes) * 2 >= space->total_bytes ? 1 : 0);
    p = std::min<std::uint64_t>(p, 100);
  }
  constexpr std::uint64_t gb = 1000000000ULL;
  // Decimal gigabytes, rounded the same way: 1500000000 free bytes show as 2 GB.
  std::uint64_t g = space->available_bytes / gb + ((space->available_bytes % gb) * 2 >= gb ? 1 : 0);
  // Graded on the rounded figure, so the status always agrees with the percentage shown: 89.5%
  // reads as 90% and fails.
  std::string_view status = p >= 90 ? "fail" : p >= 80 ? "warn" : "pass";
  return RawCheck{"performance.disk_free", "Disk Space", status,
                  fmt::format("{}% used, {} GB free", p, g)};
}

RawCheck startup_items_check(const StartupItems& items) {
  // None of the three folders exists (any system but macOS): there was
  // nothing to count, which is not the same as no startup items.
  if (items.folders_listed == 0)
    return {"performance.startup_items", "Startup Items", kUnknown,
            "No launch agent folders on this system"};
  // The sum is a plain number, so this calls the overload below, which holds the limits: 29
  // passes, 30 warns, 50 fails.
  return startup_items_check(items.agents + items.daemons);
}

RawCheck startup_items_check(std::uint64_t count) {
  std::string_view status = count >= 50 ? "fail" : count >= 30 ? "warn" : "pass";
  return {"performance.startup_items", "Startup Items", status,
          fmt::format("{} startup items", count)};
}

std::optional<RawCheck> memory_check(std::string_view memsize_answer) {
  auto bytes = parse_u64(memsize_answer);
  if (!bytes) return std::nullopt;
  // The limits are 8 and 4 times 2^30 bytes, the same binary unit the message divides by, so a
  // machine with exactly 8 GB passes and shows "8 GB RAM".
  std::string_view status = *bytes >= 8589934592ULL   ? "pass"
                            : *bytes >= 4294967296ULL ? "warn"
                                                      : "fail";
  return RawCheck{"performance.memory", "System Memory", status,
                  fmt::format("{} GB RAM", *bytes / 1073741824ULL)};
}

RawCheck dns_check(const ProbeRun& run) {
  constexpr std::string_view id = "network.dns", label = "DNS Resolution";
  if (!run.ran) return {id, label, kUnknown, "DNS check could not run"};
  std::string answer = run.answer();
  // "Address" alone proves nothing, since nslookup also prints the address of the server it asked;
  // a failed lookup can contain it together with "can't find".
  if (answer.contains("Address") && !tools::text::ascii_lower(answer).contains("can't find")) {
    return {id, label, "pass", "DNS resolution working"};
  }
  if (says_any(run, {"can't find", "no servers could be reached", "timed out", "servfail",
                     "nxdomain", "refused"})) {
    return {id, label, "fail", "DNS resolution failed"};
  }
  return {id, label, kUnknown, "The DNS check gave an answer Zarn cannot read"};
}

RawCheck internet_check(const ProbeRun& run) {
  constexpr std::string_view id = "network.internet", label = "Internet Connectivity";
  if (!run.ran) return {id, label, kUnknown, "Connectivity check could not run"};
  std::string answer = run.answer();
  // The two wordings are those of BSD ping and Linux ping. Both rely on the scanner sending
  // exactly one packet.
  bool reached = answer.contains("1 packets received") || answer.contains("1 received");
  std::string latency;
  if (auto line = first_line_with(answer, "time="); !line.empty()) {
    // The 5 is the length of "time=", and the search cannot miss because the line was chosen for
    // containing it. From "time=12.3 ms" this keeps "12.3", as text and without parsing.
    std::string_view rest = line.substr(line.find("time=") + 5);
    rest = rest.substr(0, rest.find("time="));
    rest = env::trim_unicode_space(rest);
    latency = std::string(rest.substr(0, rest.find_first_of(" \t\r\f\v")));
  }
  // Success has to be settled before the phrases below are tried: ping's summary says
  // "transmitted" for an answered packet as well, so the other order would fail a working
  // connection.
  if (reached && !latency.empty()) {
    return {id, label, "pass", fmt::format("Internet reachable ({}ms latency)", latency)};
  }
  if (reached) return {id, label, "pass", "Internet reachable"};
  // ping ran and reports what it sent, or why it could not send.
  if (says_any(run, {"transmitted", "unreachable", "no route to host", "network is down",
                     "cannot resolve", "unknown host"})) {
    return {id, label, "fail", "No internet connectivity"};
  }
  return {id, label, kUnknown, "The connectivity check gave an answer Zarn cannot read"};
}

RawCheck gateway_check(const ProbeRun& run) {
  constexpr std::string_view id = "network.gateway", label = "Default Gateway";
  if (!run.ran) return {id, label, kUnknown, "Gateway check could not run"};
  std::string answer = run.answer();
  std::string_view line = first_line_with(answer, "gateway");
  auto colon = line.find(':');
  // Searching an empty line also finds no colon, so both cases land here. Only the explicit "not
  // in table" is a fail.
  if (line.empty() || colon == std::string_view::npos) {
    // macOS says so when there is no default route; any other answer (the
    // usage text of another route program, say) is not one this check reads.
    if (says_any(run, {"not in table"})) return {id, label, "fail", "No default gateway found"};
    return {id, label, kUnknown, "The default route could not be read on this system"};
  }
  std::string_view value = line.substr(colon + 1);
  value = value.substr(0, value.find(':'));
  return {id, label, "pass", std::string(env::trim_unicode_space(value))};
}

std::vector<RawCheck> BackupScanner::run_probes(std::chrono::sys_seconds now) {
  std::vector<RawCheck> checks;
  auto latest = probe(*runner_, proc::Cmd("tmutil").arg("latestbackup"));
  // Kept apart from the checks because they read an empty answer as a fail; a tmutil that could
  // not run says nothing about whether backups are set up.
  if (!latest.ran) {
    checks.push_back({"backups.timemachine", "Time Machine Backup", kUnknown,
                      "Time Machine could not be asked"});
  } else {
    checks.push_back(latest_backup_check(latest.answer(), now));
  }
  auto destination = probe(*runner_, proc::Cmd("tmutil").arg("destinationinfo"));
  if (!destination.ran) {
    checks.push_back({"backups.timemachine_dest", "Backup Destination", kUnknown,
                      "Time Machine could not be asked"});
  } else {
    checks.push_back(backup_destination_check(destination.answer()));
  }
  return checks;
}

Result<TickOutcome> BackupScanner::tick(std::chrono::nanoseconds, safety::journal::Db& db) {
  return store_checks(db, scan_type(), run_probes(now_seconds()));
}

// Returns between one and four rows. Only the startup items row is certain, as that check has an
// unknown state of its own.
std::vector<RawCheck> PerformanceScanner::run_probes(std::chrono::sys_seconds now) {
  std::vector<RawCheck> checks;
  if (auto c = uptime_check(text_read(*runner_, "sysctl", {"-n", "kern.boottime"}), now)) {
    checks.push_back(std::move(*c));
  }
  std::optional<DiskSpace> space;
  if (disk_space_) {
    // On current macOS user files live on the data volume, while "/" is the system volume; "/" is
    // asked only when the first path gives no figures. With no disk_space_ function set, the disk
    // row is left out.
    space = disk_space_("/System/Volumes/Data");
    if (!space) space = disk_space_("/");
  }
  if (auto c = disk_free_check(space)) checks.push_back(std::move(*c));
  auto items = count_startup_items(root_);
  checks.push_back(startup_items_check(items));
  if (auto c = memory_check(text_read(*runner_, "sysctl", {"-n", "hw.memsize"}))) {
    checks.push_back(std::move(*c));
  }
  return checks;
}

Result<TickOutcome> PerformanceScanner::tick(std::chrono::nanoseconds, safety::journal::Db& db) {
  return store_checks(db, scan_type(), run_probes(now_seconds()));
}

// The three probes do not depend on each other: a failed lookup does not stop the ping or the
// route query, so there are always three rows, which together help show where a connection breaks.
std::vector<RawCheck> NetworkScanner::run_probes() {
  std::vector<RawCheck> checks;
  checks.push_back(
      dns_check(probe(*runner_, proc::Cmd("nslookup").arg(std::string(kDnsProbeHost)))));
  // BSD ping takes -W in milliseconds: 3000 is the three seconds meant.
  checks.push_back(internet_check(probe(
      *runner_,
      proc::Cmd("ping").args({"-c", "1", "-W", "3000"}).arg(std::string(kPingProbeAddress)))));
  checks.push_back(
      gateway_check(probe(*runner_, proc::Cmd("route").args({"-n", "get", "default"}))));
  return checks;
}

Result<TickOutcome> NetworkScanner::tick(std::chrono::nanoseconds, safety::journal::Db& db) {
  return store_checks(db, scan_type(), run_probes());
}

}  // namespace zarn::health
