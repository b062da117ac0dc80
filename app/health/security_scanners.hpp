// The security scanner (firewall, FileVault, SIP, Gatekeeper, screen lock,
// XProtect) and the update scanner (macOS updates, Homebrew packages).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/health/scanner.hpp"

namespace zarn::health {

inline constexpr std::string_view kXProtectBundle =
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle";

class SecurityScanner final : public Scanner {
 public:
  explicit SecurityScanner(proc::ProgramRunner& runner = system_runner(),
                           std::filesystem::path xprotect = std::filesystem::path(kXProtectBundle))
      : runner_(&runner), xprotect_(std::move(xprotect)) {}
  std::string_view scan_type() const override { return "security"; }
  std::string_view display_name() const override { return "Security Check"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  std::vector<RawCheck> run_probes();

 private:
  proc::ProgramRunner* runner_;
  std::filesystem::path xprotect_;
};

class UpdateScanner final : public Scanner {
 public:
  // `root` is where the Homebrew program is looked for ("/" on a Mac).
  explicit UpdateScanner(proc::ProgramRunner& runner = system_runner(),
                         std::filesystem::path root = "/")
      : runner_(&runner), root_(std::move(root)) {}
  std::string_view scan_type() const override { return "updates"; }
  std::string_view display_name() const override { return "Update Check"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  std::vector<RawCheck> run_probes(std::chrono::nanoseconds budget);

 private:
  proc::ProgramRunner* runner_;
  std::filesystem::path root_;
};

// The checks on what each program answered.
RawCheck firewall_check(std::string_view answer);
RawCheck filevault_check(std::string_view answer);
RawCheck sip_check(std::string_view answer);
RawCheck gatekeeper_check(std::string_view answer);
// The screen lock is reported on standard error: `answer` is whichever of
// the two outputs holds text.
RawCheck screen_lock_check(std::string_view answer);
// Pass when `bundle` exists; fail when only the bundle is missing from the
// folder that holds it; unknown when that folder is absent too (not a Mac).
RawCheck xprotect_check(const std::filesystem::path& bundle);
// `listing` is standard output, a line feed and standard error of
// "softwareupdate -l".
RawCheck os_updates_check(std::string_view listing);
RawCheck brew_check(const ProbeRun& run);

}  // namespace zarn::health
