/*
 * Each tick either begins a walk of the home folder or goes on with an earlier one. The position
 * is a DiskScanState, kept as JSON in the config of the newest "disk" scan job, so a walk can only
 * carry over from tick to tick once such a job row exists. A fresh walk lists the home folder,
 * writes its rows and queues the large entries. The loop then takes folders from the front of the
 * queue until it is empty, the budget is spent or the load is too high, and the state is saved
 * again. Rows of one walk share its generation number.
 */
#include "app/health/disk_scanner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/change_safety/walk.hpp"
#include "app/config/env.hpp"
#include "app/journal/scans.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::health {
namespace sj = safety::journal;

namespace {

// An empty `from` has to return early: it would match at the same place forever and the loop would
// not end. Replacing "/Users/a" with "~" turns "/Users/a/Library" into "~/Library".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto next = text.find(from, at);
    if (next == std::string::npos) break;
    out.append(text, at, next - at);
    out.append(to);
    at = next + from.size();
  }
  out.append(text, at);
  return out;
}

std::int64_t fresh_generation() {
  // Milliseconds since 1970: every fresh walk gets a larger number than the last.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key is the last path component, so "/Users/a/Library/Caches/com.x" gets "com.x"; a path
// without a slash is its own key. The stale flag comes from a stat call for each row.
sj::ScanResultInput disk_row(const std::string& path, std::uint64_t kib, std::int64_t generation) {
  auto slash = path.rfind('/');
  return {.path = path,
          .category = categorize_path(path),
          .key = slash == std::string::npos ? path : path.substr(slash + 1),
          .value_num = static_cast<double>(kib),
          .value_text = size_text(kib),
          .metadata = std::nullopt,
          .stale = is_stale(path),
          .generation = generation};
}

// Starts from the stored row so that its other columns are written back as they were read. Without
// a job row nothing is kept, and the next tick begins a fresh walk.
void save_state(sj::Db& db, const DiskScanState& state) {
  auto job = sj::scans::get_latest_scan_job(db, "disk");
  if (!job || !*job) return;
  auto row = **job;
  row.config = to_config(state);
  row.updated_at = rfc3339::now_text();
  (void)sj::scans::upsert_scan_job(db, row);
}

}  // namespace

ChildrenSizes disk_children_sizes() {
  return [](const std::filesystem::path& folder)
             -> Result<std::vector<std::pair<std::string, std::uint64_t>>> {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& child : trash_tool::walk::children_sizes_kb(folder).first) {
      // File names can hold bytes that are not UTF-8, while these paths later go into the JSON of
      // to_config.
      out.emplace_back(tools::text::from_utf8_lossy(child.path.native()), child.kb);
    }
    return out;
  };
}

std::string to_config(const DiskScanState& state) {
  json::Ordered o;
  o["queue"] = json::Ordered::array();
  for (const auto& p : state.queue) o["queue"].push_back(p);
  o["total_top_level"] = state.total_top_level;
  o["completed_top_level"] = state.completed_top_level;
  o["generation"] = state.generation;
  return json::dump(o);
}

// Both accepted shapes are reduced to the same four pointers, then checked by the same code.
// Whatever does not fit gives nullopt, which tick treats as having no walk to resume.
std::optional<DiskScanState> state_from_config(std::string_view config) {
  auto parsed = json::parse(config, json::Duplicates::Refuse);
  if (!parsed) return std::nullopt;
  // These point into `parsed`, so they are valid only while it lives and is not changed.
  const json::Value *queue, *total, *completed, *generation;
  if (parsed->is_array()) {
    if (parsed->size() != 4) return std::nullopt;
    queue = &(*parsed)[0];
    total = &(*parsed)[1];
    completed = &(*parsed)[2];
    generation = &(*parsed)[3];
  } else if (parsed->is_object()) {
    auto member = [&](const char* key) -> const json::Value* {
      auto it = parsed->find(key);
      return it == parsed->end() ? nullptr : &*it;
    };
    queue = member("queue");
    total = member("total_top_level");
    completed = member("completed_top_level");
    generation = member("generation");
    if (!queue || !total || !completed || !generation) return std::nullopt;
  } else {
    return std::nullopt;
  }
  DiskScanState state;
  if (!queue->is_array()) return std::nullopt;
  for (const auto& p : *queue) {
    if (!p.is_string()) return std::nullopt;
    state.queue.push_back(p.get<std::string>());
  }
  // One bad number refuses the whole state, so a half-filled one is never returned.
  auto t = json::as_u64(*total);
  auto c = json::as_u64(*completed);
  auto g = json::as_i64(*generation);
  if (!t || !c || !g) return std::nullopt;
  state.total_top_level = *t;
  state.completed_top_level = *c;
  state.generation = *g;
  return state;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !tools::text::is_valid_utf8(home)) return "/Users/unknown";
  return home;
}

