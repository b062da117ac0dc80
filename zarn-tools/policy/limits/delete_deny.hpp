// Finds shell commands that would delete or empty files and steers them to
// the move-to-Trash tool, which asks per item and keeps it restorable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::delete_deny {

// One word of a command. `from_variable`: its final value cannot be read
// here (a "$", a backtick in quotes, an unquoted Windows "%", or a command
// substitution placeholder).
using Word = command_walk::Word;

// The "Not run: ..." refusal, or nothing. Windows rules for Os::Windows.
// Elsewhere each command's program is found through command_walk's
// wrappers, and every simple command the walker sees in the line is judged
// too, so no wrapper, compound command or nested shell hides a deletion.
std::optional<std::string> deletion_violation(std::string_view command, shell_policy::Os os);

// The reason a script would delete, or nothing. Depth 6 is too deep to read.
std::optional<std::string> check_script(std::string_view script, shell_policy::Os os,
                                        std::uint32_t depth);
std::optional<std::string> check_command(const std::vector<Word>& words, shell_policy::Os os,
                                         std::uint32_t depth);

// The commands of a script as this check reads them; command substitutions
// are commands of their own and leave a flagged placeholder word behind.
std::vector<std::vector<Word>> tokenize_script(std::string_view script, shell_policy::Os os);

// NAME=value with NAME of ASCII letters, digits and "_", not starting with a digit.
bool is_assignment(std::string_view word);

}  // namespace zarn::tools::delete_deny
