#include "app/mac_tools/disk_audit.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/change_safety/walk.hpp"
#include "app/config/env.hpp"
#include "app/journal/db.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::platform::macos::disk_audit {
namespace {

namespace walk = trash_tool::walk;
using safety::journal::Db;

struct KnownFolder {
  std::string_view path, label;
};

constexpr KnownFolder kKnownFolders[] = {
    {"~/Library/Caches", "System & App Caches"},
    {"~/Downloads", "Downloads"},
    {"~/.Trash", "Trash"},
    {"~/Library/Developer/Xcode/DerivedData", "Xcode DerivedData"},
    {"~/Library/Application Support/MobileSync/Backup", "iOS Device Backups"},
    {"~/Library/Containers/com.docker.docker", "Docker Data"},
    {"~/Library/Caches/Homebrew", "Homebrew Cache"},
    {"~/.npm", "npm Cache"},
    {"~/.yarn/cache", "Yarn Cache"},
    {"~/Library/Caches/pip", "pip Cache"},
    {"~/Library/Application Support/Code/CachedData", "VS Code Cache"},
    {"/Library/Updates", "macOS Update Downloads"},
    {"~/Library/Developer/Xcode/iOS DeviceSupport", "Xcode iOS Device Support"},
    {"~/Library/Developer/Xcode/Archives", "Xcode Archives"},
    {"~/Library/Developer/CoreSimulator/Devices", "iOS Simulator Runtimes"},
    {"~/.cargo/registry", "Cargo/Rust Cache"},
    {"~/.gradle/caches", "Gradle Cache"},
};

constexpr std::string_view kPrivateFolders[] = {"music",   "pictures",  "photos",   "movies",
                                                "desktop", "documents", "downloads"};
constexpr std::string_view kPrivateFragments[] = {
    "/library/mail",   "/library/messages",           "/library/calendars", "/library/contacts",
    "/library/safari", "/library/suggestions",        "/library/homekit",   "/library/cloudstorage",
    "/.trash",         "photos library.photoslibrary"};

constexpr auto kFresh = std::chrono::hours(24);

// Fraction dropped, negative and NaN as 0, too large as the 64-bit maximum.
std::uint64_t whole(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The model's target as a LIKE prefix: its own %, _ and \ match only
// themselves, so a target cannot widen the query to other folders.
std::string like_prefix(std::string_view folder) {
  std::string out;
  for (char c : folder) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += "/%";
  return out;
}

json::Value entry_json(const AuditEntry& e) {
  return json::Value{{"label", e.label},
                     {"path", e.path},
                     {"size_kb", e.size_kb},
                     {"size_human", size_text(e.size_kb)}};
}

std::string entry_line(const AuditEntry& e) {
  return fmt::format("  {:>10}  {}  ({})", size_text(e.size_kb), e.label, e.path);
}

}  // namespace

std::string expand_tilde(std::string_view path) { return tools::paths::expand_home(path); }

bool is_macos_private(std::string_view path) {
  return is_macos_private(path, env::environment("HOME").value_or(""));
}

bool is_macos_private(std::string_view path, std::string_view home_folder) {
  const std::string lower = tools::text_norm::to_lower(path);
  const std::string home = tools::text_norm::to_lower(home_folder);
  for (std::string_view name : kPrivateFolders) {
    const std::string folder = fmt::format("{}/{}", home, name);
    if (lower == folder || lower.starts_with(folder + "/")) return true;
  }
  return std::any_of(std::begin(kPrivateFragments), std::end(kPrivateFragments),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

std::string size_text(std::uint64_t kb) {
  if (kb < 1024) return fmt::format("{} KB", kb);
  if (kb < 1048576) return fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024.0);
  return fmt::format("{:.1f} GB", static_cast<double>(kb) / 1048576.0);
}

tools::ToolResult build_output(const std::vector<AuditEntry>& entries,
                               std::optional<std::string_view> label,
                               std::optional<std::string_view> scanned_at) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size_kb;
  std::string head = fmt::format("=== Disk Space Audit ===\nTotal: {}", size_text(total));
  if (label) head += fmt::format("  {}", *label);
  if (scanned_at) head += fmt::format("  [scanned: {}]", *scanned_at);
  head += '\n';
  std::string output = head;
  json::Value list = json::Value::array();
  for (const auto& e : entries) {
    output += '\n';
    output += entry_line(e);
    list.push_back(entry_json(e));
  }
  if (entries.empty()) output += "\nNo significant space usage found.";
  return tools::ToolResult{
      std::move(output),
      {},
      json::Value{{"total_kb", total}, {"total_human", size_text(total)}, {"entries", list}}};
}

std::string_view DiskAudit::description() const {
  return "Scan space-hogging directories and return a categorized breakdown sorted by size. If a "
         "background scan has run recently, returns comprehensive cached results instantly. "
         "Optional: pass 'target' to drill into a specific directory, or 'min_size_mb' to filter "
         "by minimum size.";
}

json::Value DiskAudit::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"target",
         {{"type", "string"},
          {"maxLength", 1024},
          {"description",
           "Optional directory to drill into (e.g. '~/Library'). Shows children of this directory "
           "sorted by size."}}},
        {"min_size_mb",
         {{"type", "number"},
          {"minimum", 0},
          {"maximum", 10000000},
          {"description",
           "Optional minimum size in MB to include in results. Default: 0 (show all)."}}}}},
      {"required", json::Value::array()},
      {"additionalProperties", false}};
}

