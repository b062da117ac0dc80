#include "app/mac_tools/printer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::printer {
namespace {

using ::testing::ElementsAre;
using testing::FixtureRunner;
using testing::out;

const std::string kDaemon = "/System/Library/LaunchDaemons/org.cups.cupsd.plist";

TEST(PrinterList, ShowsTheRecordedPrintersOrTheErrorText) {
  FixtureRunner runner;
  MacPrinterList tool(runner);
  auto r = tool.execute({});
  EXPECT_THAT(r->output, ::testing::HasSubstr("system default destination: Studio_Color"));
  EXPECT_EQ(r->data["raw_output"], r->output.substr(0, r->output.size() - 1));

  FixtureRunner quiet;
  quiet.on({"lpstat", "-p", "-d"}, out("", 1, "lpstat: No destinations added.\n"));
  EXPECT_EQ(MacPrinterList(quiet).execute({})->output, "lpstat: No destinations added.\n");

  FixtureRunner missing;
  missing.fail({"lpstat", "-p", "-d"}, "No such file or directory (os error 2)");
  EXPECT_EQ(MacPrinterList(missing).execute({})->output,
            "lpstat failed: No such file or directory (os error 2)");
}

TEST(PrintQueue, AnEmptyQueueIsSaidInWords) {
  FixtureRunner runner;  // the recorded queue is empty
  auto r = MacPrintQueue(runner).execute({});
  EXPECT_EQ(r->output, "No pending print jobs.");
  EXPECT_EQ(r->data, (json::Value{{"raw_output", "No pending print jobs."}}));
  runner.on({"lpstat", "-o"}, out(" \n\t\n"));
  EXPECT_EQ(MacPrintQueue(runner).execute({})->output, "No pending print jobs.");
}

TEST(CancelPrintJobs, RecordsTheJobCountOnlyWhenCancelSucceeded) {
  FixtureRunner runner;
  runner.on({"lpstat", "-o"}, out("Studio_Color-41 avery 1024 Wed Sep 18 14:01:02 2024\n\n"
                                  "Studio_Color-42 avery 2048 Wed Sep 18 14:02:02 2024\r\n"
                                  "Lobby_Laser-7 avery 512 Wed Sep 18 14:03:02 2024"));
  MacCancelPrintJobs tool(runner);
  auto r = tool.execute({{"reason", "x"}});
  EXPECT_EQ(r->output, "All print jobs cancelled successfully.");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].before, (json::Value{{"jobs", 3}}));
  EXPECT_EQ(r->changes[0].target.to_json_text(),
            R"({"kind":"print_queue","printer":"all printers"})");
  EXPECT_EQ(r->changes[0].recovery.to_json_text(),
            R"({"kind":"none","reason":"Cancelled print jobs cannot be brought back. Print the )"
            R"(documents again if you still need them.","code":"print_jobs_cancelled"})");

  FixtureRunner empty;  // recorded: no jobs, cancel -a succeeds
  auto none = MacCancelPrintJobs(empty).execute({});
  ASSERT_EQ(none->changes.size(), 1u);
  EXPECT_EQ(none->changes[0].before, (json::Value{{"jobs", 0}}));
  EXPECT_THAT(empty.calls(), ElementsAre("/usr/bin/lpstat -o", "/usr/bin/cancel -a"));

  FixtureRunner failing;
  failing.on({"cancel", "-a"}, out("", 1, "cancel: Unauthorized\n"));
  auto bad = MacCancelPrintJobs(failing).execute({});
  EXPECT_EQ(bad->output, "cancel command completed with errors: cancel: Unauthorized");
  EXPECT_EQ(bad->data, (json::Value{{"status", bad->output}}));
  EXPECT_TRUE(bad->changes.empty());
}

TEST(RestartCups, ConfirmsTheRestartWithTheScheduler) {
  FixtureRunner runner;
  runner.on({"launchctl", "unload", kDaemon}, out("", 5, "Unload failed: 5\n"));
  runner.on({"launchctl", "load", kDaemon}, out(""));
  runner.on({"lpstat", "-r"}, out("scheduler is running\n"));
  auto r = MacRestartCups(runner).execute({});
  EXPECT_EQ(r->output, "CUPS printing service restarted successfully.");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].recovery.kind(), "guided");
  EXPECT_EQ(r->changes[0].target.to_json_text(), R"({"kind":"service","name":"cups"})");
  EXPECT_EQ(runner.count("killall"), 0u);
}

TEST(RestartCups, FallsBackToKillallAndSaysRequestedWithoutAReadBack) {
  FixtureRunner runner;  // recorded: load refused (exit 5)
  runner.on({"killall", "cupsd"}, out(""));
  auto r = MacRestartCups(runner).execute({});
  EXPECT_EQ(r->output,
            "CUPS restart requested via killall (it will auto-restart); Zarn could not confirm "
            "that the printing service is running again.");
  EXPECT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].action, tools::ChangeAction::Restarted);
  runner.on({"lpstat", "-r"}, out("scheduler is running\n"));
  EXPECT_EQ(MacRestartCups(runner).execute({})->output,
            "CUPS restarted via killall (it will auto-restart).");
}

TEST(RestartCups, BothWaysFailingRecordsNothing) {
  FixtureRunner runner;  // recorded: load exit 5, killall cupsd exit 1
  auto r = MacRestartCups(runner).execute({});
  EXPECT_EQ(r->output,
            "Failed to restart CUPS. You may need to restart manually via System Settings.");
  EXPECT_EQ(r->data, (json::Value{{"status", r->output}}));
  EXPECT_TRUE(r->changes.empty());
  EXPECT_THAT(runner.calls(),
              ElementsAre("/bin/launchctl unload " + kDaemon, "/bin/launchctl load " + kDaemon,
                          "/usr/bin/killall cupsd"));
}

}  // namespace
}  // namespace zarn::platform::macos::printer
