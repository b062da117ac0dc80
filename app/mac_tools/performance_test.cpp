/*
 * Checks the tools' text and data against recorded program answers, and through runner.calls()
 * which programs ran and in what order. An empty call list is the proof that a request was refused
 * or answered before anything started. The kill tests use two kinds of process: recorded ids, for
 * which a stub says they may be signalled, and real children forked here, which go through the
 * system's own check.
 */
#include "app/mac_tools/performance.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::platform::macos::performance {
namespace {

using ::testing::ElementsAre;
using testing::FixtureRunner;
using ::testing::HasSubstr;
using testing::out;
using ::testing::StartsWith;

TEST(SystemInfo, ReadsTheRecordedMac) {
  FixtureRunner runner;
  auto r = MacSystemInfo(runner).execute({});
  EXPECT_THAT(r->output, StartsWith("=== macOS Version ===\nProductName:"));
  EXPECT_THAT(r->output, HasSubstr("(12 cores)\n\n=== Memory ===\n16 GB"));
  EXPECT_EQ(r->data["memory"], "16 GB");
  EXPECT_EQ(r->data["cores"], "12");
}

TEST(SystemInfo, MemoryTexts) {
  struct Case {
    std::string_view answer, memory;
  };
  // 8589934592 is 8 times 2^30 and a leading plus changes nothing. 1610612736 is 1.5 GB and is cut
  // down to 1, not rounded. Text that is no byte count, such as "-5" or nothing, is passed on as
  // it came.
  for (const auto& c : {Case{"8589934592\n", "8 GB"}, Case{"1610612736", "1 GB"}, Case{"", ""},
                        Case{"-5", "-5"}, Case{"+8589934592", "8 GB"}}) {
    SCOPED_TRACE(c.answer);
    FixtureRunner runner;
    runner.on({"sysctl", "-n", "hw.memsize"}, out(std::string(c.answer)));
    EXPECT_EQ(MacSystemInfo(runner).execute({})->data["memory"], c.memory);
  }
  // When the programs cannot start, the failure line takes the place of the value in the data and
  // the call still succeeds.
  FixtureRunner missing(std::filesystem::path("/nonexistent"));
  auto r = MacSystemInfo(missing).execute({});
  EXPECT_EQ(r->data["sw_vers"], "sw_vers failed: No such file or directory (os error 2)");
  EXPECT_EQ(r->data["memory"], "sysctl failed: No such file or directory (os error 2)");
}

TEST(ProcessList, CpuFiguresComeFromPsWhenTopsSingleSampleReadsZero) {
  FixtureRunner runner;  // the recorded top sample reads 0.0 for every process
  auto r = MacProcessList(runner).execute(json::Value::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->output, StartsWith("=== Top Processes (sorted by cpu) ===\n(CPU figures from ps: "
                                    "top's single sample reads 0.0% CPU for every process.)\n"
                                    "USER               PID  %CPU"));
  EXPECT_THAT(r->output, HasSubstr("34.6"));
  EXPECT_EQ(r->data["cpu_source"], "ps");
  EXPECT_THAT(r->data["top_output"].get<std::string>(), StartsWith("PID    COMMAND"));
  // The header and 25 processes of ps.
  const auto ps = r->data["ps_output"].get<std::string>();
  // 26 lines hold 25 line breaks, as the text has none at its end.
  EXPECT_EQ(std::count(ps.begin(), ps.end(), '\n'), 25);
  // Empty input sorts by cpu. Both programs run, ps first, although only one table is shown.
  EXPECT_THAT(runner.calls(), ElementsAre("/bin/ps aux", "/usr/bin/top -l 1 -n 20 -o cpu -s 0"));

  // Sorted by memory, top's table is still the right one to show. Its zero CPU column is then
  // explained in the text, and no source is named for CPU.
  auto mem = MacProcessList(runner).execute({{"sort_by", "mem"}});
  EXPECT_THAT(mem->output, StartsWith("=== Top Processes (sorted by mem) ===\nPID    COMMAND"));
  EXPECT_THAT(mem->output, HasSubstr("is not a measurement"));
  EXPECT_EQ(mem->data["cpu_source"], "none");
}

TEST(ProcessList, TopWithRealCpuFiguresIsShownAsIs) {
  FixtureRunner runner;
  // Real figures in top's single sample mean ps is not used. The summary lines above the "PID"
  // header are left out of the text.
  runner.on({"top", "-l", "1", "-n", "20", "-o", "cpu", "-s", "0"},
            out("Processes: 3 total\n\nPID    COMMAND          %CPU TIME\n"
                "1369   Driftwood Sync H 34.6 95:02.37\n290    WindowServer     14.2 48:12.57\n"));
  auto r = MacProcessList(runner).execute(json::Value::object());
  EXPECT_EQ(r->output,
            "=== Top Processes (sorted by cpu) ===\nPID    COMMAND          %CPU TIME\n"
            "1369   Driftwood Sync H 34.6 95:02.37\n290    WindowServer     14.2 48:12.57");
  EXPECT_EQ(r->data["cpu_source"], "top");
  // Without a header there is no place to cut, so the whole answer is shown.
  runner.on({"top", "-l", "1", "-n", "20", "-o", "cpu", "-s", "0"}, out("no header here\n"));
  EXPECT_EQ(MacProcessList(runner).execute(json::Value::object())->output,
            "=== Top Processes (sorted by cpu) ===\nno header here");
}

TEST(ProcessList, RefusesInputOutsideItsSchema) {
  FixtureRunner runner;
  // The first input has a value the schema does not list, the second a key it does not know.
  for (const json::Value& input :
       {json::Value{{"sort_by", "name"}}, json::Value{{"sort", "cpu"}}}) {
    auto r = MacProcessList(runner).execute(input);
    EXPECT_THAT(r->output, StartsWith("Not run: "));
    EXPECT_EQ(r->data, (json::Value{{"error", "invalid_input"}}));
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST(DiskUsage, SummaryThenTheDfTable) {
  FixtureRunner runner;
  auto r = MacDiskUsage(runner).execute({});
  EXPECT_THAT(
      r->output,
      StartsWith("Startup disk: 500 GB total, 232 GB free (46%), 268 GB in use\n\nFilesystem"));
  // Only the `df -h` table fails here; its failure line stands where the table would be.
  runner.fail({"df", "-h"}, "No such file or directory (os error 2)");
  auto failed = MacDiskUsage(runner).execute({});
  EXPECT_THAT(failed->data["raw_output"].get<std::string>(),
              ::testing::EndsWith("\n\ndf failed: No such file or directory (os error 2)"));
}

// The recorded process ids run on the Mac the outputs came from, not here.
int recorded_process_runs(std::uint64_t) { return 0; }

TEST(KillProcess, SignalsTheRecordedProcessAndRecordsIt) {
  FixtureRunner runner;
  MacKillProcess tool(runner, recorded_process_runs);
  auto r = tool.execute({{"pid", 4242}});  // no reason: still runs
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // ps runs twice before the signal: once for the row shown to the user, once for the bare name in
  // the change record. Both must come before kill, since the process may be gone afterwards. With
  // no signal given, 15 is sent.
  EXPECT_THAT(runner.calls(), ElementsAre("/bin/ps -p 4242 -o pid,comm,%cpu,%mem",
                                          "/bin/ps -p 4242 -o comm=", "/bin/kill -15 4242"));
  EXPECT_THAT(r->output, StartsWith("Process 4242 killed with signal 15.\n\nProcess info:\n"));
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].description, "Killed process 4242 (Lumen Notes) with signal 15");
  EXPECT_EQ(r->changes[0].target.to_json_text(),
            R"({"kind":"process","name":"Lumen Notes","pid":4242})");
  // A killed process cannot be brought back by the tool, so the record offers guidance only.
  EXPECT_EQ(r->changes[0].recovery.kind(), "guided");
  EXPECT_EQ(r->data, (json::Value{{"pid", 4242}, {"signal", 15}}));
}

TEST(KillProcess, PidsOutsideTheRangeNeverReachKill) {
  FixtureRunner runner;
  MacKillProcess tool(runner);
  // For kill, 0 means the caller's own process group and 1 is launchd. The others do not fit a
  // signed 32-bit id: 4294967295 would narrow to -1, which means every process, and 4294967296 to
  // 0.
  for (std::uint64_t pid : {0ull, 1ull, 2147483648ull, 4294967295ull, 4294967296ull}) {
    SCOPED_TRACE(pid);
    auto r = tool.execute({{"pid", pid}, {"reason", "x"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->output, StartsWith("Not run: "));
  }
  // The process id is in range here, so it is the signal number that gets the refusal.
  EXPECT_THAT(tool.execute({{"pid", 4242}, {"signal", 4}})->output, StartsWith("Not run: "));
  EXPECT_TRUE(runner.calls().empty());
}

TEST(KillProcess, AFailedKillRecordsNothing) {
  FixtureRunner runner;
  // ps finds no such process: the name is empty and the table is a bare header.
  runner.on({"ps", "-p", "77", "-o", "comm="}, out(""));
  runner.on({"ps", "-p", "77", "-o", "pid,comm,%cpu,%mem"}, out("  PID COMM %CPU %MEM\n"));
  // Exit code 1 makes this a failure. The text carries kill's own message, and no change is
  // recorded for something that did not happen.
  runner.on({"kill", "-9", "77"}, out("", 1, "kill: 77: No such process\n"));
  auto r = MacKillProcess(runner, recorded_process_runs).execute({{"pid", 77}, {"signal", 9}});
  EXPECT_EQ(r->output, "Failed to kill process 77: kill: 77: No such process");
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(r->data, (json::Value{{"pid", 77}, {"signal", 9}}));

  // The new answer replaces the one above for the same command. The name is still empty, so the
  // record says "unknown".
  runner.on({"kill", "-9", "77"}, out(""));
  EXPECT_EQ(MacKillProcess(runner, recorded_process_runs)
                .execute({{"pid", 77}, {"signal", 9}})
                ->changes[0]
                .description,
            "Killed process 77 (unknown) with signal 9");
}

// A process that has ended (a real child, reaped) is answered before the
// question, in kill's own words, and nothing runs; a running one (this
// test) is put to the user.
TEST(KillProcess, AProcessThatDoesNotExistIsAnsweredFirst) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the test program's exit handlers a second time.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is reaped, an ended child keeps its process id and a signal 0 to it still succeeds,
  // so the wait must come before the check.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  FixtureRunner runner;
  MacKillProcess tool(runner);
  const json::Value gone{{"pid", child}, {"signal", 9}, {"reason", "It hangs"}};
  auto early = tool.check_input(gone);
  // The outer value means the question is skipped; the inner one means the answer is an ordinary
  // result and not an error.
  ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
  EXPECT_EQ((*early)->output, fmt::format("Failed to kill process {}: No such process", child));
  EXPECT_EQ((*early)->data, (json::Value{{"pid", child}, {"signal", 9}}));
  EXPECT_TRUE((*early)->changes.empty());
  // execute makes the same check itself, for a process that ends between the question and the
  // answer.
  EXPECT_EQ(tool.execute(gone)->output, (*early)->output);
  EXPECT_TRUE(runner.calls().empty());
  // No value means nothing stands in the way and the user is asked.
  EXPECT_FALSE(tool.check_input({{"pid", ::getpid()}, {"reason", "x"}}).has_value());
}

// A process of another user (a child that took the uid of "nobody") is
// answered before the question, as kill would answer a plain user after it,
// and nothing runs; root's right to signal anyone is taken away for the test.
TEST(KillProcess, AnotherUsersProcessIsAnsweredFirst) {
  // The child writes one byte once it runs under the other user id. Without that signal the check
  // could reach it while it still belongs to this user.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group is changed first, because after setuid the child no longer has the right to do it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child could not change its id it exits without writing, and read returns 0. This works
  // only because the parent has closed its own write end; otherwise the read would wait forever.
  const bool changed_user = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  FixtureRunner runner;
  MacKillProcess tool(runner);
  const json::Value input{{"pid", child}, {"reason", "It hangs"}};
  std::optional<Result<tools::ToolResult>> early;
  {
    // The rights are taken away only inside this block, so the kill below has them back and can
    // end the child.
    fixtures::PlainUserRights plain;
    early = tool.check_input(input);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The assertions wait until the child has been killed and reaped, so a failing one leaves no
  // paused process behind.
  ASSERT_TRUE(changed_user) << "the child could not take another user's id";
  ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
  EXPECT_EQ((*early)->output,
            fmt::format("Failed to kill process {}: Operation not permitted: it runs under "
                        "another user, whose processes only an administrator may stop",
                        child));
  // No signal was given, so the answer reports the default 15.
  EXPECT_EQ((*early)->data, (json::Value{{"pid", child}, {"signal", 15}}));
  EXPECT_TRUE((*early)->changes.empty());
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace zarn::platform::macos::performance
