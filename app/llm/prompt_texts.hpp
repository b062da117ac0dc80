// The fixed texts of the system prompt. Headings are load-bearing: the
// Windows variant is made by replacing the macOS administrator section by
// heading, and other parts of the app refer to sections by name.
#pragma once

#include <string_view>

namespace zarn::agent::prompts::texts {

extern const std::string_view kMainPrompt;
extern const std::string_view kWindowsAdminAvailable;  // ends with a line break
extern const std::string_view kWindowsAdminOff;        // ends with a line break
extern const std::string_view kWindowsWording;
extern const std::string_view kMacWording;
extern const std::string_view kKnowledgeCreation;
extern const std::string_view kAuthoringGuide;

}  // namespace zarn::agent::prompts::texts
