#include "zarn-tools/contract/user_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zarn::tools::user_file {

std::string OpenFailure::text() const {
  if (error_number != 0) return std::strerror(error_number);
  if (!kernel_files.empty())
    return "it is a file of " + std::string(kernel_files) +
           ", the kernel's own interface, not a file of anyone's";
  if (replaced) return "it was replaced after it was checked";
  return "not a regular file";
}

std::optional<std::string_view> kernel_file_system(long type) {
  struct Known {
    unsigned long magic;
    std::string_view name;
  };
  // Every file system whose files are the kernel's switches and views; a
  // data file system (ext4, tmpfs, btrfs, xfs, NFS, FUSE, ...) is not here.
  static constexpr Known kKnown[] = {
      {PROC_SUPER_MAGIC, "proc"},
      {SYSFS_MAGIC, "sysfs"},
      {CGROUP_SUPER_MAGIC, "cgroup"},
      {CGROUP2_SUPER_MAGIC, "cgroup2"},
      {TRACEFS_MAGIC, "tracefs"},
      {DEBUGFS_MAGIC, "debugfs"},
      {SECURITYFS_MAGIC, "securityfs"},
      {0x62656570, "configfs"},
      {BPF_FS_MAGIC, "bpf"},
      {PSTOREFS_MAGIC, "pstore"},
      {EFIVARFS_MAGIC, "efivarfs"},
      {SELINUX_MAGIC, "selinuxfs"},
      {SMACK_MAGIC, "smackfs"},
      {0x65735543, "fusectl"},
      {BINFMTFS_MAGIC, "binfmt_misc"},
      {DEVPTS_SUPER_MAGIC, "devpts"},
      {NSFS_MAGIC, "nsfs"},
      {0x19800202, "mqueue"},
  };
  const auto wanted = static_cast<unsigned long>(type) & 0xffffffffUL;
  for (const auto& known : kKnown)
    if (known.magic == wanted) return known.name;
  return std::nullopt;
}

namespace {
std::function<void(const std::filesystem::path&)>& before_write_open() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}
}  // namespace

