// The printing tools: list printers and pending jobs through the CUPS
// programs, cancel every job, and restart the printing service.
#pragma once

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::printer {

// Each tool keeps only the runner it starts programs through, which must
// outlive it. None ends a call with an error: failures are said in the text.
class MacPrinterList final : public tools::Tool {
 public:
  explicit MacPrinterList(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_printer_list"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacPrintQueue final : public tools::Tool {
 public:
  explicit MacPrintQueue(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_print_queue"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacCancelPrintJobs final : public tools::Tool {
 public:
  explicit MacCancelPrintJobs(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_cancel_print_jobs"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// Reloads the daemon with launchctl, or stops it with killall so the system
// starts it again; then asks the scheduler whether it runs, and says
// "requested" rather than "restarted" when that cannot be confirmed.
class MacRestartCups final : public tools::Tool {
 public:
  explicit MacRestartCups(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_restart_cups"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Guided;
  }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::printer
