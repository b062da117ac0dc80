/*
 * Drives the LLM client over loopback sockets against a scripted service and checks what it sends,
 * how often it tries again and which error text it ends with. A test queues replies by path, makes
 * the call, then reads the requests the service recorded and the waits the injected waiter
 * recorded. Replies are used in the order they were queued, so they have to be pushed before the
 * call that needs them. The TLS tests do the same against a service with a generated certificate,
 * and the settings tests at the end start no service.
 */
#include "app/llm/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "devservice/service.hpp"
#include "devservice/test_ca.hpp"
#include "zarn-tools/text/regex.hpp"

namespace zarn::agent::llm_client {
namespace {

using devservice::ScriptedReply;
using namespace std::chrono_literals;

// A complete reply with one text block, queued wherever an exchange has to end in success; the
// first test reads "hi" back out of content[0].
constexpr const char* kOkBody =
    R"({"id":"m1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
    R"("model":"zarn","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

// The figures agree with each other: 61440 + 4096 = 65536, and 46080 is exactly three quarters of
// 61440, the lowest count that is "warning". EstimateResults swaps the level word to make a
// snapshot that contradicts itself.
constexpr const char* kSnapshot =
    R"({"policyVersion":"zarn-context-v1","inputTokens":46080,"inputLimit":61440,)"
    R"("outputReserve":4096,"totalLimit":65536,"level":"warning",)"
    R"("countingMethod":"deepseek-v4.1-estimate","reservationMicrousd":0})";

// Records the waits between attempts instead of sleeping through them.
class RecordingWaiter final : public Waiter {
 public:
  // Returns at once. The result is false when the cancel flag is set and true otherwise; a null
  // flag counts as not cancelled.
  bool wait(std::chrono::milliseconds d, const std::atomic<bool>* cancel) const override {
    std::lock_guard lock(mutex_);
    waits_.push_back(d.count());
    return !(cancel && cancel->load());
  }
  // Hands out a copy taken under the lock, so a test can compare it while the client still holds
  // the waiter.
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // Both members are mutable because wait() is const and still has to record.
  mutable std::mutex mutex_;
  mutable std::vector<long> waits_;
};

ScriptedReply reply(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = ScriptedReply::json(status, std::move(body));
  // Replaces the header list instead of adding to it. The content type is a separate field, so it
  // survives this.
  r.headers = std::move(headers);
  return r;
}

// Stands for a gateway's error page: the body is not JSON, so no error type can be read from it
// and only the status is left to go by.
ScriptedReply html(int status) {
  auto r = ScriptedReply::json(status, "<html><body>Bad gateway</body></html>");
  r.content_type = "text/html";
  return r;
}

// With an empty ca_file the client has the system trust store alone; the TLS tests depend on that
// difference.
std::shared_ptr<const http::Client> http_client(std::uint64_t timeout_ms = 10'000,
                                                std::string ca_file = {}) {
  http::Config config;
  config.user_agent = std::string(kUserAgent);
  config.timeout_ms = timeout_ms;
  config.ca_file = std::move(ca_file);
  return http::Client::create(config);
}

// GoogleTest makes a new fixture for each test, so request counts, queued replies and recorded
// waits start from nothing. client_ is declared last and is therefore destroyed before the service
// it talks to.
class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  // A failed ASSERT returns from this function only, but GoogleTest skips the test body after a
  // fatal failure during SetUp, so no test runs with a client_ that was never set up.
  void start(devservice::Options options) {
    service_ = std::make_unique<devservice::DevService>(std::move(options));
    auto ok = service_->start();
    ASSERT_TRUE(ok) << ok.error().text();
    client_ = make_client(service_->base_url());
  }

  // Clients made here share waiter_, so a test that builds its own client for another address or
  // time-out can still check the waits through the fixture.
  LlmClient make_client(const std::string& base, std::uint64_t timeout_ms = 10'000) {
    LlmClient c = LlmClient::with_subscription(base, "tok");
    c.http = http_client(timeout_ms);
    c.waiter = waiter_;
    return c;
  }

  // Builds the request anew on each call. Tests compare a sent body with a second build, which
  // works because equal input gives equal bytes.
  ApiRequest small_request() const {
    return client_.prepare_message_request({Message{"user", std::string("my wifi drops")}}, {},
                                           request::system_text("be brief"));
  }

