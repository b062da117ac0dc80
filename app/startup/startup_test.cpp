/*
 * Exercises two parts of start-up without a shell: clearing old files before the LLM client is
 * made, and checking settings in their fixed order. Settings come from environment variables, so
 * each case sets its values through its own EnvGuard and then calls validate_settings(). Several
 * cases set invalid values for two components and expect only the message of the one checked
 * first, which pins the order.
 */
#include "app/startup/startup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include "zarn-tools/testing/fixtures.hpp"

#include <fstream>

namespace zarn::startup {
namespace {

using ::zarn::fixtures::EnvGuard;
using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;

TEST(RemoveLegacyAuthFiles, DeletesOnlyTheOldFiles) {
  TempDir temp;
  const fs::path& dir = temp.path();
  // session-cloud.json is not listed in kLegacyAuthFiles, so it has to survive the clean-up.
  for (const char* name :
       {"proxy.json", "session.txt", "fleet_policy.json", "session-cloud.json"}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / "dashboard.json");  // not a file: its error is ignored too
  // The inner file keeps the folder from being empty; std::filesystem::remove then fails on it
  // instead of deleting it.
  std::ofstream(dir / "dashboard.json" / "inner") << "x";
  // The LLM client is created after the data root lost its old files, and
  // nobody is signed in yet.
  auto llm = load_llm(dir);
  EXPECT_TRUE(llm.token.empty());
  EXPECT_FALSE(llm.base_url.empty());
  // A missing folder must not throw: each removal gets an error_code that is dropped.
  remove_legacy_auth_files(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "proxy.json"));
  EXPECT_FALSE(fs::exists(dir / "session.txt"));
  EXPECT_FALSE(fs::exists(dir / "fleet_policy.json"));
  EXPECT_TRUE(fs::exists(dir / "session-cloud.json"));
  EXPECT_TRUE(fs::exists(dir / "dashboard.json" / "inner"));
}

TEST(ValidateSettings, StopsAtTheFirstInvalidComponentInOrder) {
  {
    EnvGuard env;
    env.set("ZARN_SCREENSHOT_HIDE_DELAY_MS", "5001");
    env.set("ZARN_UPDATE_CACHE_MAX_ENTRIES", "abc");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_SCREENSHOT_HIDE_DELAY_MS must be a whole number from 0 to 5000 (got \"5001\")");
  }
  {
    EnvGuard env;
    env.set("ZARN_SHELL_TIMEOUT_SECONDS", "0");
    env.set("ZARN_SHELL_MEMORY_MAX_MB", "abc");
    // Two bad values within one component are joined by "; " in one message. The update cache
    // comes later and adds nothing.
    env.set("ZARN_UPDATE_CACHE_MAX_ENTRIES", "abc");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_SHELL_TIMEOUT_SECONDS must be a whole number from 1 to 3600 (got \"0\"); "
              "ZARN_SHELL_MEMORY_MAX_MB must be a whole number from 64 to 16384 (got \"abc\")");
  }
  {
    EnvGuard env;  // the agent's settings come before the update cache
    env.set("ZARN_PROTOCOL_TEXT_RETRIES", "9");
    env.set("ZARN_UPDATE_CACHE_MAX_ENTRIES", "abc");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_PROTOCOL_TEXT_RETRIES must be a whole number from 0 to 3 (got \"9\")");
  }
  {
    EnvGuard env;
    // The service URL is checked last, so this message appears only when every earlier component
    // accepted its settings.
    env.set("ZARN_SERVICE_URL", "ftp://example.com");
    EXPECT_TRUE(validate_settings().error().starts_with("ZARN_SERVICE_URL must be"));
  }
  {
    EnvGuard env;
    env.set("ZARN_READ_FILE_MAX_BYTES", "1023");
    env.set("ZARN_UPDATE_CACHE_MAX_ENTRIES", "abc");
    EXPECT_EQ(
        validate_settings().error(),
        "ZARN_READ_FILE_MAX_BYTES must be a whole number from 1024 to 16777216 (got \"1023\")");
  }
  {
    EnvGuard env;  // the size walker, then recovery, then the agent's settings
    env.set("ZARN_WALK_POOL_THREADS", "3");
    env.set("ZARN_RESTORE_CONFIRM_SECONDS", "0");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_WALK_POOL_THREADS must be a whole number from 4 to 256 (got \"3\")");
  }
  {
    EnvGuard env;
    env.set("ZARN_RESTORE_CONFIRM_SECONDS", "121");
    env.set("ZARN_PROTOCOL_TEXT_RETRIES", "9");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_RESTORE_CONFIRM_SECONDS must be a whole number from 1 to 120 (got \"121\")");
  }
  {
    EnvGuard env;
    // The message quotes the value without its surrounding spaces.
    env.set("ZARN_UPDATE_CACHE_MAX_ENTRIES", " abc ");
    EXPECT_EQ(
        validate_settings().error(),
        "ZARN_UPDATE_CACHE_MAX_ENTRIES must be a whole number from 10000 to 2000000 (got \"abc\")");
  }
  {
    EnvGuard env;
    env.set("ZARN_WIN_ELEVATION", "sometimes");
    EXPECT_EQ(validate_settings().error(),
              "ZARN_WIN_ELEVATION must be \"prompt\" or \"off\" (got \"sometimes\")");
  }
  EnvGuard env;
  // A leading plus sign is accepted, and with nothing invalid the check runs to its end.
  env.set("ZARN_SCREENSHOT_HIDE_DELAY_MS", "+250");
  EXPECT_TRUE(validate_settings().has_value());
}

}  // namespace
}  // namespace zarn::startup
