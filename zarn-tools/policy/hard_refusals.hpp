// The hard limits of the command policy: deleting the system, the whole home
// folder, the login Keychain or the desktop keyring, and erasing a disk,
// refused whatever the user says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::tools::safety {

// One of the three "Refused: ..." texts, or nothing when the command passes.
// `home` is the user's home folder (may be empty). Reads only the text: no
// file-system lookups, no link following. Programs and the prefixes before
// them count by their base name in any letter case (/bin/rm, /usr/bin/sudo,
// DiskUtil), and commands handed whole to sh, bash, zsh or dash (or to env
// -S) are read too, so no spelling steps around a hard limit. Besides
// diskutil's erase verbs, this system's disk erasers count (mkfs and its
// variants, wipefs, blkdiscard, dd or shred aimed at a disk under /dev, also
// run by xargs or find -exec), and so do deleting the desktop keyring's files
// and storing over or clearing its secrets with secret-tool.
std::optional<std::string> hard_denied(std::string_view command, std::string_view home);

// The user's home folder: HOME, else USERPROFILE, else HOMEDRIVE followed by
// HOMEPATH; empty when none is set. A value that is not valid UTF-8 counts as unset.
std::string home_dir();
// Simple commands cut at ";", line feeds, "&&", "||" and "|" (quotes ignored).
std::vector<std::string> split_commands(std::string_view command);

// Words with single and double quotes and backslash escapes.
std::vector<std::string> tokenize(std::string_view segment);

// The program a word names: the part after its last "/", lower-cased (the
// Mac's file system ignores letter case).
std::string program_name(std::string_view word);

// The program after assignments, env, sudo, nice and similar prefixes (each
// known by its program name), and its arguments, both as written; the leader
// is empty when the prefixes use every word.
std::pair<std::string, std::vector<std::string>> leader_and_args(std::string_view segment);

// The position after "sudo" (at `pos`) and its options.
std::size_t skip_sudo(const std::vector<std::string>& words, std::size_t pos);

bool is_assignment(std::string_view word);

// What rm, srm, unlink or a deleting find would delete, as written.
std::vector<std::string> delete_targets_raw(std::string_view command);

bool has_xargs_rm(std::string_view command);
bool find_args_destructive(const std::vector<std::string>& args);
std::vector<std::string> find_roots(const std::vector<std::string>& args);

// The target cut before its first component holding "*", "?" or "[".
std::string base_and_glob(std::string_view target);

// Lower-cased, home expanded, data-volume prefix and dots resolved.
std::string norm(std::string_view path, std::string_view home);

}  // namespace zarn::tools::safety
