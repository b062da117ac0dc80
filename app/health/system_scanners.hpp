// The backup scanner (Time Machine's last backup and destination), the
// performance scanner (uptime, startup disk, startup items, memory) and the
// network scanner (name resolution, internet, default gateway).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/health/scanner.hpp"

namespace zarn::health {

// The public name the DNS check resolves and the resolver the internet check pings.
inline constexpr std::string_view kDnsProbeHost = "www.apple.com";
inline constexpr std::string_view kPingProbeAddress = "1.1.1.1";

class BackupScanner final : public Scanner {
 public:
  explicit BackupScanner(proc::ProgramRunner& runner = system_runner()) : runner_(&runner) {}
  std::string_view scan_type() const override { return "backups"; }
  std::string_view display_name() const override { return "Backup Check"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  std::vector<RawCheck> run_probes(std::chrono::sys_seconds now);

 private:
  proc::ProgramRunner* runner_;
};

class PerformanceScanner final : public Scanner {
 public:
  PerformanceScanner(proc::ProgramRunner& runner, DiskSpaceReader disk_space,
                     std::filesystem::path root = "/")
      : runner_(&runner), disk_space_(std::move(disk_space)), root_(std::move(root)) {}
  std::string_view scan_type() const override { return "performance"; }
  std::string_view display_name() const override { return "Performance Check"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  std::vector<RawCheck> run_probes(std::chrono::sys_seconds now);

 private:
  proc::ProgramRunner* runner_;
  DiskSpaceReader disk_space_;
  std::filesystem::path root_;
};

class NetworkScanner final : public Scanner {
 public:
  explicit NetworkScanner(proc::ProgramRunner& runner = system_runner()) : runner_(&runner) {}
  std::string_view scan_type() const override { return "network"; }
  std::string_view display_name() const override { return "Network Check"; }
  Result<TickOutcome> tick(std::chrono::nanoseconds budget, safety::journal::Db& db) override;
  std::vector<RawCheck> run_probes();

 private:
  proc::ProgramRunner* runner_;
};

// The checks on what each program answered; `ran` is false when the program
// could not be started at all, which tells nothing about the computer. An
// answer that is not of the form a check reads (another program of the same
// name, an error it does not know) is unknown too: only macOS's own answers
// pass or fail.
RawCheck latest_backup_check(std::string_view answer, std::chrono::sys_seconds now);
RawCheck backup_destination_check(std::string_view answer);
std::optional<RawCheck> uptime_check(std::string_view boottime_answer,
                                     std::chrono::sys_seconds now);
std::optional<RawCheck> disk_free_check(const std::optional<DiskSpace>& space);
RawCheck startup_items_check(std::uint64_t count);
// Unknown where none of the three folders could be listed.
RawCheck startup_items_check(const StartupItems& items);
std::optional<RawCheck> memory_check(std::string_view memsize_answer);
RawCheck dns_check(const ProbeRun& run);
RawCheck internet_check(const ProbeRun& run);
RawCheck gateway_check(const ProbeRun& run);

}  // namespace zarn::health
