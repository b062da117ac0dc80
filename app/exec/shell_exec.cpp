#include "app/exec/shell_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/exec/group_watch.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/text/text.hpp"

extern char** environ;

namespace zarn::shell_exec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr env::SettingSpec kTimeoutSpec{"ZARN_SHELL_TIMEOUT_SECONDS", 60, 1, 3600};
constexpr env::SettingSpec kAdminTimeoutSpec{"ZARN_SHELL_ADMIN_TIMEOUT_SECONDS", 120, 1, 3600};
constexpr env::SettingSpec kOutputSpec{"ZARN_SHELL_OUTPUT_MAX_BYTES", 1048576, 1024, 67108864};
constexpr env::SettingSpec kMemorySpec{"ZARN_SHELL_MEMORY_MAX_MB", 1024, 64, 16384};

constexpr std::size_t kReadBlock = 8192;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kExitGrace = std::chrono::seconds(5);

SetOnce<ShellLimits>& limits_cell() {
  static SetOnce<ShellLimits> cell;
  return cell;
}

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, KillTarget>> entries;
  std::atomic<std::uint64_t> next_id{1};
};

Registry& registry() {
  static Registry r;
  return r;
}

// Closes on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> build_environment(const ProcessSpec& process) {
  std::vector<EnvPair> vars;
  if (process.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : process.env) {
    auto it =
        std::find_if(vars.begin(), vars.end(), [&](const EnvPair& p) { return p.first == name; });
    if (it != vars.end()) {
      it->second = value;
    } else {
      vars.emplace_back(name, value);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

struct Spawned {
  pid_t pid;
  Fd out;
  Fd err;
};

Result<Spawned> spawn(const ProcessSpec& process) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::string dir;
  if (process.working_dir) {
    dir = process.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  // Descriptors the application opened without close-on-exec stay with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child leads a group of its own, so one kill reaches everything it
  // starts; signal state the application changed does not leak into it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | reset_child_signals(&attr));

  std::vector<std::string> env_strings = build_environment(process);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings;
  arg_strings.reserve(process.args.size() + 1);
  arg_strings.push_back(process.program);
  arg_strings.insert(arg_strings.end(), process.args.begin(), process.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is looked up on the application's PATH, as a shell would.
  const bool bare = process.program.find('/') == std::string::npos;
  int rc =
      bare
          ? ::posix_spawnp(&pid, process.program.c_str(), &actions, &attr, argv.data(), envp.data())
          : ::posix_spawn(&pid, process.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));
  return Spawned{pid, std::move(out_r), std::move(err_r)};
}

// A descriptor that becomes readable when the child exits; -1 when the
// kernel offers none (then exits are polled).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has exited, without reaping it: its pid (and so its
// group id) stays reserved until we reap.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // gone already: nothing left to wait for
  return info.si_pid == pid;
}

int poll_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void kill_group_and_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Makes a stop request wake the run's poll at once.
struct Waker {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// Waits until the child has exited, `until` has passed or a stop arrives.
bool wait_exit(pid_t pid, int pidfd, int wake_fd, Clock::time_point until,
               const std::stop_token& stop) {
  while (true) {
    if (has_exited(pid)) return true;
    auto now = Clock::now();
    if (now >= until || stop.stop_requested()) return false;
    pollfd p[2];
    nfds_t n = 0;
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (wake_fd >= 0) p[n++] = {wake_fd, POLLIN, 0};
    ::poll(p, n, std::min(poll_ms(now, until), pidfd >= 0 ? 50 : 5));
  }
}

// Reaps a killed child that did not exit in time, without holding up the run.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Reads one block; false when the stream ended (end of file or an error,
// whose bytes read before stay).
bool read_block(int fd, std::string& into) {
  const std::size_t old = into.size();
  into.resize(old + kReadBlock);
  ssize_t n;
  do {
    n = ::read(fd, into.data() + old, kReadBlock);
  } while (n < 0 && errno == EINTR);
  into.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

}  // namespace

// ---- limits ----

std::expected<ShellLimits, std::string> ShellLimits::from_getter(const env::Lookup& lookup) {
  auto timeout = env::read_setting(lookup, kTimeoutSpec);
  auto admin = env::read_setting(lookup, kAdminTimeoutSpec);
  auto output = env::read_setting(lookup, kOutputSpec);
  auto memory = env::read_setting(lookup, kMemorySpec);
  std::string errors;
  for (const auto* r : {&timeout, &admin, &output, &memory}) {
    if (r->has_value()) continue;
    if (!errors.empty()) errors += "; ";
    errors += r->error();
  }
  if (!errors.empty()) return std::unexpected(errors);
  ShellLimits l;
  l.timeout = std::chrono::seconds(*timeout);
  l.admin_timeout = std::chrono::seconds(*admin);
  l.output_max_bytes = *output;
  l.memory_max_bytes = static_cast<std::uint64_t>(*memory) * 1048576;
  return l;
}

ShellLimits ShellLimits::defaults() { return *from_getter(env::no_environment); }

bool set_limits(const ShellLimits& value) { return limits_cell().set(value); }

ShellLimits limits() {
  return limits_cell().get_or_init([] {
    auto read = ShellLimits::from_getter(env::environment);
    return read ? *read : ShellLimits::defaults();
  });
}

// ---- process description ----

void ProcessSpec::clear_env() {
  inherit_env = false;
  env.clear();
}

void ProcessSpec::set_env(std::string name, std::string value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const EnvPair& p) { return p.first == name; });
  if (it != env.end()) {
    it->second = std::move(value);
  } else {
    env.emplace_back(std::move(name), std::move(value));
  }
}

