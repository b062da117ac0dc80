/*
 * Checks what a tool inherits when it overrides only the required members, the texts of the tier
 * and recovery enums, and the fields an approval request gains. The approval tests compare the
 * whole dumped text, so they pin the order of the keys as well as their values.
 */
#include "zarn-tools/contract/tool.hpp"

#include <gtest/gtest.h>

namespace zarn::tools {
namespace {

// Defines only what every tool must.
class MinimalTool final : public Tool {
 public:
  std::string_view name() const override { return "mac_minimal"; }
  std::string_view description() const override { return "Does little."; }
  json::Value input_schema() const override {
    return json::Value{{"type", "object"}, {"properties", json::Value::object()}};
  }
  SafetyTier safety_tier() const override { return SafetyTier::NeedsApproval; }
  Result<ToolResult> execute(const json::Value&) const override {
    return ToolResult{"done", {}, json::Value::object()};
  }
};

TEST(Tool, UndefinedOperationsFallBackToTheirDefaults) {
  MinimalTool tool;
  // An empty object and one with a key this tool never mentions: the defaults must hold for both.
  const json::Value inputs[] = {json::Value::object(), json::Value{{"path", "/etc/hosts"}}};
  for (const auto& input : inputs) {
    EXPECT_EQ(tool.safety_tier_for_input(input), SafetyTier::NeedsApproval);
    EXPECT_EQ(tool.recovery_kind_for_input(input), RecoveryKind::None);
    EXPECT_EQ(tool.manual_admin_steps(input), "");
    EXPECT_FALSE(tool.requires_admin(input));
    EXPECT_FALSE(tool.prepare_approval(input).has_value());
  }
  // Calls through the base class, as a caller that holds only a Tool does.
  const Tool& as_interface = tool;
  EXPECT_EQ(as_interface.execute(json::Value::object())->output, "done");
}

TEST(Tool, TierAndRecoveryTexts) {
  EXPECT_EQ(tier_text(SafetyTier::ReadOnly), "ReadOnly");
  EXPECT_EQ(tier_text(SafetyTier::SafeAction), "SafeAction");
  EXPECT_EQ(tier_text(SafetyTier::NeedsApproval), "NeedsApproval");
  EXPECT_EQ(tier_text(std::nullopt), "unknown");
  // Tiers compare by declaration order, from least to most strict, so reordering the enumerators
  // fails here.
  EXPECT_LT(SafetyTier::ReadOnly, SafetyTier::SafeAction);
  EXPECT_LT(SafetyTier::SafeAction, SafetyTier::NeedsApproval);
  const char* kinds[] = {"auto", "guided", "unknown", "none", "read_only"};
  // Ties each text to its enumerator's number: 4 must give "read_only". An enumerator inserted in
  // the middle shifts the later ones and fails.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to_string(static_cast<RecoveryKind>(i)), kinds[i]);
}

TEST(ApprovalPlan, ApprovalRequestFields) {
  // No plan: "recovery" only, never a null "file".
  json::Ordered request{{"reason", "r"}};
  append_approval_fields(request, RecoveryKind::Auto, nullptr);
  EXPECT_EQ(json::dump(request), R"({"reason":"r","recovery":"auto"})");

  // A plan without a file must leave "file" out, just as no plan does.
  ApprovalPlan plan;
  json::Ordered without_file{{"reason", "r"}};
  append_approval_fields(without_file, RecoveryKind::ReadOnly, &plan);
  EXPECT_EQ(json::dump(without_file), R"({"reason":"r","recovery":"read_only"})");

  plan.file = ApprovalFile{"notes.txt", 1234};
  json::Ordered with_file{{"reason", "r"}};
  append_approval_fields(with_file, RecoveryKind::ReadOnly, &plan);
  EXPECT_EQ(
      json::dump(with_file),
      R"({"reason":"r","recovery":"read_only","file":{"name":"notes.txt","size_bytes":1234}})");
}

TEST(ApprovalPlan, NoteOfTheReplyLanguage) {
  ApprovalPlan plan;
  plan.note_en = "en";
  plan.note_zh = "zh";
  plan.note_es = "es";
  EXPECT_EQ(plan.note_for("zh"), "zh");
  EXPECT_EQ(plan.note_for("es"), "es");
  EXPECT_EQ(plan.note_for("en"), "en");
  // A language without a note of its own gets the English one.
  EXPECT_EQ(plan.note_for("fr"), "en");
  // Already an object on a plan where nothing has set it, not null.
  EXPECT_TRUE(plan.input_additions.is_object());
}

}  // namespace
}  // namespace zarn::tools
