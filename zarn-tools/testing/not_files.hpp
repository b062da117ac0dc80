// Entries that stand under a file's name but are not files (a named pipe, a
// socket, a device, a folder, a link to a pipe), made where a test names a
// file, and a guard on a pipe that keeps a test from hanging on code that
// opens it: the guard answers whoever waits on the pipe and remembers it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarn::fixtures {

struct NotAFile {
  std::string_view name;
  std::string_view kind;  // as the system calls it: "a named pipe (FIFO)", "a folder", ...
  // Makes the entry at `path` (its folder must exist); the pipe behind it,
  // when opening it could wait.
  std::optional<std::filesystem::path> (*make)(const std::filesystem::path& path);
};

namespace not_files_detail {

inline std::optional<std::filesystem::path> fifo(const std::filesystem::path& p) {
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return p;
}

inline std::optional<std::filesystem::path> socket(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);  // the socket file stays
  if (!bound) throw std::runtime_error("bind failed");
  return std::nullopt;
}

inline std::optional<std::filesystem::path> device(const std::filesystem::path& p) {
  std::filesystem::create_symlink("/dev/null", p);
  return std::nullopt;
}

inline std::optional<std::filesystem::path> folder(const std::filesystem::path& p) {
  std::filesystem::create_directory(p);
  return std::nullopt;
}

inline std::optional<std::filesystem::path> link_to_fifo(const std::filesystem::path& p) {
  std::filesystem::path target = p;
  target += ".pipe";
  fifo(target);
  std::filesystem::create_symlink(target, p);
  return target;
}

}  // namespace not_files_detail

// Every kind, each made the way a user (or something on their machine)
// would leave it under a file's name.
inline const std::vector<NotAFile>& not_files() {
  static const std::vector<NotAFile> kinds = {
      {"fifo", "a named pipe (FIFO)", not_files_detail::fifo},
      {"socket", "a socket", not_files_detail::socket},
      {"device", "a character device", not_files_detail::device},
      {"folder", "a folder", not_files_detail::folder},
      {"link_to_fifo", "a named pipe (FIFO)", not_files_detail::link_to_fifo},
  };
  return kinds;
}

// Guards a pipe while code under test runs, so that code which opens it
// finishes instead of waiting forever: a reader of the guard's own stays
// open, so a writer gets in at once and what it writes is kept; and every
// millisecond a writer of the guard's opens and closes again, so a reader
// waiting in open() gets in and then reads an end of file. The test then
// asks what was written into the pipe.
class PipeGuard {
 public:
  explicit PipeGuard(std::filesystem::path pipe) : pipe_(std::move(pipe)) {
    reader_ = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) throw std::runtime_error("cannot open the pipe's reading end");
    thread_ = std::thread([this] {
      while (!stop_) {
        drain();
        const int writer = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      drain();
    });
  }
  ~PipeGuard() {
    stop_ = true;
    thread_.join();
    ::close(reader_);
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

  // What code wrote into the pipe so far.
  std::string written() {
    drain();
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  void drain() {
    std::lock_guard lock(mutex_);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(reader_, buffer, sizeof buffer);
      if (n <= 0) return;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path pipe_;
  int reader_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string written_;
  std::thread thread_;
};

}  // namespace zarn::fixtures
