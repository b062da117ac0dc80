/*
 * Runs small real programs through run() and checks the captured output, the exit code, the flags
 * and which processes are left afterwards. The checks of ShellLimits and render() start no
 * process. Scripts that leave processes behind write their pids to a file in a TempDir; read_pids
 * waits for that file and gone_soon then watches /proc until the processes are dead. The registry
 * behind kill_all is shared by the whole test process, so the expected counts hold only if earlier
 * runs and guards have removed their entries.
 */
#include "app/exec/shell_exec.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace zarn::shell_exec {
namespace {

using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;

// The default caps are 1 MiB of output and 1024 MiB of memory, so a test that names only a
// time-out is not meant to reach either.
RunLimits limits_of(std::chrono::nanoseconds timeout, std::uint64_t output = kMiB,
                    std::uint64_t memory = 1024 * kMiB) {
  return RunLimits{timeout, output, memory};
}

ProcessSpec sh(std::string script) {
  ProcessSpec process;
  process.program = "/bin/sh";
  process.args = {"-c", std::move(script)};
  return process;
}

// Alive means present and not a zombie: an orphan may wait for a reaper.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no stat file, so the read fails and it counts as dead.
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // The state letter stands one space after the last ')': in "12 (a) b) Z 1" that is the Z,
  // although the name itself holds a ')'.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pids a script wrote, one per line, once the file is complete.
std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  // Polls for about 5 seconds (500 times 10 ms). When too few pids turn up the result is empty, so
  // callers check its size before they use it.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    pid_t p;
    while (in >> p) pids.push_back(p);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Allows about 2 seconds, because SIGKILL takes effect asynchronously and run() reaps only its
// direct child, not the grandchildren.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// ---- settings ----

TEST(ShellLimits, ReadsAllFourSettings) {
  auto defaults = ShellLimits::defaults();
  EXPECT_EQ(defaults.timeout, 60s);
  EXPECT_EQ(defaults.admin_timeout, 120s);
  EXPECT_EQ(defaults.output_max_bytes, 1048576u);
  EXPECT_EQ(defaults.memory_max_bytes, 1073741824u);

  // One value at its lower bound, one with blanks and a plus sign, and one empty, which is
  // expected to give the default just like the absent admin time-out. 64 MB becomes 64 * 1048576 =
  // 67108864 bytes.
  std::map<std::string, std::string> vars = {{"ZARN_SHELL_MEMORY_MAX_MB", "64"},
                                             {"ZARN_SHELL_TIMEOUT_SECONDS", " +90 "},
                                             {"ZARN_SHELL_OUTPUT_MAX_BYTES", ""}};
  // Captures vars by reference, so assigning a new map below changes what the same lookup returns.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto read = ShellLimits::from_getter(lookup);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->memory_max_bytes, 67108864u);
  EXPECT_EQ(read->timeout, 90s);
  EXPECT_EQ(read->output_max_bytes, 1048576u);

  // Two values just outside or far beyond their ranges. Both must be reported, in the order
  // from_getter reads them (time-out before memory), not in the map's order.
  vars = {{"ZARN_SHELL_MEMORY_MAX_MB", "20000"}, {"ZARN_SHELL_TIMEOUT_SECONDS", "0"}};
  auto bad = ShellLimits::from_getter(lookup);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "ZARN_SHELL_TIMEOUT_SECONDS must be a whole number from 1 to 3600 (got \"0\"); "
            "ZARN_SHELL_MEMORY_MAX_MB must be a whole number from 64 to 16384 (got \"20000\")");
}

// ---- render ----

TEST(Render, OneNoteOnHowTheRunEnded) {
  // The outcomes are filled by position: stdout, stderr, exit, timed_out, output_capped,
  // memory_exceeded. When several flags are set, render picks memory first, then the time-out,
  // then the cap, and the exit code only when none is set.
  struct Case {
    const char* name;
    Outcome outcome;
    const char* want;
  } cases[] = {
      {"no_output_exit_0", {"", "", 0}, "(no output, exit code: 0)"},
      {"exit_code_note", {"ok", "", 2}, "ok\n\n[exit code: 2]"},
      {"only_stderr", {"", "oops", 1}, "oops\n\n[exit code: 1]"},
      {"both_streams", {"out", "err", std::nullopt}, "out\n--- stderr ---\nerr"},
      {"no_exit_no_flag", {"plain", "", std::nullopt}, "plain"},
      {"timed_out_silent",
       {"", "", -1, true},
       "Command timed out after 1 seconds. The command "
       "was taking too long and has been stopped."},
      {"timed_out_after_output",
       {"x", "", -1, true},
       "x\n\nCommand timed out after 1 seconds. "
       "The command was taking too long and has "
       "been stopped."},
      {"capped", {"", "", -1, false, true}, "\n\n[stopped: the output reached 2048 bytes]"},
      {"memory_shows_no_exit",
       {"a", "", -1, true, true, true},
       "a\n\nThe command used too much memory and was stopped."},
      {"invalid_utf8", {"a\xff", "", std::nullopt}, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.outcome, 1s, 2048), c.want);
  }
}