  // The path selects the queue; estimate tests have to name theirs, or the reply would wait for a
  // message request.
  void push(ScriptedReply r, const std::string& path = "/v1/messages") {
    service_->script().push(path, std::move(r));
  }

  std::shared_ptr<RecordingWaiter> waiter_ = std::make_shared<RecordingWaiter>();
  std::unique_ptr<devservice::DevService> service_;
  LlmClient client_;
};

// Two outages and a success give three requests and two waits, the second twice as long as the
// first. The key stays the same across the attempts, which is what lets a service recognise a
// repeat of one call.
TEST_F(LoopbackTest, RetriesOutagesWithBackoffAndOneIdempotencyKey) {
  push(html(503));
  push(html(503));
  push(reply(200, kOkBody));
  auto got = client_.send_message_request(small_request());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<ResponseText>(got->content[0]).text, "hi");
  EXPECT_EQ(waiter_->waits(), (std::vector<long>{1000, 2000}));

  auto requests = service_->requests();
  // ASSERT and not EXPECT, because requests[0] is read next and must exist.
  ASSERT_EQ(requests.size(), 3u);
  const std::string key = requests[0].headers["idempotency-key"];
  // Without PCRE2_DOLLAR_ENDONLY the "$" would also match before a final newline, and a key with a
  // line break at its end would pass.
  EXPECT_EQ(tools::regex::search(
                tools::regex::Regex("^zarn-[0-9a-f]{32}$", "key", PCRE2_DOLLAR_ENDONLY), key),
            tools::regex::Found::Match)
      << key;
  for (auto& r : requests) {
    EXPECT_EQ(r.headers["idempotency-key"], key);
    EXPECT_EQ(r.headers["authorization"], "Bearer tok");
    EXPECT_EQ(r.headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["x-zarn-context-policy"], "v2");
    EXPECT_EQ(r.headers["user-agent"], "zarn-desktop/2.5.42 (macos)");
    // A retry must repeat the body unchanged, so each attempt is compared with a fresh
    // serialisation of the same request.
    EXPECT_EQ(r.body, write_request(small_request()));
  }
  // Every call has a key of its own.
  push(reply(200, kOkBody));
  ASSERT_TRUE(client_.send_message_request(small_request()));
  EXPECT_NE(service_->requests().back().headers["idempotency-key"], key);
}

// The first backoff of 1000 ms is the lower bound and 10 s the upper one: "5" gives 5000, "30" is
// cut to 10000, and "0" or the unreadable "soon" leave 1000.
TEST_F(LoopbackTest, RetryAfterLengthensTheWaitUpToTenSeconds) {
  struct Case {
    const char* retry_after;
    long want_ms;
  };
  for (auto c : {Case{"5", 5000}, Case{"30", 10000}, Case{"0", 1000}, Case{"soon", 1000}}) {
    SCOPED_TRACE(c.retry_after);
    // A new waiter for each case, so that its list holds this case's single wait and not those of
    // the cases before it.
    auto w = std::make_shared<RecordingWaiter>();
    client_.waiter = w;
    push(reply(503, "", {{"Retry-After", c.retry_after}}));
    push(reply(200, kOkBody));
    ASSERT_TRUE(client_.send_message_request(small_request()));
    EXPECT_EQ(w->waits(), std::vector<long>{c.want_ms});
  }
}

