/*
 * Runs WebFetchTool and http_probe against a test HTTP server through the substitute Network of
 * TestSite, and compares the text and JSON they return with exact expectations. The fixture
 * registers one route per server behaviour: redirects, content types, body sizes and stalls. Tests
 * then request those routes under made-up host names, so lookup, address check, connection and
 * reading all take part. Tests that need another name or a shorter time limit change site_.net()
 * before they fetch. Wordings and error codes are pinned literally, so a changed message in the
 * tool needs the same change here.
 */
#include "app/knowledge/web_fetch.hpp"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/knowledge/testing/test_site.hpp"

namespace zarn::web_fetch {
namespace {

using testing::TestSite;

// GoogleTest builds a new fixture for each test, so a name added to site_.net(), or a time limit
// shortened there, ends with the test that set it.
class WebFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = site_.server();
    // The style and script elements hold text that must not reach the output, and the bold word
    // and the link sit inside a sentence to show that inline markup does not break it up.
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>T</title><style>p{}</style></head><body>"
          "<h1>Printer help</h1><p>Restart the <b>print</b> queue, then see "
          "<a href=\"https://support.example.com/x\">the guide</a>.</p>"
          "<ul><li>one</li><li>two</li></ul><script>steal()</script></body></html>",
          "text/html; charset=utf-8");
    });
    // Each step redirects to the next number until 5, so /go/0 needs exactly five redirects (1, 2,
    // 3, 4, 5), the most that kMaxRedirects allows, and /go/5 answers at once. The Location has no
    // host, so it must be resolved against the URL of the current hop.
    s.Get(R"(/go/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n >= 5) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/go/" + std::to_string(n + 1));
    });
    // Every hop leads to a URL not seen before, so only a count of redirects can end this chain;
    // looking for a repeated URL would not.
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    s.Get("/hop-other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "http://other.example.test/go/5");
    });
    // The private address stands in the redirect itself, while /to-evil hides one behind a name.
    // The first can be refused from the URL alone, the second only after the name is resolved.
    s.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://10.0.0.5/admin");
    });
    s.Get("/to-evil", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://evil.example.test/");
    });
    s.Get("/to-backslashes", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "\\\\127.0.0.1/x");
    });
    s.Get("/to-idn", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://xn--bcher-kva.example/go/5");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "ftp://www.example.test/file");
    });
    // A redirect status without a Location gives nowhere to go, so it has to be treated as the
    // final response.
    s.Get("/no-location",
          [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    s.Get("/odd-status", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
    s.Get("/png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\x89PNG\r\n", 6), "image/png");
    });
    // Expected back with its tags: this type counts as readable text but is not rendered as
    // text/html is.
    s.Get("/xhtml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>kept as markup</p>", "application/xhtml+xml");
    });
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      // The mixed case and the charset parameter check that the type is recognised without regard
      // to either.
      res.set_content("{\"a\":1}", "Application/JSON; charset=utf-8");
    });
    s.Get("/untyped", [](const httplib::Request&, httplib::Response& res) {
      res.body = "plain words";  // no Content-Type header at all
    });
    // set_content knows the whole size, so the response declares 600000 bytes, above the limit of
    // 524288.
    s.Get("/declared-big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(600000, 'x'), "text/plain");
    });
    s.Get("/streamed-big", [](const httplib::Request&, httplib::Response& res) {
      // A chunked response declares no length, so the limit can only be noticed while reading.
      // Chunks of 65536 bytes reach 524288 after eight and pass it with the ninth, well before the
      // 2 MiB (32 chunks) at which the provider stops.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 2 * 1024 * 1024) {
          sink.done();
          return true;
        }
        std::string chunk(65536, 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // The head and six bytes go out before the stall, so a timeout here falls in the body. In
    // /slow-head the handler stalls before it returns, so there the timeout falls before any
    // status arrives.
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("start ", 6);
                                         site_.stall();
                                         sink.done();
                                         return true;
                                       });
    });
    s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      site_.stall();
      res.set_content("late", "text/plain");
    });
    s.Get(R"(/text/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
    });
    s.Get("/straddle", [](const httplib::Request&, httplib::Response& res) {
      // "é" (two bytes) starts at byte 99,999 and would end past the limit.
      res.set_content(std::string(99999, 'a') + "\xC3\xA9" + "tail", "text/plain");
    });
  }

  // Runs the tool on the test network and returns the answer's data, keeping its text in
  // last_output_ and, if given, in *output. Refusals come back as ordinary answers; an error
  // result fails the test, returns null data and leaves last_output_ as it was. No call may report
  // a change, as the tool only reads.
  json::Value fetch(std::string_view url, std::string* output = nullptr) {
    auto got = WebFetchTool{site_.net()}.execute(json::Value{{"url", url}});
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    if (!got) return {};
    if (output) *output = got->output;
    EXPECT_TRUE(got->changes.empty());
    last_output_ = got->output;
    return got->data;
  }

  TestSite site_;
  std::string last_output_;
};

