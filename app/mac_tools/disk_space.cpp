/*
 * Turns the first data line of df's output into byte counts, and those into a one-line summary.
 * df_k accepts a line whole or not at all, so the summary can divide by the total without checking
 * it.
 */
#include "app/mac_tools/disk_space.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/mac_tools/mac_tool.hpp"

namespace zarn::disk_space {
namespace {

using platform::macos::parse_u64;
using platform::macos::split_fields;
using platform::macos::split_lines;
using platform::macos::trimmed;

// The largest KB count that still fits 64 bits once multiplied by 1024; one more would wrap to 0.
constexpr std::uint64_t kMaxKb = (std::uint64_t{1} << 54) - 1;

// Decimal gigabytes, rounded: 499,963,174,912 bytes give 500.
std::uint64_t gb(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1e9));
}

}  // namespace

std::optional<DiskFigures> df_k(proc::ProgramRunner& runner, std::string_view path) {
  auto ran = platform::macos::run_program(runner, "df", {"-k", path});
  if (!ran || !platform::macos::succeeded(*ran)) return std::nullopt;
  const std::string text = ran->stdout_text();
  auto lines = split_lines(text);
  // Starts at 1 to pass over df's header line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trimmed(lines[i]).empty()) continue;
    auto fields = split_fields(lines[i]);
    if (fields.size() < 4) return std::nullopt;
    auto total = parse_u64(fields[1]);
    auto used = parse_u64(fields[2]);
    auto available = parse_u64(fields[3]);
    // The used column must parse but has no upper limit, since it is never multiplied or returned.
    if (!total || !used || !available || *total > kMaxKb || *available > kMaxKb || *total == 0)
      return std::nullopt;
    DiskFigures f;
    f.total_bytes = *total * 1024;
    f.available_bytes = *available * 1024;
    // Taken from the total rather than df's own column, which on APFS leaves out space used by
    // other volumes in the same container. The test keeps the unsigned subtraction from wrapping.
    f.used_bytes = f.available_bytes > f.total_bytes ? 0 : f.total_bytes - f.available_bytes;
    return f;
  }
  return std::nullopt;
}

std::string startup_disk_summary(proc::ProgramRunner& runner) {
  auto figures = df_k(runner, "/System/Volumes/Data");
  if (!figures) figures = df_k(runner, "/");
  if (!figures) return "Startup disk: free space could not be read.";
  const double share =
      static_cast<double>(figures->used_bytes) / static_cast<double>(figures->total_bytes) * 100.0;
  const auto used_pct = std::clamp<long long>(std::llround(share), 0, 100);
  // Free is 100 less the rounded used share, so the two always add up to 100: 53.55% used becomes
  // 54, shown as 46% free.
  return fmt::format("Startup disk: {} GB total, {} GB free ({}%), {} GB in use",
                     gb(figures->total_bytes), gb(figures->available_bytes), 100 - used_pct,
                     gb(figures->used_bytes));
}

}  // namespace zarn::disk_space
