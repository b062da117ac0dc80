/*
 * Feeds the Wi-Fi tool recorded or inline airport output and checks the report and data it builds.
 * The inline answers are set under the utility's full path, and the fixture runner reduces that to
 * its base name before looking it up. Within these namespaces plain testing means the fixture
 * namespace, so the GoogleTest names need the leading colons.
 */
#include "app/mac_tools/wifi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::wifi {
namespace {

using testing::FixtureRunner;
using ::testing::HasSubstr;
using testing::out;
using ::testing::StartsWith;

const std::string kAirport =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";
// Holds the word "deprecated" and no line with a connection value, which are the two conditions
// for a notice.
const std::string kNotice =
    "WARNING: The airport command line tool is deprecated and will be removed in a future "
    "release.\nFor diagnosing Wi-Fi related issues, use the Wireless Diagnostics app or wdutil "
    "command line tool.\n";

TEST(WifiScan, ReadsTheRecordedConnectionAndScan) {
  FixtureRunner runner;
  auto r = WifiScan(runner).execute({});
  EXPECT_THAT(r->output, StartsWith("=== Current Wi-Fi Connection ===\nSSID: Larkspur-5G\n"
                                    "Signal (RSSI): -58 dBm (Good)\nNoise: -91 dBm\n"
                                    "Channel: 44,80\nLast TX Rate: 585 Mbps\n\n"
                                    "=== Current Interface Details ===\nagrCtlRSSI: -58\n"));
  EXPECT_THAT(r->output, HasSubstr("=== Nearby Networks ===\nSSID BSSID"));
  EXPECT_EQ(r->data["ssid"], "Larkspur-5G");
  EXPECT_EQ(r->data["signal_quality"], "Good");
  // The key is left out altogether for a normal answer, so its absence is checked and not a false
  // value.
  EXPECT_FALSE(r->data.contains("airport_deprecated"));
}

// Each negative case from -50 to -80 is the first value past a bound: -49 is still "Excellent",
// -50 no longer is. The rest cover a plus sign, trailing text, no text, a word, and a number too
// large for 32 bits.
TEST(WifiScan, SignalQualityBoundaries) {
  struct Case {
    std::string_view rssi, quality;
  };
  for (const auto& c : {Case{"-49", "Excellent"}, Case{"-50", "Good"}, Case{"-60", "Fair"},
                        Case{"-70", "Weak"}, Case{"-80", "Very Weak"}, Case{"0", "Excellent"},
                        Case{"+5", "Excellent"}, Case{"-55 dBm", "Unknown"}, Case{"", "Unknown"},
                        Case{"unknown", "Unknown"}, Case{"-99999999999", "Unknown"}}) {
    SCOPED_TRACE(c.rssi);
    EXPECT_EQ(signal_quality(c.rssi), c.quality);
  }
}

TEST(WifiScan, LinesFillTheValuesTheLastOneWinning) {
  FixtureRunner runner;
  // Packs several line shapes into one answer: indentation, a carriage return, a label with no
  // value, a repeated label and a last line without a newline. The bare SSID label gives an empty
  // name, and the second channel line wins.
  runner.on({kAirport, "-I"}, out("  agrCtlRSSI: -55\n agrCtlNoise: -90\r\n SSID:\n"
                                  "channel: 1\nchannel: 36,80\nlastTxRate: 400"));
  // Empty standard output sends the tool to standard error, whose text is trimmed into the "no
  // results" sentence.
  runner.on({kAirport, "-s"}, out("", 0, "  no networks  \n"));
  auto r = WifiScan(runner).execute({});
  EXPECT_THAT(r->output, StartsWith("=== Current Wi-Fi Connection ===\nSSID: \n"
                                    "Signal (RSSI): -55 dBm (Good)\nNoise: -90 dBm\n"
                                    "Channel: 36,80\nLast TX Rate: 400 Mbps"));
  EXPECT_THAT(r->output, ::testing::EndsWith(
                             "=== Nearby Networks ===\nScan returned no results. no networks"));
}

TEST(WifiScan, AMissingUtilityLeavesEveryValueUnknown) {
  // A folder that does not exist leaves the runner with no recordings, so both airport calls fail
  // as a missing program would.
  FixtureRunner runner(std::filesystem::path("/nonexistent"));
  auto r = WifiScan(runner).execute({});
  EXPECT_THAT(r->output, HasSubstr("SSID: unknown\nSignal (RSSI): unknown dBm (Unknown)"));
  EXPECT_THAT(r->output, HasSubstr("airport -I failed: No such file or directory (os error 2)"));
  EXPECT_THAT(r->output, HasSubstr("airport -s failed: No such file or directory (os error 2)"));
}

TEST(WifiScan, ADeprecationNoticeIsReportedNotTakenAsEmptyValues) {
  FixtureRunner runner;
  // Both calls answer with the notice, so the connection note and the scan note must each appear.
  runner.on({kAirport, "-I"}, out(kNotice));
  runner.on({kAirport, "-s"}, out(kNotice));
  auto r = WifiScan(runner).execute({});
  EXPECT_THAT(r->output, StartsWith("=== Current Wi-Fi Connection ===\nThe airport utility on "
                                    "this Mac printed only its deprecation notice"));
  EXPECT_THAT(r->output, ::testing::Not(HasSubstr("SSID: unknown")));
  EXPECT_THAT(r->output, HasSubstr("nearby networks are unknown, not absent"));
  EXPECT_EQ(r->data["airport_deprecated"], true);
  // The raw values in the data remain "unknown", and that word is graded "Unknown"; the flag above
  // tells the reader why.
  EXPECT_EQ(r->data["signal_quality"], "Unknown");
}

}  // namespace
}  // namespace zarn::platform::macos::wifi
