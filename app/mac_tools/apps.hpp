// The read-only application tools: installed applications, the recent log
// lines of one application, and the listing of its support folder.
#pragma once

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::apps {

// Each starts its programs through `runner`, which must outlive it.
class MacAppList final : public tools::Tool {
 public:
  explicit MacAppList(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_app_list"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// Log lines pass the secret masking before the model sees them.
class MacAppLogs final : public tools::Tool {
 public:
  explicit MacAppLogs(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_app_logs"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// Reads the folder itself; starts no program.
class MacAppSupportLs final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_app_support_ls"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

// HOME, or "/tmp" when it is not set or not valid UTF-8.
std::string home_dir();

}  // namespace zarn::platform::macos::apps
