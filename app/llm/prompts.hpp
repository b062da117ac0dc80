// The system blocks of a turn's model request: the cached main prompt, the
// per-turn block (computer, wording, saved knowledge, learn mode, language)
// and the list of this session's recent changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/llm/request.hpp"

namespace zarn::agent::prompts {

struct ChangeSummary {
  std::string description;
  bool restorable = false;  // automatic recovery: a Restore button in the change log
  bool undone = false;
};

// Always two blocks: the main prompt (with the cache marker) and the per-turn block.
// `windows_admin_available`: whether Windows administrator steps are switched
// on, which picks the administrator section of a Windows computer's prompt.
std::vector<llm_client::SystemBlock> system_prompt_blocks(
    std::string_view computer, std::string_view knowledge_toc,
    std::optional<std::string_view> interface_language, std::string_view mode,
    bool windows_admin_available);
// The last five changes not undone, as untrusted data; nothing when none.
std::optional<std::string> changes_block(const std::vector<ChangeSummary>& changes);
// "English", "Spanish (Español)", "Chinese (中文)"; other codes unchanged.
std::string language_label(std::string_view code);

// The fixed texts, exposed for the checks that keep their headings intact.
std::string_view main_prompt();
std::string_view windows_admin_text(bool elevation_available);
std::string_view playbook_authoring_guide();

}  // namespace zarn::agent::prompts
