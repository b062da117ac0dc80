// The app cache clean-up tool: moves one application's cache folder to the
// Trash after approval, through the move-to-Trash tool's single-item move.
#pragma once

#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::apps {

class MacClearAppCache final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_clear_app_cache"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // Before the user is asked: the schema, the folder name, a cache folder
  // that is not there, and the Trash's checks of it.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  // Fails for a missing or unusable app name and when the move's worker fails.
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

}  // namespace zarn::platform::macos::apps
