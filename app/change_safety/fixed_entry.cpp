/*
 * Works out which rule pins an entry in its folder by reading inode flags and ownership, changing
 * nothing. The marks of the entry are tried first, then those of its folder, then the
 * sticky-folder rule, and the first match is the answer. Flags that cannot be read count as no
 * mark, so the later checks still run.
 */
#include "app/change_safety/fixed_entry.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace zarn::safety::fixed_entry {
namespace fs = std::filesystem;

namespace {

using Reader = std::function<std::optional<long>(const fs::path&, const struct stat&)>;

Reader& flags_reader() {
  static Reader reader;
  return reader;
}

// Whether this thread holds `cap` in its effective set: root without
// CAP_FOWNER meets a sticky folder as any user does.
bool holds_capability(int cap) {
  // Version 3 spreads the capabilities over two 32-bit words, hence the array of two; pid 0 means
  // the calling thread. CAP_FOWNER is 3, so it is bit 3 of word 0.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}

}  // namespace

void set_flags_reader(Reader reader) { flags_reader() = std::move(reader); }

std::optional<long> inode_flags(const fs::path& path, const struct stat& st) {
  if (auto& reader = flags_reader())
    if (auto faked = reader(path, st)) return faked;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  // The path may have changed since `st` was taken: O_NONBLOCK keeps the open from waiting on a
  // pipe, and O_NOFOLLOW refuses a link put in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long flags = 0;
  const int got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  if (got != 0) return std::nullopt;
  return flags;
}

std::optional<Fixed> why_fixed(const fs::path& item, const struct stat& st) {
  const fs::path folder = item.parent_path();
  struct stat folder_st {};
  if (folder.empty() || ::stat(folder.c_str(), &folder_st) != 0) return std::nullopt;
  if (auto flags = inode_flags(item, st)) {
    if ((*flags & FS_IMMUTABLE_FL) != 0) return Fixed::Immutable;
    if ((*flags & FS_APPEND_FL) != 0) return Fixed::AppendOnly;
  }
  if (auto flags = inode_flags(folder, folder_st)) {
    if ((*flags & FS_IMMUTABLE_FL) != 0) return Fixed::FolderImmutable;
    if ((*flags & FS_APPEND_FL) != 0) return Fixed::FolderAppendOnly;
  }
  const uid_t me = ::geteuid();
  // In a folder of mode 1777 owned by 0, user 1001 cannot remove a file of user 1000; owning
  // either one, or holding CAP_FOWNER, lifts the rule.
  if ((folder_st.st_mode & S_ISVTX) != 0 && st.st_uid != me && folder_st.st_uid != me &&
      !holds_capability(CAP_FOWNER))
    return Fixed::OthersInShared;
  return std::nullopt;
}

}  // namespace zarn::safety::fixed_entry