// Each row checks the final error text together with the number of requests, so a reply that is
// retried by mistake, or not retried when it should be, fails even if the text is right.
TEST_F(LoopbackTest, FailedRepliesEndWithTheirCode) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string want;
    std::size_t requests;
  };
  // The pairs show where the rules part. A 429 without a body ends as session_busy after one
  // request, while request_in_progress is tried three times before giving the same word. A 502 is
  // repeated for server_busy but ends at maintenance, hence two requests. Retry-After 99999 is
  // reported as 3600. Too long a prompt is recognised by the body's words or by its error type,
  // whether the status is 400 or 500. After three outages the request id comes from the last
  // reply.
  std::vector<Case> cases = {
      {"three_outages_give_the_third",
       {html(503), html(503), reply(503, "x", {{"x-request-id", "req_3"}})},
       R"({"code":"service_unavailable","step":"messages","detail":"status=503 req=req_3"})",
       3},
      {"server_error_not_retried",
       {reply(500, "{}")},
       R"({"code":"service_unavailable","step":"messages","detail":"status=500"})",
       1},
      {"rate_limited",
       {reply(429, R"({"error":{"type":"rate_limited"}})", {{"Retry-After", "99999"}})},
       "rate_limited:3600",
       1},
      {"busy_without_body", {reply(429, "")}, "session_busy", 1},
      {"request_in_progress_retried",
       {reply(429, R"({"error":{"type":"request_in_progress"}})"),
        reply(429, R"({"error":{"type":"request_in_progress"}})"),
        reply(429, R"({"error":{"type":"request_in_progress"}})")},
       "session_busy",
       3},
      {"busy_type_retried_other_type_not",
       {reply(502, R"({"error":{"type":"server_busy"}})"),
        reply(502, R"({"error":{"type":"maintenance"}})")},
       "service_unavailable",
       2},
      {"prompt_too_long",
       {reply(400, "Prompt is too long for this model")},
       "context_limit_reached",
       1},
      {"request_too_large",
       {reply(500, R"({"error":"request_too_large"})")},
       "context_limit_reached",
       1},
      {"context_limit_type",
       {reply(400, R"({"error":{"type":"context_limit_reached"}})")},
       "context_limit_reached",
       1},
      {"redirect_not_followed",
       {reply(301, "", {{"Location", "http://127.0.0.1:1/"}})},
       R"({"code":"service_unavailable","step":"messages","detail":"status=301"})",
       1},
      {"unauthorized",
       {reply(401, "")},
       R"({"code":"not_signed_in","step":"messages","detail":"status=401"})",
       1},
      {"empty_2xx_body", {reply(200, "")}, "Provider returned an unsupported response.", 1},
      {"not_json_2xx", {html(200)}, "Provider returned an unsupported response.", 1},
      {"thinking_block",
       {reply(
           200,
           R"({"id":"m","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"x"}],"model":"zarn","usage":{"input_tokens":1,"output_tokens":0}})")},
       "Provider returned an unsupported response.",
       1},
      {"account_limit",
       {reply(403, R"({"error":{"type":"session_replaced"}})")},
       "session_replaced",
       1},
  };
  // The status line arrives but the body breaks off. The row expects the status to decide: three
  // attempts and a 503 in the text, not a network error.
  auto cut_503 = html(503);
  cut_503.cut_body = true;
  cases.push_back({"unreadable_body_counts_as_unknown_error",
                   {cut_503, cut_503, cut_503},
                   R"({"code":"service_unavailable","step":"messages","detail":"status=503"})",
                   3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops replies that an earlier case left unused, which would otherwise answer this one.
    service_->script().clear();
    // The service counts over the whole test, so a case is measured by the difference.
    const auto before = service_->request_count("/v1/messages");
    for (const auto& r : c.replies) push(r);
    auto got = client_.send_message_request(small_request());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(service_->request_count("/v1/messages") - before, c.requests);
  }
}

// An error of this kind carries the snapshot sent with it, so a caller can show how full the
// context is without asking again.
TEST_F(LoopbackTest, ContextLimitCarriesTheServiceSnapshot) {
  // The text opens the outer object, kSnapshot becomes the value of "context", and the last brace
  // closes the outer object.
  push(reply(400, std::string(R"({"error":{"type":"context_limit_reached"},"context":)") +
                      kSnapshot + "}"));
  auto got = client_.send_message_request(small_request());
  ASSERT_FALSE(got);
  // context_api() is null for errors of another kind, so it is checked before it is followed.
  ASSERT_NE(got.error().context_api(), nullptr);
  ASSERT_TRUE(got.error().context_api()->context);
  EXPECT_EQ(got.error().context_api()->context->input_tokens, 46080u);
}

// A 200 whose body breaks off is a failed transfer and is repeated. The empty and non-JSON 200
// replies in the table above arrive whole and end the call after one request.
TEST_F(LoopbackTest, BodyCutShortIsTriedAgain) {
  auto cut = reply(200, R"({"id":"m1","type":)");
  cut.cut_body = true;
  push(cut);
  push(reply(200, kOkBody));
  auto got = client_.send_message_request(small_request());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(service_->request_count("/v1/messages"), 2u);
}

