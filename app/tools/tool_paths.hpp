// The rules every tool applies to a path it is given: "~" read one way for
// all of them, the hard limits of the command policy on a path a tool would
// change, and the kinds of entry a tool may write into or move onto.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::tool_paths {

// The path as every tool uses it: "~" and "~/..." under the home folder
// (safety::home_dir); any other path as given.
std::string expand(std::string_view path);

// The hard limit ("Refused: ...") that forbids a tool to write, move, copy
// onto or delete at `path`, the same ones the shell tool's commands meet: a
// disk, by its name or by its type, and the desktop keyring's or Keychain's
// store. The path is judged as given ("~" expanded) and where it leads now:
// its longest existing part with every link resolved, the rest appended.
// Nothing when no limit applies. Looks only.
std::optional<std::string> hard_limit(std::string_view path);

// What a tool may find at a path it writes into or moves onto.
enum class Accepts { FileOrFolder, File };

// When an entry stands at `path` (links followed) that the tool must not
// write into: anything but a regular file or, where accepted, a folder. A
// pipe would hold the call until a reader came, a device may act on what is
// written, a socket cannot be written at all. Its kind as the system calls
// it ("a named pipe (FIFO)", "a character device", "a folder", ...);
// nothing when the path holds nothing, an accepted entry, or cannot be
// looked at (the write itself then reports why).
std::optional<std::string_view> unwritable_kind(const std::filesystem::path& path, Accepts accepts);

// When `path` lies in one of the system's own views rather than among
// anyone's files: /proc (running programs: a write there renames a process
// or pokes its memory), /sys (the kernel's settings) or /dev (devices), as
// written ("~" expanded) or where its links lead, or on such a file system
// mounted elsewhere, or on any other file system of the kernel's own
// interfaces (cgroup2, tracefs, ...) wherever it is mounted. Which one, as
// "/proc, the system's view of running programs"; nothing otherwise. Looks
// only.
std::optional<std::string> system_view(std::string_view path);
// The same words for a file system type (statfs's f_type) that is one of
// those views; nothing for any other.
std::optional<std::string> view_of_file_system(long type);

}  // namespace zarn::tool_paths