void set_before_write_open(std::function<void(const std::filesystem::path&)> hook) {
  before_write_open() = std::move(hook);
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

UserFile::UserFile(UserFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

UserFile::~UserFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, int> UserFile::read_prefix(std::size_t limit) const {
  std::string out;
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd_, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::expected<UserFile::Head, int> UserFile::read_head(std::size_t limit) const {
  constexpr std::size_t kBlock = 64 * 1024;
  Head head;
  head.size_bytes = size_bytes();
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t got = 0;
  while (got < want) {
    const std::size_t room = std::min(kBlock, want - got);
    head.bytes.resize(got + room);
    const ssize_t n = ::pread(fd_, head.bytes.data() + got, room, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.cut = got > limit || head.size_bytes > limit;
  head.bytes.resize(std::min(got, limit));
  return head;
}

bool UserFile::still_at(const std::filesystem::path& path) const {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == status_.st_dev &&
         now.st_ino == status_.st_ino;
}

std::optional<std::filesystem::path> UserFile::real_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (!target.starts_with('/')) return std::nullopt;
  return std::filesystem::path(std::move(target));
}

namespace {

OpenFailure refused(mode_t mode) {
  if (S_ISDIR(mode)) return OpenFailure{EISDIR, kind_of(mode)};
  return OpenFailure{0, kind_of(mode)};
}

// A descriptor closed when it goes.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The system's own resolution beneath a folder: a link or ".." that leaves
// it fails with EXDEV, and no /proc link is followed. -1 with errno set.
int open_beneath(int dir, const char* relative, int flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -1;
  }
}

// Where openat2 is missing: one name at a time and no link followed at all,
// which refuses links that stay inside as well. -1 with errno set.
int open_without_links(int dir, const std::filesystem::path& relative, int flags) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(part.string());
  }
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  OwnedFd current(-1);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int at = current.fd >= 0 ? current.fd : dir;
    const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    const int err = errno;
    if (current.fd >= 0) ::close(current.release());
    errno = err;
    current.fd = next;
  }
  const int fd =
      ::openat(current.fd >= 0 ? current.fd : dir, parts.back().c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (flags & O_PATH) {
    // O_PATH opens a final link itself rather than refusing it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

int open_in_folder(int dir, const std::filesystem::path& relative, int flags,
                   std::uint64_t resolve) {
  static std::atomic<bool> beneath_missing{false};
  if (!beneath_missing.load()) {
    const int fd = open_beneath(dir, relative.c_str(), flags, resolve);
    // ENOSYS: an older kernel; EPERM: a sandbox that filters the call.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    beneath_missing.store(true);
  }
  return open_without_links(dir, relative, flags);
}

// `relative` beneath `folder`. A link written as an absolute path is never
// followed beneath a folder, even one that leads back inside: such a path is
// resolved, and where it leads is opened beneath the resolved folder with no
// link followed at all, so a name swapped meanwhile leads nowhere else.
int open_route(const std::filesystem::path& folder, const std::filesystem::path& relative,
               int flags) {
  {
    OwnedFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    const int fd = open_in_folder(dir.fd, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || errno != EXDEV) return fd;
  }
  std::error_code ec;
  const auto canonical_folder = std::filesystem::canonical(folder, ec);
  const auto canonical =
      ec ? std::filesystem::path() : std::filesystem::canonical(folder / relative, ec);
  const auto inside = canonical.lexically_relative(canonical_folder);
  if (ec || inside.empty() || *inside.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  OwnedFd dir(::open(canonical_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  return open_in_folder(dir.fd, inside, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

}  // namespace

std::expected<UserFile, OpenFailure> UserFile::adopt(int fd, const struct stat& judged) {
  UserFile file(fd, judged);
  if (::fstat(fd, &file.status_) != 0) return std::unexpected(OpenFailure{errno, {}});
  if (!S_ISREG(file.status_.st_mode)) return std::unexpected(refused(file.status_.st_mode));
  // Non-blocking only guarded the open; a regular file's reads never wait
  // on it, and a caller may hand the descriptor on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenFailure{errno, {}});
  return file;
}

std::expected<UserFile, OpenFailure> open_for_reading(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenFailure{errno, {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(st.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  return UserFile::adopt(fd, st);
}

namespace {

// The kernel's files are refused by where they lie, whatever their kind says.
std::optional<OpenFailure> on_kernel_files(int fd) {
  struct statfs on {};
  if (::fstatfs(fd, &on) != 0) return OpenFailure{errno, {}};
  if (auto name = kernel_file_system(static_cast<long>(on.f_type)))
    return OpenFailure{0, {}, *name};
  return std::nullopt;
}

// `path` from the root with no link followed at any step, magic /proc links
// included. -1 with errno set.
int open_resolved(const std::filesystem::path& path, int flags) {
  if (!path.is_absolute()) {
    errno = EINVAL;
    return -1;
  }
  OwnedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return -1;
  const auto relative = path.relative_path();
  if (relative.empty()) {
    errno = EISDIR;
    return -1;
  }
  return open_in_folder(root.fd, relative, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

}  // namespace

std::expected<UserFile, OpenFailure> open_for_writing(const std::filesystem::path& path, int flags,
                                                      std::optional<FileId> seen) {
  if (auto& hook = before_write_open()) hook(path);
  // Judged first through a descriptor that cannot write or act: opening a
  // pipe or a device for writing may already do something.
  struct stat st {};
  {
    OwnedFd probe(open_resolved(path, O_PATH | O_CLOEXEC));
    if (probe.fd < 0) return std::unexpected(OpenFailure{errno, {}});
    if (::fstat(probe.fd, &st) != 0) return std::unexpected(OpenFailure{errno, {}});
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused(st.st_mode));
    if (auto kernel = on_kernel_files(probe.fd)) return std::unexpected(*kernel);
    if (seen && FileId::of(st) != *seen) return std::unexpected(OpenFailure{0, {}, {}, true});
  }
  // A file is cut short only once it is known to be the one judged.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int clean = flags & ~(O_CREAT | O_EXCL | O_PATH | O_DIRECTORY | O_TRUNC);
  const int fd = open_resolved(path, clean | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  auto file = UserFile::adopt(fd, st);
  if (!file) return file;
  if (auto kernel = on_kernel_files(file->fd())) return std::unexpected(*kernel);
  if (FileId::of(file->status()) != FileId::of(st))
    return std::unexpected(OpenFailure{0, {}, {}, true});
  if (truncate && ::ftruncate(file->fd(), 0) != 0) return std::unexpected(OpenFailure{errno, {}});
  return file;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileId> OpenFolder::id() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FileId::of(st);
}

std::expected<OpenFolder, OpenFailure> open_folder_beneath(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative) {
  if (relative.is_absolute()) return std::unexpected(OpenFailure{EXDEV, {}});
  OwnedFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(OpenFailure{errno, {}});
  bool names_something = false;
  for (const auto& part : relative)
    if (!part.empty() && part != ".") names_something = true;
  int fd = dir.fd;
  if (names_something) {
    fd = open_in_folder(dir.fd, relative, O_PATH | O_DIRECTORY | O_CLOEXEC,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  } else {
    (void)dir.release();
  }
  OpenFolder folder(fd);
  if (auto kernel = on_kernel_files(folder.fd())) return std::unexpected(*kernel);
  return folder;
}

std::expected<UserFile, OpenFailure> create_in(const OpenFolder& folder,
                                               const std::filesystem::path& name, int flags,
                                               mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.has_parent_path())
    return std::unexpected(OpenFailure{EINVAL, {}});
  const int clean = flags & ~(O_PATH | O_DIRECTORY | O_TRUNC);
  int fd = -1;
  do {
    fd = ::openat(folder.fd(), name.c_str(),
                  clean | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpenFailure{err, {}});
  }
  return UserFile::adopt(fd, st);
}

std::expected<UserFile, OpenFailure> create_for_writing(const std::filesystem::path& path,
                                                        int flags, mode_t mode) {
  if (auto& hook = before_write_open()) hook(path);
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(OpenFailure{EINVAL, {}});
  OpenFolder folder(open_resolved(path.parent_path(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return std::unexpected(OpenFailure{errno, {}});
  if (auto kernel = on_kernel_files(folder.fd())) return std::unexpected(*kernel);
  return create_in(folder, name, flags, mode);
}

std::expected<UserFile, OpenFailure> open_inside(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.empty()) return std::unexpected(OpenFailure{EXDEV, {}});
  // The entry is judged through a descriptor that cannot read or act (a
  // pipe's open would wait for a writer, a device's may act), then opened.
  struct stat st {};
  {
    OwnedFd probe(open_route(folder, relative, O_PATH | O_CLOEXEC));
    if (probe.fd < 0) return std::unexpected(OpenFailure{errno, {}});
    if (::fstat(probe.fd, &st) != 0) return std::unexpected(OpenFailure{errno, {}});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(st.st_mode));
  const int fd = open_route(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  return UserFile::adopt(fd, st);
}

}  // namespace zarn::tools::user_file
