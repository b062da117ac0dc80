// The three agent tools that change a setting of the Mac so that it can be
// undone: a preference (defaults), a launch agent (launchctl) and the DNS
// servers of a network service (networksetup).
#pragma once

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::settings {

// Each reads the setting before and after the change and records one change
// whose "set_value" plan puts the earlier value back. `runner` must outlive
// the tool.
class MacSetDns final : public tools::Tool {
 public:
  explicit MacSetDns(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_set_dns"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // The policy and value checks, before the user is asked.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacDefaultsWrite final : public tools::Tool {
 public:
  explicit MacDefaultsWrite(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_defaults_write"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // A note that the owning app restarts, for the domains that have one.
  std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input) const override;
  // The policy and value checks, before the user is asked.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacLaunchAgent final : public tools::Tool {
 public:
  explicit MacLaunchAgent(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_launch_agent"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // The policy and value checks, before the user is asked; "~/" in the
  // plist's path is the home folder.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::settings
