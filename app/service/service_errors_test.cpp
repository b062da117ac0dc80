/*
 * Runs limit_code over a table of JSON bodies, from the accepted codes to near misses in case,
 * spacing, type and nesting.
 */
#include "app/service/service_errors.hpp"

#include <gtest/gtest.h>

namespace zarn::service_errors {
namespace {

// The value 18446744073709551615 is the largest unsigned 64-bit number, so it shows that the time
// is not narrowed on the way. 1e3 is a whole number, but JSON parsing makes it floating point, so
// it adds no suffix.
TEST(LimitCode, PicksAccountAndAvailabilityCodes) {
  struct Case {
    const char* body;
    // nullopt stands for a body that carries no known code, which differs from a known code
    // without a usable time.
    std::optional<std::string> want;
  } cases[] = {
      {R"({"error":{"type":"session_replaced"}})", "session_replaced"},
      {R"({"error":{"type":"account_deleted","message":"x"}})", "account_deleted"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":1767225600}})",
       "service_budget_paused:1767225600"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":18446744073709551615}})",
       "service_budget_paused:18446744073709551615"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":0}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":-5}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":1.5}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":1e3}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":"17"}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused","resumesAt":null}})", "service_budget_paused"},
      {R"({"error":{"type":"service_budget_paused"}})", "service_budget_paused"},
      {R"({"error":{"type":"Session_Replaced"}})", std::nullopt},
      {R"({"error":{"type":" session_replaced"}})", std::nullopt},
      {R"({"error":{"type":"rate_limited"}})", std::nullopt},
      {R"({"error":"session_replaced"})", std::nullopt},
      {R"({"type":"session_replaced"})", std::nullopt},
      {R"({"error":{"type":7}})", std::nullopt},
      {R"(["session_replaced"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing body in the output, since all cases share the same assertions.
    SCOPED_TRACE(c.body);
    auto body = json::parse(c.body);
    // Has to stop the test on a table entry that is not valid JSON, because the next line
    // dereferences body.
    ASSERT_TRUE(body);
    EXPECT_EQ(limit_code(*body), c.want);
  }
}

}  // namespace
}  // namespace zarn::service_errors
