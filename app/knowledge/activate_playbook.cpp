/*
 * Serves a playbook request from the model: execute takes the name out of the JSON input, reads
 * that playbook through the shared registry and returns its text as the tool result.
 */
#include "app/knowledge/activate_playbook.hpp"

#include <iostream>
#include <mutex>

namespace zarn::playbooks {

std::string_view ActivatePlaybookTool::description() const {
  return "Load a playbook by name. Returns the full step-by-step protocol. Use 'folder/module' "
         "to load a sub-module (e.g. 'setup-openclaw/add-telegram').";
}

json::Value ActivatePlaybookTool::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description",
           "The playbook name (e.g. 'network-diagnostics') or path for sub-modules (e.g. "
           "'setup-openclaw/add-telegram')"}}}}},
      {"required", {"name"}}};
}

Result<tools::ToolResult> ActivatePlaybookTool::execute(const json::Value& input) const {
  const json::Value* name = nullptr;
  if (input.is_object()) {
    auto it = input.find("name");
    // A value of another type leaves the pointer null, so {"name": 5} fails just like an absent
    // key.
    if (it != input.end() && it->is_string()) name = &*it;
  }
  if (!name) return fail("Missing required parameter: name");
  const std::string requested = name->get<std::string>();
  // The lambda's scope ends the shared lock once the read returns, so building the result below
  // never holds up a writer.
  Result<std::string> text = [&] {
    std::shared_lock lock(registry_->mutex);
    return registry_->registry.read_playbook(requested, std::cerr);
  }();
  if (!text) return std::unexpected(std::move(text.error()));
  // The metadata repeats the name exactly as requested.
  return tools::ToolResult{
      std::move(*text), {}, json::Value{{"loaded", true}, {"playbook", requested}}};
}

}  // namespace zarn::playbooks
