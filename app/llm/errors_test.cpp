/*
 * Pins down how failed replies are read, mostly through tables of input and expected result: the
 * retry wait, the two yes-or-no tests, the failure codes and the context snapshot. Bodies are
 * literal JSON or plain text and headers are built in memory, so nothing goes over the network.
 */
#include "app/llm/errors.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::llm_client::errors {
namespace {

// The name is given in lower case because Headers::get compares names exactly.
http::Headers retry_after(std::string v) {
  http::Headers h;
  h.add("retry-after", std::move(v));
  return h;
}

TEST(ServiceErrors, RetryAfterSeconds) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // Covers trimming, the optional plus sign, refused signs and suffixes, and both sides of the
  // 64-bit limit: the largest value is read, one more is refused.
  const Case cases[] = {{"30", 30},
                        {"  30\t", 30},
                        {"+5", 5},
                        {"-5", std::nullopt},
                        {"5s", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", std::nullopt},
                        {"5\x01", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The trace above names the failing value, as all rows share this one line.
    EXPECT_EQ(parse_retry_after(retry_after(c.value)), c.want);
  }
  EXPECT_EQ(parse_retry_after({}), std::nullopt);
}

TEST(ServiceErrors, TransientAndContextLimitTests) {
  EXPECT_TRUE(is_transient_outage(503, "<html>"));
  EXPECT_TRUE(is_transient_outage(529, R"({"error":{"type":"gateway_not_ready"}})"));
  EXPECT_TRUE(is_transient_outage(502, R"({"error":{"type":7}})"));  // a number is no type
  EXPECT_FALSE(is_transient_outage(502, R"({"error":{"type":""}})"));
  // An error given as a bare string counts as a type, and this one is not among the three
  // transient ones.
  EXPECT_FALSE(is_transient_outage(503, R"({"error":"maintenance"})"));
  EXPECT_FALSE(is_transient_outage(500, "<html>"));
  EXPECT_TRUE(is_context_limit_error(400, "PROMPT IS TOO LONG"));
  EXPECT_TRUE(is_context_limit_error(413, "exceeds maximum context length"));
  // The wording matches, but only 400 and 413 are looked at.
  EXPECT_FALSE(is_context_limit_error(500, "prompt is too long"));
}

TEST(ServiceErrors, FailureCodes) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::uint64_t> retry_after;
    std::string want;
  };
  // The rows show the two shapes of a result: JSON with code, step and status where the status
  // decided, and a bare code where the body did. The two 503 rows differ only in that.
  const Case cases[] = {
      {503, "<html>", std::nullopt,
       R"({"code":"service_unavailable","step":"messages","detail":"status=503"})"},
      {503, R"({"error":{"type":"server_busy"}})", std::nullopt, "service_unavailable"},
      {502, R"({"error":{"type":""}})", std::nullopt, "service_unavailable"},
      {400, R"({"error":"request_too_large"})", std::nullopt, "context_limit_reached"},
      {500, R"({"error":"images_disabled"})", std::nullopt, "images_disabled"},
      {429, R"({"error":{"type":"rate_limited"}})", 120, "rate_limited:120"},
      {429, R"({"error":{"type":"estimate_in_progress"}})", 99999, "rate_limited:3600"},
      {429, R"({"error":{"type":"rate_limited"}})", std::nullopt, "rate_limited:0"},
      {429, "", std::nullopt, "session_busy"},
      {401, "", std::nullopt,
       R"({"code":"not_signed_in","step":"messages","detail":"status=401"})"},
      {407, "", std::nullopt,
       R"({"code":"network_proxy","step":"messages","detail":"status=407"})"},
      {403, R"({"error":{"type":"account_deleted"}})", std::nullopt, "account_deleted"},
      {418, "", std::nullopt,
       R"({"code":"service_unavailable","step":"messages","detail":"status=418"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(request_error_detail(c.status, c.body, c.retry_after, "messages", {}), c.want);
  }
  // The short form passes no step, so the envelope has no "step" member.
  EXPECT_EQ(request_error(500, ""), R"({"code":"service_unavailable","detail":"status=500"})");
}

TEST(ServiceErrors, ContextApiErrorKeepsOnlyValidSnapshots) {
  const std::string good =
      R"({"policyVersion":"zarn-context-v1","inputTokens":61440,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"blocked","countingMethod":"deepseek-v4.1-estimate","reservationMicrousd":0})";
  // Splices the snapshot text in unquoted, so ctx must itself be valid JSON.
  auto with_context = [&](const std::string& type, const std::string& ctx) {
    return json::parse(R"({"error":{"type":")" + type + R"("},"context":)" + ctx + "}").value();
  };
  auto e = context_api_error(with_context("context_limit_reached", good));
  EXPECT_EQ(e.code, "context_limit_reached");
  // ASSERT stops the test here, since the next line would dereference an empty optional.
  ASSERT_TRUE(e.context);
  EXPECT_EQ(e.context->level, context::ContextLevel::Blocked);
  std::string wrong_level = good;
  // The level now says "normal" while inputTokens still equals inputLimit (61440), and that
  // contradiction makes the snapshot be dropped.
  wrong_level.replace(wrong_level.find("blocked"), 7, "normal");
  e = context_api_error(with_context("odd", wrong_level));
  EXPECT_EQ(e.code, "context_estimate_unavailable");
  EXPECT_FALSE(e.context);
  EXPECT_EQ(context_api_error(json::parse(R"({"error":"request_too_large"})").value()).code,
            "context_limit_reached");
  EXPECT_EQ(context_api_error(json::Value()).code, "context_estimate_unavailable");
  // The snapshot is the good one from above, yet it is missing from the result: this type is
  // answered as a limit code, before the context is read.
  EXPECT_EQ(
      context_api_error(
          json::parse(R"({"error":{"type":"session_replaced"},"context":)" + good + "}").value())
          .context,
      std::nullopt);
}

}  // namespace
}  // namespace zarn::agent::llm_client::errors
