/*
 * Checks the sign-in client on two levels. The plain tests hand values straight to the settings
 * reader, the parsers and the code table. The AuthAgainstService tests send real requests to a
 * DevService whose scripted replies are used up per path in the order they were pushed, so each
 * test pushes its replies before the calls that consume them. Retry pauses are recorded instead of
 * slept, which lets a test check them without waiting.
 */
#include "app/account/auth.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/account/service_request.hpp"
#include "app/account/transport.hpp"
#include "devservice/service.hpp"

namespace zarn::auth {
namespace {

using devservice::ScriptedReply;

// The map is captured by value, so the lookup stays valid after the argument is gone. A name that
// is not in it reads as unset.
env::Lookup lookup_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AuthSettings, ReadsBoundsAndJoinsEveryMessage) {
  auto defaults = AuthSettings::from_lookup(lookup_of({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults->request_code_timeout, std::chrono::seconds(40));
  EXPECT_EQ(defaults->refresh_margin, std::chrono::seconds(60));
  EXPECT_EQ(defaults->refresh_attempts, 2u);
  EXPECT_EQ(defaults->refresh_retry_delay, std::chrono::milliseconds(1000));

  // " +15 " loses its spaces and its plus sign and gives 15, while the blank margin counts as
  // unset and keeps 60.
  auto set = AuthSettings::from_lookup(lookup_of(
      {{"ZARN_AUTH_TIMEOUT_SECONDS", " +15 "}, {"ZARN_AUTH_REFRESH_MARGIN_SECONDS", "  "}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->timeout, std::chrono::seconds(15));
  EXPECT_EQ(set->refresh_margin, std::chrono::seconds(60));

  // Each value breaks one bound: 0 is below 1, 9 is above 5 and 20000 is above 10000. The map
  // sorts the attempts variable first, so the expected text, which starts with the timeout, shows
  // that the order comes from the table.
  auto bad = AuthSettings::from_lookup(lookup_of({{"ZARN_AUTH_TIMEOUT_SECONDS", "0"},
                                                  {"ZARN_AUTH_REFRESH_ATTEMPTS", "9"},
                                                  {"ZARN_AUTH_REFRESH_RETRY_DELAY_MS", "20000"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "ZARN_AUTH_TIMEOUT_SECONDS must be a whole number from 1 to 120 (got \"0\"); "
            "ZARN_AUTH_REFRESH_ATTEMPTS must be a whole number from 1 to 5 (got \"9\"); "
            "ZARN_AUTH_REFRESH_RETRY_DELAY_MS must be a whole number from 0 to 10000 (got "
            "\"20000\")");
  // The last value does not fit in 64 bits, so it fails while its digits are read, before any
  // bound is compared.
  for (const char* refused : {"-1", "+", "-", "1.5", "99999999999999999999999"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(AuthSettings::from_lookup(lookup_of({{"ZARN_AUTH_TIMEOUT_SECONDS", refused}})));
  }
}

TEST(RetryAfter, TakesDeltaSecondsOnly) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> want;
  };
  // The 21-digit number is refused because it overflows 64 bits. The last literal is split because
  // a hex escape takes in every hex digit that follows it, so "\x015" would be one character
  // instead of a control byte and a "5".
  const Case cases[] = {
      {" +30 ", 30},
      {"0", 0},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\x01"
       "5",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("<none>")));
    EXPECT_EQ(retry_after_seconds(c.header), c.want);
  }
}

TEST(NormalizeLocale, KeepsTheFirstTwoLetters) {
  EXPECT_EQ(normalize_locale("  ZH_cn "), "zh");
  EXPECT_EQ(normalize_locale("zh-Hant-TW"), "zh");
  EXPECT_EQ(normalize_locale("Es"), "es");
  EXPECT_EQ(normalize_locale("ES_mx"), "es");
  // An unsupported language, a text too short to match and an empty one all end at the English
  // default.
  EXPECT_EQ(normalize_locale("fr"), "en");
  EXPECT_EQ(normalize_locale("z"), "en");
  EXPECT_EQ(normalize_locale(""), "en");
}

// The user id is braced and uppercase, so this body also shows that a form other than the
// canonical one is accepted.
json::Value token_body() {
  return json::Value::parse(R"({"tokenType":"Bearer","accessToken":"abc-DEF_1","expiresIn":900,
      "refreshToken":"r1","userId":"{0B7A1E55-0000-4000-8000-00000000000A}",
      "accessTokenExpiresAt":1,"refreshTokenExpiresAt":2})");
}

TEST(ParseTokens, ValidatesEveryMember) {
  auto ok = parse_tokens(token_body());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->user_id, "{0B7A1E55-0000-4000-8000-00000000000A}");  // as received
  EXPECT_EQ(ok->expires_in, 900u);

  // Changes one key of a valid body, so a refusal can only come from that member. A discarded
  // value is the signal to remove the key instead of setting it.
  auto with = [](const char* key, json::Value v) {
    auto b = token_body();
    if (v.is_discarded()) {
      b.erase(key);
    } else {
      b[key] = std::move(v);
    }
    return b;
  };
  // Built with an explicit type because a plain null would be stored as a member, not taken as the
  // signal to erase.
  const json::Value gone = json::Value(json::Value::value_t::discarded);
  struct Case {
    const char* name;
    json::Value body;
  };
  const Case refused[] = {
      {"lower-case type", with("tokenType", "bearer")},
      {"zero lifetime", with("expiresIn", 0)},
      {"dot in access token", with("accessToken", "a.b")},
      {"empty refresh token", with("refreshToken", "")},
      {"513-byte token", with("accessToken", std::string(513, 'a'))},
      {"user id not a UUID", with("userId", "user-1")},
      {"no refreshTokenExpiresAt", with("refreshTokenExpiresAt", gone)},
      {"fractional lifetime", with("expiresIn", 1.5)},
      {"not an object", json::Value::array()},
  };
  // Every row has to give the same code, since parse_tokens does not tell its failures apart.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = parse_tokens(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "invalid_service_response");
  }
  // The accepting side of the limit: 512 bytes pass where 513 were refused above. The next two
  // lines cover the prefixed and the unhyphenated forms of a user id.
  EXPECT_TRUE(parse_tokens(with("accessToken", std::string(512, 'a'))).has_value());
  EXPECT_TRUE(parse_tokens(with("userId", "urn:uuid:0b7a1e55-0000-4000-8000-00000000000a")));
  EXPECT_TRUE(parse_tokens(with("userId", "0b7a1e5500004000800000000000000a")));
}

TEST(ParsePolicy, NeedsSentTrueAndAUsableCode) {
  auto body = json::Value::parse(R"({"sent":true,"challengeId":"c","codeLength":6,
      "expiresInSeconds":600,"resendAfterSeconds":60,"maxAttempts":5})");
  auto ok = parse_policy(body);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->delivery_unknown);
  EXPECT_EQ(json::dump(ok->window_form()),
            R"({"deliveryUnknown":false,"codeLength":6,"expiresInSeconds":600,)"
            R"("resendAfterSeconds":60,"maxAttempts":5})");
  // Each entry spoils one member of a valid policy; 0 and 65 sit just outside the accepted code
  // lengths of 1 to 64.
  for (auto [key, value] : std::initializer_list<std::pair<const char*, json::Value>>{
           {"sent", false}, {"challengeId", ""}, {"codeLength", 0}, {"codeLength", 65}}) {
    auto b = body;
    b[key] = value;
    EXPECT_FALSE(parse_policy(b).has_value()) << key;
  }
  // An absent "sent" is refused like a false one, so silence from the service never counts as a
  // sent code.
  auto no_sent = body;
  no_sent.erase("sent");
  EXPECT_FALSE(parse_policy(no_sent).has_value());
}

