// The unified-log reader: `log show` over a time window, only ever with at
// least one filter, so the log is never read whole.
#pragma once

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::diagnostics {

// Starts `log` through `runner`, which must outlive it. The lines it returns
// pass the secret masking.
class MacReadLog final : public tools::Tool {
 public:
  explicit MacReadLog(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_read_log"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::diagnostics
