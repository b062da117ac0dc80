// The Wi-Fi scan tool: the current connection, the interface details and
// the networks nearby, read from the system's airport utility.
#pragma once

#include <string>
#include <string_view>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::wifi {

// "Excellent" (above -50 dBm) down to "Very Weak" (-80 and below), or
// "Unknown" when the text is not a whole number.
std::string_view signal_quality(std::string_view rssi);

// From macOS 14.4 on, airport prints only a notice that it is deprecated;
// such an answer is reported as such, never as empty connection values.
bool is_deprecation_notice(std::string_view airport_output);

// Reads only. `runner` must outlive the tool.
class WifiScan final : public tools::Tool {
 public:
  explicit WifiScan(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "wifi_scan"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::wifi
