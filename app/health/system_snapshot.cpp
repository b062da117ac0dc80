/*
 * Runs macOS commands, reads disk space and counts startup items, turns each answer into a short
 * phrase and keeps the phrases in a small JSON cache for the prompt. gather() does the asking and
 * hands the raw answers to the *_text functions, which run nothing themselves and work only on
 * their arguments. Throughout, an empty phrase means that nothing is known or worth saying, and
 * to_prompt_string() leaves it out. load() turns down a cache it can't fully use, which makes
 * load_or_gather() and refresh_if_stale() gather afresh and save.
 */
#include "app/health/system_snapshot.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/config/env.hpp"
#include "app/health/machine_context.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::health {
namespace {

// Floors to whole seconds because sys_seconds does not accept the clock's finer ticks implicitly.
std::chrono::sys_seconds now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Halves away from zero, of a non-negative ratio.
std::uint64_t round_div(std::uint64_t value, std::uint64_t divisor) {
  // Works on the remainder, so there is no floating point: 1500000000 over 1000000000 gives 1, and
  // the remainder doubled reaches the divisor, so the result is 2. The divisor must not be zero.
  return value / divisor + ((value % divisor) * 2 >= divisor ? 1 : 0);
}

// The separator depends on the text built so far, not on the position, so items are expected to be
// non-empty.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Builds the sentence in up to three parts: the fixed opening, the age if the backup's name holds
// a readable time, and the disk name if the destination answer has one. A missing part is dropped
// without spoiling the rest.
std::string backup_status_text(std::string_view latest_backup, std::string_view destination_info,
                               std::chrono::sys_seconds now) {
  if (latest_backup.empty()) return "Time Machine: not configured";
  std::string out = "Time Machine: last backup";
  if (auto at = parse_backup_time(latest_backup)) {
    auto d = (*at - now).count();
    // The difference is negative for a past backup: one made 30 minutes ago gives -1800. A time in
    // the future is positive and also lands here, so a clock that is off never yields a negative
    // age.
    if (d > -3600) {
      out += " less than 1h ago";
    } else {
      auto hours = -d / 3600;
      // Both divisions round down, so 47 hours shows as 1d. Exactly 3600 seconds is the first age
      // shown as 1h.
      out += hours < 24 ? fmt::format(" {}h ago", hours) : fmt::format(" {}d ago", hours / 24);
    }
  }
  std::string name;
  std::string_view rest = destination_info;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first line starting with "Name" decides, even if its value turns out empty. Trimming on
    // both sides of the colons turns "Name:: Home Disk " into "Home Disk".
    if (!line.starts_with("Name")) continue;
    std::string_view value = env::trim_unicode_space(line.substr(4));
    while (!value.empty() && value.front() == ':') value.remove_prefix(1);
    name = std::string(env::trim_unicode_space(value));
    break;
  }
  if (!name.empty()) out += fmt::format(" to \"{}\"", name);
  return out;
}

// Each answer is searched for its own pair of words, case-sensitively, with the "on" word tried
// first. An answer holding neither adds nothing, so an unreadable state is left out instead of
// being reported as off.
std::string security_posture_text(std::string_view fdesetup, std::string_view firewall,
                                  std::string_view csrutil) {
  std::vector<std::string> items;
  auto add = [&](std::string_view answer, std::string_view on_word, std::string_view on,
                 std::string_view off_word, std::string_view off) {
    if (answer.find(on_word) != std::string_view::npos) {
      items.emplace_back(on);
    } else if (answer.find(off_word) != std::string_view::npos) {
      items.emplace_back(off);
    }
  };
  add(fdesetup, "On", "FileVault on", "Off", "FileVault off");
  add(firewall, "enabled", "Firewall on", "disabled", "Firewall off");
  add(csrutil, "enabled", "SIP enabled", "disabled", "SIP disabled");
  return join(items);
}

std::string disk_free_text(const std::optional<DiskSpace>& space) {
  // A total of zero would otherwise be a division by zero below.
  if (!space || space->total_bytes == 0) return "";
  constexpr std::uint64_t gb = 1000000000ULL;
  // The free percentage is what remains after the rounded used share, not a share of
  // available_bytes: 268 of 500 GB used is 53.6, rounded to 54, so 46% is free. The cap at 100
  // keeps the unsigned subtraction below from wrapping when used exceeds total.
  auto used_pct =
      std::min<std::uint64_t>(round_div(space->used_bytes * 100, space->total_bytes), 100);
  // used * 100 cannot overflow for any disk that exists (below 1.8e17 bytes).
  return fmt::format("{} GB total, {} GB free ({}%), {} GB in use (startup disk, decimal GB)",
                     round_div(space->total_bytes, gb), round_div(space->available_bytes, gb),
                     100 - used_pct, round_div(space->used_bytes, gb));
}

// A kind with a count of zero is not mentioned, and with neither kind the text is empty, which
// drops the whole line from the prompt.
std::string startup_items_text(const StartupItems& items) {
  std::vector<std::string> parts;
  if (items.agents > 0) parts.push_back(fmt::format("{} launch agents", items.agents));
  if (items.daemons > 0) parts.push_back(fmt::format("{} launch daemons", items.daemons));
  return join(parts);
}

// Days appear only from 86400 seconds on: 90000 seconds reads "1 days 1 hours", while 86399 reads
// "23 hours". An answer without a boot time gives an empty text.
std::string uptime_text(std::string_view boottime_answer, std::chrono::sys_seconds now) {
  auto boot = parse_boot_time(boottime_answer);
  if (!boot) return "";
  std::int64_t secs = now.time_since_epoch().count() - *boot;
  std::int64_t days = secs / 86400;
  std::int64_t hours = (secs % 86400) / 3600;
  if (secs >= 86400) return fmt::format("{} days {} hours", days, hours);
  return fmt::format("{} hours", hours);
}

