// The proof that a shell command only looks at the computer (so it may run
// without asking), and the broader look-only forms and script bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::shell_policy {

// The text to run, every program word replaced by its absolute path, when
// the command may run without asking; nothing otherwise.
std::optional<std::string> rewrite_auto(std::string_view command, Os os);

// The Windows half of rewrite_auto (cmd.exe syntax, the Windows allow-list):
// the look-only programs become their files in the system folder, the
// built-ins type, echo, dir and ver stay as written.
std::optional<std::string> windows_rewrite_auto(std::string_view command);

// The full path of a file in the Windows system folder.
std::string windows_system32_path(std::string_view file);

// One of the fixed look-only forms: reading a listed preference domain,
// opening a System Settings pane, listing Homebrew packages or updates; on
// Windows where, start ms-settings: and reg query of a plain key.
bool look_only_form(std::string_view command, Os os);
bool windows_look_only_form(std::string_view command);

// Whether a lower-cased text holds one of the credential words (.ssh, token,
// id_rsa, ...) that keep a command from running without asking.
bool holds_credential_word(std::string_view lower_text);

// The text to run for a command that only looks: the auto-run text, the
// auto-run text with both relaxations on, or a fixed form with its program
// made absolute; nothing otherwise. Homebrew's presence is looked up through
// fs_lookup.
std::optional<std::string> look_only_body_script(std::string_view command, Os os);

// look_only_body_script for a caller that has just seen rewrite_auto refuse
// the same command with the same switches (skips that repeated attempt).
std::optional<std::string> look_only_body_script_after_auto(std::string_view command, Os os);

// The path for the program word of the command at `index` (0 for the
// first), or nothing to refuse the whole rewrite.
using ProgramResolver =
    std::function<std::optional<std::string>(std::string_view word, std::size_t index)>;

// The walk both rewrites share: each command's program word (the first word
// after the start or a separator, outside quotes) replaced by what `resolve`
// gives, everything else kept byte for byte. `quotes` are the characters that
// open a quoted run ending at the same character; "2>&1" is no separator.
// Nothing unless exactly `expected` program words were replaced.
std::optional<std::string> replace_program_words(std::string_view command, std::string_view quotes,
                                                 std::size_t expected,
                                                 const ProgramResolver& resolve);

}  // namespace zarn::tools::shell_policy
