/*
 * Drives the network tools against a scripted program runner, and the HTTP check against a test
 * site, so that the expected texts do not depend on the Mac's real network. A FixtureRunner
 * answers with recorded output unless a test overrides a command through on or fail, and it logs
 * the commands it was given. The tests compare both the text and the data of a result, and use
 * that log to prove which programs ran, in what order, or that none did.
 */
#include "app/mac_tools/network.hpp"

#include <gtest/gtest.h>

#include "app/knowledge/testing/test_site.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"

namespace zarn::platform::macos::network {
namespace {

using testing::FixtureRunner;
using testing::out;

// Covers the section order and headings first, then a second run in which the middle program
// cannot start.
TEST(NetworkTools, NetworkInfoShowsThreeSectionsAndKeepsGoingAfterAFailure) {
  FixtureRunner runner;
  auto got = MacNetworkInfo(runner).execute(json::Value::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->output.starts_with("=== Network Interfaces ===\nlo0: flags=")) << got->output;
  EXPECT_NE(got->output.find("\n\n=== DNS Configuration ===\nDNS configuration"),
            std::string::npos);
  EXPECT_NE(got->output.find("\n\n=== Wi-Fi Info ===\nDHCP Configuration"), std::string::npos);
  // "Wi-Fi Info ===\n" is 15 characters long, so the substring begins right after the heading.
  // Wi-Fi is the last section, so the rest of the output must equal the data entry.
  EXPECT_EQ(got->data["wifi"], got->output.substr(got->output.find("Wi-Fi Info ===\n") + 15));
  // The tool passes bare names such as "ifconfig"; the log holds the full paths they were resolved
  // to.
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"/sbin/ifconfig", "/usr/sbin/scutil --dns",
                                                      "/usr/sbin/networksetup -getinfo Wi-Fi"}));

  FixtureRunner broken;
  broken.fail({"scutil", "--dns"}, "No such file or directory");
  got = MacNetworkInfo(broken).execute(json::Value::object());
  EXPECT_EQ(got->data["dns"], "scutil --dns failed: No such file or directory");
  // The Wi-Fi program is started after the failing one, so finding its text shows that the failure
  // did not end the run.
  EXPECT_NE(got->data["wifi"].get<std::string>().find("Router"), std::string::npos);
}

TEST(NetworkTools, PingPassesTheCheckedHostAfterTheOptionsEnd) {
  FixtureRunner runner;
  // The scripted command has the default count of 4 and no trailing dot, while the input below has
  // the dot. The answer is found only if the tool passes the checked host and not the raw one.
  runner.on({"ping", "-c", "4", "--", "www.example.com"}, out("PING ok\n"));
  auto got = MacPing(runner).execute(json::Value{{"host", "www.example.com."}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output, "PING ok\n");  // not trimmed
  EXPECT_EQ(got->data, (json::Value{{"raw_output", "PING ok"}}));

  // Nothing is scripted here, so the answer is the recorded ping output with its statistics.
  FixtureRunner recorded;
  got = MacPing(recorded).execute(json::Value{{"host", "www.example.com"}});
  EXPECT_NE(got->output.find("0.0% packet loss"), std::string::npos) << got->output;

  // Empty standard output and exit code 2 make the tool fall back to standard error. The count of
  // 10 is the highest the schema allows, so this also tests that bound.
  runner.on({"ping", "-c", "10", "--", "192.0.2.1"},
            out("", 2, "ping: sendto: No route to host\n"));
  got = MacPing(runner).execute(json::Value{{"host", "192.0.2.1"}, {"count", 10}});
  EXPECT_EQ(got->output, "ping: sendto: No route to host\n");
}

TEST(NetworkTools, ProbesRefuseHostsBeforeAnyProgramRuns) {
  FixtureRunner runner;
  struct Case {
    json::Value input;
    std::string_view output_start;
    std::string_view error;
  };
  // The first four inputs fail the schema: a leading dash, a space, and counts just outside 1 to
  // 10. The last two match the host pattern and are stopped by the host check, which is why their
  // error code differs.
  const Case cases[] = {
      {{{"host", "-c"}}, "Not run: the input does not fit", "invalid_input"},
      {{{"host", "a b"}}, "Not run: the input does not fit", "invalid_input"},
      {{{"host", "ok.example"}, {"count", 0}}, "Not run: the input does not fit", "invalid_input"},
      {{{"host", "ok.example"}, {"count", 11}}, "Not run: the input does not fit", "invalid_input"},
      {{{"host", "a..b"}},
       "Invalid host: not a valid host name (letters, digits, '-' and '.' only).",
       "invalid_host"},
      {{{"host", "fe80::1:"}},
       "Invalid host: not a valid IP address or host name.",
       "invalid_host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // The same runner serves all cases, so its log gathers every program that any of them might
    // start.
    auto got = MacPing(runner).execute(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->output.starts_with(c.output_start)) << got->output;
    EXPECT_EQ(got->data["error"], c.error);
  }
  auto dns = MacDnsCheck(runner).execute(json::Value{{"domain", "-x"}});
  EXPECT_EQ(dns->data["error"], "invalid_input");
  // Checked once at the end, this covers each ping case and the DNS lookup above.
  EXPECT_TRUE(runner.calls().empty());
}

// The input ends in a dot, and both headings and both commands must show the name without it.
TEST(NetworkTools, DnsCheckHeadsSectionsWithTheCheckedHost) {
  FixtureRunner runner;
  auto got = MacDnsCheck(runner).execute(json::Value{{"domain", "www.example.com."}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->output.starts_with("=== dig www.example.com ===\n; <<>> DiG")) << got->output;
  EXPECT_NE(got->output.find("\n\n=== nslookup www.example.com ===\nServer:"), std::string::npos);
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"/usr/bin/dig www.example.com",
                                                      "/usr/bin/nslookup www.example.com"}));
}

