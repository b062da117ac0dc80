// The policed shell tool: the command safety policy plans the command, the
// program runner runs the plan under the shell limits, and the output comes
// back masked and cut for the model.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "app/exec/shell_exec.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::diagnostics {

// "killall Dock", "killall Finder" or "killall SystemUIServer": two words,
// exact case, any white space between and around them.
bool is_ui_app_restart(std::string_view command);

// Never decides itself what may run: the policy's plan says whether the call
// is asked about, and a plan with a refusal runs nothing.
class ShellRun final : public tools::Tool {
 public:
  // How a planned process runs; shell_exec::run unless a test gives another.
  using Runner = std::function<Result<shell_exec::Outcome>(
      const shell_exec::ProcessSpec&, const shell_exec::RunLimits&, std::stop_token)>;
  explicit ShellRun(Runner runner = {});
  std::string_view name() const override { return "shell_run"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value& input) const override;
  // The plan's refusal, before the user is asked.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;
  // A stop ends the command's whole process group at once; the model reads
  // that the command was stopped before it finished.
  Result<tools::ToolResult> execute_stoppable(const json::Value& input,
                                              std::stop_token stop) const override;

 private:
  Runner runner_;
};

}  // namespace zarn::platform::macos::diagnostics
