// The agent's tools in registration order: the tool definitions of every
// model request, and lookup by name for tool execution.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/llm/request.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::agent {

// Filled once at start-up and not changed afterwards; read by turns under
// the Orchestrator lock, so it needs no lock of its own.
class ToolRouter {
 public:
  // Appends at the end. Names need not be unique; lookups find the first.
  void register_tool(std::unique_ptr<tools::Tool> tool);
  const std::vector<std::unique_ptr<tools::Tool>>& tools() const { return tools_; }
  // The first tool of that name, or null.
  const tools::Tool* find(std::string_view name) const;
  // One definition per tool, in registration order, nothing filtered.
  std::vector<llm_client::ToolDef> tool_definitions() const;

 private:
  std::vector<std::unique_ptr<tools::Tool>> tools_;
};

}  // namespace zarn::agent
