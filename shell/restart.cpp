/*
 * Reads the executable's path through /proc and later replaces the process image with execv, first
 * from the stored path and then from the running image. A successful execv does not return, so the
 * code after each call handles failure.
 */
#include "shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zarn::shell::restart {

std::vector<std::string> command_line(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  command.reserve(args.size() + 1);
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  command.push_back(n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "zarn");
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

void exec(const std::vector<std::string>& command) {
  if (command.empty()) return;
  // execv wants mutable pointers; they point into this copy, which must outlive both calls.
  std::vector<std::string> copy = command;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Buffered output would be lost when the image is replaced.
  std::fflush(nullptr);
  ::execv(argv[0], argv.data());
  std::fprintf(stderr, "[warn] restart from %s failed: %s; starting the running copy again\n",
               command.front().c_str(), std::strerror(errno));
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "[warn] restart failed: %s\n", std::strerror(errno));
}

}  // namespace zarn::shell::restart
