/*
 * Binds a short program name to an absolute path when a Cmd is built and keeps either the path or
 * the refusal, so a run or launch first checks which of the two it holds. A waited run goes
 * through shell_exec::run under the shared limits; a launch builds its own argv and envp for
 * posix_spawn and leaves the child to a detached reaping thread. Both begin with the same small
 * base environment and set the command's own pairs after it. A thread-local tracker, handed on by
 * tracked_thread, counts waited runs but not launches.
 */
#include "app/exec/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app/config/env.hpp"
#include "app/exec/shell_exec.hpp"
#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::proc {
namespace {

// Each thread has its own, null at first, so a new thread sees the caller's tracker only when it
// is handed over explicitly.
thread_local Tracker t_tracker;

// These two are accepted only by their full path; resolve_program refuses the bare file name.
constexpr std::string_view kSocketFilterFw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
constexpr std::string_view kAirport =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";

// The folder must end in a slash, because the path is the folder and the name joined as they
// stand: "/sbin/" and "ping" give "/sbin/ping".
struct RunnerRow {
  std::string_view folder;
  std::initializer_list<std::string_view> names;
};

// The runner's own programs; the look-only ones come from the command policy.
const RunnerRow kRunnerRows[] = {
    {"/bin/", {"mv", "cp", "kill"}},
    {"/sbin/", {"ping", "route"}},
    {"/usr/bin/",
     {"dig", "nice", "sudo", "open", "ditto", "xattr", "lpstat", "cancel", "killall", "hdiutil",
      "nslookup", "fdesetup", "codesign", "dscacheutil"}},
    {"/usr/sbin/", {"spctl", "sysadminctl", "softwareupdate"}},
};

constexpr std::string_view kBaseEnvNames[] = {"HOME", "USER",   "LOGNAME", "TMPDIR",
                                              "LANG", "LC_ALL", "LC_CTYPE"};
constexpr std::string_view kBasePath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Only a few names pass from the application to its programs, and PATH is
// fixed, so a program never depends on how the application was started.
void set_base_env(shell_exec::ProcessSpec& process) {
  process.clear_env();
  for (auto name : kBaseEnvNames) {
    // A variable the application does not have is left out, not passed on empty.
    if (auto value = env::environment(name)) process.set_env(std::string(name), *value);
  }
  process.set_env("PATH", std::string(kBasePath));
}

std::filesystem::path under_root(const std::filesystem::path& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  // The leading slash has to go first: joining an absolute path would discard the root. With root
  // "/tmp/r", "/usr/bin/env" becomes "/tmp/r/usr/bin/env".
  return root / std::filesystem::path(path).relative_path();
}

bool regular_file_at(const std::filesystem::path& p) {
  // The error code keeps a missing or unreadable path from throwing; it simply counts as no file.
  // Symbolic links are followed.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

Error refusal_error(const Refusal& r) { return Error{r.text}; }

// Reaps a launched child when it ends, so launches leave no zombies behind.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR repeats it; any other
    // failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string ProcOutput::stdout_text() const { return tools::text::from_utf8_lossy(stdout_bytes); }
std::string ProcOutput::stderr_text() const { return tools::text::from_utf8_lossy(stderr_bytes); }

Program resolve_program(std::string_view name, const std::filesystem::path& root) {
  if (name == "brew") {
    for (std::string_view candidate : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
      // The file is looked for under the root but the path is returned without it, since run_under
      // puts the root in front later.
      if (regular_file_at(under_root(root, std::string(candidate)))) return std::string(candidate);
    }
  } else if (name == kSocketFilterFw || name == kAirport) {
    return std::string(name);
  } else if (auto path = tools::shell_policy::mac_program_path(name)) {
    // The policy is asked before the runner's own rows, so its path wins for a name found in both.
    return std::string(*path);
  } else {
    for (const auto& row : kRunnerRows)
      for (auto n : row.names)
        if (n == name) return fmt::format("{}{}", row.folder, name);
  }
  return Refusal{fmt::format("'{}' is not a program Zarn starts", name)};
}

// A refusal does not throw here; it is stored and comes back as the error of the run or launch.
// The lookup uses the default root "/".
Cmd::Cmd(std::string_view name) : program_(resolve_program(name)) {}

Cmd& Cmd::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Cmd& Cmd::args(std::initializer_list<std::string_view> values) {
  for (auto v : values) args_.emplace_back(v);
  return *this;
}

Cmd& Cmd::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Cmd& Cmd::timeout(std::chrono::nanoseconds limit) {
  timeout_ = limit;
  return *this;
}

Result<ProcOutput> Cmd::output_blocking(std::stop_token stop) const {
  return run_under("/", std::move(stop));
}

Result<ProcOutput> Cmd::run_under(const std::filesystem::path& root, std::stop_token stop) const {
  if (const auto* refused = std::get_if<Refusal>(&program_))
    return std::unexpected(refusal_error(*refused));
  // The run happens on the calling thread: it blocks for the run's length
  // either way, and a thread of its own would only add start-up cost.
  try {
    shell_exec::ProcessSpec process;
    process.program = under_root(root, std::get<std::string>(program_)).string();
    process.args = args_;
    process.working_dir = tools::shell_policy::plan_working_dir();
    set_base_env(process);
    // Must follow set_base_env, which clears the environment; in this order a pair can also
    // replace a base variable such as PATH.
    for (const auto& [name, value] : env_) process.set_env(name, value);

    const shell_exec::ShellLimits limits = shell_exec::limits();
    // The command's own limit replaces only the time-out; the output and memory caps stay the
    // shared ones.
    const shell_exec::RunLimits run_limits{
        timeout_.value_or(std::chrono::nanoseconds(limits.timeout)), limits.output_max_bytes,
        limits.memory_max_bytes};
    // Counted before the start, so a program that fails to start counts too, while a refused name
    // has already returned.
    if (auto tracker = current_tracker()) tracker->fetch_add(1);

    auto outcome = shell_exec::run(process, run_limits, std::move(stop));
    if (!outcome) return std::unexpected(outcome.error());
    return ProcOutput{std::move(outcome->stdout_bytes),
                      std::move(outcome->stderr_bytes),
                      outcome->exit,
                      outcome->timed_out,
                      outcome->output_capped,
                      outcome->memory_exceeded};
  } catch (const std::exception&) {
    // An exception while preparing or running the command, such as a failed allocation, becomes an
    // error result for the caller.
    return fail("the command thread panicked");
  }
}

Result<ProcOutput> SystemRunner::run(const Cmd& cmd) { return cmd.run_under(root_, {}); }

Result<void> Cmd::launch_inner(bool new_session) const {
  if (const auto* refused = std::get_if<Refusal>(&program_))
    return std::unexpected(refusal_error(*refused));
  // Used here only to gather the environment; the program and its arguments go straight to
  // posix_spawn.
  shell_exec::ProcessSpec process;
  set_base_env(process);
  for (const auto& [name, value] : env_) process.set_env(name, value);

  std::vector<std::string> env_strings;
  for (const auto& [name, value] : process.env) env_strings.push_back(name + "=" + value);
  // Pointers are taken only once all strings are in place, because a growing vector moves them.
  // The vectors must also live until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{std::get<std::string>(program_)};
  arg_strings.insert(arg_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up in the child, so files and sockets of the application do not
  // leak into a program that may outlive it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The returned flags belong to what was set in attr, so the session flag is added to them and
  // the sum is stored once.
  short flags = shell_exec::reset_child_signals(&attr);
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, arg_strings[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return std::unexpected(shell_exec::os_error(rc));
  reap_in_background(pid);
  return {};
}

std::string run_text(std::string_view program, std::span<const std::string> args,
                     std::string fallback) {
  auto out = Cmd(program).args(args).output_blocking();
  // A run stopped by a limit is a result, not an error, so the exit code is checked as well; an
  // absent code also differs from 0 and gives the fallback.
  if (!out || out->exit != 0) return fallback;
  std::string text = out->stdout_text();
  std::string_view trimmed = env::trim_unicode_space(text);
  if (trimmed.empty()) return fallback;
  // The trimmed view points into the local text, so it is copied before that text goes away.
  return std::string(trimmed);
}

std::string run_text(std::string_view program, std::initializer_list<std::string_view> args,
                     std::string fallback) {
  std::vector<std::string> list(args.begin(), args.end());
  return run_text(program, std::span<const std::string>(list), std::move(fallback));
}

Result<void> launch_detached_script(std::string_view script, std::span<const std::string> args) {
  // Built past the allow-list on purpose: the shell is never a program the
  // tools may name, only this fixed relaunch path.
  Cmd cmd("sh");
  // Replaces the refusal that the constructor stored for "sh"; friendship gives access to the
  // private field.
  cmd.program_ = std::string("/bin/sh");
  // The "sh" after the script becomes $0, so args start at $1: {"x", "/tmp/f"} arrive as $1 and
  // $2.
  cmd.arg("-c").arg(std::string(script)).arg("sh").args(args);
  return cmd.launch_inner(true);
}

Tracker current_tracker() { return t_tracker; }

// The previous tracker is kept and put back by the destructor, so scopes nest; a scope must end on
// the thread that created it.
TrackerScope::TrackerScope(Tracker tracker)
    : previous_(std::exchange(t_tracker, std::move(tracker))) {}
TrackerScope::~TrackerScope() { t_tracker = std::move(previous_); }

std::thread tracked_thread(std::function<void()> body) {
  try {
    // The tracker is read here, on the calling thread; inside the new thread current_tracker()
    // would be null.
    return std::thread([tracker = current_tracker(), body = std::move(body)] {
      TrackerScope scope(tracker);
      body();
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace zarn::proc
