// Finds shell commands that would delete or empty files and steers them to
// the move-to-Trash tool, which asks per item and keeps it restorable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::delete_deny {

// The "Not run: ..." refusal, or nothing. On POSIX systems every simple
// command the walk sees the line run (through wrappers, compound commands,
// nested shells, find -exec and xargs) is judged by what the catalogue says
// it does with its words; a word some program only takes as data is never
// a command, and a part the walk cannot read (a program word built at run
// time, text piped into a shell or an interpreter, nesting too deep) is
// refused. Windows (Os::Windows) text is read as cmd and PowerShell.
std::optional<std::string> deletion_violation(std::string_view command, shell_policy::Os os);

}  // namespace zarn::tools::delete_deny