TEST_F(WebFetch, RendersHtmlAndReportsTheInputUrl) {
  std::string out;
  auto data = fetch("http://www.example.test/page", &out);
  // The whole object is compared, here and in the other tests, so an additional key fails as
  // surely as a wrong value.
  EXPECT_EQ(data, (json::Value{{"url", "http://www.example.test/page"}, {"truncated", false}}));
  EXPECT_NE(out.find("# Printer help"), std::string::npos) << out;
  // The bold tags vanish, and the link becomes its text followed by its address in angle brackets,
  // with the sentence's full stop after it.
  EXPECT_NE(
      out.find("Restart the print queue, then see the guide <https://support.example.com/x>."),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("* one\n* two"), std::string::npos) << out;
  EXPECT_EQ(out.find("steal"), std::string::npos);
  EXPECT_EQ(out.find("p{}"), std::string::npos);
}

TEST_F(WebFetch, FollowsFiveRedirectsAndRefusesTheSixth) {
  auto data = fetch("http://www.example.test/go/0");
  EXPECT_EQ(last_output_, "arrived");
  EXPECT_EQ(data["url"], "http://www.example.test/go/0");  // the input, not the final URL

  // The loop gets past /loop/5 only by a sixth redirect, which is refused. The error answer
  // carries no "url" or "truncated".
  data = fetch("http://www.example.test/loop/0");
  EXPECT_EQ(last_output_, "Too many redirects.");
  EXPECT_EQ(data, (json::Value{{"error", "too_many_redirects"}}));
}

TEST_F(WebFetch, ChecksEveryHopAndConnectsOnlyToCheckedAddresses) {
  fetch("http://www.example.test/hop-other");
  EXPECT_EQ(last_output_, "arrived");
  auto connected = site_.net().connected();
  // One connection per hop, in order: the first host, then the host named by the redirect.
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].ip.text(), "203.0.113.10");
  EXPECT_EQ(connected[1].ip.text(), "203.0.113.11");

  struct Case {
    std::string_view path, reason;
  };
  // For a host written as an address the reason names just that address; for a host name it gives
  // the name and the address it resolved to. All four refusals share the code blocked_address,
  // even the one about the scheme.
  const Case cases[] = {
      {"/to-private", "10.0.0.5 is a local or internal address"},
      {"/to-evil", "evil.example.test resolves to a local or internal address (192.168.1.10)"},
      {"/to-ftp", "the ftp:// scheme is not allowed"},
      {"/to-backslashes", "127.0.0.1 is a local or internal address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto data = fetch(fmt::format("http://www.example.test{}", c.path));
    EXPECT_EQ(last_output_, fmt::format("Blocked: {}. web_fetch only reads public web pages, not "
                                        "local or internal network addresses.",
                                        c.reason));
    EXPECT_EQ(data, (json::Value{{"error", "blocked_address"}}));
  }
}

// An internationalised name is looked up, pinned and requested in its ASCII
// form, as a browser would.
TEST_F(WebFetch, ReachesInternationalisedNames) {
  const auto www = *literal_ip("203.0.113.10");
  // The entry exists under the ASCII form alone, so the fetch below arrives only if the name is
  // converted before it is looked up.
  site_.net().names["xn--bcher-kva.example"] = {www};
  auto data = fetch("http://b\u00FCcher.example/go/5");
  EXPECT_EQ(last_output_, "arrived");
  // The answer repeats the URL as the caller typed it, whereas the probe's report further down
  // shows the ASCII form.
  EXPECT_EQ(data["url"], "http://b\u00FCcher.example/go/5");
  fetch("http://www.example.test/to-idn");
  EXPECT_EQ(last_output_, "arrived");
  const std::string report = http_probe("http://www.example.test/to-idn", site_.net());
  EXPECT_TRUE(
      report.starts_with("HTTP Status: 200\nRedirect chain: "
                         "http://xn--bcher-kva.example/go/5\nFinal URL: "
                         "http://xn--bcher-kva.example/go/5\n"))
      << report;
}

