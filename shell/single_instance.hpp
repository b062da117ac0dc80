// One running instance per user: the first start listens on a Unix socket in
// the user's runtime folder; a later start hands its arguments over and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::shell {

// "$XDG_RUNTIME_DIR/{identifier}", or "/tmp/{identifier}-{uid}" when there is
// no runtime folder; created owner-only (0700). An existing folder that is a
// link, belongs to another user or is open to others is refused.
Result<std::filesystem::path> runtime_folder(std::string_view identifier);

class SingleInstance {
 public:
  // Runs on the listener thread, once per later start, with its arguments
  // (argv without the program name).
  using OnSecondLaunch = std::function<void(std::vector<std::string> args)>;

  // The instance is owned by whoever holds the lock on "{socket_path}.lock"
  // (the kernel drops it when the owner ends, however it ends); only the
  // owner binds, removes or listens on the socket. Returns the owner's
  // listener when this start takes the lock, or hands `args` to the owner
  // and returns null (the caller then ends). An owner that is not listening
  // yet is given `owner_wait` to start. A start that can neither own nor
  // hand over (no answer, no acknowledgement in time, arguments past the
  // listener's size cap) gets an error: it must end, never run beside the
  // owner. Only peers of the same user are heard.
  static Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& socket_path, const std::vector<std::string>& args,
      OnSecondLaunch on_second_launch,
      std::chrono::milliseconds owner_wait = std::chrono::seconds(5));

  // Largest hand-over message the listener reads; a larger one is refused.
  static constexpr std::uint32_t kMaxMessageBytes = 1 << 20;

  // Stops listening and removes the socket, but keeps the lock: the process
  // still owns the instance while it ends, so no later start can take over
  // before it is gone (the lock goes with the process, or with exec on a
  // restart). Idempotent.
  void stop_listening();

  // Stops listening, removes the socket and then gives up the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, int wake_fd,
                 OnSecondLaunch callback);
  void listen_loop();
  void serve_one(int fd);

  std::filesystem::path path_;
  int lock_fd_;  // holds the ownership lock
  int listen_fd_;
  int wake_fd_;  // eventfd that ends the listener
  OnSecondLaunch callback_;
  std::thread listener_;
};

}  // namespace zarn::shell
