// Why a Mac is slow, in one tool call: memory, swap, disk, uptime and every
// process are sampled and a fixed chain of rules names one primary cause.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::performance {

struct ProcSample {
  std::string name;  // last "/" part of the command
  std::int64_t pid = 0;
  double cpu = 0;     // percent, may pass 100 on several cores
  double mem_mb = 0;  // resident KB / 1024
  bool protected_process = false;
};

// A system process the model must not propose to kill.
bool is_protected(std::string_view name, std::string_view command);
// The rows of `ps -axo pid=,rss=,pcpu=,comm=`.
std::vector<ProcSample> parse_processes(std::string_view ps_output);
// The used swap of `sysctl -n vm.swapusage` in GB; 0 when unreadable.
double parse_swap_gb(std::string_view swapusage);
// Whole days since the boot time of `sysctl -n kern.boottime`; 0 when unreadable.
std::uint64_t parse_uptime_days(std::string_view boottime, std::uint64_t now_unix);

// Reads only; its text names the cause and its data lists the five biggest
// processes by memory and by CPU, each flagged when protected.
class MacPerformanceDiagnose final : public tools::Tool {
 public:
  using Clock = std::function<std::uint64_t()>;  // whole seconds since the epoch
  explicit MacPerformanceDiagnose(proc::ProgramRunner& runner, Clock now = {});
  std::string_view name() const override { return "mac_performance_diagnose"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
  Clock now_;
};

}  // namespace zarn::platform::macos::performance