TEST(AuthErrorCode, FollowsTheTypeTable) {
  auto http = [](std::uint16_t status, std::string type, std::optional<std::uint64_t> retry = {},
                 std::optional<std::uint64_t> attempts = {}) {
    return AuthError{HttpError{status, std::move(type), retry, attempts, std::nullopt}}.code();
  };
  EXPECT_EQ(AuthError{NetworkError{}}.code(), "network");
  EXPECT_EQ(AuthError{InvalidResponse{}}.code(), "invalid_service_response");
  EXPECT_EQ(http(429, "resend_cooldown", 42), "resend_cooldown:42");
  EXPECT_EQ(http(429, "resend_cooldown"), "resend_cooldown");
  // Both numbers are given, but this type appends only the attempts, and the zero is kept.
  EXPECT_EQ(http(400, "code_incorrect", 7, 0), "code_incorrect:0");
  EXPECT_EQ(http(400, "code_incorrect"), "code_incorrect");
  // This type takes no suffix, so the retry seconds are dropped.
  EXPECT_EQ(http(400, "code_expired", 5), "code_expired");
  // The type is unlisted from here on, so the status alone decides, down to the 302 that is
  // neither 429 nor 500 and up.
  EXPECT_EQ(http(503, "no_such_type"), "service_unavailable");
  EXPECT_EQ(http(429, "no_such_type"), "rate_limited");
  EXPECT_EQ(http(429, "", 9), "rate_limited:9");
  EXPECT_EQ(http(404, "no_such_type"), "invalid_service_response");
  EXPECT_EQ(http(302, ""), "invalid_service_response");
  EXPECT_EQ(http(400, "Code_Expired"), "invalid_service_response");  // exact comparison
}

