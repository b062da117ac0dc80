// Opening a file that the user or the model named, for reading: only a
// regular file is opened, so a pipe, socket, device or folder under a file's
// name can never hang a tool call or make a device do something; and only
// as much of it is read as the caller can show, whatever its size.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::tools::user_file {

// Why a path could not be opened. `error_number` is the system's errno, or 0
// when the entry exists but is not a regular file; a folder is EISDIR. A
// writer's open also fails on a file of the kernel's own (`kernel_files`
// names its file system) and on a file other than the one its checks saw
// (`replaced`); error_number is 0 for both.
struct OpenFailure {
  int error_number = 0;
  std::string_view kind;  // for error_number 0: "a named pipe (FIFO)", "a socket", ...
  std::string_view kernel_files = {};
  bool replaced = false;

  bool not_a_file() const {
    return (error_number == 0 && kernel_files.empty() && !replaced) || error_number == EISDIR;
  }
  // The system's message ("No such file or directory", "Is a directory"),
  // "not a regular file", "it is a file of cgroup2, the kernel's own
  // interface, not a file" or "it was replaced after it was checked".
  std::string text() const;
};

// Which file an entry is, as the system tells files apart.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

// The name of a file system whose files are the kernel's interfaces rather
// than anyone's data (proc, sysfs, cgroup, tracefs, debugfs, securityfs,
// configfs, ...), for statfs's f_type; nothing for any other. Writing there
// renames a process, moves it between groups or changes the kernel.
std::optional<std::string_view> kernel_file_system(long type);

class OpenFolder;

// An open descriptor of a regular file, closed when the object goes. Reads
// block as on any file: the descriptor is no longer non-blocking.
class UserFile {
 public:
  UserFile(UserFile&& other) noexcept;
  UserFile& operator=(UserFile&& other) noexcept;
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;
  ~UserFile();

  int fd() const { return fd_; }
  // Hands the descriptor over: the caller closes it, this object no longer.
  int release() { return std::exchange(fd_, -1); }
  // The descriptor's own status, taken after the open.
  const struct stat& status() const { return status_; }
  std::uint64_t size_bytes() const { return static_cast<std::uint64_t>(status_.st_size); }

  // At most `limit` bytes from the current offset; errno on a failed read.
  std::expected<std::string, int> read_prefix(std::size_t limit) const;

  // What a bounded read brought.
  struct Head {
    std::string bytes;             // at most the limit asked for
    bool cut = false;              // the file held more than `bytes`
    std::uint64_t size_bytes = 0;  // the file's size as opened
  };
  // At most `limit` bytes from the start of the file, however large it is:
  // never more than `limit` + 1 bytes are read (the one more tells a file
  // that grew since it was opened) and the buffer grows with what comes,
  // not with the limit. errno on a failed read.
  std::expected<Head, int> read_head(std::size_t limit) const;

  // Whether `path` still names this same file (links followed): a program
  // handed the path afterwards then opens what was checked here.
  bool still_at(const std::filesystem::path& path) const;

  // Where the opened file lies now, every link resolved, as the system
  // names the descriptor; nothing when it cannot say.
  std::optional<std::filesystem::path> real_path() const;

 private:
  friend std::expected<UserFile, OpenFailure> open_for_reading(const std::filesystem::path& path);
  friend std::expected<UserFile, OpenFailure> open_inside(const std::filesystem::path& folder,
                                                          const std::filesystem::path& relative);
  friend std::expected<UserFile, OpenFailure> open_for_writing(const std::filesystem::path& path,
                                                               int flags,
                                                               std::optional<FileId> seen);
  friend std::expected<UserFile, OpenFailure> create_for_writing(const std::filesystem::path& path,
                                                                 int flags, mode_t mode);
  friend std::expected<UserFile, OpenFailure> create_in(const OpenFolder& folder,
                                                        const std::filesystem::path& name,
                                                        int flags, mode_t mode);
  UserFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  // Takes `fd`, opened non-blocking on what was judged a regular file, once
  // the open file is one too; its reads then block again.
  static std::expected<UserFile, OpenFailure> adopt(int fd, const struct stat& judged);
  int fd_ = -1;
  struct stat status_ {};
};

