/*
 * Checks the application list, log and support folder tools by the text and data of their results.
 * The first two tools get a FixtureRunner instead of real programs: on() and fail() set what one
 * argument list answers, and calls() returns the command lines that were started. The support
 * folder test has no runner; it builds real folders in a temporary directory and points HOME
 * there. Refusals and failures come back as ordinary results, so the tests read their output
 * without looking for an error.
 */
#include "app/mac_tools/apps.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos::apps {
namespace {

using testing::FixtureRunner;
using testing::out;

// No answer is set here, so the list comes from what the fixture runner holds by itself. Byte
// order puts capitals before small letters, which is why "iMovie" ('i' is 0x69) comes after
// "Utilities Helper" ('U' is 0x55).
TEST(AppList, ListsOnlyApplicationsFolderSortedByteWise) {
  FixtureRunner runner;
  auto got = MacAppList(runner).execute(json::Value::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output,
            "Installed Applications:\n"
            "  Driftwood Sync (v3.18.0)\n"
            "  Font Preview Tool (vunknown)\n"
            "  Harbor Chat (v5.9.2)\n"
            "  Keynote (v14.1)\n"
            "  Lumen Notes (v4.2.1)\n"
            "  Quillpad (v2.7)\n"
            "  Safari (v17.6)\n"
            "  Utilities Helper (v1.0.3)\n"
            "  iMovie (v10.4.1)");
  // The whole object is compared, so an extra key beside raw_output would fail the test.
  EXPECT_EQ(got->data, (json::Value{{"raw_output", got->output}}));
}

TEST(AppList, ParseFailuresAndRunnerErrorsAreAnswers) {
  FixtureRunner runner;
  // Valid JSON without the expected top-level key counts as a parse failure, unlike the empty
  // array further down, which is a correct list with no entries.
  runner.on({"system_profiler", "SPApplicationsDataType", "-json"}, out("{\"x\": 1}"));
  EXPECT_EQ(MacAppList(runner).execute(json::Value::object())->output,
            "Failed to parse application list. Use ls /Applications for a basic listing.");
  FixtureRunner empty;
  empty.on({"system_profiler", "SPApplicationsDataType", "-json"},
           out("{\"SPApplicationsDataType\": []}"));
  // With no entries the heading keeps its newline, while the full list in the test above ends
  // without one.
  EXPECT_EQ(MacAppList(empty).execute(json::Value::object())->output, "Installed Applications:\n");
  FixtureRunner broken;
  // Here the runner itself returns an error. The tool still gives a result, with the error's text
  // after the program's name.
  broken.fail({"system_profiler", "SPApplicationsDataType", "-json"}, "not allowed");
  EXPECT_EQ(MacAppList(broken).execute(json::Value::object())->output,
            "system_profiler failed: not allowed");
}

TEST(AppLogs, ReadsTheUnifiedLogForOneQuotedProcess) {
  FixtureRunner runner;
  auto got = MacAppLogs(runner).execute(json::Value{{"app_name", "Safari"}});
  ASSERT_TRUE(got.has_value());
  // calls() joins the arguments with spaces and shows the full program path. The quotes around
  // Safari belong to the predicate, which is a single argument in the on() lists below.
  EXPECT_EQ(runner.calls(),
            (std::vector<std::string>{"/usr/bin/log show --predicate process == \"Safari\" --last "
                                      "1h --style compact"}));
  EXPECT_TRUE(got->output.starts_with("Filtering the log data using")) << got->output;
  // The input gave no duration, so this is the default, and the data reports it as if it had been
  // asked for.
  EXPECT_EQ(got->data["duration"], "1h");
  EXPECT_EQ(got->data["app_name"], "Safari");
}

TEST(AppLogs, KeepsTheLastHundredLinesAndMasksSecrets) {
  std::string many;
  for (int i = 1; i <= 250; ++i) many += fmt::format("line {}\n", i);
  FixtureRunner runner;
  runner.on(
      {"log", "show", "--predicate", "process == \"Mail\"", "--last", "30m", "--style", "compact"},
      out(many));
  auto got = MacAppLogs(runner).execute(json::Value{{"app_name", "Mail"}, {"duration", "30m"}});
  EXPECT_TRUE(got->output.starts_with("... (showing last 100 of 250 log entries)\nline 151\n"));
  EXPECT_TRUE(got->output.ends_with("\nline 250"));

  FixtureRunner secret;
  secret.on(
      {"log", "show", "--predicate", "process == \"Mail\"", "--last", "1h", "--style", "compact"},
      out("auth ok password=hunter2correct\n"));
  got = MacAppLogs(secret).execute(json::Value{{"app_name", "Mail"}});
  // Both checks are needed: the first alone would also pass if the whole line were dropped, the
  // second alone if the secret stood beside the marker.
  EXPECT_EQ(got->output.find("hunter2correct"), std::string::npos) << got->output;
  EXPECT_NE(got->output.find("[REDACTED"), std::string::npos) << got->output;

  FixtureRunner blank;
  blank.on(
      {"log", "show", "--predicate", "process == \"Mail\"", "--last", "1h", "--style", "compact"},
      out(" \n\t\n"));
  // Output of nothing but white space counts as no entries, and the message names the default
  // duration.
  EXPECT_EQ(MacAppLogs(blank).execute(json::Value{{"app_name", "Mail"}})->output,
            "No log entries found for 'Mail' in the last 1h.");
}

TEST(AppLogs, SchemaRefusesUnsafeNamesAndDurations) {
  FixtureRunner runner;
  // A quote would end the string inside the predicate, and a slash is refused in a name. The
  // durations fail for a zero count, a missing unit, five digits and an unknown unit.
  for (const auto& input : {json::Value{{"app_name", "Sa\"fari"}}, json::Value{{"app_name", "a/b"}},
                            json::Value{{"app_name", "Safari"}, {"duration", "0h"}},
                            json::Value{{"app_name", "Safari"}, {"duration", "90"}},
                            json::Value{{"app_name", "Safari"}, {"duration", "10000m"}},
                            json::Value{{"app_name", "Safari"}, {"duration", "1w"}}}) {
    SCOPED_TRACE(input.dump());
    auto got = MacAppLogs(runner).execute(input);
    EXPECT_EQ(got->data, (json::Value{{"error", "invalid_input"}}));
  }
  // None of the six inputs may start a program; the refusal has to come before the runner is used.
  EXPECT_TRUE(runner.calls().empty());
  // Four digits are still accepted, so 9999d passes where 10000m did not.
  runner.on({"log", "show", "--predicate", "process == \"Safari\"", "--last", "9999d", "--style",
             "compact"},
            out("x\n"));
  EXPECT_EQ(MacAppLogs(runner)
                .execute(json::Value{{"app_name", "Safari"}, {"duration", "9999d"}})
                ->output,
            "x");
}

TEST(AppSupportLs, ListsOneFolderUnderApplicationSupport) {
  fixtures::TempDir home;
  // HOME has to be set before the tool runs, since the expected paths are built from the same
  // temporary folder.
  fixtures::EnvGuard env("HOME", home.path().c_str());
  const auto folder = home.path() / "Library/Application Support/My App 2";
  std::filesystem::create_directories(folder / "Cache");
  std::ofstream(folder / "prefs.json") << "{}";
  auto got = MacAppSupportLs().execute(json::Value{{"app_name", "My App 2"}});
  ASSERT_TRUE(got.has_value());
  // The path appears twice, in the tool's heading and in the first line of the listing. The name
  // also shows that spaces and digits are allowed.
  EXPECT_TRUE(got->output.starts_with(
      fmt::format("Contents of {}:\nFolder of {}\n", folder.string(), folder.string())))
      << got->output;
  EXPECT_TRUE(got->output.ends_with("2 item(s)")) << got->output;
  EXPECT_EQ(got->data["path"], folder.string());

  // An existing empty folder is listed with 0 items; only a missing one gives the "not found or
  // empty" message.
  std::filesystem::create_directories(home.path() / "Library/Application Support/Empty");
  got = MacAppSupportLs().execute(json::Value{{"app_name", "Empty"}});
  EXPECT_TRUE(got->output.ends_with("0 item(s)")) << got->output;

  got = MacAppSupportLs().execute(json::Value{{"app_name", "Missing"}});
  EXPECT_EQ(got->output, fmt::format("Directory not found or empty: {}/Library/Application "
                                     "Support/Missing",
                                     home.path().string()));
  // The name has no slash, yet two dots in the middle are enough to refuse it.
  got = MacAppSupportLs().execute(json::Value{{"app_name", "Foo..Bar"}});
  EXPECT_EQ(got->output, "Not run: `app_name` must be one folder name.");
  EXPECT_EQ(got->data, (json::Value{{"error", "invalid_input"}}));

  // A password manager's folder is never listed, even when it exists.
  std::filesystem::create_directories(home.path() / "Library/Application Support/1Password 7");
  got = MacAppSupportLs().execute(json::Value{{"app_name", "1Password 7"}});
  EXPECT_TRUE(got->output.starts_with("Blocked: ")) << got->output;
  // A blocked folder is reported under "blocked" with the full text, not under "error" as for a
  // bad name.
  EXPECT_EQ(got->data, (json::Value{{"blocked", got->output}}));
}

}  // namespace
}  // namespace zarn::platform::macos::apps
