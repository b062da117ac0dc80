// Why the system lets no one take an entry out of its folder or put another
// file in its place, whatever the permission bits say: the marks a file or
// folder can carry (immutable, append-only) and the rule of a shared folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace zarn::safety::fixed_entry {

enum class Fixed {
  Immutable,         // the entry itself is marked immutable
  AppendOnly,        // the entry itself is marked append-only
  FolderImmutable,   // its folder is marked immutable
  FolderAppendOnly,  // its folder is marked append-only
  OthersInShared,    // a sticky folder (as /tmp): neither the entry nor the folder is this user's
};

// What stops the removal, rename or replacement of `item` (`st`, its own
// status, not followed) in its folder; nothing when the system would allow
// it as far as these rules go. Looks only.
std::optional<Fixed> why_fixed(const std::filesystem::path& item, const struct stat& st);

// The inode flags (FS_IOC_GETFLAGS) of a file or folder; nothing for any
// other kind (opening a device may act) or where the file system keeps
// none.
std::optional<long> inode_flags(const std::filesystem::path& path, const struct stat& st);

// A seam for tests that may not set the marks (chattr needs a capability a
// user lacks): when set, what it answers stands in for the system's flags;
// where it answers nothing, the system is asked. Unset in the app; a test
// resets it (with an empty function) when done.
void set_flags_reader(
    std::function<std::optional<long>(const std::filesystem::path&, const struct stat&)> reader);

}  // namespace zarn::safety::fixed_entry
