#include "zarn-tools/contract/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zarn::tools::user_file {

std::string OpenFailure::text() const {
  if (error_number != 0) return std::strerror(error_number);
  return "not a regular file";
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

namespace {

OpenFailure refused(mode_t mode) {
  if (S_ISDIR(mode)) return OpenFailure{EISDIR, kind_of(mode)};
  return OpenFailure{0, kind_of(mode)};
}

}  // namespace

std::expected<UserFile, OpenFailure> open_for_reading(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenFailure{errno, {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(st.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
  UserFile file(fd, st);
  if (::fstat(fd, &file.status_) != 0) return std::unexpected(OpenFailure{errno, {}});
  if (!S_ISREG(file.status_.st_mode)) return std::unexpected(refused(file.status_.st_mode));
  // Non-blocking only guarded the open; a regular file's reads never wait
  // on it, and a caller may hand the descriptor on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenFailure{errno, {}});
  return file;
}

}  // namespace zarn::tools::user_file
