// The "activate_playbook" agent tool: loads a playbook (or one of a folder
// playbook's modules) by name and returns its whole text for the model to
// follow step by step.
#pragma once

#include <memory>

#include "app/knowledge/playbook_registry.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::playbooks {

class ActivatePlaybookTool final : public tools::Tool {
 public:
  explicit ActivatePlaybookTool(std::shared_ptr<const SharedRegistry> registry)
      : registry_(std::move(registry)) {}

  std::string_view name() const override { return "activate_playbook"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Searches the playbooks folder under the registry's read lock; a name that
  // finds nothing fails the call with the not-found text.
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::shared_ptr<const SharedRegistry> registry_;
};

}  // namespace zarn::playbooks
