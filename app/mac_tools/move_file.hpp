// The file move tool: moves or copies one file or folder with mv or cp after
// checks that make the result predictable, and records the move so it can be
// undone. A file it would replace is saved first, so that can come back too.
#pragma once

#include <filesystem>
#include <utility>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::apps {

// Starts mv and cp through `runner`, which must outlive it. "~" in either
// path is the home folder, as for every tool. A replaced file is kept in
// the quarantine folder `quarantine`, the process-wide one when empty.
class MacMoveFile final : public tools::Tool {
 public:
  explicit MacMoveFile(proc::ProgramRunner& runner, std::filesystem::path quarantine = {})
      : runner_(runner), quarantine_(std::move(quarantine)) {}
  std::string_view name() const override { return "mac_move_file"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  // NeedsApproval when something already exists at the destination.
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value& input) const override;
  // The input's and the transfer's checks, before the user is asked: the
  // credential-store rules, the hard limits (a disk, the keyring's store) on
  // the destination and on a moved source, a destination that is neither a
  // file nor a folder, a missing source, and the transfer's own sense.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  // The same checks again, then the run. Fails only when "source" or
  // "destination" is not a string.
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::filesystem::path quarantine_root() const;
  proc::ProgramRunner& runner_;
  std::filesystem::path quarantine_;
};

}  // namespace zarn::platform::macos::apps
