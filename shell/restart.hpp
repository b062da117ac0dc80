// Starting the application again when a restart was asked for (after an
// installed update): from the path the executable had when this process began.
#pragma once

#include <string>
#include <vector>

namespace zarn::shell::restart {

// This process's command line for a later restart: the executable's path as
// it is now (read once at start, before an update can rename it aside) and
// `args`. "zarn" stands in when the path cannot be read.
std::vector<std::string> command_line(const std::vector<std::string>& args);

// Replaces this process with `command`: its first element is the installed
// path, which an update fills with the new copy, whereas /proc/self/exe
// keeps naming the old one wherever it was moved. Only when that cannot
// start does it fall back to the running image. Returns only when nothing
// could be started; the environment passes on unchanged.
void exec(const std::vector<std::string>& command);

}  // namespace zarn::shell::restart