// A refused connection is reported as network_reset with the cause in the detail. All three
// attempts fail, which gives the same two waits as three outages.
TEST_F(LoopbackTest, RefusedPortIsTriedThreeTimesAsReset) {
  // A port that was just bound and released refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the system for any free port; getsockname then tells which one it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // getsockname reads this as the size of the buffer and writes back the size of the address, so
  // it has to be set first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is in network byte order and needs ntohs before it is printed. The slashes at the end
  // also check that a sloppy base address still leads to a usable URL.
  auto client = make_client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "//");
  auto got = client.send_message_request(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text(),
      R"({"code":"network_reset","step":"messages","detail":"io=ConnectionRefused kind=connect"})");
  EXPECT_EQ(waiter_->waits(), (std::vector<long>{1000, 2000}));
}

// The service answers the TLS greeting in plain HTTP, which cannot be read as a TLS record. The
// text therefore says InvalidMessage, where a certificate that is refused gives
// InvalidCertificate.
TEST_F(LoopbackTest, HttpsToAPlainServerIsATlsFailure) {
  std::string base = service_->base_url();
  // Replaces the four characters "http" at the front; host and port stay as they are.
  base.replace(0, 4, "https");
  auto got = make_client(base).send_message_request(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text(),
      R"({"code":"network_tls","step":"messages","detail":"io=InvalidData kind=connect tls=InvalidMessage"})");
}

// Unlike a refused connection, a time-out ends the call: the service sees one request and the
// waiter is never asked to wait.
TEST_F(LoopbackTest, StalledServerTimesOutOnceWithoutRetry) {
  auto stall = reply(200, "");
  stall.stall = true;
  push(stall);
  // A short limit of its own; with the fixture's 10 s the test would take that long.
  auto client = make_client(service_->base_url(), /*timeout_ms=*/300);
  auto got = client.send_message_request(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            R"({"code":"network_timeout","step":"messages","detail":"kind=timeout"})");
  EXPECT_TRUE(waiter_->waits().empty());
  EXPECT_EQ(service_->request_count("/v1/messages"), 1u);
}