// The runner must not be null. The disk-space reader may be empty, in which case disk_free stays
// empty.
SystemSnapshot SystemSnapshot::gather(const SnapshotSources& sources) {
  auto& runner = *sources.runner;
  SystemSnapshot s;
  auto latest_run = probe(runner, proc::Cmd("tmutil").arg("latestbackup"));
  std::string latest = latest_run.answer();
  if (!latest_run.ran) {
    // No Time Machine to ask (any system but macOS): saying "not configured"
    // would tell the model something about backups that nobody checked.
    s.backup_status = "";
  } else if (latest.empty()) {
    // The program ran but named no backup, so the destination is not asked for.
    s.backup_status = backup_status_text("", "", now_seconds());
  } else {
    std::string destination = text_read(runner, "tmutil", {"destinationinfo"});
    s.backup_status = backup_status_text(latest, destination, now_seconds());
  }
  std::string fde = text_read(runner, "fdesetup", {"status"});
  std::string firewall =
      text_read(runner, "/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"});
  std::string sip = text_read(runner, "csrutil", {"status"});
  s.security_posture = security_posture_text(fde, firewall, sip);
  if (sources.disk_space) {
    // On current macOS the user's files live on the Data volume, so it is asked first; the root is
    // the fallback where that path gives no figures.
    auto space = sources.disk_space("/System/Volumes/Data");
    if (!space) space = sources.disk_space("/");
    s.disk_free = disk_free_text(space);
  }
  s.startup_items = startup_items_text(count_startup_items(sources.root));
  s.uptime = uptime_text(text_read(runner, "sysctl", {"-n", "kern.boottime"}), now_seconds());
  // Taken once the answers are in; refresh_if_stale() measures the age of the cache from this
  // text.
  s.gathered_at = rfc3339::now_text();
  s.format = kSnapshotFormat;
  return s;
}

// Accepts the cache whole or not at all. An absent text key leaves its field empty, but a key
// holding something other than a string refuses the file.
std::optional<SystemSnapshot> SystemSnapshot::load(const std::filesystem::path& folder) {
  std::ifstream in(folder / kSystemSnapshotFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto parsed = json::parse(buffer.str(), json::Duplicates::Refuse);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SystemSnapshot s;
  // Clears the default, which is the current format; otherwise a file with no "format" key would
  // pass the check at the end.
  s.format = 0;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"backup_status", &s.backup_status},
      {"security_posture", &s.security_posture},
      {"disk_free", &s.disk_free},
      {"startup_items", &s.startup_items},
      {"uptime", &s.uptime},
      {"gathered_at", &s.gathered_at}};
  for (auto [key, field] : texts) {
    auto it = parsed->find(key);
    if (it == parsed->end()) {
      // Without this time the age of the cache could not be judged.
      if (key == "gathered_at") return std::nullopt;
      continue;
    }
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = parsed->find("format"); it != parsed->end()) {
    auto n = json::as_u64(*it);
    // The range is checked before narrowing: 4294967298 would otherwise become 2 and pass as the
    // current format.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    s.format = static_cast<std::uint32_t>(*n);
  }
  if (s.format != kSnapshotFormat) return std::nullopt;
  return s;
}

// Failing to save is only a warning, so callers carry on with the snapshot they hold.
void SystemSnapshot::save(const std::filesystem::path& folder) const {
  json::Ordered o;
  o["backup_status"] = backup_status;
  o["security_posture"] = security_posture;
  o["disk_free"] = disk_free;
  o["startup_items"] = startup_items;
  o["uptime"] = uptime;
  o["gathered_at"] = gathered_at;
  o["format"] = format;
  std::string text;
  try {
    // Strict mode throws on text that is not valid UTF-8, which program output may contain. The
    // return in the handler then leaves the cache file untouched.
    text = o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[warn] Failed to serialize system snapshot: %s\n", e.what());
    return;
  }
  if (auto error = write_cache_file(folder / kSystemSnapshotFile, text)) {
    std::fprintf(stderr, "[warn] Failed to save system snapshot: %s\n", error->c_str());
  }
}

// Any loadable cache is returned whatever its age; renewing an old one is left to
// refresh_if_stale().
SystemSnapshot SystemSnapshot::load_or_gather(const std::filesystem::path& folder,
                                              const SnapshotSources& sources) {
  if (auto loaded = load(folder)) return *loaded;
  auto gathered = gather(sources);
  gathered.save(folder);
  return gathered;
}

void SystemSnapshot::refresh_if_stale(const std::filesystem::path& folder,
                                      const SnapshotSources& sources, rfc3339::TimePoint now) {
  auto loaded = load(folder);
  // 21600 seconds are 6 hours. The fresh snapshot goes only to the file, so callers see it at
  // their next load.
  if (loaded && !is_stale(loaded->gathered_at, now, 21600)) return;
  gather(sources).save(folder);
}

std::string SystemSnapshot::to_prompt_string() const {
  std::string out;
  const std::pair<std::string_view, const std::string*> lines[] = {
      {"Backup", &backup_status},
      {"Security", &security_posture},
      {"Disk", &disk_free},
      {"Startup Items", &startup_items},
      {"Uptime", &uptime}};
  for (auto [label, value] : lines) {
    if (value->empty()) continue;
    // The break goes before every line but the first one written, so skipped fields leave no blank
    // lines.
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", label, *value);
  }
  return out;
}

}  // namespace zarn::health
