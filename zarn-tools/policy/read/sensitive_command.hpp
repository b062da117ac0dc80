// Whether a shell command would read a credential store or another
// secret-bearing place, whatever syntax it hides the read in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::sensitive {

// "Blocked: `{name}` holds {what}. ..." — the credential-store refusal.
std::string denial_message(std::string_view name, std::string_view what);

// The refusal text when the command would read a secret, else nothing.
// The line is read through the shell grammar's walk (command_walk), shared
// with the judgement's other questions. Callers pass depth 0; a depth above
// 3 is not examined. Reads HOME/USERPROFILE, the current folder
// (fs_lookup) and, for search roots that exist, the directory tree.
std::optional<std::string> command_violation_depth(std::string_view command, std::uint32_t depth);

// The same rules over a Windows line (cmd or PowerShell), cut into parts
// and words as Windows cuts them; a listing feeds every later part.
std::optional<std::string> windows_command_violation(std::string_view command);

// The search roots among argument words, after `skip` leading positional
// words (a search pattern), with "/d:a;b" option roots of findstr.
std::vector<std::string> search_roots(const std::vector<std::string>& words, std::size_t skip);

// Words ending in a backslash joined to the next one ("Application\ Support").
std::vector<std::string> join_escaped(const std::vector<std::string>& words);

// The refusal for one recursive search root as written, or nothing.
std::optional<std::string> search_root_violation(std::string_view root);

// For one path operand of du: whether walking it would read private data
// (the root, /Users, the home folder, ~/Library or a private folder in it).
bool du_walk_refused(std::string_view arg);

// Whether a path operand of du lies in a privacy-protected folder of the home
// folder (Desktop, Documents, Downloads, Pictures, Movies, Music).
bool du_tcc_folder(std::string_view arg);

}  // namespace zarn::tools::sensitive