// Cancelling is not an error. The outer result succeeds and the optional inside it is empty, so
// both layers are checked.
TEST_F(LoopbackTest, CancelStopsAStalledExchange) {
  auto stall = reply(200, "");
  stall.stall = true;
  push(stall);
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  // Waits until the service has counted the request, so that the flag is set during the exchange
  // and not before it.
  std::thread canceller([&] {
    while (service_->request_count("/v1/messages") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    // Plain data shared between two threads: it is written here and read only after join(), which
    // puts the write before the read.
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto got = client_.send_message_request_cancellable(small_request(), cancel);
  // Taken before join(), so the time the other thread needs to finish is not counted as latency.
  const auto answered = std::chrono::steady_clock::now();
  // Has to come before the ASSERT below: returning with a thread that was not joined would end the
  // whole test program.
  canceller.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(answered - cancelled_at);
  RecordProperty("cancel_latency_ms", static_cast<int>(latency.count()));
  // The poll interval is 25 ms; the bound only guards against a hang.
  EXPECT_LT(latency.count(), 1000);
  // The lock was released: the next request goes through.
  push(reply(200, kOkBody));
  EXPECT_TRUE(client_.send_message_request(small_request()));
}

// The flag is looked at before anything is sent, for messages and estimates alike, and again
// during the wait between two attempts.
TEST_F(LoopbackTest, CancelBeforeStartSendsNothingAndCancelEndsTheWait) {
  std::atomic<bool> cancel{true};
  auto got = client_.send_message_request_cancellable(small_request(), cancel);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  auto est = client_.estimate_context_cancellable(small_request(), cancel);
  ASSERT_TRUE(est);
  EXPECT_FALSE(est->has_value());
  EXPECT_EQ(service_->requests().size(), 0u);

  // A real wait between attempts, cut short by the flag.
  client_.waiter = sleeping_waiter();
  // The first half left the flag set; without this reset the next call would end before sending.
  cancel = false;
  push(html(503));
  // The 503 starts a wait of 1 s. The flag is set about 50 ms after the request is counted, so it
  // falls inside that wait.
  std::thread canceller([&] {
    while (service_->request_count("/v1/messages") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  got = client_.send_message_request_cancellable(small_request(), cancel);
  canceller.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the 1 s wait did not run out
  // Still one request: the cancelled wait must not be followed by a second attempt.
  EXPECT_EQ(service_->request_count("/v1/messages"), 1u);
}

// The error has a code but no step, and the service has seen nothing: a missing token is found
// before either kind of request begins.
TEST_F(LoopbackTest, EmptyTokenFailsBeforeSending) {
  client_.token.clear();
  auto got = client_.send_message_request(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"({"code":"not_signed_in"})");
  auto est = client_.estimate_context(small_request());
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().text(), R"({"code":"not_signed_in"})");
  EXPECT_EQ(service_->requests().size(), 0u);
}

// The token becomes part of the authorization header, where a line break would start a new header
// line. Such a value has to fail on the client's side, with no request at the service.
TEST_F(LoopbackTest, LineBreakInAHeaderValueIsNeverSent) {
  // The last token gives its length of 5, because a string built from the bare literal would stop
  // at the NUL and hold only "tok".
  for (std::string token : {std::string("tok\r\nx-injected: 1"), std::string("tok\nx: 1"),
                            std::string("tok\rx"), std::string("tok\0x", 5)}) {
    // PrintToString escapes the control characters, so the failing token can be read in the
    // output.
    SCOPED_TRACE(testing::PrintToString(token));
    client_.token = token;
    auto got = client_.send_message_request(small_request());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), R"({"code":"network_other","step":"messages"})");
    auto est = client_.estimate_context(small_request());
    ASSERT_FALSE(est);
  }
  EXPECT_EQ(service_->requests().size(), 0u);
}

// The http member is a pointer that can be empty; the call then reports that as an error instead
// of following it.
TEST_F(LoopbackTest, MissingHttpClientIsProviderInitFailed) {
  client_.http.reset();
  auto got = client_.send_message_request(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"({"code":"provider_init_failed"})");
}

// Estimates sort failures differently from messages. A bad snapshot or a JSON error type without a
// word of its own becomes context_estimate_unavailable, while an HTML error page keeps its status
// and request id.
TEST_F(LoopbackTest, EstimateResults) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want;  // empty: the snapshot is accepted
  };
  // 46080 of 61440 is "warning", so a snapshot calling it "normal" fails the validity check
  // although its JSON is well formed.
  const std::string mismatch =
      tools::regex::replace_all(tools::regex::Regex("\"warning\"", "x"), kSnapshot, "\"normal\"");
  // The two 429 rows differ only in their type and header: estimate_in_progress passes the 7
  // seconds on, request_in_progress does not. A 2xx body that does not parse is a decode failure,
  // whereas one that parses but is no valid snapshot means that no estimate is available.
  const std::vector<Case> cases = {
      {"accepted", reply(200, kSnapshot), ""},
      {"level_mismatch", reply(200, mismatch), "context_estimate_unavailable"},
      {"values_as_a_list",
       reply(200,
             R"(["zarn-context-v1",46080,61440,4096,65536,"warning","deepseek-v4.1-estimate",0])"),
       "context_estimate_unavailable"},
      {"html_2xx", html(200),
       R"({"code":"network_other","step":"estimate","detail":"kind=decode"})"},
      // The broken body's words never steer the classification.
      {"broken_json_2xx", reply(200, R"({"note":"proxy getaddrinfo)"),
       R"({"code":"network_other","step":"estimate","detail":"kind=decode"})"},
      {"in_progress",
       reply(429, R"({"error":{"type":"estimate_in_progress"}})", {{"Retry-After", "7"}}),
       "rate_limited:7"},
      {"request_in_progress", reply(429, R"({"error":{"type":"request_in_progress"}})"),
       "context_estimate_unavailable"},
      {"gateway_html", reply(503, "<html/>", {{"x-request-id", "abc-1"}}),
       R"({"code":"service_unavailable","step":"estimate","detail":"status=503 req=abc-1"})"},
      {"gateway_busy", reply(503, R"({"error":{"type":"server_busy"}})"),
       "context_estimate_unavailable"},
      {"unauthorized_no_body", reply(401, ""), "context_estimate_unavailable"},
      {"login_required", reply(401, R"({"error":{"type":"login_required"}})"), "login_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(c.reply, "/v1/context/estimate");
    auto got = client_.estimate_context(small_request());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->level, context::ContextLevel::Warning);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // One attempt each, never retried, and no idempotency key.
  EXPECT_EQ(service_->request_count("/v1/context/estimate"), cases.size());
  for (auto& r : service_->requests()) EXPECT_EQ(r.headers.count("idempotency-key"), 0u);
  EXPECT_TRUE(waiter_->waits().empty());
}

// The same rule as for messages, with "estimate" as the step in the text.
TEST_F(LoopbackTest, EstimateTimeOutIsNotRetried) {
  auto stall = reply(200, "");
  stall.stall = true;
  push(stall, "/v1/context/estimate");
  auto client = make_client(service_->base_url(), 200);
  auto got = client.estimate_context(small_request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            R"({"code":"network_timeout","step":"estimate","detail":"kind=timeout"})");
}

TEST_F(LoopbackTest, SummariesSendOnePlainBlockAndNoKey) {
  // The tool call stands before the text, so taking the first block blindly would fail. The blanks
  // and the line break around the text must be gone from the result.
  push(reply(
      200,
      R"({"id":"m","type":"message","role":"assistant","content":[{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"  - fixed wifi \n"}],"model":"zarn","usage":{"input_tokens":1,"output_tokens":1}})"));
  auto summary = client_.generate_session_summary("user: wifi broken");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "- fixed wifi");
  auto req = service_->requests().back();
  EXPECT_EQ(req.headers.count("idempotency-key"), 0u);
  auto body = json::parse(req.body).value();
  EXPECT_EQ(body["max_tokens"], 200);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["system"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["content"], "user: wifi broken");

  // Without any text a session summary falls back to a fixed sentence, while the context summary
  // below returns an empty string and leaves the decision to its caller.
  push(reply(
      200,
      R"({"id":"m","type":"message","role":"assistant","content":[],"model":"zarn","usage":{"input_tokens":1,"output_tokens":1}})"));
  summary = client_.generate_session_summary("t");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "Session completed.");

  push(reply(
      200,
      R"({"id":"m","type":"message","role":"assistant","content":[],"model":"zarn","usage":{"input_tokens":1,"output_tokens":1}})"));
  // Passing an earlier summary changes the instruction: it is quoted in the system text with the
  // order to merge, not sent as a message.
  auto ctx =
      client_.generate_context_summary("older history", std::optional<std::string_view>("prev"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(*ctx, "");
  body = json::parse(service_->requests().back().body).value();
  EXPECT_EQ(body["max_tokens"], 500);
  const std::string instruction = body["system"][0]["text"];
  EXPECT_TRUE(instruction.ends_with(
      "Keep it compact and factual.\n\nExisting compressed summary:\nprev\n\nMerge the new history "
      "into that summary and return a single updated summary.\n"));

  push(reply(503, "<html/>"));
  auto failed = client_.generate_session_summary("t");
  ASSERT_FALSE(failed);
  // Summary errors name no step, unlike those of message requests.
  EXPECT_EQ(failed.error().text(), R"({"code":"service_unavailable","detail":"status=503"})");
}

TEST_F(LoopbackTest, CopiesShareOneRequestLock) {
  // The message request is held at the service until the test lets it go:
  // a copy's request must not reach the service before then.
  std::promise<void> let_go;
  auto held = reply(200, kOkBody);
  // push(held) copies the reply, and a plain future cannot be copied, hence share().
  held.release = let_go.get_future().share();
  push(held);
  push(reply(
      200,
      R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"s"}],"model":"zarn","usage":{"input_tokens":1,"output_tokens":1}})"));
  LlmClient copy = client_;
  // launch::async is needed: a deferred task would not run before get(), and the loop below would
  // wait for its request forever.
  auto first = std::async(std::launch::async, [&] {
    return client_.send_message_request(small_request()).has_value();
  });
  while (service_->request_count("/v1/messages") == 0) std::this_thread::sleep_for(1ms);
  // Started only after the first request has reached the service, so the original client is
  // already holding the lock.
  auto second = std::async(std::launch::async, [&] { return copy.generate_session_summary("t"); });
  // Time only to give a copy that skipped the lock the chance to show it: a
  // copy that waits passes however the threads are scheduled.
  std::this_thread::sleep_for(100ms);
  // EXPECT and not ASSERT: an early return would make the futures' destructors wait for a reply
  // that nobody has released yet.
  EXPECT_EQ(service_->request_count("/v1/messages"), 1u);
  let_go.set_value();
  EXPECT_TRUE(first.get());
  auto summary = second.get();
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "s");
  EXPECT_EQ(service_->request_count("/v1/messages"), 2u);
}

