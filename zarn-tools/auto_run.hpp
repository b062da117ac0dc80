// The proof that a shell command only looks at the computer (so it may run
// without asking), and the broader look-only forms and script bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/lexer.hpp"

namespace zarn::tools::shell_policy {

// The text to run, every program word replaced by its absolute path, when
// the command may run without asking; nothing otherwise. Windows commands
// are never auto-runnable here yet (see windows_rewrite_auto).
std::optional<std::string> rewrite_auto(std::string_view command, Os os);

// The Windows half of rewrite_auto (cmd.exe syntax, the Windows allow-list).
// Until that allow-list exists every Windows command needs approval, so this
// answers nothing.
std::optional<std::string> windows_rewrite_auto(std::string_view command);

// One of the fixed look-only forms: reading a listed preference domain,
// opening a System Settings pane, listing Homebrew packages or updates.
// Windows forms are not recognised yet (see rewrite_auto).
bool look_only_form(std::string_view command, Os os);

// The text to run for a command that only looks: the auto-run text, the
// auto-run text with both relaxations on, or a fixed form with its program
// made absolute; nothing otherwise. Homebrew's presence is looked up through
// fs_lookup.
std::optional<std::string> look_only_body_script(std::string_view command, Os os);

// look_only_body_script for a caller that has just seen rewrite_auto refuse
// the same command with the same switches (skips that repeated attempt).
std::optional<std::string> look_only_body_script_after_auto(std::string_view command, Os os);

}  // namespace zarn::tools::shell_policy