// Walks the three outcomes in turn: the program succeeded, ran with a bad exit code, or could not
// start. Only the first may leave a change record.
TEST(NetworkTools, FlushRecordsAChangeOnlyWhenItWorked) {
  FixtureRunner runner;
  auto got = MacFlushDns(runner).execute(json::Value::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output,
            "DNS cache flushed. If the problem continues, Zarn can also restart the Mac's name "
            "service, which needs your Mac password.");
  ASSERT_EQ(got->changes.size(), 1u);
  const auto& change = got->changes[0];
  EXPECT_EQ(change.description, "Flushed the DNS cache");
  EXPECT_EQ(change.target.to_json_text(), R"({"kind":"setting","domain":"dns","key":"cache"})");
  EXPECT_EQ(change.action, tools::ChangeAction::Cleared);
  EXPECT_EQ(change.recovery, tools::Recovery::none("dns_cache_rebuilt"));
  EXPECT_EQ(got->data, (json::Value{{"status", got->output}}));

  FixtureRunner warned;
  // Exit code 1 with nothing on standard error, so the message ends after its colon and space.
  warned.on({"dscacheutil", "-flushcache"}, out("", 1));
  got = MacFlushDns(warned).execute(json::Value::object());
  EXPECT_EQ(got->output, "DNS flush completed with warnings: ");
  EXPECT_TRUE(got->changes.empty());

  FixtureRunner missing;
  missing.fail({"dscacheutil", "-flushcache"}, "not found");
  got = MacFlushDns(missing).execute(json::Value::object());
  EXPECT_EQ(got->output, "Failed to flush DNS cache: not found");
  EXPECT_TRUE(got->changes.empty());
}

TEST(NetworkTools, HttpCheckReportsThroughTheProbe) {
  web_fetch::testing::TestSite site;
  site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://10.0.0.1/");
  });
  auto got = MacHttpCheck(site.net()).execute(json::Value{{"url", "http://www.example.test/"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output,
            "Blocked: 10.0.0.1 is a local or internal address. Only public http/https addresses "
            "can be tested.");
  EXPECT_EQ(got->data, (json::Value{{"raw_output", got->output}}));
  // This tool uses the default network, but a url that is not a string is turned down before any
  // probe begins.
  auto missing = MacHttpCheck().execute(json::Value{{"url", 5}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Missing required parameter: url");
}

}  // namespace
}  // namespace zarn::platform::macos::network