// The service gets a certificate from a generated authority, and each test decides whether its
// client knows that authority. ca_ is declared before service_, so it outlives the service that
// was given its files.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = devservice::TestCa::generate();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = std::move(*ca);
    devservice::Options options;
    options.tls = devservice::TlsFiles{ca_->cert_file(), ca_->key_file()};
    service_ = std::make_unique<devservice::DevService>(options);
    auto ok = service_->start();
    ASSERT_TRUE(ok) << ok.error().text();
  }
  std::unique_ptr<devservice::TestCa> ca_;
  std::unique_ptr<devservice::DevService> service_;
};

// No system store knows the generated authority, so the handshake fails each time and no HTTP
// request is ever recorded.
TEST_F(TlsTest, UntrustedCertificateIsATlsFailure) {
  auto client = LlmClient::with_subscription(service_->base_url(), "tok");
  client.http = http_client();  // the system trust store only
  auto waiter = std::make_shared<RecordingWaiter>();
  // Records the two waits between the three attempts; they would otherwise be slept through.
  client.waiter = waiter;
  auto req = client.prepare_message_request({Message{"user", std::string("hi")}}, {}, {});
  auto got = client.send_message_request(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text(),
      R"({"code":"network_tls","step":"messages","detail":"io=InvalidData kind=connect tls=InvalidCertificate"})");
  EXPECT_EQ(waiter->waits().size(), 2u);  // not a time-out: tried again
  EXPECT_EQ(service_->requests().size(), 0u);
}

