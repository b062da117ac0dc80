// Plain facts about the Mac for the model (version, CPU and memory; the
// busiest processes; disk usage) and the tool that signals one process.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::performance {

// Each tool keeps only the runner it starts programs through, which must
// outlive it. A program that cannot run leaves "{program} failed: {error}"
// in the text; no failure ends a call.
class MacSystemInfo final : public tools::Tool {
 public:
  explicit MacSystemInfo(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_system_info"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// top's first sample reads 0.0% CPU for every process; when it does, the
// CPU view comes from ps instead, and the text says so.
class MacProcessList final : public tools::Tool {
 public:
  explicit MacProcessList(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_process_list"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacDiskUsage final : public tools::Tool {
 public:
  explicit MacDiskUsage(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_disk_usage"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// The largest process id kill(1) takes as one process: a larger number is
// narrowed to a negative one, which names a process group or every process.
inline constexpr std::uint64_t kMaxPid = 2147483647;

// Sends one signal to one process id from 2 to kMaxPid; anything else is
// refused before a program runs.
// Whether this process may signal a process id: 0 when it may, else the
// system's reason (ESRCH: no such process; EPERM: it runs under another
// user). The system's answer by default (a signal 0, which only checks), a
// seam for tests whose process ids are recorded.
using ProcessSignalable = std::function<int(std::uint64_t pid)>;
int process_signalable(std::uint64_t pid);

class MacKillProcess final : public tools::Tool {
 public:
  explicit MacKillProcess(proc::ProgramRunner& runner,
                          ProcessSignalable signalable = process_signalable)
      : runner_(runner), signalable_(std::move(signalable)) {}
  std::string_view name() const override { return "mac_kill_process"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Guided;
  }
  // The schema and the process id, and that such a process runs and may be
  // signalled by this user, before the user is asked.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
  ProcessSignalable signalable_;
};

}  // namespace zarn::platform::macos::performance
