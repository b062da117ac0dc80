/*
 * Checks the settings reader with fixed texts, with the real process environment and, through the
 * update cache, with a map of variables. The tables pair a raw text with the number or the exact
 * message expected, so a change in trimming, parsing or wording shows up here.
 */
#include "app/config/env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/updates/update_cache.hpp"

namespace zarn::env {
namespace {

// Answers the same value whatever name is asked. The lambda keeps its own copy, so the lookup
// outlives the argument.
Lookup fixed(std::optional<std::string> value) {
  return [value](std::string_view) { return value; };
}

constexpr SettingSpec kSpec{"ZARN_TEST_SETTING", 50, 10, 100};
// Its bounds span the whole 32-bit range, so a number too large for it is caught by the overflow
// check and not by the bounds.
constexpr SettingSpec kWide{"ZARN_WIDE", 5, 0, 4294967295u};

TEST(ReadSetting, AcceptsDefaultsAndBoundedWholeNumbers) {
  struct Case {
    std::optional<std::string> raw;
    const SettingSpec& setting;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, kSpec, 50},
      {"", kSpec, 50},
      {"  \t\n", kSpec, 50},
      {" 42 ", kSpec, 42},
      {"+42", kSpec, 42},
      {"007", kWide, 7},
      {"10", kSpec, 10},
      {"100", kSpec, 100},
      {"\t42\n", kSpec, 42},
      {"\xE2\x80\x83"
       "42\xC2\xA0",
       kSpec, 42},  // em space and no-break space
      {"4294967295", kWide, 4294967295u},
      {"0", kWide, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    auto got = read_setting(fixed(c.raw), c.setting);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadSetting, RefusesAnythingElseWithTheExactMessage) {
  // `quoted` differs from `raw` only where trimming applies: " abc\t" is reported as "abc". 9 and
  // 101 lie just outside the bounds of kSpec.
  struct Case {
    std::string raw;
    std::string quoted;
  } cases[] = {
      {"+", "+"},
      {"-", "-"},
      {"-1", "-1"},
      {"+-1", "+-1"},
      {"4 2", "4 2"},
      {"1e3", "1e3"},
      {"0x10", "0x10"},
      {"42abc", "42abc"},
      {"9", "9"},
      {"101", "101"},
      {" abc\t", "abc"},
      {"++5", "++5"},
      {"\xD9\xA4\xD9\xA2", "\xD9\xA4\xD9\xA2"},  // Arabic-Indic digits are not ASCII digits
      {"99999999999", "99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = read_setting(fixed(c.raw), kSpec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "ZARN_TEST_SETTING must be a whole number from 10 to 100 (got \"" + c.quoted + "\")");
  }
  // One above the largest 32-bit value, so only the last digit takes it over the limit.
  EXPECT_EQ(read_setting(fixed("4294967296"), kWide).error(),
            "ZARN_WIDE must be a whole number from 0 to 4294967295 (got \"4294967296\")");
}

TEST(ReadSetting, ProcessEnvironmentTreatsInvalidUtf8AsUnset) {
  ::setenv("ZARN_TEST_SETTING",
           "\xff"
           "42",
           1);
  EXPECT_EQ(environment("ZARN_TEST_SETTING"), std::nullopt);
  // The whole value is dropped, not just the bad byte, so the result is the default 50 and not 42.
  EXPECT_EQ(*read_setting(environment, kSpec), 50u);
  ::setenv("ZARN_TEST_SETTING", "42", 1);
  EXPECT_EQ(*read_setting(environment, kSpec), 42u);
  ::unsetenv("ZARN_TEST_SETTING");
}

TEST(UpdateCacheSettings, StopsAtTheFirstInvalidSetting) {
  std::map<std::string, std::string, std::less<>> vars;
  // Captures the map by reference, so entries added later are seen by the next init_settings call.
  Lookup lookup = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  vars["ZARN_UPDATE_CACHE_MAX_FILES"] = "abc";
  EXPECT_EQ(update_cache::init_settings(lookup).error(),
            "ZARN_UPDATE_CACHE_MAX_FILES must be a whole number from 1000 to 500000 (got \"abc\")");
  // The files setting is still "abc", yet the message names this one: the entries setting is read
  // first and reading stops there.
  vars["ZARN_UPDATE_CACHE_MAX_ENTRIES"] = "5";
  EXPECT_EQ(update_cache::init_settings(lookup).error(),
            "ZARN_UPDATE_CACHE_MAX_ENTRIES must be a whole number from 10000 to 2000000 (got "
            "\"5\")");
}

}  // namespace
}  // namespace zarn::env
