// Cost of starting a program through the runner against a bare fork+exec,
// and how fast a whole process group of sleeping children is stopped.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

#include "app/exec/proc.hpp"
#include "app/exec/shell_exec.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zarn::shell_exec::ProcessSpec;
using zarn::shell_exec::RunLimits;

constexpr RunLimits kLimits{60s, 1048576, 1024ull * 1048576};

// The floor: fork, exec /bin/true with its output on a pipe, read to the end, reap.
void BM_BareForkExec(benchmark::State& state) {
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execv("/bin/true", argv);
      ::_exit(127);
    }
    ::close(p[1]);
    char buf[64];
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareForkExec)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// /bin/true through the run core: its own group, registry, pipes, the first
// memory sample, reaping.
void BM_RunnerTrue(benchmark::State& state) {
  ProcessSpec process;
  process.program = "/bin/true";
  for (auto _ : state) {
    auto out = zarn::shell_exec::run(process, kLimits);
    if (!out || out->exit != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunnerTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// An allowed program by name, as the tools start one: allow-list, clean
// environment, process-wide limits, output as text.
void BM_CmdEcho(benchmark::State& state) {
  for (auto _ : state) {
    auto out = zarn::proc::Cmd("echo").arg("hello").output_blocking();
    if (!out || out->stdout_text() != "hello\n") state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_CmdEcho)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// One memory sample of a process group (every 50 ms while a run reads).
void BM_GroupMemorySample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zarn::shell_exec::group_resident_bytes(::getpid()));
}
BENCHMARK(BM_GroupMemorySample)->Unit(benchmark::kMicrosecond);

constexpr const char* kFiftySleepers =
    "i=0; while [ $i -lt 50 ]; do sleep 1000 & i=$((i+1)); done; echo ready; wait";

// No member of the group is still running. Killed orphans stay zombies
// until the system's init reaps them, which here can take seconds, so a
// zombie counts as stopped.
bool group_empty(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool running = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[1024];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) continue;
    const char* close = std::strrchr(line, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
      continue;
    if (pgrp == group && state != 'Z') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return !running;
}

void wait_group_empty(pid_t group) {
  while (!group_empty(group)) std::this_thread::sleep_for(100us);
}

// Starts a shell with 50 sleeping children in a group of its own and waits
// until all are running; returns the group id.
pid_t start_sleepers() {
  int p[2];
  if (::pipe(p) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(kFiftySleepers), nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  char buf[16];
  (void)::read(p[0], buf, sizeof buf);  // "ready": all 50 are started
  ::close(p[0]);
  return pid;
}

// SIGKILL to a group of a shell and 50 sleeping children, until the kernel
// reports the group empty (the shell reaped, the sleepers gone).
void BM_KillGroupOf50(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    pid_t group = start_sleepers();
    if (group <= 0) state.SkipWithError("spawn");
    state.ResumeTiming();
    ::kill(-group, SIGKILL);
    int status = 0;
    ::waitpid(group, &status, 0);
    wait_group_empty(group);
  }
}
BENCHMARK(BM_KillGroupOf50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

// The shell of a run writes its pid (the group id) to `file` once its 50
// children are started.
ProcessSpec sleepers_reporting_to(const std::string& file) {
  ProcessSpec process;
  process.program = "/bin/sh";
  process.args = {"-c", "i=0; while [ $i -lt 50 ]; do sleep 1000 & i=$((i+1)); done; echo $$ > " +
                            file + ".tmp; mv " + file + ".tmp " + file + "; wait"};
  return process;
}

pid_t wait_for_pid(const std::string& file) {
  for (;;) {
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      int pid = 0;
      const bool ok = std::fscanf(f, "%d", &pid) == 1;
      std::fclose(f);
      if (ok) return pid;
    }
    std::this_thread::sleep_for(200us);
  }
}

// A cancelled run whose group holds a shell and 50 sleeping children: time
// from the stop request until the run has returned and the group is empty.
void BM_RunnerCancelStopsGroupOf50(benchmark::State& state) {
  const std::string file = "/tmp/zarn-proc-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    std::remove(file.c_str());
    std::stop_source stop;
    ProcessSpec process = sleepers_reporting_to(file);
    std::thread runner([&] { (void)zarn::shell_exec::run(process, kLimits, stop.get_token()); });
    const pid_t group = wait_for_pid(file);
    const auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    runner.join();
    wait_group_empty(group);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_RunnerCancelStopsGroupOf50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

// The same group under a run whose time-out passes: time beyond the time-out
// until the run has returned and the group is empty.
void BM_RunnerTimeOutStopsGroupOf50(benchmark::State& state) {
  constexpr auto kTimeout = 300ms;
  const std::string file = "/tmp/zarn-proc-bench-t-" + std::to_string(::getpid());
  for (auto _ : state) {
    std::remove(file.c_str());
    const auto start = std::chrono::steady_clock::now();
    auto out = zarn::shell_exec::run(sleepers_reporting_to(file),
                                     RunLimits{kTimeout, 1048576, 1024ull * 1048576});
    if (!out || !out->timed_out) state.SkipWithError("not timed out");
    wait_group_empty(wait_for_pid(file));
    const auto elapsed = std::chrono::steady_clock::now() - start - kTimeout;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_RunnerTimeOutStopsGroupOf50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

}  // namespace
