/*
 * Runs sysctl, df and ps in turn, reads their text into numbers and names the first cause that
 * holds in the order cpu, memory, disk, thermal, healthy. The readers answer zero, or skip a row,
 * when text cannot be read, so a program that fails leaves gaps in the figures and the call still
 * answers. The process rows are parsed once and sorted as two copies, by memory and by CPU; the
 * cpu and thermal rules read the CPU copy. Each signal is worked out before the chain runs, so a
 * cause that lost to an earlier one still shows in the data.
 */
#include "app/mac_tools/performance_diagnose.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/mac_tools/disk_space.hpp"
#include "app/mac_tools/mac_tool.hpp"

namespace zarn::platform::macos::performance {
namespace {

// Matched as case-sensitive prefixes of the process name, so "mdworker" also covers
// "mdworker_shared".
constexpr std::string_view kProtectedNames[] = {
    "kernel_task", "WindowServer",   "launchd", "logd",   "mds",        "mds_stores",
    "mdworker",    "trustd",         "backupd", "cloudd", "coreaudiod", "spotlightknowledged",
    "bird",        "softwareupdated"};
// Matched against the start of the full command. The closing slash keeps a folder whose name
// merely begins the same way from matching.
constexpr std::string_view kProtectedPaths[] = {"/System/", "/usr/libexec/", "/usr/sbin/",
                                                "/usr/lib/"};

// The whole text must be a number: "12.5%" gives 0. from_chars takes no leading plus, hence the
// strip, but it does accept "nan" and "inf"; those become 0 because a NaN would break the ordering
// the sorts depend on.
double read_float(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// The digit check runs before the plus is dropped, so "+-5" is refused instead of being read as
// -5. Empty text and numbers beyond 64 bits give nullopt.
std::optional<std::int64_t> read_i64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string s(text.starts_with('+') ? text.substr(1) : text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// With one place, 34.56 becomes 345.6, then 346, then 34.6.
double round_to(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;  // halves away from zero
}

json::Value sample_json(const ProcSample& s) {
  return json::Value{{"pid", s.pid},
                     {"name", s.name},
                     {"cpu_pct", round_to(s.cpu, 1)},
                     {"mem_mb", static_cast<std::int64_t>(std::llround(s.mem_mb))},
                     {"system", s.protected_process}};
}

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned time.
std::uint64_t system_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Either match is enough: "/sbin/launchd" lies in none of the folders and is caught by its name,
// while "/usr/libexec/busyd" is caught by its path.
bool is_protected(std::string_view name, std::string_view command) {
  for (auto word : kProtectedNames)
    if (name.starts_with(word)) return true;
  for (auto folder : kProtectedPaths)
    if (command.starts_with(folder)) return true;
  return false;
}

std::vector<ProcSample> parse_processes(std::string_view ps_output) {
  std::vector<ProcSample> out;
  for (auto line : split_lines(ps_output)) {
    auto words = split_fields(line);
    // The first three fields are pid, memory and CPU; all later ones belong to the command, which
    // may hold spaces. They are joined by single spaces, so a run of spaces in a path shrinks to
    // one.
    if (words.size() < 3) continue;
    std::string command;
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (!command.empty()) command += ' ';
      command += words[i];
    }
    // A row of exactly three fields passes the size check but has no command, and is dropped here.
    if (command.empty()) continue;
    // An unreadable pid drops the row, while an unreadable memory or CPU figure counts as 0 and
    // keeps it.
    auto pid = read_i64(words[0]);
    if (!pid) continue;
    ProcSample s;
    s.pid = *pid;
    s.mem_mb = read_float(words[1]) / 1024.0;
    s.cpu = read_float(words[2]);
    auto slash = command.rfind('/');
    s.name = slash == std::string::npos ? command : command.substr(slash + 1);
    s.protected_process = is_protected(s.name, command);
    out.push_back(std::move(s));
  }
  return out;
}

double parse_swap_gb(std::string_view swapusage) {
  auto words = split_fields(swapusage);
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] != "used" || words[i + 1] != "=") continue;
    std::string_view word = words[i + 2];
    std::string_view number = word;
    // Strips the unit from the end: "2.50G" leaves "2.50". The unit is then read from the
    // untouched word.
    while (!number.empty() &&
           !((number.back() >= '0' && number.back() <= '9') || number.back() == '.'))
      number.remove_suffix(1);
    const double value = number.empty() ? 0 : read_float(number);
    // All units end up in GB: "512.00M" gives 0.5, and a bare number counts as bytes.
    switch (word.back()) {
      case 'G':
        return value;
      case 'M':
        return value / 1024.0;
      case 'K':
        return value / (1024.0 * 1024.0);
      default:
        return value / (1024.0 * 1024.0 * 1024.0);
    }
  }
  return 0;
}