std::optional<tools::ToolResult> DiskAudit::from_stored_rows(
    const std::optional<std::string>& target, double min_mb) const {
  if (!journal_) return std::nullopt;
  // A connection of its own that cannot write: the audit only ever reads,
  // and it never waits on the shared journal's lock.
  auto db = Db::open(journal_->string(), SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto latest =
      db->prepare("SELECT MAX(scanned_at) FROM system_scan_results WHERE scan_type = 'disk'");
  if (!latest) return std::nullopt;
  auto has_row = latest->step();
  if (!has_row || !*has_row) return std::nullopt;
  auto scanned = latest->optional_text(0);
  if (!scanned || !*scanned) return std::nullopt;
  const std::string scanned_at = **scanned;
  auto when = rfc3339::parse(scanned_at);
  if (!when) return std::nullopt;
  if (rfc3339::now() - *when > kFresh) return std::nullopt;

  auto rows = target ? db->prepare(
                           "SELECT path, key, value_num FROM system_scan_results WHERE scan_type = "
                           "'disk' AND value_num >= ?1 AND path LIKE ?2 ESCAPE '\\' ORDER BY "
                           "value_num DESC LIMIT 50")
                     : db->prepare(
                           "SELECT path, key, value_num FROM system_scan_results WHERE scan_type = "
                           "'disk' AND value_num >= ?1 ORDER BY value_num DESC LIMIT 50");
  if (!rows) return std::nullopt;
  if (!rows->bind(1, min_mb * 1024.0)) return std::nullopt;
  if (target && !rows->bind(2, like_prefix(expand_tilde(*target)))) return std::nullopt;
  std::vector<AuditEntry> entries;
  while (true) {
    auto step = rows->step();
    if (!step) return std::nullopt;
    if (!*step) break;
    auto path = rows->text(0);
    auto key = rows->optional_text(1);
    auto value = rows->optional_real(2);
    if (!path || !key || !value || !*value) continue;
    const std::uint64_t kb = whole(**value);
    if (kb == 0) continue;
    // Stored rows pass the same privacy test as live folders: a scan row of
    // a protected folder is not shown just because it was stored.
    if (is_macos_private(*path)) continue;
    entries.push_back({*key ? **key : last_component(*path), *path, kb});
  }
  if (entries.empty()) return std::nullopt;
  return build_output(entries, "(from background scan)", scanned_at);
}

tools::ToolResult DiskAudit::scan_known_folders() const {
  // Measured side by side: one folder after another left the pool idle and
  // the whole audit slower than du.
  std::vector<const KnownFolder*> rows;
  std::vector<std::filesystem::path> paths;
  for (const auto& folder : kKnownFolders) {
    std::string path = expand_tilde(folder.path);
    if (is_macos_private(path)) continue;
    rows.push_back(&folder);
    paths.emplace_back(std::move(path));
  }
  const auto sizes = walk::total_kb_all(paths);
  std::vector<AuditEntry> entries;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!sizes[i] || *sizes[i] == 0) continue;
    entries.push_back({std::string(rows[i]->label), paths[i].string(), *sizes[i]});
  }
  std::size_t snapshots = 0;
  if (auto run = run_program(runner_, "tmutil", {"listlocalsnapshots", "/"})) {
    const std::string listing = run->stdout_text();
    for (auto line : split_lines(listing))
      if (line.find("com.apple.TimeMachine") != std::string_view::npos) ++snapshots;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.size_kb > b.size_kb; });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size_kb;
  std::string output =
      fmt::format("=== Disk Space Audit ===\nTotal scannable space used: {}\n", size_text(total));
  json::Value list = json::Value::array();
  for (const auto& e : entries) {
    output += '\n';
    output += entry_line(e);
    list.push_back(entry_json(e));
  }
  if (entries.empty()) output += "\nNo significant space usage found in common locations.";
  if (snapshots != 0)
    output += fmt::format(
        "\n\nTime Machine local snapshots: {} snapshot(s) found (managed by macOS, auto-purged "
        "when space is needed)",
        snapshots);
  return tools::ToolResult{std::move(output),
                           {},
                           json::Value{{"total_kb", total},
                                       {"total_human", size_text(total)},
                                       {"entries", list},
                                       {"time_machine_snapshots", snapshots}}};
}

Result<tools::ToolResult> DiskAudit::execute(const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  std::optional<std::string> target;
  if (auto it = input.find("target"); it != input.end() && it->is_string())
    target = it->get<std::string>();
  std::optional<double> minimum;
  if (auto it = input.find("min_size_mb"); it != input.end() && it->is_number())
    minimum = it->get<double>();

  if (auto stored = from_stored_rows(target, minimum.value_or(0.0))) return std::move(*stored);
  if (!target) return scan_known_folders();

  const std::string expanded = expand_tilde(*target);
  if (is_macos_private(expanded))
    return tools::ToolResult{
        fmt::format("Skipped '{}': this is a macOS-protected directory. Scanning it would "
                    "trigger a system permission prompt.",
                    *target),
        {},
        json::Value{{"skipped", true}, {"reason", "macos_privacy"}}};
  const std::uint64_t min_kb = whole(minimum.value_or(0.0) * 1024.0);
  std::vector<AuditEntry> entries;
  for (const auto& child : walk::children_sizes_kb(expanded).first) {
    const std::string path = tools::text::from_utf8_lossy(child.path.string());
    if (child.kb <= min_kb || is_macos_private(path)) continue;
    entries.push_back({last_component(path), path, child.kb});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.size_kb > b.size_kb; });
  return build_output(entries, fmt::format("(live scan of {})", *target), std::nullopt);
}

}  // namespace zarn::platform::macos::disk_audit