// Nothing is scripted here, so the service's own default replies have to satisfy the client, and
// its estimate has to pass the validity check.
TEST_F(TlsTest, TrustedTestCaAnswers) {
  auto client = LlmClient::with_subscription(service_->base_url(), "tok");
  client.http = http_client(10'000, ca_->ca_file());
  auto got = client.send_message({Message{"user", std::string("hello there")}}, {},
                                 request::system_text("sys"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_FALSE(got->content.empty());
  EXPECT_EQ(service_->requests().size(), 1u);
  auto est = client.estimate_context(client.prepare_message_request({}, {}, {}));
  ASSERT_TRUE(est) << est.error().text();
  EXPECT_TRUE(est->is_valid());
}

// Accepts digits with an optional plus sign and nothing around them; anything else gives 620. The
// largest 64-bit number is still taken, a longer one overflows and falls back, and "0" is a value
// like any other.
TEST(ClientSettings, TimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"45", 45},          {"+45", 45},  {" 45", 620},
      {"45s", 620},        {"4.5", 620}, {"-45", 620},
      {"", 620},           {"+", 620},   {"99999999999999999999", 620},
      {std::nullopt, 620}, {"0", 0},     {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Ignores the name it is asked for, so the test neither reads nor changes the real
    // environment.
    auto lookup = [&](std::string_view) { return c.value; };
    EXPECT_EQ(read_timeout_seconds(lookup), c.want);
  }
}

// However many slashes end the base address, one is left before the path. The non-ASCII part has
// to pass through unchanged.
TEST(ClientSettings, EndpointJoinsWithOneSlash) {
  auto c = LlmClient::with_subscription("https://svc.example/", "");
  EXPECT_EQ(c.endpoint_url(kMessagesPath), "https://svc.example/v1/messages");
  c.base_url = "https://svc.example/é///";
  EXPECT_EQ(c.endpoint_url(kEstimatePath), "https://svc.example/é/v1/context/estimate");
  c.base_url = "https://svc.example";
  EXPECT_EQ(c.endpoint_url(kMessagesPath), "https://svc.example/v1/messages");
}

// Zero means that the time is already up, not that there is no limit: the text is the same as for
// a stalled server.
TEST(ClientSettings, ZeroTimeOutFailsAtOnce) {
  http::Config config;
  config.timeout_ms = 0;
  auto client = LlmClient::with_subscription("http://127.0.0.1:9", "tok");
  client.http = http::Client::create(config);
  auto got = client.send_message({}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            R"({"code":"network_timeout","step":"messages","detail":"kind=timeout"})");
}

}  // namespace
}  // namespace zarn::agent::llm_client