void apply_plan_env(ProcessSpec& process, const ExecPlan& plan) {
  if (plan.clear_env) {
    process.clear_env();
    for (auto& [name, value] : plan.kept_env()) process.set_env(name, value);
  } else {
    for (const auto& [name, value] : plan.env) process.set_env(name, value);
  }
}

// ---- registry ----

std::uint64_t register_target(KillTarget target) {
  auto& r = registry();
  const std::uint64_t id = r.next_id.fetch_add(1);
  std::lock_guard lock(r.mutex);
  r.entries.emplace_back(id, target);
  return id;
}

RegGuard::~RegGuard() {
  if (id_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [this](const auto& e) { return e.first == id_; });
}

std::size_t kill_all() {
  std::vector<KillTarget> targets;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries) targets.push_back(e.second);
  }
  for (const auto& t : targets) ::kill(-t.process_group, SIGKILL);
  return targets.size();
}

// ---- the run ----

Result<Outcome> run(const ProcessSpec& process, const RunLimits& limits, std::stop_token stop) {
  group_watch::start();
  auto spawned = spawn(process);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  Fd pidfd(open_pidfd(pid));

  std::optional<RegGuard> guard(std::in_place, register_target(KillTarget{pid}));
  // Should the application end before the run does, however it ends, the
  // watcher ends the group.
  group_watch::watch(pid);
  bool reaped = false;
  // Whatever way the run ends, a child that was not reaped takes its whole
  // group with it: nothing the run started may outlive it.
  struct Release {
    pid_t pid;
    bool& reaped;
    std::optional<RegGuard>& guard;
    ~Release() {
      guard.reset();
      if (!reaped) {
        kill_group_and_child(pid);
        group_watch::unwatch(pid);
        reap_later(pid);
      }
    }
  } release{pid, reaped, guard};

  // Declared before the callback that writes to it, so it outlives it.
  Fd wake;
  std::optional<std::stop_callback<Waker>> on_stop;
  if (stop.stop_possible()) {
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() >= 0) on_stop.emplace(stop, Waker{wake.get()});
  }

  Outcome outcome;
  const auto start = Clock::now();
  const auto deadline = start + limits.timeout;
  auto next_tick = start;  // the first sample is taken at once
  Fd out = std::move(spawned->out);
  Fd err = std::move(spawned->err);

  auto captured = [&] { return outcome.stdout_bytes.size() + outcome.stderr_bytes.size(); };
  auto reached_cap = [&] {
    if (captured() < limits.output_max_bytes) return false;
    outcome.output_capped = true;
    return true;
  };

  while (true) {
    if (stop.stop_requested()) return fail("the run was cancelled");
    auto now = Clock::now();
    if (now >= next_tick) {
      if (group_resident_bytes(pid) > limits.memory_max_bytes) {
        outcome.memory_exceeded = true;
        break;
      }
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;
    }
    if (now >= deadline) {
      outcome.timed_out = true;
      break;
    }
    const bool streams_open = out.get() >= 0 || err.get() >= 0;
    // With both streams closed the child may still be working: it keeps its
    // time-out and memory cap until it exits.
    if (!streams_open && has_exited(pid)) break;

    pollfd fds[4];
    int n = 0;
    int out_slot = -1, err_slot = -1;
    if (out.get() >= 0) {
      out_slot = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err.get() >= 0) {
      err_slot = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (!streams_open && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (wake.get() >= 0) fds[n++] = {wake.get(), POLLIN, 0};
    int wait = poll_ms(now, std::min(next_tick, deadline));
    if (!streams_open && pidfd.get() < 0) wait = std::min(wait, 5);
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible to wait on: leave it to the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ready <= 0) continue;
    bool capped = false;
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      if (!read_block(out.get(), outcome.stdout_bytes)) out.reset();
      capped = reached_cap();
    }
    if (!capped && err_slot >= 0 && fds[err_slot].revents != 0) {
      if (!read_block(err.get(), outcome.stderr_bytes)) err.reset();
      capped = reached_cap();
    }
    if (capped) break;
  }

  // Keep exactly the cap, cutting stdout first so a short stderr stays whole.
  if (captured() > limits.output_max_bytes) {
    outcome.output_capped = true;
    std::uint64_t excess = captured() - limits.output_max_bytes;
    const auto from_out = std::min<std::uint64_t>(excess, outcome.stdout_bytes.size());
    outcome.stdout_bytes.resize(outcome.stdout_bytes.size() - from_out);
    excess -= from_out;
    outcome.stderr_bytes.resize(outcome.stderr_bytes.size() - excess);
  }

  if (outcome.timed_out || outcome.output_capped || outcome.memory_exceeded)
    kill_group_and_child(pid);

  if (wait_exit(pid, pidfd.get(), wake.get(), Clock::now() + kExitGrace, stop)) {
    // Leave the registry and the watcher before reaping: once reaped, the
    // group id may be handed to an unrelated process.
    guard.reset();
    group_watch::unwatch(pid);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped = true;
    if (got == pid) outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (stop.stop_requested() && !reaped) return fail("the run was cancelled");
  return outcome;
}

