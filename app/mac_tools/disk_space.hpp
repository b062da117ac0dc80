// The space of a volume as df reports it, and the one-line summary of the
// startup disk that the disk and summary tools show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/exec/proc.hpp"

namespace zarn::disk_space {

struct DiskFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // total less available, never below 0
  std::uint64_t available_bytes = 0;
  bool operator==(const DiskFigures&) const = default;
};

// `df -k {path}`: nothing when df cannot run, exits other than 0, or prints
// something other than a data line with whole numbers. Blocks while df runs.
std::optional<DiskFigures> df_k(proc::ProgramRunner& runner, std::string_view path);

// "Startup disk: {} GB total, {} GB free ({}%), {} GB in use" for the Data
// volume (or "/"), or "Startup disk: free space could not be read.".
std::string startup_disk_summary(proc::ProgramRunner& runner);

}  // namespace zarn::disk_space
