/*
 * Keeps the tools in one vector and scans it front to back, so the order of registration decides
 * which of two equal names is found.
 */
#include "app/agent/tool_router.hpp"

namespace zarn::agent {

void ToolRouter::register_tool(std::unique_ptr<tools::Tool> tool) {
  tools_.push_back(std::move(tool));
}

const tools::Tool* ToolRouter::find(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

std::vector<llm_client::ToolDef> ToolRouter::tool_definitions() const {
  std::vector<llm_client::ToolDef> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) {
    // Name and description are copied into strings, so a definition does not depend on the tool.
    out.push_back(
        {std::string(tool->name()), std::string(tool->description()), tool->input_schema()});
  }
  return out;
}

}  // namespace zarn::agent
