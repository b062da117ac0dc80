// A stand-in for the installed application in the restart test: it notes its
// command line at start as the shell does, says "ready", waits until its
// standard input closes (the test has installed an update meanwhile) and
// restarts the way the shell does after its event loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/restart.hpp"

int main(int argc, char** argv) {
  if (std::getenv("ZARN_RESTART_PROBE_AGAIN") != nullptr) {
    std::puts("the old copy started again");
    return 1;
  }
  const auto command =
      zarn::shell::restart::command_line(std::vector<std::string>(argv + 1, argv + argc));
  std::puts("ready");
  std::fflush(stdout);
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  ::setenv("ZARN_RESTART_PROBE_AGAIN", "1", 1);
  zarn::shell::restart::exec(command);
  return 2;
}
