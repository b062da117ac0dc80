// One running instance per user: the first start listens on a Unix socket in
// the user's runtime folder; a later start hands its arguments over and ends.
#pragma once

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

  // Listens at `socket_path` and returns the running instance's listener,
  // or hands `args` to the instance already listening there and returns
  // null (the caller then ends). A socket left by a dead instance is taken
  // over. Only peers of the same user are heard.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args,
                                                         OnSecondLaunch on_second_launch);

  // Stops listening and removes the socket, so that a restart can take over.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd, OnSecondLaunch callback);
  void listen_loop();
  void serve_one(int fd);

  std::filesystem::path path_;
  int listen_fd_;
  int wake_fd_;  // eventfd that ends the listener
  OnSecondLaunch callback_;
  std::thread listener_;
};

}  // namespace zarn::shell
