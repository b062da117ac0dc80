// The table of contents of the knowledge folder that every turn's system
// prompt carries, so the model knows which notes and playbooks exist.
#pragma once

#include <filesystem>
#include <string>

#include "zarn-tools/base/error.hpp"

namespace zarn::knowledge {

// "## Knowledge Base", the usage line, one line per category with its file
// names, and the playbooks with their descriptions; the empty text for an
// empty folder. Rebuilt from the folder on every call.
Result<std::string> knowledge_toc(const std::filesystem::path& root);

}  // namespace zarn::knowledge
