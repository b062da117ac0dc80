#include "app/exec/group_watch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/exec/shell_exec.hpp"
#include "zarn-tools/testing/fixtures.hpp"

extern char** environ;

namespace zarn::group_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStarterFile = "ZARN_TEST_STARTER_FILE";
constexpr const char* kStarterEnd = "ZARN_TEST_STARTER_END";

// Alive means present and not a zombie: an orphan may wait for a reaper.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Not a test of its own: the application stand-in the test below starts as
// a process of its own, so that it has its own watcher to lose. It runs a
// shell that waits for a sleep it started (its pid goes to the file), then
// either waits to be killed or exits while the run is still going.
TEST(GroupWatchStarter, RunsACommandUntilItEnds) {
  const char* file = std::getenv(kStarterFile);
  if (file == nullptr) GTEST_SKIP() << "started only by the test below";
  shell_exec::ProcessSpec process;
  process.program = "/bin/sh";
  process.args = {"-c", std::string("sleep 40 & echo $! > ") + file + "; wait"};
  const std::string end = std::getenv(kStarterEnd) ? std::getenv(kStarterEnd) : "";
  if (end == "exit") {
    std::thread([process] { (void)shell_exec::run(process, {60s, 1048576, 1073741824}); }).detach();
    (void)read_pid(file);
    std::exit(0);  // no kill of the groups at the end of an event loop
  }
  (void)shell_exec::run(process, {60s, 1048576, 1073741824});
  FAIL() << "the run ended before the starter was killed";
}

// A command the application started ends with the application, however the
// application ends: a kill -9 gives it no chance to clean up, and an exit
// that skips the clean-up at the end of the event loop ends it too. The
// command's own child (the sleep) is not the application's child: only the
// kill of its whole group reaches it.
TEST(GroupWatch, TheCommandsOfAnApplicationEndWithIt) {
  for (const std::string end : {"kill", "exit"}) {
    SCOPED_TRACE(end);
    fixtures::TempDir dir;
    const fs::path file = dir.file("sleep.pid");
    // Made before the fork: the child only calls exec.
    std::vector<std::string> env_strings = {std::string(kStarterFile) + "=" + file.string(),
                                            std::string(kStarterEnd) + "=" + end};
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "group_watch_starter";
    std::string filter = "--gtest_filter=GroupWatchStarter.RunsACommandUntilItEnds";
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    const pid_t sleeper = read_pid(file);
    if (end == "kill") ::kill(starter, SIGKILL);
    int status = 0;
    ::waitpid(starter, &status, 0);
    ASSERT_GT(sleeper, 0) << "the starter's command did not start";
    if (end == "exit") {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = !alive(sleeper);
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ended) << "the sleep outlived the application that started it";
    if (!ended) ::kill(sleeper, SIGKILL);
  }
}

// The watcher stands apart from the application: a signal for the
// application's process group (Ctrl+C in its terminal) must leave it alive to
// end the runs. It is started with the first run.
TEST(GroupWatch, TheWatcherLeadsAGroupOfItsOwn) {
  shell_exec::ProcessSpec process;
  process.program = "/bin/true";
  auto done = shell_exec::run(process, {10s, 1048576, 1073741824});
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const pid_t watcher = watcher_pid();
  ASSERT_GT(watcher, 0);
  EXPECT_TRUE(alive(watcher));
  EXPECT_EQ(::getpgid(watcher), watcher);
  EXPECT_NE(::getpgid(watcher), ::getpgrp());
}

}  // namespace
}  // namespace zarn::group_watch
