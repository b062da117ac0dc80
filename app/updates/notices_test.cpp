/*
 * Exercises the notice code from the outside in: settings text, single notices, whole feeds, the
 * fetch with its fallback, and the cache writes. The helpers `notice` and `feed_with` build valid
 * input, and a test then breaks one thing at a time, so a failure points at one rule. The fetch
 * test runs against a local service and keeps one cache folder through all its steps, so their
 * order matters: the first good feed must be cached before the faults are tried.
 */
#include "app/updates/notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "devservice/service.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::notices {
namespace {
namespace fs = std::filesystem;

// The map is captured by value, so the lookup stays usable after the caller's temporary map is
// gone. A name not in the map gives nothing, which differs from a name set to blank text.
env::Lookup lookup_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(NoticesSettings, AcceptsTheDomainOrLoopbackAndJoinsEveryMessage) {
  // Three spaces trim down to nothing, and the default URL is then expected. Plain http is
  // accepted here for loopback hosts, including the bracketed IPv6 form, while the domain's hosts
  // use https.
  for (std::string good : {"   ", "http://localhost:8787/feed/notices.json", "http://[::1]/n",
                           "https://a.b.zarn.app/notices.json", "https://zarn.app/x"}) {
    SCOPED_TRACE(good);
    auto s = NoticesSettings::from_lookup(lookup_of({{"ZARN_NOTICES_URL", good}}));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->url, good == "   " ? std::string(kDefaultNoticesUrl) : good);
  }
  // "evilzarn.app" ends in the same letters as the domain but has no dot before them, so a bare
  // suffix comparison would wrongly accept it.
  for (std::string bad : {"http://example.com/n", "https://me@zarn.app/n", "https://evilzarn.app/n",
                          "ftp://zarn.app/n"}) {
    SCOPED_TRACE(bad);
    // The added spaces show that the message quotes the trimmed value, since the expected text has
    // none inside the quotes.
    auto s = NoticesSettings::from_lookup(lookup_of({{"ZARN_NOTICES_URL", " " + bad + " "}}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(),
              "ZARN_NOTICES_URL must be an https URL on zarn.app or a subdomain, or a "
              "loopback http URL (got \"" +
                  bad + "\")");
  }
  // 0 lies just under the minimum of 1 and "lots" is no number. Both messages are expected,
  // timeout first, so reading must go on after the first error.
  auto both = NoticesSettings::from_lookup(
      lookup_of({{"ZARN_NOTICES_TIMEOUT_SECONDS", "0"}, {"ZARN_NOTICES_MAX_BYTES", "lots"}}));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(),
            "ZARN_NOTICES_TIMEOUT_SECONDS must be a whole number from 1 to 120 (got \"0\"); "
            "ZARN_NOTICES_MAX_BYTES must be a whole number from 1024 to 1048576 (got \"lots\")");
}

// A valid notice with one key replaced (or removed, for a null replacement
// given as the text "<absent>").
json::Value notice(std::map<std::string, json::Value> changes = {}) {
  // Optional keys are left out, so a case that adds one tests that key alone.
  json::Value n = {{"id", "outage-1"},
                   {"severity", "warning"},
                   {"showFrom", "2026-01-01T00:00:00Z"},
                   {"showUntil", "2026-01-02T00:00:00Z"},
                   {"text", {{"en", "Sign-in is slow"}}}};
  for (auto& [key, value] : changes) {
    // A JSON null cannot mark removal, because null is itself a tested value: `null_min_version`
    // needs the key present and holding null.
    if (value == "<absent>") {
      n.erase(key);
    } else {
      n[key] = value;
    }
  }
  return n;
}