// GoogleTest builds a new fixture object for each test, so the service, its request counts and the
// recorded pauses start afresh every time.
class AuthAgainstService : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start().has_value()); }
  AuthClient client(AuthSettings s = {}) {
    // The extra slashes give create something to trim; ErrorAnswersBecomeCodes checks the path
    // that reaches the service.
    auto c = AuthClient::create(service_.base_url() + "//", s);
    // The recorder points at this fixture and is copied along with the returned client, so a
    // client must not outlive the test that made it.
    c->set_sleeper([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    return *c;
  }
  void script(const std::string& path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = ScriptedReply::json(status, std::move(body));
    r.headers = std::move(headers);
    service_.script().push(path, std::move(r));
  }
  devservice::DevService service_{devservice::Options{}};
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(AuthAgainstService, ErrorAnswersBecomeCodes) {
  auto c = client();
  // Four replies for four calls: the object's 42 beats the header's 10, the header fills in when
  // the object has no number, neither leaves the bare type, and an HTML body leaves only the 502
  // to go by.
  script("/v1/auth/request-code", 429,
         R"({"error":{"type":"resend_cooldown","retryAfterSeconds":42}})", {{"Retry-After", "10"}});
  script("/v1/auth/request-code", 429, R"({"error":{"type":"resend_cooldown"}})",
         {{"Retry-After", "10"}});
  script("/v1/auth/request-code", 429, R"({"error":{"type":"resend_cooldown"}})");
  script("/v1/auth/request-code", 502, "<html>bad gateway</html>");
  EXPECT_EQ(c.request_code("a@b.c", "en").error().code(), "resend_cooldown:42");
  EXPECT_EQ(c.request_code("a@b.c", "en").error().code(), "resend_cooldown:10");
  EXPECT_EQ(c.request_code("a@b.c", "en").error().code(), "resend_cooldown");
  EXPECT_EQ(c.request_code("a@b.c", "en").error().code(), "service_unavailable");
  // The trailing slashes of the base URL collapse into the path's one.
  EXPECT_EQ(service_.requests().back().path, "/v1/auth/request-code");

  const char* unknown =
      R"({"error":{"type":"mail_delivery_unknown","challengeId":"c1","codeLength":6,
        "expiresInSeconds":600,"resendAfterSeconds":60,"maxAttempts":5,"deliveryUnknown":true}})";
  // A 202 takes the success branch of request_code, which still has to find the error object and
  // return its policy.
  script("/v1/auth/request-code", 202, unknown);
  auto policy = c.request_code("a@b.c", "ES_mx");
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->delivery_unknown);
  EXPECT_EQ(policy->challenge_id, "c1");
  EXPECT_EQ(json::Value::parse(service_.requests().back().body)["locale"], "es");
  auto broken = json::Value::parse(unknown);
  // A code length of 0 makes the policy unusable, so the same 202 now ends as an error.
  broken["error"]["codeLength"] = 0;
  script("/v1/auth/request-code", 202, broken.dump());
  EXPECT_EQ(c.request_code("a@b.c", "en").error().code(), "mail_delivery_unknown");
}

