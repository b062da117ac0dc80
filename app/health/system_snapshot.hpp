// The parts of the computer's state that matter for support and change more
// often: backups, security posture, startup disk, startup items and uptime.
// Cached in "system_snapshot.json" and rendered after the machine context in
// the computer description of the system prompt.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/exec/proc.hpp"
#include "app/health/scanner.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::health {

inline constexpr std::string_view kSystemSnapshotFile = "system_snapshot.json";
inline constexpr std::uint32_t kSnapshotFormat = 2;

// What gathering reads of the computer besides program output.
struct SnapshotSources {
  proc::ProgramRunner* runner = &system_runner();
  DiskSpaceReader disk_space;        // the disk-space reader
  std::filesystem::path root = "/";  // where /Library/Launch* are read
};

struct SystemSnapshot {
  std::string backup_status;
  std::string security_posture;
  std::string disk_free;
  std::string startup_items;
  std::string uptime;
  std::string gathered_at;
  std::uint32_t format = kSnapshotFormat;

  static SystemSnapshot gather(const SnapshotSources& sources);
  // None when missing, unreadable, unusable or of another format.
  static std::optional<SystemSnapshot> load(const std::filesystem::path& folder);
  void save(const std::filesystem::path& folder) const;
  static SystemSnapshot load_or_gather(const std::filesystem::path& folder,
                                       const SnapshotSources& sources);
  // Gathers and saves again when missing, unusable or 6 hours old.
  static void refresh_if_stale(const std::filesystem::path& folder, const SnapshotSources& sources,
                               rfc3339::TimePoint now = rfc3339::now());
  std::string to_prompt_string() const;
};

// The pieces of gathering, on program answers, for a given time.
std::string backup_status_text(std::string_view latest_backup, std::string_view destination_info,
                               std::chrono::sys_seconds now);
std::string security_posture_text(std::string_view fdesetup, std::string_view firewall,
                                  std::string_view csrutil);
std::string disk_free_text(const std::optional<DiskSpace>& space);
std::string startup_items_text(const StartupItems& items);
std::string uptime_text(std::string_view boottime_answer, std::chrono::sys_seconds now);

}  // namespace zarn::health