// For "{ 1.82 2.04 2.11 }\n" the outer space goes first, then the braces, then the space inside
// them, and the first word left is "1.82".
double parse_load_average(std::string_view out) {
  std::string_view s = env::trim_unicode_space(out);
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  s = env::trim_unicode_space(s);
  std::string word(s.substr(0, s.find_first_of(" \t\r\n\f\v")));
  if (word.empty()) return 0.0;
  char* end = nullptr;
  double value = std::strtod(word.c_str(), &end);
  // strtod stops at the first character it cannot use, so a word such as "1.8x" ends early and
  // counts as a failure.
  if (end != word.c_str() + word.size()) return 0.0;
  return value;
}

// Output without a readable number gives 0.0, which tick takes as a low load, so the walk goes on.
double load_average(proc::ProgramRunner& runner) {
  auto run = probe(runner, proc::Cmd("sysctl").args({"-n", "vm.loadavg"}));
  return parse_load_average(run.stdout_text);
}

// The comparison is strict: an access exactly 7776000 seconds ago is not stale. For a folder this
// looks at the folder's own access time, not at that of its contents.
bool is_stale(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::time_t now = std::time(nullptr);
  if (st.st_atime > now) return false;
  return now - st.st_atime > kStaleSeconds;
}

std::string categorize_path(std::string_view path) {
  struct Group {
    std::string_view category;
    std::initializer_list<std::string_view> patterns;
  };
  // The first group with a match wins, so order matters: "/Users/a/web/node_modules/.cache/x" is
  // "cache", not "build_artifact". Patterns must be lower case because the path is lowered first.
  // One that ends in a slash matches only what lies below the folder.
  static const Group groups[] = {
      {"cache", {"/caches/", "/.cache/", "/cache/", "/tmp/", "/var/folders/"}},
      {"build_artifact",
       {"node_modules", "/target/debug", "/target/release", "deriveddata", "/.gradle/", "/build/",
        "/.venv/", "__pycache__"}},
      {"download", {"/downloads"}},
      {"package_cache",
       {"/.npm", "/.cargo/registry", "/.yarn/cache", "/homebrew/", "/.nuget/", "/pip/"}},
      {"backup", {"mobilesync/backup", "/.trash", "/trash/"}},
      {"devtools", {"coresimulator", "ios devicesupport", "docker"}},
      {"media", {"/movies/", "/music/", "/pictures/", "/photos"}},
  };
  std::string l = tools::text::ascii_lower(path);
  for (const auto& g : groups) {
    for (auto p : g.patterns) {
      if (l.find(p) != std::string::npos) return std::string(g.category);
    }
  }
  return "other";
}

