// The four card tools with which the model ends a turn with a card instead of
// plain text, and the registration of them with the secret writer.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "zarn-tools/contract/tool.hpp"

namespace zarn::ui_tools {

// One card tool; stateless. Its output is the card payload text, its data the
// same payload as JSON; an input the card cannot be made from fails the call
// with the payload's message.
class CardTool : public tools::Tool {
 public:
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

class UiSpaTool final : public CardTool {
 public:
  std::string_view name() const override { return "ui_spa"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
};

class UiUserQuestionTool final : public CardTool {
 public:
  std::string_view name() const override { return "ui_user_question"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
};

class UiDoneTool final : public CardTool {
 public:
  std::string_view name() const override { return "ui_done"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
};

class UiInfoTool final : public CardTool {
 public:
  std::string_view name() const override { return "ui_info"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
};

// Appends ui_spa, ui_user_question, ui_info, ui_done and write_secret, in
// this order: the order in which the model sees them. `knowledge_dir` is the
// folder write_secret refuses to write into.
void register_ui_tools(std::vector<std::unique_ptr<tools::Tool>>& list,
                       const std::filesystem::path& knowledge_dir = {});

}  // namespace zarn::ui_tools
