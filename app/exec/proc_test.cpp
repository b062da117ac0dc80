/*
 * Checks the name lookup by its returned paths, and running and launching by starting real
 * programs. Where a fixed system path is needed, small scripts in a temporary root stand in for it
 * and a SystemRunner is pointed at that root; other tests use programs of the host such as printf
 * and grep. The scripts report what they were given (arguments, environment, folder, session), and
 * the tests compare that with what the runner should pass.
 */
#include "app/exec/proc.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "zarn-tools/contract/exec_plan.hpp"

namespace zarn::proc {
namespace {

using ::zarn::fixtures::EnvGuard;
using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folds both outcomes into one string, so a table can hold paths and refusals side by side.
std::string path_of(const Program& p) {
  if (const auto* s = std::get_if<std::string>(&p)) return *s;
  return "refused: " + std::get<Refusal>(p).text;
}

TEST(ResolveProgram, AllowListByExactName) {
  // The refused names mark the edges: another case, the full path of a program listed by its short
  // name, the short name of one listed by its full path, and the shell, which only
  // launch_detached_script may start.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"ls", "/bin/ls"},
      {"LS", "refused: 'LS' is not a program Zarn starts"},
      {"/bin/ls", "refused: '/bin/ls' is not a program Zarn starts"},
      {"sw_vers", "/usr/bin/sw_vers"},
      {"kill", "/bin/kill"},
      {"route", "/sbin/route"},
      {"dscacheutil", "/usr/bin/dscacheutil"},
      {"softwareupdate", "/usr/sbin/softwareupdate"},
      {"socketfilterfw", "refused: 'socketfilterfw' is not a program Zarn starts"},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw",
       "/usr/libexec/ApplicationFirewall/socketfilterfw"},
      {"/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport",
       "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport"},
      {"sh", "refused: 'sh' is not a program Zarn starts"},
      {"rm", "refused: 'rm' is not a program Zarn starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_of(resolve_program(c.name)), c.want);
  }
}

TEST(ResolveProgram, BrewPrefersTheAppleSiliconPlace) {
  TempDir root;
  EXPECT_EQ(path_of(resolve_program("brew", root.path())),
            "refused: 'brew' is not a program Zarn starts");
  fs::create_directories(root.path() / "opt/homebrew/bin/brew");  // a folder does not count
  EXPECT_EQ(path_of(resolve_program("brew", root.path())),
            "refused: 'brew' is not a program Zarn starts");
  root.script("usr/local/bin/brew", "exit 0");
  EXPECT_EQ(path_of(resolve_program("brew", root.path())), "/usr/local/bin/brew");
  // The folder made above occupies the name and has to go before a script can take its place. With
  // both files present, the first candidate wins.
  fs::remove(root.path() / "opt/homebrew/bin/brew");
  root.script("opt/homebrew/bin/brew", "exit 0");
  EXPECT_EQ(path_of(resolve_program("brew", root.path())), "/opt/homebrew/bin/brew");
}

TEST(Cmd, ARefusedNameFailsWithoutStarting) {
  for (const char* name : {"LS", "/bin/ls"}) {
    auto out = Cmd(name).output_blocking();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), std::string("'") + name + "' is not a program Zarn starts");
    // Running and launching check the refusal separately, so both are tried and must give the same
    // text.
    auto launched = Cmd(name).launch_inner(false);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().text(), out.error().text());
  }
}

TEST(Cmd, AMacOnlyProgramMissingHereIsAStartError) {
  // On this system /usr/sbin/system_profiler does not exist.
  auto out = Cmd("system_profiler").arg("SPHardwareDataType").output_blocking();
  // Where the program exists the start succeeds, so there is no error to check.
  if (fs::exists("/usr/sbin/system_profiler")) GTEST_SKIP();
  ASSERT_FALSE(out.has_value());
  // The name is on the list, so this is the system's error for the missing file (ENOENT, 2) and
  // not a refusal.
  EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");
}

