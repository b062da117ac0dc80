// The macOS tool catalogue: creates the tools that act on the Mac, in the
// fixed order in which the model sees them and the router searches them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos {

using ToolList = std::vector<std::unique_ptr<tools::Tool>>;

// Appends the macOS tools in catalogue order; neither clears `tools` nor
// checks names. `journal` is the journal database file the disk audit reads
// (it works without one). Called once at start-up.
void register_tools(ToolList& tools, std::optional<std::filesystem::path> journal);

// As above, with every program started through `runner` (tests answer from
// recorded outputs); `runner` must outlive the tools.
void register_tools(ToolList& tools, std::optional<std::filesystem::path> journal,
                    proc::ProgramRunner& runner);

}  // namespace zarn::platform::macos