// ---- runs ----

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  TempDir dir;
  ProcessSpec process = sh("printf ok; printf err >&2; pwd >&2; exit 3");
  process.working_dir = dir.path();
  auto out = run(process, limits_of(10s));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->stdout_bytes, "ok");
  // pwd writes to stderr as well, so the directory after "err" proves that the child started in
  // working_dir.
  EXPECT_EQ(out->stderr_bytes, "err" + dir.path().string() + "\n");
  EXPECT_EQ(out->exit, 3);
  EXPECT_FALSE(out->timed_out || out->output_capped || out->memory_exceeded);

  // Standard input is empty, not the test's terminal.
  ProcessSpec cat;
  cat.program = "/bin/cat";
  // Without arguments cat copies its input until end of file. /dev/null ends at once, whereas an
  // open terminal would hold it until the time-out.
  auto empty = run(cat, limits_of(10s));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stdout_bytes, "");
  EXPECT_EQ(empty->exit, 0);
}

TEST(Run, AProgramThatCannotStartIsAnError) {
  ProcessSpec process;
  // The path holds a slash, so PATH is not searched. The spawn call itself returns the error, and
  // run() leaves before it registers a group.
  process.program = "/usr/bin/sw_vers-not-on-this-system";
  auto out = run(process, limits_of(10s));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(kill_all(), 0u);  // nothing was registered
}

TEST(Run, OutputCapKeepsExactlyTheCapAndStderrWhole) {
  // Exactly the cap is already capped.
  auto exact = run(sh("head -c 1048576 /dev/zero"), limits_of(20s));
  // The exit code is left unchecked here: head may finish by itself before the kill reaches it.
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->output_capped);
  EXPECT_EQ(exact->stdout_bytes.size(), kMiB);
  EXPECT_TRUE(
      render(*exact, 60s, kMiB).ends_with("\n\n[stopped: the output reached 1048576 bytes]"));

  auto mixed = run(sh("printf 0123456789 >&2; head -c 2097152 /dev/zero"), limits_of(20s));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_TRUE(mixed->output_capped);
  EXPECT_EQ(mixed->stderr_bytes, "0123456789");
  // The 10 bytes of stderr count towards the cap, so stdout keeps 1048576 - 10 = 1048566 bytes.
  EXPECT_EQ(mixed->stdout_bytes.size(), kMiB - 10);
  EXPECT_EQ(mixed->exit, -1);  // the group was killed
}

TEST(Run, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  // The background child keeps the pipes open; the parent waits on it.
  auto out =
      run(sh("sleep 100 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait"),
          limits_of(1s));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit, -1);
  // The script writes the pid of the sleep first and then its own, so both the group's leader and
  // its background member are checked.
  auto both = read_pids(pids, 2);
  ASSERT_EQ(both.size(), 2u);
  for (pid_t p : both) EXPECT_TRUE(gone_soon(p)) << p;
  EXPECT_EQ(kill_all(), 0u);  // the run left the registry
}

TEST(Run, ABackgroundChildHoldingTheOutputIsStoppedAtTheTimeOut) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  // The shell exits at once; its child still holds stdout.
  auto out = run(sh("sleep 100 & echo $! > " + pids.string()), limits_of(1s));
  ASSERT_TRUE(out.has_value());
  // An open stream keeps the read loop going even after the shell has exited. The shell is not
  // reaped until after the kill, so its pid still names the group and the signal reaches the
  // sleep.
  EXPECT_TRUE(out->timed_out);
  auto child = read_pids(pids, 1);
  ASSERT_EQ(child.size(), 1u);
  EXPECT_TRUE(gone_soon(child[0]));
}

TEST(Run, AChildThatClosedItsOutputKeepsItsTimeOut) {
  // With both pipes closed there is nothing left to read, so the loop waits for the exit alone and
  // must still honour the 400 ms deadline.
  auto hung = run(sh("exec >/dev/null 2>&1; sleep 100"), limits_of(400ms));
  ASSERT_TRUE(hung.has_value());
  EXPECT_TRUE(hung->timed_out);
  EXPECT_EQ(hung->exit, -1);

  // One that finishes within its time-out keeps its exit code.
  auto done = run(sh("exec >&- 2>&-; sleep 0.3; exit 4"), limits_of(10s));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->exit, 4);
}

