// The disk scanner: where the space of the home folder goes, walked
// breadth-first a slice per tick, with the rest of the walk kept in the
// newest "disk" scan job row so the next tick goes on from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/health/scanner.hpp"
#include "app/mac_tools/disk_audit.hpp"

namespace zarn::health {

inline constexpr std::uint64_t kWalkIntoKib = 1048576;  // entries above 1 GiB are walked into
inline constexpr std::int64_t kStaleSeconds = 7776000;  // 90 days

struct DiskScanState {
  std::deque<std::string> queue;
  std::uint64_t total_top_level = 0;
  std::uint64_t completed_top_level = 0;
  std::int64_t generation = 0;
};

// Compact JSON, members in this order; read back from that object (any
// order) or from an array of the four values.
std::string to_config(const DiskScanState& state);
std::optional<DiskScanState> state_from_config(std::string_view config);

// The entries directly in a folder with their sizes in KiB, largest first.
using ChildrenSizes = std::function<Result<std::vector<std::pair<std::string, std::uint64_t>>>(
    const std::filesystem::path&)>;

// The size walker's listing of a folder, under its time budget and entry cap.
ChildrenSizes disk_children_sizes();

class DiskScanner final : public Scanner {
 public:
  struct Sources {
    ChildrenSizes du_children;
    std::function<double()> load_average;  // the 1-minute load
    std::string home;                      // the home folder's path
  };
  explicit DiskScanner(Sources sources) : sources_(std::move(sources)) {}

  std::string_view scan_type() const override { return "disk"; }
  std::string_view display_name() const override { return "Disk Analysis"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  bool is_system_idle() override { return sources_.load_average() < 4.0; }

 private:
  Sources sources_;
};

// HOME, or "/Users/unknown" when unset or not text.
std::string home_dir();
// "sysctl -n vm.loadavg": the first number inside the braces; 0.0 on any failure.
double load_average(proc::ProgramRunner& runner = system_runner());
double parse_load_average(std::string_view sysctl_output);
// Last access more than 90 days before now (following links); false on any error.
bool is_stale(const std::filesystem::path& path);
std::string categorize_path(std::string_view path);
// The disk audit's privacy test and size text: the scan and the audit agree
// on what they leave alone and how they print sizes.
using platform::macos::disk_audit::is_macos_private;
using platform::macos::disk_audit::size_text;

}  // namespace zarn::health
