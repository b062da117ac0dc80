// The one-call system summary: host name, macOS version, CPU, memory,
// uptime, the startup-disk line and the Wi-Fi service's settings.
#pragma once

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::diagnostics {

// Starts its programs through `runner`, which must outlive it. Never fails:
// a program that cannot run leaves "error: {}" in its place.
class MacSystemSummary final : public tools::Tool {
 public:
  explicit MacSystemSummary(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_system_summary"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::diagnostics
