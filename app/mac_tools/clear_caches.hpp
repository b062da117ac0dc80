// The user cache clean-up tool: a read-only preview of the biggest entries
// of ~/Library/Caches, then, after one approval, exactly the approved entries
// moved to the Trash, each with its own undo.
#pragma once

#include <string>

#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::performance {

// HOME (or "/tmp") followed by "/Library/Caches".
std::string user_caches_dir();

class MacClearCaches final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_clear_caches"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  // ReadOnly only for {"preview": true} (the boolean).
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // The selection's notes, and the selected paths pinned into the input.
  std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input) const override;
  // A call that would move something, without a caches folder: nothing to ask about.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

}  // namespace zarn::platform::macos::performance
