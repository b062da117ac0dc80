/*
 * Runs the summary against recorded program output, so the expected text does not depend on the
 * machine running the tests. One test takes the recordings as they are; the other replaces two
 * answers to see how a failed program and an unreadable number show up.
 */
#include "app/mac_tools/system_summary.hpp"

#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

using testing::FixtureRunner;
using testing::out;

TEST(SystemSummary, JoinsTheRecordedMacIntoOneText) {
  FixtureRunner runner;
  auto got = MacSystemSummary(runner).execute(json::Value::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(
      got->output.starts_with("=== System Summary ===\nHostname: Averys-MacBook-Pro.local\n"
                              "ProductName:"))
      << got->output;
  // Found as one piece, so this also fixes the order: the uptime line directly follows the memory
  // line.
  EXPECT_NE(got->output.find("\nMemory: 16 GB\nUptime: "), std::string::npos) << got->output;
  EXPECT_NE(got->output.find("\n\n=== Disk ===\nStartup disk: "), std::string::npos);
  EXPECT_NE(got->output.find("\n\n=== Network (Wi-Fi) ===\nDHCP Configuration"), std::string::npos);
  EXPECT_EQ(got->data["memory"], "16 GB");
}

TEST(SystemSummary, AProgramThatCannotRunLeavesItsErrorInPlace) {
  FixtureRunner runner;
  runner.fail({"uptime"}, "not allowed");
  // The newline is trimmed and "lots" is no number, so the text stands where "N GB" would be.
  runner.on({"sysctl", "-n", "hw.memsize"}, out("lots\n"));
  auto got = MacSystemSummary(runner).execute(json::Value::object());
  EXPECT_EQ(got->data["uptime"], "error: not allowed");
  EXPECT_EQ(got->data["memory"], "lots");
  EXPECT_NE(got->output.find("Memory: lots\nUptime: error: not allowed\n"), std::string::npos);
}

}  // namespace
}  // namespace zarn::platform::macos::diagnostics