TEST_F(WebFetch, EnvironmentProxiesAreNeverUsed) {
  // A proxy would resolve the name itself and reach what the pin excludes.
  ::setenv("http_proxy", "http://10.9.9.9:3128", 1);
  ::setenv("ALL_PROXY", "http://10.9.9.9:3128", 1);
  // The variables belong to the whole process, so they are set just around this call and removed
  // before the result is checked.
  fetch("http://www.example.test/go/5");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(last_output_, "arrived");
}

TEST_F(WebFetch, StatusesOutsideTwoHundredAreHttpErrors) {
  auto data = fetch("http://www.example.test/no-location");
  EXPECT_EQ(last_output_, "Server returned HTTP 302 Found.");
  EXPECT_EQ(data, (json::Value{{"error", "http_error"}, {"status", 302}}));
  data = fetch("http://www.example.test/odd-status");
  // The gap before the full stop is the place of the reason phrase, which is empty for this
  // status.
  EXPECT_EQ(last_output_, "Server returned HTTP 599 .");
  fetch("http://www.example.test/missing");
  EXPECT_EQ(last_output_, "Server returned HTTP 404 Not Found.");
}

TEST_F(WebFetch, ReadsOnlyTextLikeContent) {
  auto data = fetch("http://www.example.test/png");
  EXPECT_EQ(last_output_,
            "Cannot read binary content (type: image/png). Only text and HTML pages are "
            "supported.");
  EXPECT_EQ(data, (json::Value{{"error", "binary_content"}}));
  fetch("http://www.example.test/xhtml");
  EXPECT_EQ(last_output_, "<p>kept as markup</p>");
  fetch("http://www.example.test/json");
  EXPECT_EQ(last_output_, "{\"a\":1}");
  fetch("http://www.example.test/untyped");
  EXPECT_EQ(last_output_, "plain words");
}

TEST_F(WebFetch, RefusesOversizedBodies) {
  auto data = fetch("http://www.example.test/declared-big");
  EXPECT_EQ(last_output_,
            "Failed to read response body: Response too large (600000 bytes, limit is 524288 "
            "bytes)");
  EXPECT_EQ(data, (json::Value{{"error", "read_failed"}}));

  fetch("http://www.example.test/streamed-big");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      last_output_, m,
      std::regex(
          R"(Failed to read response body: Response too large \((\d+) bytes, limit is 524288 bytes\))")))
      << last_output_;
  // How many bytes have arrived when the limit is noticed is not fixed, so the test asks only that
  // the reported count exceeds it.
  EXPECT_GT(std::stoul(m[1]), 524288u);
}

TEST_F(WebFetch, SlowServersEndInTimeOrBodyFailures) {
  // Cuts the real wait to 300 ms. The message still says 30 seconds, the value of kFetchTimeout,
  // so the text does not follow the time actually waited.
  site_.net().time_limit = std::chrono::milliseconds(300);
  auto data = fetch("http://www.example.test/slow-head");
  EXPECT_EQ(last_output_, "Request timed out after 30 seconds.");
  EXPECT_EQ(data, (json::Value{{"error", "fetch_failed"}}));
  data = fetch("http://www.example.test/slow-body");
  EXPECT_TRUE(last_output_.starts_with("Failed to read response body: ")) << last_output_;
  EXPECT_EQ(data, (json::Value{{"error", "read_failed"}}));
}

TEST_F(WebFetch, UnreachableServerIsAConnectFailure) {
  // The name resolves and its address passes the checks, so the failure comes from the connection
  // and not from a refusal.
  site_.net().names["down.example.test"] = {*literal_ip("203.0.113.99")};  // no route
  auto data = fetch("http://down.example.test/");
  EXPECT_TRUE(last_output_.starts_with("Could not connect to the server: ")) << last_output_;
  EXPECT_EQ(data, (json::Value{{"error", "fetch_failed"}}));
}

TEST_F(WebFetch, CutsTextAtOneHundredThousandBytes) {
  // Exactly 100000 bytes come back whole; one byte more is cut to 100000 and followed by the note,
  // which is not counted in the limit.
  auto data = fetch("http://www.example.test/text/100000");
  EXPECT_EQ(last_output_.size(), 100000u);
  EXPECT_EQ(data["truncated"], false);
  data = fetch("http://www.example.test/text/100001");
  EXPECT_EQ(last_output_, std::string(100000, 'a') +
                              "\n\n(content truncated \xE2\x80\x94 original page was longer "
                              "than 100K characters)");
  EXPECT_EQ(data["truncated"], true);
  // A cut at byte 100,000 would keep half of the two-byte character, so the text ends before it,
  // at 99,999 bytes.
  fetch("http://www.example.test/straddle");
  EXPECT_TRUE(last_output_.starts_with(std::string(99999, 'a') + "\n\n(content truncated"));
}

