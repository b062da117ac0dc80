// Facts about the computer that rarely change, cached in
// "machine_context.json" in the data root and rendered as the first lines of
// the computer description in the agent's system prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/exec/proc.hpp"
#include "app/health/scanner.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::health {

inline constexpr std::string_view kMachineContextFile = "machine_context.json";

struct MachineContext {
  std::string platform;
  std::string arch;
  std::string hostname;
  std::string os_version;
  std::string cpu;
  std::string cpu_cores;
  std::string memory;
  std::string gathered_at;

  // Six program runs, one after another; a silent or failing one leaves
  // "Unknown" (or an empty part of the OS version).
  static MachineContext gather(proc::ProgramRunner& runner = system_runner());
  // None when the file is missing, unreadable or unusable.
  static std::optional<MachineContext> load(const std::filesystem::path& folder);
  // A failed write only warns on standard error.
  void save(const std::filesystem::path& folder) const;
  static MachineContext load_or_gather(const std::filesystem::path& folder,
                                       proc::ProgramRunner& runner = system_runner());
  // Gathers and saves again when the file is missing, unusable or 24 hours old.
  static void refresh_if_stale(const std::filesystem::path& folder,
                               proc::ProgramRunner& runner = system_runner(),
                               rfc3339::TimePoint now = rfc3339::now());
  std::string to_prompt_string() const;
};

// "{GiB rounded down} GB" of a byte count as sysctl prints it, or "Unknown".
std::string memory_text(std::string_view sysctl_answer);

// Whether a cached record gathered at `gathered_at` is due for renewal:
// unreadable, or at least `max_age_seconds` old (a future time is fresh).
bool is_stale(std::string_view gathered_at, rfc3339::TimePoint now, std::int64_t max_age_seconds);

// Writes `text` whole over `file`; the error text on failure.
std::optional<std::string> write_cache_file(const std::filesystem::path& file,
                                            const std::string& text);

}  // namespace zarn::health