TEST(ParseNotice, FillsDefaultsInTheFixedKeyOrder) {
  // The languages are given out of order and with an unsupported "fr". The dump must list en, es,
  // zh and drop "fr" without rejecting the notice. Comparing text rather than values makes key
  // order part of the test.
  auto n = parse_notice(
      notice({{"text", {{"zh", "慢"}, {"fr", "x"}, {"en", "Slow"}, {"es", "Lento"}}}}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(json::dump(*n),
            R"({"id":"outage-1","severity":"warning","showFrom":"2026-01-01T00:00:00Z",)"
            R"("showUntil":"2026-01-02T00:00:00Z","maintenance":null,"dismissible":true,)"
            R"("channels":["production","staging"],"platforms":["macos","windows"],)"
            R"("minVersion":null,"maxVersion":null,"audience":"all",)"
            R"("text":{"en":"Slow","es":"Lento","zh":"慢"},"link":null})");
}

TEST(ParseNotice, DropsEveryEntryThatBreaksARule) {
  // An hour inside the day during which the base notice is shown, so cases that use it do not fail
  // because of their times.
  const json::Value window = {{"startsAt", "2026-01-01T01:00:00Z"},
                              {"endsAt", "2026-01-01T02:00:00Z"}};
  struct Case {
    std::string name;
    std::map<std::string, json::Value> changes;
    bool kept;
  };
  // The less obvious rows: 299 letters plus "é" are 300 characters but 301 UTF-8 bytes, so the
  // limit counts characters. A minimum version above the maximum is kept, so the two are not
  // compared. A bad Spanish text drops the whole notice even though the English is good. Links may
  // go one level below the domain, which is tighter than the feed URL, where a.b.zarn.app passes.
  const std::vector<Case> cases = {
      {"no_id", {{"id", "<absent>"}}, false},
      {"id_with_capitals", {{"id", "Outage"}}, false},
      {"id_starting_with_hyphen", {{"id", "-x"}}, false},
      {"id_of_65", {{"id", std::string(65, 'a')}}, false},
      {"unknown_severity", {{"severity", "fatal"}}, false},
      {"equal_times", {{"showUntil", "2026-01-01T00:00:00Z"}}, false},
      {"zero_offset", {{"showFrom", "2026-01-01T00:00:00+00:00"}}, false},
      {"null_min_version", {{"minVersion", nullptr}}, false},
      {"version_with_zero", {{"minVersion", "2.05.0"}}, false},
      {"good_versions", {{"minVersion", "2.5.0"}, {"maxVersion", "1.0.0"}}, true},
      {"empty_channels", {{"channels", json::Value::array()}}, false},
      {"other_platform", {{"platforms", {"macos", "linux"}}}, false},
      {"repeated_platform", {{"platforms", {"macos", "macos"}}}, true},
      {"dismissible_text", {{"dismissible", "no"}}, false},
      {"audience", {{"audience", "everyone"}}, false},
      {"placeholder_without_window", {{"text", {{"en", "Down until {end}"}}}}, false},
      {"placeholder_with_window",
       {{"text", {{"en", "Down from {start} to {end}"}}}, {"maintenance", window}},
       true},
      {"other_placeholder", {{"text", {{"en", "Hi {name}"}}}, {"maintenance", window}}, false},
      {"stray_brace", {{"text", {{"en", "a { b"}}}}, false},
      {"line_break", {{"text", {{"en", "a\nb"}}}}, false},
      {"line_separator", {{"text", {{"en", "a\u2028b"}}}}, false},
      {"300_chars", {{"text", {{"en", std::string(299, 'a') + "é"}}}}, true},
      {"301_chars", {{"text", {{"en", std::string(301, 'a')}}}}, false},
      {"no_english", {{"text", {{"es", "Hola"}, {"fr", "Salut"}}}}, false},
      {"bad_spanish", {{"text", {{"en", "Hi"}, {"es", ""}}}}, false},
      {"window_backwards",
       {{"maintenance",
         {{"startsAt", "2026-01-01T02:00:00Z"}, {"endsAt", "2026-01-01T01:00:00Z"}}}},
       false},
      {"http_link", {{"link", "http://zarn.app/status"}}, false},
      {"link_with_port", {{"link", "https://zarn.app:8443/status?x#y"}}, true},
      {"link_one_level", {{"link", "https://status.zarn.app/"}}, true},
      {"link_two_levels", {{"link", "https://a.b.zarn.app/"}}, false},
      {"link_user", {{"link", "https://u@zarn.app/"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_notice(notice(c.changes)).has_value(), c.kept);
  }
}

TEST(ParseFeed, KeepsOrderAndTheFirstOfEachId) {
  json::Value entries = json::Value::array();
  entries.push_back(notice({{"id", "b"}, {"severity", "bogus"}}));  // fails: does not claim "b"
  entries.push_back(notice({{"id", "b"}}));
  entries.push_back(notice({{"id", "a"}}));
  // A valid repeat of "b" with another severity: the result must still say "warning", which proves
  // that the earlier entry won and was not overwritten.
  entries.push_back(notice({{"id", "b"}, {"severity", "critical"}}));
  const std::string feed = json::dump(json::Value{{"version", 1}, {"notices", entries}});
  auto list = parse_feed(feed, 65536);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "b");
  EXPECT_EQ((*list)[0]["severity"], "warning");
  EXPECT_EQ((*list)[1]["id"], "a");

  // The byte cap is inclusive: a feed exactly as long as the cap passes, and a cap one byte
  // smaller rejects it.
  EXPECT_FALSE(parse_feed(feed, feed.size() - 1).has_value());
  EXPECT_TRUE(parse_feed(feed, feed.size()).has_value());
  // 1.0 equals 1 as a number yet is refused, so the version must be written as an integer.
  for (std::string bad : {R"({"version":2,"notices":[]})", R"({"version":1.0,"notices":[]})",
                          R"({"version":"1","notices":[]})", R"({"notices":[]})",
                          R"({"version":1,"notices":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_feed(bad, 65536).has_value());
  }
  // Unknown top-level keys are tolerated, and an empty list is a valid result, distinct from the
  // nothing returned for a bad feed.
  EXPECT_EQ(parse_feed(R"({"version":1,"notices":[],"extra":true})", 65536)->size(), 0u);
}

std::string feed_with(std::string_view id) {
  return json::dump(json::Value{{"version", 1}, {"notices", {notice({{"id", id}})}}});
}

TEST(FetchNotices, AnswersTheFeedOrTheLastGoodCache) {
  devservice::DevService service{devservice::Options{}};
  ASSERT_TRUE(service.start().has_value());
  fixtures::TempDir cache;
  // The small cap of 1024 bytes lets the `too_large` fault exceed it with little data.
  NoticesSettings settings{service.base_url() + "/notices.json", std::chrono::seconds(5), 1024};
  auto ids = [](const json::Ordered& answer) {
    std::vector<std::string> out;
    for (const auto& n : answer["notices"]) out.push_back(n["id"]);
    return out;
  };

  const std::string good = feed_with("first");
  service.set_notice_feed(good);
  auto answer = fetch_notices(settings, cache.path());
  EXPECT_EQ(answer["channel"], "production");
  EXPECT_EQ(answer["platform"], "macos");
  EXPECT_EQ(answer["appVersion"], "2.5.42");
  EXPECT_EQ(ids(answer), std::vector<std::string>{"first"});
  // The cache holds the received bytes as they came, not a fresh dump of the parsed notices.
  EXPECT_EQ(fixtures::read_file(cache.path() / kCacheFile), good);

  // Each fault answers the cached notices and leaves the cache as it was.
  struct Fault {
    std::string name;
    std::function<void()> arrange;
  };
  // Each fault isolates one cause. Trailing spaces are legal JSON, so `too_large` can fail on
  // length alone, and the 500 reply carries the good feed as its body, so its status is what must
  // disqualify it.
  const std::vector<Fault> faults = {
      {"version_2", [&] { service.set_notice_feed(R"({"version":2,"notices":[]})"); }},
      {"too_large", [&] { service.set_notice_feed(feed_with("x") + std::string(1024, ' ')); }},
      {"status_500",
       [&] { service.script().push("/notices.json", devservice::ScriptedReply::json(500, good)); }},
      {"redirect",
       [&] {
         auto r = devservice::ScriptedReply::json(302, "");
         r.headers = {{"Location", "/elsewhere"}};
         service.script().push("/notices.json", r);
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    f.arrange();
    EXPECT_EQ(ids(fetch_notices(settings, cache.path())), std::vector<std::string>{"first"});
    EXPECT_EQ(fixtures::read_file(cache.path() / kCacheFile), good);
  }

  // A valid empty feed replaces the cache.
  service.set_notice_feed(R"({"version":1,"notices":[]})");
  // An empty list is a good answer, so "first" must disappear here instead of being served from
  // the cache.
  EXPECT_TRUE(ids(fetch_notices(settings, cache.path())).empty());
  EXPECT_EQ(fixtures::read_file(cache.path() / kCacheFile), R"({"version":1,"notices":[]})");

  // Without a cache folder nothing is kept, and a dead service gives nothing.
  service.stop();
  EXPECT_TRUE(ids(fetch_notices(settings, std::nullopt)).empty());
  // A fresh folder has no cache file to fall back on, unlike the folder used above.
  fixtures::TempDir empty;
  EXPECT_TRUE(ids(fetch_notices(settings, empty.path())).empty());
}

// Fetches from start, focus and the timer may overlap: whatever order their
// writes land in, the cache is always one whole feed.
TEST(StoreNotices, ConcurrentWritersNeverLeaveAMixedCache) {
  fixtures::TempDir cache;
  std::vector<std::string> feeds;
  // Padding grows by 3000 spaces a step, from 0 to 15000, so a truncated file or a short feed
  // written over a longer one matches none of the six strings.
  for (int i = 0; i < 6; ++i)
    feeds.push_back(feed_with("n" + std::to_string(i)) + std::string(i * 3000, ' '));
  const std::set<std::string> valid(feeds.begin(), feeds.end());
  // The file must exist before the reader starts, or a read of a missing file could be counted as
  // mixed.
  store(cache.path(), feeds[0]);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!valid.contains(fixtures::read_file(cache.path() / kCacheFile))) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      // Writers start at different feeds: at i = 0 writer 5 stores feed 5, at i = 1 it wraps to
      // feed 0. Writers at the same step therefore compete with different contents.
      for (int i = 0; i < 40; ++i) store(cache.path(), feeds[(w + i) % feeds.size()]);
    });
  }
  // Writers are joined before `done` is set, so the reader keeps checking until the last write has
  // landed.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  std::vector<std::string> files;
  // A single remaining name shows that the writers' temporary files were all renamed or removed.
  for (const auto& e : fs::directory_iterator(cache.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{std::string(kCacheFile)});
}

}  // namespace
}  // namespace zarn::notices
