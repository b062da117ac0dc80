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
  // "Unknown" (or an empty part of the OS version). Where sw_vers gives no
  // version (any system but macOS) the os-release file names the system,
  // and failing that uname; both are read through `runner` too.
  static MachineContext gather(proc::ProgramRunner& runner = system_runner());
  // None when the file is missing, unreadable or unusable. A record made
  // for another platform than build_platform() is read, but load_or_gather
  // and refresh_if_stale gather afresh in its place.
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

// The operating-system family and processor architecture this build runs
// on: "linux" or "macos" (a build runs only on its own system), "x86_64" or
// "aarch64".
std::string_view build_platform();
std::string_view build_arch();
// "macOS", "Linux" or "Windows" for those three platform values; empty for
// any other.
std::string_view platform_display_name(std::string_view platform);

// The system's name from the text of an os-release file: PRETTY_NAME, else
// NAME and VERSION_ID; empty when it names none.
std::string os_release_name(std::string_view os_release);

// "{GiB rounded down} GB" of a byte count as sysctl prints it, or "Unknown".
std::string memory_text(std::string_view sysctl_answer);

// Whether a cached record gathered at `gathered_at` is due for renewal:
// unreadable, or at least `max_age_seconds` old (a future time is fresh).
bool is_stale(std::string_view gathered_at, rfc3339::TimePoint now, std::int64_t max_age_seconds);

// Writes `text` whole over `file`; the error text on failure.
std::optional<std::string> write_cache_file(const std::filesystem::path& file,
                                            const std::string& text);

}  // namespace zarn::health