// ---- rendering ----

std::string render(const Outcome& outcome, std::chrono::seconds timeout,
                   std::uint64_t output_max_bytes) {
  std::string result = tools::text::from_utf8_lossy(outcome.stdout_bytes);
  std::string err = tools::text::from_utf8_lossy(outcome.stderr_bytes);
  if (!err.empty()) {
    if (!result.empty()) result += "\n--- stderr ---\n";
    result += err;
  }
  auto note = [&](std::string_view text) {
    if (!result.empty()) result += "\n\n";
    result += text;
  };
  if (outcome.memory_exceeded) {
    note("The command used too much memory and was stopped.");
  } else if (outcome.timed_out) {
    note(fmt::format(
        "Command timed out after {} seconds. The command was taking too long and has been "
        "stopped.",
        timeout.count()));
  } else if (outcome.output_capped) {
    result += fmt::format("\n\n[stopped: the output reached {} bytes]", output_max_bytes);
  } else if (outcome.exit) {
    if (result.empty()) {
      result = fmt::format("(no output, exit code: {})", *outcome.exit);
    } else {
      result += fmt::format("\n\n[exit code: {}]", *outcome.exit);
    }
  }
  return result;
}

// ---- system helpers ----

Error os_error(int error_number) {
  return Error{fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

std::uint64_t group_resident_bytes(pid_t group) {
  // Linux has no call that lists a process group, so every process's stat
  // line is read: field 5 is its group, field 24 its resident pages.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const int proc_fd = ::dirfd(proc);
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t pages = 0;
  char path[sizeof(dirent::d_name) + 8];
  char buf[1024];
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/stat", e->d_name);
    int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view line(buf, static_cast<std::size_t>(n));
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string_view::npos) continue;
    std::string_view rest = line.substr(close_paren + 1);
    // rest: " S ppid pgrp ..." -> field 3 is the first token.
    long long pgrp = -1, rss = 0;
    int field = 3;
    std::size_t i = 0;
    while (i < rest.size() && field <= 24) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      std::size_t j = i;
      while (j < rest.size() && rest[j] != ' ') ++j;
      if (field == 5) {
        std::from_chars(rest.data() + i, rest.data() + j, pgrp);
        if (pgrp != group) break;
      } else if (field == 24) {
        std::from_chars(rest.data() + i, rest.data() + j, rss);
      }
      ++field;
      i = j;
    }
    if (pgrp == group && rss > 0) pages += static_cast<std::uint64_t>(rss);
  }
  ::closedir(proc);
  return pages * static_cast<std::uint64_t>(page);
}

short reset_child_signals(posix_spawnattr_t* attr) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setsigdefault(attr, &defaults);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

}  // namespace zarn::shell_exec