// Links followed. The entry's type is judged before the open (opening a FIFO
// waits for a writer; opening a device may act), and the descriptor is judged
// again after it, in case the name was swapped in between. The open itself
// never waits and never takes a controlling terminal.
std::expected<UserFile, OpenFailure> open_for_reading(const std::filesystem::path& path);

// As open_for_reading, for an entry a reader found by listing `folder`:
// `relative` is resolved beneath the folder only, so a link (or "..") that
// leads out of it is refused with EXDEV (ELOOP where the system cannot
// resolve beneath a folder and every link is refused), however the name
// changes meanwhile. The folder itself is opened as it is named.
std::expected<UserFile, OpenFailure> open_inside(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative);

// The writer's open: `path` (absolute, with every link already resolved by
// the checks, as canonical form gives it) is opened once with `flags`
// (O_WRONLY or O_RDWR, with O_APPEND or O_TRUNC as the writer needs) and no
// link followed at any step, so a link swapped in after the checks fails
// the open (ELOOP) rather than leading the write elsewhere. The open file
// is then judged: a regular file, on a file system that holds data rather
// than the kernel's interfaces, and, given `seen`, the very file the checks
// looked at. The open never waits and never takes a controlling terminal.
std::expected<UserFile, OpenFailure> open_for_writing(const std::filesystem::path& path, int flags,
                                                      std::optional<FileId> seen);

// As open_for_writing for a new file: made with O_CREAT | O_EXCL and `mode`
// in the folder `path` names (links resolved beforehand, none followed
// now), that folder judged first as the file would be: on a file system
// that holds data. A name that appeared meanwhile fails with EEXIST.
std::expected<UserFile, OpenFailure> create_for_writing(const std::filesystem::path& path,
                                                        int flags, mode_t mode);

// An open folder (O_PATH), closed when it goes. A writer that found a
// file's folder writes through it: the folder's name may change meanwhile,
// even into a link, and the write still lands in the folder that was
// checked, never where the new name leads.
class OpenFolder {
 public:
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  int fd() const { return fd_; }
  // Which folder it is, as the system tells files apart; nothing when the
  // system cannot say.
  std::optional<FileId> id() const;

 private:
  friend std::expected<OpenFolder, OpenFailure> open_folder_beneath(
      const std::filesystem::path& base, const std::filesystem::path& relative);
  friend std::expected<UserFile, OpenFailure> create_for_writing(const std::filesystem::path& path,
                                                                 int flags, mode_t mode);
  explicit OpenFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The folder `relative` names beneath `base` (opened as it is named), with
// no link followed at any step of `relative`: a link met there fails with
// ELOOP, a ".." with EXDEV, and the folder must lie on a file system that
// holds data. An empty `relative` opens `base` itself.
std::expected<OpenFolder, OpenFailure> open_folder_beneath(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative);

// As create_for_writing, in an open folder: `name` (one component) made
// there with O_CREAT | O_EXCL, no link followed. create_for_writing is this
// in the folder its path names.
std::expected<UserFile, OpenFailure> create_in(const OpenFolder& folder,
                                               const std::filesystem::path& name, int flags,
                                               mode_t mode);

// A seam at the moment between a writer's checks and its open: when set,
// it is called with the path right before each open_for_writing and
// create_for_writing, so a test can swap the name for a link just then.
// Unset in the app; a test resets it (with an empty function) when done.
void set_before_write_open(std::function<void(const std::filesystem::path&)> hook);

// "a named pipe (FIFO)", "a socket", "a character device", "a block device",
// "a folder", or "a special file" for any other kind that is not a file.
std::string_view kind_of(mode_t mode);

}  // namespace zarn::tools::user_file
