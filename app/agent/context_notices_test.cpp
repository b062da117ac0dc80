/*
 * Compares complete notice texts, so a change in wording, key order or spacing fails a case. Two
 * helpers build the expected cards that recur, for a busy service and for the general stop; the
 * other cards are written out in full. Inputs cover both bare codes and JSON envelopes.
 */
#include "app/agent/context_notices.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::context_notices {
namespace {

constexpr std::string_view kBusy =
    R"({"kind":"info","summary":"Zarn's AI service is busy right now. The accepted user message and completed work are saved. No automatic retry was made; please wait {} and try again."})";

std::string busy(std::string_view wait) {
  std::string out(kBusy);
  // The card's own opening brace is followed by a quote, so the first "{}" found is the place for
  // the wait.
  out.replace(out.find("{}"), 2, wait);
  return out;
}

std::string generic(std::string_view code, std::string_view detail = {}) {
  std::string out = "{";
  // The detail comes before "kind" because keys are expected in alphabetical order; without a
  // detail the key is absent, not empty.
  if (!detail.empty()) out += R"("detail":")" + std::string(detail) + R"(",)";
  out +=
      R"("kind":"info","summary":"The next model request stopped with )" + std::string(code) +
      R"(. The accepted user message and completed work are saved. No automatic retry was made; try again later or shorten the request."})";
  return out;
}

TEST(ContextNotices, StopMessages) {
  struct Case {
    // These views point at string literals, which outlive the table.
    std::string_view name, input;
    std::string want;
  };
  // The rate cases mark the edges of the wait: 7200 is capped, but the 21-digit number overflows
  // 64 bits and gets the general notice. A suffix after the colon is accepted for session_replaced
  // and not for service_unavailable. The outage envelope also has a "retry" key, which must not
  // reach the card.
  const Case cases[] = {
      {"rate_30", "rate_limited:30", busy("30 seconds")},
      {"rate_capped", "rate_limited:7200", busy("3600 seconds")},
      {"rate_plus", "rate_limited:+45", busy("45 seconds")},
      {"rate_zero", "rate_limited:0", busy("a moment")},
      {"rate_empty", "rate_limited:", busy("a moment")},
      {"rate_minus", "rate_limited:-5", generic("context_estimate_unavailable")},
      {"rate_plus_only", "rate_limited:+", generic("context_estimate_unavailable")},
      {"rate_letters", "rate_limited:soon", generic("context_estimate_unavailable")},
      {"rate_huge", "rate_limited:123456789012345678901", generic("context_estimate_unavailable")},
      {"replaced", "session_replaced:3",
       R"({"code":"session_replaced:3","kind":"info","summary":"You signed in to Zarn on another computer, so you were signed out here. Sign in again to continue on this computer."})"},
      {"deleted", "account_deleted",
       R"({"code":"account_deleted","kind":"info","summary":"This account was deleted."})"},
      {"outage_envelope",
       R"({"code":"service_unavailable","step":"estimate","detail":"status=503","retry":true})",
       R"({"code":"service_unavailable","detail":"status=503","kind":"info","step":"estimate","summary":"Zarn's AI service is temporarily unavailable. The accepted user message and completed work are saved. No automatic retry was made; try again in a minute."})"},
      {"network", "network_timeout",
       R"({"code":"network_timeout","kind":"info","summary":"Zarn's AI service could not be reached. The accepted user message and completed work are saved. No automatic retry was made; try again in a minute."})"},
      {"outage_with_status", "service_unavailable:503", generic("context_estimate_unavailable")},
      {"login", "login_required", generic("login_required")},
      {"generic_detail", R"({"code":"internal","detail":"boom"})",
       generic("context_estimate_unavailable", "boom")},
      {"envelope_without_code", R"({"step":"x"})", generic("context_estimate_unavailable")},
  };
  for (const auto& c : cases) {
    // Several cases share the same expected text, so the name tells which input failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context_estimate_stopped_message(c.input), c.want);
  }
  EXPECT_EQ(
      context_boundary_message(),
      R"({"kind":"info","summary":"This conversation reached its context limit after the completed tool batch. The user message and completed results are saved. Older context could not be reduced further automatically. Try a shorter request. Pending actions remain subject to current safety checks."})");
}

}  // namespace
}  // namespace zarn::agent::context_notices