// Splits at the first '=' only, so a value may contain more of them; a line without one is
// ignored.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(SystemRunner, RunsInACleanEnvironmentAndTheTemporaryFolder) {
  TempDir root, work;
  // The folder goes to stderr and the environment to stdout, so one run shows both without mixing
  // them. env is named by its full path and does not depend on PATH.
  root.script("usr/bin/sw_vers", "pwd >&2; /usr/bin/env");
  EnvGuard tmpdir("TMPDIR", work.path().c_str());
  EnvGuard path("PATH", "/opt/elsewhere:/usr/bin:/bin");
  // LANG is on the base list but unset, so it must be absent, not empty; the token below is set
  // but not on the list, so it must not get through.
  EnvGuard lang("LANG", nullptr);
  EnvGuard secret("ZARN_TEST_TOKEN", "abc");
  EnvGuard home("HOME", "/home/tester");

  SystemRunner runner(root.path());
  auto out = runner.run(Cmd("sw_vers"));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->exit, 0);
  EXPECT_EQ(out->stderr_text(), tools::shell_policy::plan_working_dir().string() + "\n");
  // The working folder lies directly inside the TMPDIR set above.
  EXPECT_EQ(tools::shell_policy::plan_working_dir().parent_path(), work.path());
  auto vars = parse_env(out->stdout_text());
  EXPECT_EQ(vars["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(vars["HOME"], "/home/tester");
  EXPECT_EQ(vars["TMPDIR"], work.path().string());
  EXPECT_FALSE(vars.contains("LANG"));
  EXPECT_FALSE(vars.contains("ZARN_TEST_TOKEN"));

  // Pairs go on top; a later one of the same name wins, PATH included.
  auto with_pairs =
      runner.run(Cmd("sw_vers").env("A", "1").env("A", "2").env("PATH", "/usr/bin:/bin"));
  ASSERT_TRUE(with_pairs.has_value());
  auto vars2 = parse_env(with_pairs->stdout_text());
  EXPECT_EQ(vars2["A"], "2");
  EXPECT_EQ(vars2["PATH"], "/usr/bin:/bin");
}

TEST(SystemRunner, ArgumentsPassAsTheyAreAndOwnTimeOutStopsTheRun) {
  TempDir root;
  // The brackets show where each argument begins and ends, so a split "a b" would print as [a][b].
  root.script("usr/bin/defaults", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  root.script("usr/sbin/scutil", "exec sleep 30");
  SystemRunner runner(root.path());
  // No shell stands between the runner and the program, so "$HOME" and "*" must arrive unexpanded.
  auto out = runner.run(Cmd("defaults").args({"read", "a b", "$HOME", "*"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "[read][a b][$HOME][*]");

  // The script would sleep for 30 seconds, so only the command's own limit of 200 ms can end it
  // this soon.
  auto stopped = runner.run(Cmd("scutil").arg("--dns").timeout(200ms));
  // A time-out is a result with its flag set, not an error; the exit of -1 says that a signal
  // ended the program.
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->timed_out);
  EXPECT_EQ(stopped->exit, -1);
}

TEST(ProcOutput, TextReplacesInvalidBytes) {
  // The program receives a backslash and 377, which printf turns into the single byte 0xFF, never
  // valid in UTF-8.
  auto out = Cmd("printf").arg("a\\377b").output_blocking();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The literal is split because "\xffb" would read the b as one more hex digit.
  EXPECT_EQ(out->stdout_bytes,
            "a\xff"
            "b");
  // EF BF BD is U+FFFD in UTF-8: one invalid byte became one replacement character, and
  // stdout_bytes above still holds the original.
  EXPECT_EQ(out->stdout_text(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RunText, TrimmedOutputOrTheFallback) {
  EXPECT_EQ(run_text("printf", {"  abc\n"}, "fb"), "abc");
  EXPECT_EQ(run_text("printf", {"  \n\t"}, "fb"), "fb");        // only white space
  EXPECT_EQ(run_text("grep", {"x", "/dev/null"}, "fb"), "fb");  // exit 1
  EXPECT_EQ(run_text("LS", {}, "fb"), "fb");                    // refused
}

TEST(LaunchDetachedScript, StartsShInANewSessionAndReturnsAtOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "seen";
  std::vector<std::string> args = {"x", file.string()};
  // The script reads its own stat line to report its session. It writes the folder file before the
  // main one, so once the main file has a line the other is ready.
  auto started = launch_detached_script(
      R"(sleep 0.3; read -r stat < /proc/$$/stat; pwd > "$2.cwd"; echo "$0 $1 $stat" > "$2")",
      args);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // Relies on the script's 0.3 second sleep: a launch that waited would find the file already
  // written.
  EXPECT_FALSE(fs::exists(file));  // it has not waited for the script
  std::string line;
  // Polls for at least 3 seconds (300 times 10 ms) before giving up; an empty line also covers a
  // file that is created but not yet filled.
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    std::getline(in, line);
  }
  // "$0 $1 pid (comm) state ppid pgrp session ..."
  std::istringstream words(line);
  std::string zero, one, pid, comm, state, ppid, pgrp, session;
  words >> zero >> one >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(zero, "sh");
  EXPECT_EQ(one, "x");
  // A session has the pid of the process that created it as its id, so equal numbers prove that
  // the shell leads it.
  EXPECT_EQ(session, pid);  // it leads a session of its own
  std::ifstream cwd(file.string() + ".cwd");
  std::string launched_in;
  std::getline(cwd, launched_in);
  EXPECT_EQ(launched_in, fs::current_path().string());  // the application's own folder
}

TEST(Trackers, FollowTheCallerIntoItsThreads) {
  EXPECT_EQ(current_tracker(), nullptr);
  auto tracker = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    TrackerScope scope(tracker);
    // The run happens on the new thread, so it is counted only if the tracker was carried there.
    std::thread t = tracked_thread([] { (void)Cmd("echo").arg("hi").output_blocking(); });
    t.join();
    auto same = tracked_spawn_blocking([] { return current_tracker(); }).get();
    EXPECT_EQ(same, tracker);
  }
  // Only the echo run counts; starting a thread or a task does not.
  EXPECT_EQ(tracker->load(), 1u);
  // The end of the scope put back the null tracker that was there before it.
  EXPECT_EQ(current_tracker(), nullptr);
  EXPECT_EQ(tracked_spawn_blocking([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace zarn::proc