TEST_F(AuthAgainstService, RefreshRetriesOnlyPassingFailures) {
  AuthSettings s;
  auto c = client(s);
  script("/v1/auth/refresh", 503, "{}");
  script("/v1/auth/refresh", 503, "{}");
  // Two 503 replies use up the default two attempts: two requests with a single pause of 1000 ms
  // between them and none after the last.
  EXPECT_TRUE(std::holds_alternative<RefreshTransient>(c.refresh("r")));
  EXPECT_EQ(service_.request_count("/v1/auth/refresh"), 2u);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)});

  script("/v1/auth/refresh", 401, R"({"error":{"type":"session_replaced"}})");
  EXPECT_TRUE(std::holds_alternative<RefreshReplaced>(c.refresh("r")));
  script("/v1/auth/refresh", 401, R"({"error":{"type":"refresh_token_reused"}})");
  EXPECT_TRUE(std::holds_alternative<RefreshInvalid>(c.refresh("r")));
  // One reply is scripted because a 429 is not retried; a second request would raise the total
  // checked at the end.
  script("/v1/auth/refresh", 429, "{}");
  EXPECT_TRUE(std::holds_alternative<RefreshTransient>(c.refresh("r")));
  // A malformed token answer counts as passing: retried once, then Transient.
  script("/v1/auth/refresh", 200, R"({"tokenType":"Bearer"})");
  script("/v1/auth/refresh", 200, R"({"tokenType":"Bearer"})");
  EXPECT_TRUE(std::holds_alternative<RefreshTransient>(c.refresh("r")));
  // The running total: 2 for the 503 pair, 1 for each 401, 1 for the 429 and 2 for the malformed
  // answers.
  EXPECT_EQ(service_.request_count("/v1/auth/refresh"), 7u);
}

TEST_F(AuthAgainstService, LogoutNeedsOkTrue) {
  auto c = client();
  script("/v1/auth/logout", 200, R"({"ok":false})");
  script("/v1/auth/logout", 200, R"({})");
  // The first reply has "ok" set to false and the second lacks it; both come with status 200 and
  // are still refused.
  EXPECT_EQ(c.logout("a", "r").error().code(), "invalid_service_response");
  EXPECT_EQ(c.logout(std::nullopt, std::nullopt).error().code(), "invalid_service_response");
  // With neither token given the body is an empty object, not an empty text.
  EXPECT_EQ(service_.requests().back().body, "{}");
  // Both scripted replies are used up by now, so this one is the service's own answer.
  EXPECT_TRUE(c.logout("a", std::nullopt).has_value());
  EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer a");
}

// A reply body is read up to a fixed cap; anything longer is an unreadable
// body for both the sign-in calls and the account requests.
TEST_F(AuthAgainstService, ReplyBodiesAreCapped) {
  auto c = client();
  const std::size_t cap = account::transport::kMaxReplyBodyBytes;
  auto padded = [](std::size_t total) {
    // {"ok":true,"pad":"xxx..."} of exactly `total` bytes.
    const std::string head = R"({"ok":true,"pad":")", tail = R"("})";
    // total must be at least the length of head and tail together, or the unsigned subtraction
    // wraps round.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  script("/v1/auth/logout", 200, padded(cap));
  EXPECT_TRUE(c.logout("a", std::nullopt).has_value());
  script("/v1/auth/logout", 200, padded(cap + 1));
  // One byte over the cap counts as no reply at all, so the code is "network" although the status
  // was 200.
  EXPECT_EQ(c.logout("a", std::nullopt).error().code(), "network");
  script("/v1/account", 200, padded(cap + 1));
  auto oversized =
      account::request_with(service_.base_url(), "/v1/account", "GET", std::nullopt, "t");
  ASSERT_FALSE(oversized.has_value());
  // The account request names the same failure differently: "service_unavailable" where the
  // sign-in client says "network".
  EXPECT_EQ(oversized.error(), "service_unavailable");
}

// Relies on nothing listening on port 1 of the local machine, so the connection fails and no reply
// exists.
TEST(AuthNetwork, NoServiceIsNetwork) {
  auto c = AuthClient::create("http://127.0.0.1:1", AuthSettings{});
  EXPECT_EQ(c->request_code("a@b.c", "en").error().code(), "network");
}

}  // namespace
}  // namespace zarn::auth
