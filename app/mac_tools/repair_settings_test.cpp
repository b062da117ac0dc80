/*
 * Checks that three groups of settings are parsed from an injected lookup, refused with exact
 * messages when a value is bad, and kept once set. The values sit in cells that outlive a single
 * test, so the order of calls matters: failing calls run first, then valid ones, then the checks
 * on what was stored. A second test pins the exact text of the hosts path.
 */
#include "app/mac_tools/repair_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zarn {
namespace {

// The closure owns the map, so a lookup built from a temporary list stays usable; a name missing
// from the map reads as an unset variable.
env::Lookup lookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RepairSettings, InvalidValuesStopTheStartAndStoreNothing) {
  EXPECT_EQ(hosts_file::init_settings(lookup({{"ZARN_HOSTS_MAX_BYTES", "4095"}})).error(),
            "ZARN_HOSTS_MAX_BYTES must be a whole number from 4096 to 16777216 (got \"4095\")");
  EXPECT_EQ(empty_bin::init_settings(lookup({{"ZARN_EMPTY_BIN_TIMEOUT_SECONDS", "1801"}})).error(),
            "ZARN_EMPTY_BIN_TIMEOUT_SECONDS must be a whole number from 5 to 1800 (got \"1801\")");
  // Two bad values give one message, joined by "; " with the retries first and the delay second.
  EXPECT_EQ(
      platform::time_settings::init_settings(lookup({{"ZARN_WIN_TIME_RESYNC_RETRIES", "x"},
                                                     {"ZARN_WIN_TIME_RESYNC_DELAY_SECONDS", "0"}}))
          .error(),
      "ZARN_WIN_TIME_RESYNC_RETRIES must be a whole number from 0 to 10 (got \"x\"); "
      "ZARN_WIN_TIME_RESYNC_DELAY_SECONDS must be a whole number from 1 to 60 (got \"0\")");
  // Start-up may have set the cells in this process already; only a cell
  // this test sets first is checked for its value.
  const bool fresh = hosts_file::max_bytes_setting().get() == nullptr &&
                     empty_bin::timeout_setting().get() == nullptr &&
                     platform::time_settings::settings().get() == nullptr;

  EXPECT_TRUE(hosts_file::init_settings(lookup({})).has_value());
  // A leading plus sign is accepted: "+60" is stored as 60.
  EXPECT_TRUE(
      empty_bin::init_settings(lookup({{"ZARN_EMPTY_BIN_TIMEOUT_SECONDS", "+60"}})).has_value());
  EXPECT_TRUE(
      platform::time_settings::init_settings(lookup({{"ZARN_WIN_TIME_RESYNC_RETRIES", "0"}}))
          .has_value());
  if (!fresh) return;
  EXPECT_EQ(*hosts_file::max_bytes_setting().get(), 1048576u);
  EXPECT_EQ(*empty_bin::timeout_setting().get(), 60u);
  EXPECT_EQ(platform::time_settings::settings().get()->retries, 0u);
  // The lookup gave no delay, so 5 is the default, while the 0 retries came from the text "0".
  EXPECT_EQ(platform::time_settings::settings().get()->delay_seconds, 5u);
  // A second set keeps the first value.
  EXPECT_TRUE(empty_bin::init_settings(lookup({})).has_value());
  EXPECT_EQ(*empty_bin::timeout_setting().get(), 60u);
}

TEST(RepairSettings, TheHostsPathNamesNoFileHere) {
  EXPECT_EQ(hosts_file::hosts_path(), "C:\\Windows\\System32/drivers/etc/hosts");
  EXPECT_EQ(hosts_file::hosts_path(), hosts_file::hosts_path());
}

}  // namespace
}  // namespace zarn
