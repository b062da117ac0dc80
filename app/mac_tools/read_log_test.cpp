#include "app/mac_tools/read_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

using testing::FixtureRunner;
using testing::out;

std::vector<std::string> log_argv(std::string_view predicate, std::string_view duration) {
  return {
      "log",     "show",   "--predicate", std::string(predicate), "--last", std::string(duration),
      "--style", "compact"};
}

TEST(ReadLog, BuildsThePredicateInItsFixedOrder) {
  FixtureRunner runner;
  runner.on(log_argv("process == \"Safari\" AND eventMessage CONTAINS[c] \"crash\" AND "
                     "messageType == fault",
                     "30m"),
            out("one\ntwo\n"));
  auto got = MacReadLog(runner).execute(
      json::Value{{"only", "fault"}, {"message_contains", "crash"}, {"process", "Safari"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output, "one\ntwo");
  EXPECT_EQ(got->data["duration"], "30m");

  // The recorded Bluetooth errors of the fixtures.
  FixtureRunner recorded;
  got = MacReadLog(recorded).execute(
      json::Value{{"process", "bluetoothd"}, {"only", "error"}, {"duration", "30m"}});
  EXPECT_EQ(got->data["predicate"], "process == \"bluetoothd\" AND messageType == error");
  EXPECT_NE(got->output.find("bluetoothd"), std::string::npos) << got->output;
}

TEST(ReadLog, RefusesUnfilteredAndMalformedInput) {
  FixtureRunner runner;
  auto got = MacReadLog(runner).execute(json::Value{{"only", "error"}});
  EXPECT_EQ(got->output,
            "Not run: give at least one of `process`, `subsystem` or `message_contains`, so the "
            "log is not read whole.");
  EXPECT_EQ(got->data, (json::Value{{"error", "invalid_input"}}));
  for (const auto& input :
       {json::Value{{"process", "a\"b"}}, json::Value{{"process", "a"}, {"duration", "0m"}},
        json::Value{{"process", "a"}, {"duration", "123456"}},
        json::Value{{"process", "a"}, {"duration", "5y"}}, json::Value{{"subsystem", "com apple"}},
        json::Value{{"process", "a"}, {"extra", 1}}}) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(MacReadLog(runner).execute(input)->data["error"], "invalid_input");
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST(ReadLog, KeepsTheLastTwoHundredLinesMasked) {
  std::string many;
  for (int i = 1; i <= 250; ++i) many += fmt::format("l{}\n", i);
  many += "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\n";
  FixtureRunner runner;
  runner.on(log_argv("subsystem == \"com.apple.wifi\"", "1h"), out(many));
  auto got =
      MacReadLog(runner).execute(json::Value{{"subsystem", "com.apple.wifi"}, {"duration", "1h"}});
  EXPECT_TRUE(got->output.starts_with("... (showing last 200 of 251 log entries)\nl52\n"))
      << got->output.substr(0, 80);
  EXPECT_EQ(got->output.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(got->data["raw_output"], got->output);

  FixtureRunner blank;
  blank.on(log_argv("subsystem == \"x\"", "9999d"), out("  \n"));
  EXPECT_EQ(
      MacReadLog(blank).execute(json::Value{{"subsystem", "x"}, {"duration", "9999d"}})->output,
      "No log entries found matching 'subsystem == \"x\"' in the last 9999d.");
  FixtureRunner broken;
  broken.fail(
      {"log", "show", "--predicate", "process == \"a\"", "--last", "30m", "--style", "compact"},
      "cannot start");
  EXPECT_EQ(MacReadLog(broken).execute(json::Value{{"process", "a"}})->output,
            "log show failed: cannot start");
}

}  // namespace
}  // namespace zarn::platform::macos::diagnostics
