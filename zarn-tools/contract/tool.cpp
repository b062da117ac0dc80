/*
 * Gives the enums of a tool call their texts, fills in the approval request and holds the default
 * answers of the Tool interface. Those defaults describe a plain tool: the base tier for every
 * input, no administrator, no undo, no plan and no objection to the input.
 */
#include "zarn-tools/contract/tool.hpp"

#include <array>

namespace zarn::tools {

std::string_view to_string(SafetyTier tier) {
  // Indexed by the enum's number, so the names must keep the order of SafetyTier, and a new tier
  // needs a name here.
  constexpr std::array<std::string_view, 3> names = {"ReadOnly", "SafeAction", "NeedsApproval"};
  return names[static_cast<std::size_t>(tier)];
}

std::string_view tier_text(std::optional<SafetyTier> tier) {
  return tier ? to_string(*tier) : std::string_view("unknown");
}

std::string_view to_string(RecoveryKind kind) {
  constexpr std::array<std::string_view, 5> names = {"auto", "guided", "unknown", "none",
                                                     "read_only"};
  return names[static_cast<std::size_t>(kind)];
}

json::Ordered ApprovalFile::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["name"] = name;
  out["size_bytes"] = size_bytes;
  return out;
}

// The match is exact, so "zh-CN" gets the English note. The reference points into this plan and
// must not outlive it.
const std::string& ApprovalPlan::note_for(std::string_view language) const {
  if (language == "zh") return note_zh;
  if (language == "es") return note_es;
  return note_en;
}

void append_approval_fields(json::Ordered& request, RecoveryKind recovery,
                            const ApprovalPlan* plan) {
  request["recovery"] = std::string(to_string(recovery));
  if (plan != nullptr && plan->file) request["file"] = plan->file->to_json();
}

SafetyTier Tool::safety_tier_for_input(const json::Value&) const { return safety_tier(); }
bool Tool::requires_admin(const json::Value&) const { return false; }
std::string Tool::manual_admin_steps(const json::Value&) const { return {}; }
RecoveryKind Tool::recovery_kind_for_input(const json::Value&) const { return RecoveryKind::None; }
std::optional<ApprovalPlan> Tool::prepare_approval(const json::Value&) const {
  return std::nullopt;
}
// The stop token is left unnamed because this default ignores it.
Result<ToolResult> Tool::execute_stoppable(const json::Value& input, std::stop_token) const {
  return execute(input);
}

std::optional<Result<ToolResult>> Tool::check_input(const json::Value&) const {
  return std::nullopt;
}

}  // namespace zarn::tools