TEST_F(WebFetch, RefusesBadInputBeforeAnyRequest) {
  // The tool takes the scheme only in lower case, although URL parsers generally ignore its case.
  auto data = fetch("HTTP://www.example.test/page");
  EXPECT_EQ(last_output_, "Invalid URL: only http:// and https:// URLs are supported.");
  EXPECT_EQ(data, (json::Value{{"error", "invalid_scheme"}}));
  // Wrong twice over: a space in the host, and a port above 65535.
  data = fetch("http://exa mple.test:99999/");
  EXPECT_EQ(last_output_, "Invalid URL.");
  EXPECT_EQ(data, (json::Value{{"error", "invalid_url"}}));
  // Numbers that are no IPv4 address by the URL standard, and zone ids,
  // make no URL: they never reach the resolver.
  for (std::string_view url : {"http://256.0.0.1/", "http://08.0.0.1/", "http://127.0.0.1.5/",
                               "http://[fe80::1%25en0]/"}) {
    SCOPED_TRACE(url);
    data = fetch(url);
    EXPECT_EQ(last_output_, "Invalid URL.");
    EXPECT_EQ(data, (json::Value{{"error", "invalid_url"}}));
  }
  // Full-width digits and full stops, which host name mapping turns into 127.0.0.1. The check must
  // therefore judge the converted host, and the message shows that form.
  fetch("http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11/");
  EXPECT_EQ(last_output_,
            "Blocked: 127.0.0.1 is a local or internal address. web_fetch only reads public web "
            "pages, not local or internal network addresses.");
  fetch("http://[::1]/");
  EXPECT_EQ(last_output_,
            "Blocked: ::1 is a local or internal address. web_fetch only reads public web pages, "
            "not local or internal network addresses.");
  // A missing, an empty and a non-string "url" all give the same error result. They call execute
  // directly because fetch() expects an answer.
  for (const auto& input :
       {json::Value::object(), json::Value{{"url", ""}}, json::Value{{"url", 3}}}) {
    auto got = WebFetchTool{}.execute(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "Missing required parameter: url");
  }
  // Covers every fetch() above: each was turned down before a connection was opened.
  EXPECT_TRUE(site_.net().connected().empty());
}

TEST_F(WebFetch, ProbeReportsChainStatusAndTime) {
  // The spaces around the URL are dropped. The chain lists the targets of the redirects and not
  // the starting URL, so five redirects give five entries, the last equal to the final URL.
  std::string report = http_probe("  http://www.example.test/go/0 ", site_.net());
  std::regex shape(
      "HTTP Status: 200\nRedirect chain: http://www.example.test/go/1 -> "
      "http://www.example.test/go/2 -> http://www.example.test/go/3 -> "
      "http://www.example.test/go/4 -> http://www.example.test/go/5\n"
      "Final URL: http://www.example.test/go/5\nTime Total: \\d+\\.\\d{3}s\n");
  EXPECT_TRUE(std::regex_match(report, shape)) << report;

  // Unlike the tool, the probe does not treat a status outside the 200s as an error: it is the
  // result asked for.
  report = http_probe("http://www.example.test/no-location", site_.net());
  EXPECT_TRUE(
      report.starts_with("HTTP Status: 302\nRedirect chain: none\nFinal URL: "
                         "http://www.example.test/no-location\n"))
      << report;
  EXPECT_EQ(http_probe("http://www.example.test/loop/0", site_.net()), "Too many redirects.");
  EXPECT_EQ(http_probe("http://www.example.test/to-private", site_.net()),
            "Blocked: 10.0.0.5 is a local or internal address. Only public http/https addresses "
            "can be tested.");
  EXPECT_EQ(http_probe("ftp://www.example.test/", site_.net()),
            "Blocked: the ftp:// scheme is not allowed. Only public http/https addresses can be "
            "tested.");
  // Without a scheme there is no URL; the probe does not assume http.
  EXPECT_EQ(http_probe("www.example.test", site_.net()), "Invalid URL.");
}

TEST_F(WebFetch, ProbeNeverWaitsForABody) {
  // The body would stall until the test ends; the report comes from the head.
  std::string report = http_probe("http://www.example.test/slow-body", site_.net());
  EXPECT_TRUE(report.starts_with("HTTP Status: 200\n")) << report;
  // Shortened only now, so the first probe had the usual limit and its success did not depend on a
  // quick timeout. The text below names 15 seconds, the value of kProbeTimeout.
  site_.net().time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(http_probe("http://www.example.test/slow-head", site_.net()),
            "Request timed out after 15 seconds.");
}

}  // namespace
}  // namespace zarn::web_fetch
