/*
 * Checks the level thresholds, the validity rule and the JSON form of a context snapshot, all in
 * memory. Most values sit directly on a limit or one step beside it, so a changed comparison or
 * rounding shows at once. The tests start from a snapshot made by from_input_tokens() and change
 * or convert it.
 */
#include "app/llm/context.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::llm_client::context {
namespace {

TEST(ContextSnapshot, LocalEstimateLevels) {
  struct Case {
    std::uint32_t tokens;
    ContextLevel want;
  };
  // Pairs on both sides of each threshold for a limit of 61440: 46080 is three quarters, 55296
  // nine tenths. The last case is the largest 32-bit count.
  for (auto c : {Case{46079, ContextLevel::Normal}, Case{46080, ContextLevel::Warning},
                 Case{55295, ContextLevel::Warning}, Case{55296, ContextLevel::Critical},
                 Case{61439, ContextLevel::Critical}, Case{61440, ContextLevel::Blocked},
                 Case{4294967295u, ContextLevel::Blocked}}) {
    SCOPED_TRACE(c.tokens);
    auto s = ContextSnapshot::from_input_tokens(c.tokens, 0);
    EXPECT_EQ(s.level, c.want);
    EXPECT_EQ(s.input_limit, 61440u);
    EXPECT_EQ(s.total_limit, 65536u);
    EXPECT_TRUE(s.is_valid());
  }
  // A second limit shows that the thresholds follow the argument and are not fixed to 61440.
  EXPECT_EQ(level_for_tokens(75000, 100000), ContextLevel::Warning);
  EXPECT_EQ(level_for_tokens(89999, 100000), ContextLevel::Warning);
  EXPECT_EQ(level_for_tokens(90000, 100000), ContextLevel::Critical);
}

TEST(ContextSnapshot, ValidityRule) {
  auto base = ContextSnapshot::from_input_tokens(100, 7);
  EXPECT_TRUE(base.is_valid());
  auto big = base;
  // The upper end of the allowed range: 995904 + 4096 = 1000000. The level stays normal with 100
  // tokens, so the snapshot remains valid.
  big.total_limit = 1'000'000;
  big.input_limit = 995'904;
  EXPECT_TRUE(big.is_valid());
  std::vector<std::pair<const char*, ContextSnapshot>> bad;
  // Each change is made to a fresh copy of base, so one fault cannot hide behind another.
  auto with = [&](const char* name, auto change) {
    auto s = base;
    change(s);
    bad.emplace_back(name, s);
  };
  // Both fields move together: 61439 + 4096 = 65535 keeps the sum right, so only the lower bound
  // on the total can refuse it. The next case does the same just above the upper bound.
  with("total_low", [](auto& s) {
    s.total_limit = 65535;
    s.input_limit = 61439;
  });
  with("total_high", [](auto& s) {
    s.total_limit = 1'000'001;
    s.input_limit = 995'905;
  });
  with("reserve", [](auto& s) { s.output_reserve = 4095; });
  // 61000 + 4096 is 65096 and not 65536; the total itself is still in range.
  with("sum", [](auto& s) { s.input_limit = 61000; });
  with("policy", [](auto& s) { s.policy_version = "zarn-context-v2"; });
  with("method", [](auto& s) { s.counting_method = "tiktoken"; });
  with("level", [](auto& s) { s.level = ContextLevel::Warning; });
  for (auto& [name, s] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s.is_valid());
  }
}

TEST(ContextSnapshot, JsonForm) {
  // 46080 gives a level other than the default, and the reservation is not zero, so a field lost
  // on the way back would break the comparison.
  auto s = ContextSnapshot::from_input_tokens(46080, 12);
  const std::string text = s.to_json_text();
  EXPECT_EQ(
      text,
      R"({"policyVersion":"zarn-context-v1","inputTokens":46080,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"warning","countingMethod":"deepseek-v4.1-estimate","reservationMicrousd":12})");
  auto back = ContextSnapshot::from_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Each object has one fault: a missing reservation, a negative count, an unknown level, a
  // fraction, a number in quotes. The counting method "x" is not what fails them, since reading
  // accepts any string there and leaves the policy to is_valid().
  const char* bad[] = {
      // The same eight values as a list in key order are not a snapshot.
      R"(["zarn-context-v1",1,61440,4096,65536,"normal","deepseek-v4.1-estimate",0])",
      R"({"policyVersion":"zarn-context-v1","inputTokens":1,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"normal","countingMethod":"x"})",
      R"({"policyVersion":"zarn-context-v1","inputTokens":-1,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"normal","countingMethod":"x","reservationMicrousd":0})",
      R"({"policyVersion":"zarn-context-v1","inputTokens":1,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"high","countingMethod":"x","reservationMicrousd":0})",
      R"({"policyVersion":"zarn-context-v1","inputTokens":1.5,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"normal","countingMethod":"x","reservationMicrousd":0})",
      R"({"policyVersion":"zarn-context-v1","inputTokens":"1","inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"normal","countingMethod":"x","reservationMicrousd":0})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ContextSnapshot::from_json_text(b));
  }
}

}  // namespace
}  // namespace zarn::agent::llm_client::context