// Only a failure to list the home folder or to store its rows is returned as an error. Failures
// deeper in the walk are logged or passed over, and the walk goes on.
Result<TickOutcome> DiskScanner::tick(std::chrono::nanoseconds budget, sj::Db& db) {
  auto start = std::chrono::steady_clock::now();
  const std::string& home = sources_.home;
  std::optional<DiskScanState> resumed;
  if (auto job = sj::scans::get_latest_scan_job(db, "disk"); job && *job && (*job)->config) {
    resumed = state_from_config(*(*job)->config);
    // An empty queue marks a finished walk, so the next tick starts a new one with a new
    // generation.
    if (resumed && resumed->queue.empty()) resumed.reset();
  }

  DiskScanState state;
  if (resumed) {
    state = std::move(*resumed);
  } else {
    state.generation = fresh_generation();
    std::fprintf(stderr, "[disk_scanner] starting fresh scan of %s\n", home.c_str());
    // This runs before any check of budget or load, so even a zero budget measures the home
    // folder.
    auto entries = sources_.du_children(home);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<std::string, std::uint64_t>> kept;
    for (auto& e : *entries) {
      // Private entries directly in the home folder are dropped here, so they get neither a row
      // nor a place in the queue.
      if (!is_macos_private(e.first, home)) kept.push_back(std::move(e));
    }
    std::vector<sj::ScanResultInput> rows;
    for (const auto& [path, kib] : kept) rows.push_back(disk_row(path, kib, state.generation));
    if (auto written = sj::scans::upsert_scan_results(db, "disk", rows); !written) {
      return std::unexpected(written.error());
    }
    for (const auto& [path, kib] : kept) {
      // Size alone decides, so a large file is queued too. An entry of exactly 1048576 KiB is not.
      if (kib > kWalkIntoKib) state.queue.push_back(path);
    }
    state.total_top_level = state.queue.size();
    state.completed_top_level = 0;
    // Saving here records the empty queue before the early return below.
    save_state(db, state);
    if (state.queue.empty()) {
      return TickOutcome{"Scan complete (no large directories to explore)", 100, true};
    }
  }

  while (!state.queue.empty()) {
    std::string folder = state.queue.front();
    // Both checks come before the pop, so a pause leaves the folder at the front for the next
    // tick. A listing already under way is not cut short by this budget.
    if (std::chrono::steady_clock::now() - start >= budget) break;
    if (sources_.load_average() > 4.0) {
      std::fprintf(stderr, "[disk_scanner] pausing: system load high\n");
      break;
    }
    // The shorter queue is stored only at the end of the tick; if the process stops before that,
    // the next walk repeats these folders.
    state.queue.pop_front();
    std::fprintf(stderr, "[disk_scanner] scanning %s\n", folder.c_str());
    auto entries = sources_.du_children(folder);
    if (!entries) {
      std::fprintf(stderr, "[disk_scanner] du failed for %s: %s\n", folder.c_str(),
                   entries.error().text().c_str());
    } else if (!entries->empty()) {
      std::vector<sj::ScanResultInput> rows;
      for (const auto& [path, kib] : *entries)
        rows.push_back(disk_row(path, kib, state.generation));
      (void)sj::scans::upsert_scan_results(db, "disk", rows);
      for (const auto& [path, kib] : *entries) {
        // Below the home level a private entry keeps its row but is not walked into.
        if (kib > kWalkIntoKib && !is_macos_private(path, home)) state.queue.push_back(path);
      }
    }
    // Failed and empty folders count as well, and so do folders queued later, though the total
    // stays at the number queued from the home folder.
    state.completed_top_level += 1;
  }

  std::int64_t progress = 0;
  if (state.total_top_level > 0) {
    double pct = static_cast<double>(state.completed_top_level) /
                 static_cast<double>(state.total_top_level) * 100.0;
    // The cap comes before the cast because converting a double too large for the integer type is
    // undefined. Three folders done of two give 150 here, which the clamp below turns into 100.
    progress = pct >= 2147483647.0 ? 2147483647 : static_cast<std::int64_t>(pct);
  }
  std::string message;
  if (state.queue.empty()) {
    message = "Scan complete";
    // A resumed state may hold a total of 0 with folders still queued; the division is then
    // skipped, so the end has to set 100.
    if (state.total_top_level == 0) progress = 100;
  } else {
    message = fmt::format("Scanning {} ({} dirs remaining)",
                          replace_all(state.queue.front(), home, "~"), state.queue.size());
  }
  save_state(db, state);
  // Progress can reach 100 while deeper folders are still queued, so the last member, not the
  // percentage, tells whether the walk is over.
  return TickOutcome{std::move(message),
                     static_cast<std::uint32_t>(std::clamp<std::int64_t>(progress, 0, 100)),
                     state.queue.empty()};
}

}  // namespace zarn::health
