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
// `home` is the user's home folder (may be empty). Every simple command the
// line would run is judged (command_walk: through wrappers, compound
// commands, nested shells, eval, xargs and find -exec, by base name in any
// letter case); a line the walk cannot read counts as running every word of
// it, and a program the walk does not know as running its later words.
// Besides diskutil's erase verbs, the disk limit protects the disk itself: a
// line that names a disk anywhere (an operand, an option's value, a
// redirection, an assignment, xargs's input, find's match, a name relative
// to a `cd` the text cannot follow, a new block node) is refused unless
// every program that could receive it is a known reader or ordinary chore in
// a harmless form (disk_guard). Disks are told by name and, where the path
// exists, by type, which is the only file-system lookup; writing a kernel
// file that takes a disk away (a device's delete, remove or unbind file, its
// state or authorization, the SCSI host table) has a text of its own.
// Writing, deleting or moving anything in the desktop keyring's folder,
// storing over or clearing its secrets with a client the catalogue marks
// (secret-tool, keyring, security), and any D-Bus call that changes the
// Secret Service or the KDE wallet (keyring_limit) count as the keyring
// limit; a chore on it (a folder made, permissions set) keeps what it holds
// and passes. A name the line makes for a protected thing (a link, a bind
// mount, a copied device file) is that thing for the rest of the line. A
// program the catalogue does not know is also handed the values joined to
// its options and the pieces of its words (--path=/, -o/etc, 'path=~ x=y').
// Deleting for good (permanent_delete) counts wherever the target is the
// home, a folder that holds it or the system (wipe_guard), and the keyring
// limit where it holds the keyring's store; so does handing one of them
// whole to a program not known to leave it whole. On this system the
// keyring limit's text names the desktop keyring.
std::optional<std::string> hard_denied(std::string_view command, std::string_view home);

// The longest line the checks read; a longer one is refused before any work.
inline constexpr std::size_t kMaxJudgedBytes = 128 * 1024;

// The hard limits that guard a path any tool is about to write, move onto or
// delete, the same ones the command text is judged by: a disk (by its name,
// or by its type where the path exists) and the keyring's or Keychain's store.
// The refusal text, or nothing. `path` is absolute or starts with "~/".
std::optional<std::string> path_hard_limit(std::string_view path, std::string_view home);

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

// The program after assignments, reserved words and wrappers (as
// command_walk::resolve knows them), and its arguments, both as written; the
// leader is empty when no program is run.
std::pair<std::string, std::vector<std::string>> leader_and_args(std::string_view segment);

bool is_assignment(std::string_view word);

// What the line would delete for good (permanent_delete: rm and the other
// deleting programs, rsync --delete, a deleting find, ...), as written, from
// every simple command of the line.
std::vector<std::string> delete_targets_raw(std::string_view command);

// Whether xargs runs a deleting program anywhere in the line.
bool has_xargs_rm(std::string_view command);
bool find_args_destructive(const std::vector<std::string>& args);
std::vector<std::string> find_roots(const std::vector<std::string>& args);

// The target cut before its first component holding "*", "?" or "[".
std::string base_and_glob(std::string_view target);

// Lower-cased, home expanded, data-volume prefix and dots resolved.
std::string norm(std::string_view path, std::string_view home);

}  // namespace zarn::tools::safety
