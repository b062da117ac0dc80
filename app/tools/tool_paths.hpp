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

}  // namespace zarn::tool_paths
