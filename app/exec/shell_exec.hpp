// The one core through which every awaited program run goes: its own process
// group, time-out, output and memory caps, and the kill of every group at exit.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config/env.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/contract/exec_plan.hpp"

namespace zarn::shell_exec {

using tools::shell_policy::EnvPair;
using tools::shell_policy::ExecPlan;

// The limits of every program run, read once from ZARN_SHELL_* at start-up.
struct ShellLimits {
  std::chrono::seconds timeout{60};
  std::chrono::seconds admin_timeout{120};      // the shell tool's administrator plans only
  std::uint64_t output_max_bytes = 1048576;     // stdout and stderr together
  std::uint64_t memory_max_bytes = 1073741824;  // resident memory of the whole group

  // All four settings are read; the messages of the invalid ones are joined
  // with "; " in the order timeout, admin timeout, output, memory.
  static std::expected<ShellLimits, std::string> from_getter(const env::Lookup& lookup);
  static ShellLimits defaults();
};

// Start-up: read from_getter, hand output_max_bytes to
// shell_policy::set_output_cap, then set_limits. The first value wins;
// returns whether this call set it.
bool set_limits(const ShellLimits& value);
// The process-wide limits; before start-up set them, the environment's (or
// the defaults when the environment is invalid) are taken and kept.
ShellLimits limits();

// What to start. The environment is the application's unless cleared; `env`
// pairs go on top, a later pair replacing an earlier one of the same name.
struct ProcessSpec {
  std::string program;  // absolute path
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // the application's when absent
  bool inherit_env = true;
  std::vector<EnvPair> env;

  void clear_env();
  void set_env(std::string name, std::string value);
};

// Gives a planned shell command the environment its plan asks for: a clearing
// plan keeps only ExecPlan::kept_env, another adds its pairs.
void apply_plan_env(ProcessSpec& process, const ExecPlan& plan);

// The result of one run. Output is bytes; a stopped run is a normal result
// with its flag set.
struct Outcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Present when the child was reaped within 5 seconds of the end of the
  // run: its exit code, or -1 when a signal ended it.
  std::optional<std::int32_t> exit;
  bool timed_out = false;
  bool output_capped = false;
  bool memory_exceeded = false;
};

struct RunLimits {
  std::chrono::nanoseconds timeout;
  std::uint64_t output_max_bytes;
  std::uint64_t memory_max_bytes;
};

// Starts `process` in a new process group (stdin from /dev/null, stdout and
// stderr captured), registers the group for kill_all, reads until both
// streams end and the child has exited, and stops the whole group when the
// time-out, output cap or memory cap is reached. Blocks the calling thread;
// never longer than the time-out plus about 5 seconds. A stop request abandons
// the run: its group is killed and the error "the run was cancelled" returned.
// Fails only when the program cannot be started (the system's error).
Result<Outcome> run(const ProcessSpec& process, const RunLimits& limits, std::stop_token stop = {});

// The process group to signal at exit; its id is the pid of the run's child.
struct KillTarget {
  pid_t process_group;
};

// Adds a running group to the registry; ids start at 1 and are never reused.
std::uint64_t register_target(KillTarget target);

// Removes its registry entry when dropped.
class RegGuard {
 public:
  explicit RegGuard(std::uint64_t id) : id_(id) {}
  RegGuard(RegGuard&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RegGuard& operator=(RegGuard&&) = delete;
  ~RegGuard();

 private:
  std::uint64_t id_;  // 0 once moved from
};

// SIGKILL to every registered group, earliest registered first; the entries
// stay (their runs remove them). Returns how many there were. Called once
// when the event loop ends.
std::size_t kill_all();

// The text a finished run becomes for the model: stdout, stderr after a
// separator, and one note on how the run ended.
std::string render(const Outcome& outcome, std::chrono::seconds timeout,
                   std::uint64_t output_max_bytes);

// An operating-system error as runs report it: "{message} (os error {n})".
Error os_error(int error_number);

// Resident memory of all processes whose process group is `group`, in bytes;
// 0 when nothing could be read.
std::uint64_t group_resident_bytes(pid_t group);

// Gives a child to be spawned an empty signal mask and default handling of
// every signal, whatever the application changed for itself. Returns the
// spawn flags that make those settings take effect.
short reset_child_signals(posix_spawnattr_t* attr);

}  // namespace zarn::shell_exec