std::uint64_t parse_uptime_days(std::string_view boottime, std::uint64_t now_unix) {
  // The first match is the one wanted, because "usec = " later in the same text contains these
  // characters too.
  auto at = boottime.find("sec = ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = boottime.substr(at + 6);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  auto boot = parse_u64(rest.substr(0, n));
  // A boot time at or after now gives 0 and keeps the unsigned subtraction below from wrapping.
  if (!boot || *boot >= now_unix) return 0;
  return (now_unix - *boot) / 86400;
}

// An empty clock is replaced by the system one, so execute can call now_ without a check.
MacPerformanceDiagnose::MacPerformanceDiagnose(proc::ProgramRunner& runner, Clock now)
    : runner_(runner), now_(now ? std::move(now) : Clock(system_now)) {}

std::string_view MacPerformanceDiagnose::description() const {
  return "Diagnose why a Mac is slow in ONE call. Returns a primary cause (memory / cpu / disk / "
         "thermal / healthy), the raw signals, and the top memory and CPU processes (each flagged "
         "if it's a protected system process that must not be killed). Prefer this over running "
         "mac_system_info + mac_process_list + mac_disk_usage separately.";
}

json::Value MacPerformanceDiagnose::input_schema() const { return empty_object_schema(); }

Result<tools::ToolResult> MacPerformanceDiagnose::execute(const json::Value&) const {
  // A program that cannot be run gives empty text, which each reader below turns into its zero or
  // an empty list.
  auto sample = [this](std::string_view program, std::string_view a, std::string_view b) {
    auto ran = run_program(runner_, program, {a, b});
    return ran ? ran->stdout_text() : std::string();
  };
  double ram_gb = 0;
  if (auto bytes = parse_u64(trimmed(sample("sysctl", "-n", "hw.memsize"))))
    ram_gb = static_cast<double>(*bytes) / static_cast<double>(1ull << 30);
  const double swap_gb = parse_swap_gb(sample("sysctl", "-n", "vm.swapusage"));
  std::int64_t disk_pct = 0;
  // On current macOS the user's files live on the Data volume, apart from the system volume at
  // "/", which is asked only when Data gives no figures.
  auto figures = disk_space::df_k(runner_, "/System/Volumes/Data");
  if (!figures) figures = disk_space::df_k(runner_, "/");
  if (figures && figures->total_bytes != 0) {
    // Used space is total minus available; the min keeps that from wrapping if available is the
    // larger. With 80000 of 1000000 available the result is 92.
    const double pct =
        static_cast<double>(figures->total_bytes -
                            std::min(figures->total_bytes, figures->available_bytes)) /
        static_cast<double>(figures->total_bytes) * 100.0;
    // Rounding comes before the limit is tested, so 89.5% counts as 90 and as full.
    disk_pct = std::clamp<std::int64_t>(std::llround(pct), 0, 100);
  }
  const std::uint64_t uptime_days =
      parse_uptime_days(sample("sysctl", "-n", "kern.boottime"), now_());
  // The "=" after each column name leaves out the header row.
  const auto processes = parse_processes(sample("ps", "-axo", "pid=,rss=,pcpu=,comm="));

  auto by_mem = processes;
  // A stable sort keeps processes with equal figures in the order ps gave them.
  std::stable_sort(by_mem.begin(), by_mem.end(),
                   [](const ProcSample& a, const ProcSample& b) { return a.mem_mb > b.mem_mb; });
  auto by_cpu = processes;
  std::stable_sort(by_cpu.begin(), by_cpu.end(),
                   [](const ProcSample& a, const ProcSample& b) { return a.cpu > b.cpu; });

  // Only the busiest process is tested, and it must be strictly above 90%.
  const bool runaway =
      !by_cpu.empty() && by_cpu.front().cpu > 90.0 && !by_cpu.front().protected_process;
  const bool memory_pressure = swap_gb >= 1.0;
  const bool disk_full = disk_pct >= 90;
  bool thermal = false;
  for (const auto& s : by_cpu) {
    if (s.name == "kernel_task") {
      thermal = s.cpu > 50.0;
      break;
    }
  }

  std::string primary, headline;
  if (runaway) {
    primary = "cpu";
    headline = fmt::format("Runaway process: {} is using {:.0f}% CPU.", by_cpu.front().name,
                           by_cpu.front().cpu);
  } else if (memory_pressure) {
    primary = "memory";
    headline =
        fmt::format("Memory pressure: {:.1f} GB swap in use on a {:.0f} GB Mac.", swap_gb, ram_gb);
  } else if (disk_full) {
    primary = "disk";
    headline = fmt::format("Disk nearly full: boot volume is {}% used.", disk_pct);
  } else if (thermal) {
    primary = "thermal";
    headline = "Thermal throttling: kernel_task is holding CPU to cool the Mac.";
  } else {
    primary = "healthy";
    headline = "No single bottleneck found — the Mac looks healthy.";
  }
  // Starts at 8 whole days and follows any headline, including the healthy one.
  const std::string uptime_note =
      uptime_days > 7
          ? fmt::format(" Uptime is {} days — a restart is worth suggesting.", uptime_days)
          : std::string();

  json::Value top_memory = json::Value::array(), top_cpu = json::Value::array();
  for (std::size_t i = 0; i < by_mem.size() && i < 5; ++i)
    top_memory.push_back(sample_json(by_mem[i]));
  for (std::size_t i = 0; i < by_cpu.size() && i < 5; ++i)
    top_cpu.push_back(sample_json(by_cpu[i]));

  tools::ToolResult result;
  result.output = fmt::format(
      "Primary cause: {}\n{}{}\n\nRAM {:.0f} GB · swap {:.1f} GB · disk {}% · uptime {}d", primary,
      headline, uptime_note, ram_gb, swap_gb, disk_pct, uptime_days);
  result.data = json::Value{{"primary", primary},
                            {"signals",
                             {{"cpu_runaway", runaway},
                              {"memory_pressure", memory_pressure},
                              {"disk_full", disk_full},
                              {"thermal_throttle", thermal}}},
                            {"ram_total_gb", round_to(ram_gb, 1)},
                            {"swap_used_gb", round_to(swap_gb, 2)},
                            {"disk_used_pct", disk_pct},
                            {"uptime_days", uptime_days},
                            {"top_memory", std::move(top_memory)},
                            {"top_cpu", std::move(top_cpu)}};
  return result;
}

}  // namespace zarn::platform::macos::performance
