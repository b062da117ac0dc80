// The program runner: the one way the application starts a system program,
// by a short name bound to a fixed allow-list of absolute paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::proc {

// The result of a finished run. Output is kept as bytes; stdout and stderr
// together hold at most the output cap.
struct ProcOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::int32_t> exit;  // -1 when a signal ended the program
  bool timed_out = false;
  bool output_capped = false;
  bool memory_exceeded = false;

  // Invalid UTF-8 sequences become U+FFFD; the bytes above stay as they are.
  std::string stdout_text() const;
  std::string stderr_text() const;
};

// A name outside the allow-list: the text a run or launch fails with.
struct Refusal {
  std::string text;  // "'{name}' is not a program Zarn starts"
  bool operator==(const Refusal&) const = default;
};

// An absolute path from the allow-list, or the refusal.
using Program = std::variant<std::string, Refusal>;

// Binds a program name to its allowed absolute path. Names compare byte for
// byte; an absolute path is accepted only where the list names it as such.
// `root` is where "brew" is looked for ("/" in the application).
Program resolve_program(std::string_view name, const std::filesystem::path& root = "/");

// One command: built, then run or launched. A refused name never starts
// anything; the refusal surfaces as the run's error.
class Cmd {
 public:
  explicit Cmd(std::string_view name);

  Cmd& arg(std::string value);
  Cmd& args(std::initializer_list<std::string_view> values);
  template <class Range>
  requires(!std::is_convertible_v<Range, std::string_view>) Cmd& args(const Range& values) {
    for (const auto& v : values) arg(std::string(v));
    return *this;
  }
  // Added after the clean base environment, replacing a variable of the same name.
  Cmd& env(std::string name, std::string value);
  // A time limit of the command's own in place of the shell time-out.
  Cmd& timeout(std::chrono::nanoseconds limit);

  const Program& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env_pairs() const { return env_; }
  std::optional<std::chrono::nanoseconds> own_timeout() const { return timeout_; }

  // Runs to completion under the shared shell limits and blocks the calling
  // thread meanwhile. A stopped run (time-out, output or memory cap) is a
  // normal result with its flag set; errors are a refusal, a start failure
  // or a cancellation through `stop`.
  Result<ProcOutput> output_blocking(std::stop_token stop = {}) const;

  // Starts without waiting: stdin, stdout and stderr on /dev/null, the clean
  // base environment, the application's working folder; with `new_session`
  // the child leads a new session. Not registered for the kill at exit.
  Result<void> launch_inner(bool new_session) const;

 private:
  friend class SystemRunner;
  friend Result<void> launch_detached_script(std::string_view script,
                                             std::span<const std::string> args);
  Result<ProcOutput> run_under(const std::filesystem::path& root, std::stop_token stop) const;

  Program program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// The seam tools start programs through, so tests can answer with recorded
// outputs instead of running macOS programs.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual Result<ProcOutput> run(const Cmd& cmd) = 0;
};

// Runs commands for real. `root` relocates the allow-listed absolute paths
// ("/usr/bin/sw_vers" runs `root`/usr/bin/sw_vers): "/" in the application,
// a folder of small scripts in tests.
class SystemRunner final : public ProgramRunner {
 public:
  explicit SystemRunner(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Result<ProcOutput> run(const Cmd& cmd) override;

 private:
  std::filesystem::path root_;
};

// The trimmed standard output of a program, or `fallback` when it is refused,
// cannot start, is stopped, exits other than 0, or prints only white space.
std::string run_text(std::string_view program, std::span<const std::string> args,
                     std::string fallback);
std::string run_text(std::string_view program, std::initializer_list<std::string_view> args,
                     std::string fallback);

// Starts /bin/sh -c `script` sh args... in a new session and returns at once
// (used to relaunch the application after it moved).
Result<void> launch_detached_script(std::string_view script, std::span<const std::string> args);

// An optional shared counter of program runs, carried from a caller into the
// threads it starts. Nothing installs one today; the helpers then behave as
// plain spawns.
using Tracker = std::shared_ptr<std::atomic<std::uint64_t>>;

// The current thread's tracker; null when there is none.
Tracker current_tracker();

// Makes `tracker` the current thread's for the guard's lifetime.
class TrackerScope {
 public:
  explicit TrackerScope(Tracker tracker);
  ~TrackerScope();
  TrackerScope(const TrackerScope&) = delete;
  TrackerScope& operator=(const TrackerScope&) = delete;

 private:
  Tracker previous_;
};

// Starts a thread that carries the caller's tracker. The system refusing a
// thread ends the process ("failed to spawn thread").
std::thread tracked_thread(std::function<void()> body);

// Runs `body` on a thread of its own with the caller's tracker current while
// it runs; the future yields its result, or rethrows what it threw.
template <class F>
auto tracked_spawn_blocking(F&& body) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  return std::async(std::launch::async,
                    [tracker = current_tracker(), body = std::forward<F>(body)]() mutable {
                      TrackerScope scope(std::move(tracker));
                      return body();
                    });
}

}  // namespace zarn::proc
