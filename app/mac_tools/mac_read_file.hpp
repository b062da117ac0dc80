// The "mac_read_file" agent tool: a thin wrapper that hands every call to
// the file-read logic with the Windows flag off.
#pragma once

#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::diagnostics {

class MacReadFile final : public tools::Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override;
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  bool requires_admin(const json::Value& input) const override;
  std::string manual_admin_steps(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value& input) const override;
  std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input) const override;
  // A file that needs approval but cannot be opened is answered before the
  // question.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

}  // namespace zarn::platform::macos::diagnostics