TEST(Run, MemoryCapCountsTheWholeGroup) {
  // The allocating process is a member of the group, not its leader.
  auto out = run(sh("perl -e '$x = q(a) x (256*1024*1024); sleep 30'; echo never"),
                 limits_of(20s, kMiB, 64 * kMiB));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->memory_exceeded);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(render(*out, 60s, kMiB), "The command used too much memory and was stopped.");
}

TEST(Run, ACancelledRunLeavesNothingBehind) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  std::stop_source stop;
  // Starts as a success, so the error checked below can only come from run().
  Result<Outcome> result = Outcome{};
  std::thread runner([&] {
    result = run(sh("sleep 100 | cat & echo $! > " + pids.string() + "; wait"), limits_of(60s),
                 stop.get_token());
  });
  // Waits until the background pipeline exists; stopping earlier could pass without any grandchild
  // to kill. The pid in $! is that of cat, the last command of the pipeline.
  auto child = read_pids(pids, 1);
  stop.request_stop();
  runner.join();
  // The checks wait until after the join, since a failed ASSERT returns from the test and
  // destroying a thread that is still joinable would terminate the program.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "the run was cancelled");
  ASSERT_EQ(child.size(), 1u);
  EXPECT_TRUE(gone_soon(child[0]));
  EXPECT_EQ(kill_all(), 0u);
}

TEST(Run, KillAllSignalsEveryRegisteredGroup) {
  EXPECT_EQ(kill_all(), 0u);
  TempDir dir;
  Result<Outcome> first = Outcome{}, second = Outcome{};
  auto start = [&](Result<Outcome>& into, const char* name) {
    return std::thread([&into, file = (dir.path() / name).string()] {
      // exec turns the shell into the sleep, so the pid in the file is also the group id that
      // kill_all signals.
      into = run(sh("echo $$ > " + file + "; exec sleep 100"), limits_of(20s));
    });
  };
  std::thread a = start(first, "a"), b = start(second, "b");
  ASSERT_EQ(read_pids(dir.path() / "a", 1).size(), 1u);
  ASSERT_EQ(read_pids(dir.path() / "b", 1).size(), 1u);
  // A run registers right after its child starts, so a busy machine may
  // show the child's file a moment before the entry.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kill_all(), 2u);
  a.join();
  b.join();
  for (auto* r : {&first, &second}) {
    // A group killed from outside is no error for its run: the streams end, the child is reaped,
    // and the signal shows only as exit -1 with no flag set.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->exit, -1);
    EXPECT_FALSE((*r)->timed_out);
  }
  EXPECT_EQ(kill_all(), 0u);
}

TEST(Run, RegistryHandsOutIncreasingIds) {
  auto a = register_target(KillTarget{999999});
  auto b = register_target(KillTarget{999998});
  EXPECT_GT(b, a);
  {
    RegGuard ga(a), gb(b);
    // The count is that of the registered entries, not of the signals delivered.
    EXPECT_EQ(kill_all(), 2u);  // no such groups: errors are ignored
  }
  EXPECT_EQ(kill_all(), 0u);
}

// ---- environment ----

std::map<std::string, std::string> env_of(const ProcessSpec& base) {
  ProcessSpec process = base;
  process.program = "/usr/bin/env";
  process.args.clear();
  auto out = run(process, limits_of(10s));
  std::map<std::string, std::string> vars;
  // A failed run gives an empty map, which makes the callers' comparisons fail.
  if (!out) return vars;
  std::istringstream lines(out->stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may itself contain one.
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(ApplyPlanEnv, ClearingPlanKeepsOnlyItsNames) {
  const char* old_home = std::getenv("HOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer getenv
  // returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("ZARN_TEST_SECRET", "s3cret", 1);
  ::setenv("HOME", "/home/tester", 1);
  ExecPlan plan;
  plan.program = "/bin/sh";
  // A kept name that is not set must be left out of the child's environment, not passed on as
  // empty.
  plan.keep_env = {"HOME", "NOT_SET_ANYWHERE"};
  plan.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"TERM", "dumb"}, {"TERM", "xterm"}};
  plan.clear_env = true;
  ProcessSpec process;
  apply_plan_env(process, plan);
  auto vars = env_of(process);
  // Comparing the whole map also proves that nothing else came through from the test's own
  // environment. TERM is given twice, and the later value wins.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HOME", "/home/tester"},
                                                      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                      {"TERM", "xterm"}}));

  // The same plan without clearing: the child inherits everything, and only the pairs in plan.env
  // go on top.
  plan.clear_env = false;
  ProcessSpec inherit;
  apply_plan_env(inherit, plan);
  auto all = env_of(inherit);
  EXPECT_EQ(all["ZARN_TEST_SECRET"], "s3cret");
  EXPECT_EQ(all["TERM"], "xterm");
  ::unsetenv("ZARN_TEST_SECRET");
  // Tests the pointer, not the saved text, so that a HOME that was unset is told apart from one
  // that was empty.
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zarn::shell_exec
