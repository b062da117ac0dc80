/*
 * Checks two helpers of the sign-in commands: how a typed address is normalized or refused, and
 * when a pending code is offered again. The resume test passes its own pending login and its own
 * "now", so no time has to go by.
 */
#include "app/account/login.hpp"

#include <gtest/gtest.h>

namespace zarn::commands::subscription {
namespace {

TEST(NormalizeEmail, TrimsLowersAndRefuses) {
  EXPECT_EQ(normalize_email("  Ada@Example.COM\t"), "ada@example.com");
  // Trimming and lower-casing cover more than ASCII: the no-break space goes and "À" becomes "à".
  EXPECT_EQ(normalize_email("\u00a0ÀDA@example.com"), "àda@example.com");
  EXPECT_EQ(normalize_email("a@b@c.d"), "a@b@c.d");  // a second "@" is not refused
  const std::string long_local(246, 'a');            // 255 bytes in all
  EXPECT_EQ(normalize_email(long_local + "@b.c.de.f"),
            std::unexpected(std::string("invalid_email")));
  EXPECT_TRUE(normalize_email(std::string(245, 'a') + "@b.c.de.f").has_value());  // 254 bytes
  // The last entry is split in two literals because a \x escape takes in the hex digits after it,
  // and "d" and "a" are hex digits.
  for (const char* refused :
       {"", "ada", "@example.com", "ada@example", "ada@.example.com", "ada@example.com.",
        "a da@example.com", "a\tda@example.com", "a\u2003da@example.com",
        "a\x7f"
        "da@example.com"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(normalize_email(refused), std::unexpected(std::string("invalid_email")));
  }
}

TEST(ResumePending, ReusesALiveCodeOfTheSameAddress) {
  const auto t0 = Clock::now();
  auth::CodePolicy policy{"c", 6, 600, 60, 5, true};
  std::optional<PendingLogin> pending = PendingLogin{"a@b.c", policy, t0, false};

  // Remaining times round up: 540.2 s left is told as 541 and 0.2 s as 1, so a wait is not
  // reported over early.
  auto later = resume_pending(pending, "a@b.c", t0 + std::chrono::milliseconds(59800));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(json::dump(*later), R"({"deliveryUnknown":true,"codeLength":6,"expiresInSeconds":541,)"
                                R"("resendAfterSeconds":1,"maxAttempts":5,"resumed":true})");
  auto after_resend = resume_pending(pending, "a@b.c", t0 + std::chrono::seconds(61));
  EXPECT_EQ((*after_resend)["resendAfterSeconds"], 0);
  auto nearly = resume_pending(pending, "a@b.c", t0 + std::chrono::milliseconds(599800));
  EXPECT_EQ((*nearly)["expiresInSeconds"], 1);

  // The end is exclusive: at exactly 600 s the code no longer counts as live.
  EXPECT_FALSE(resume_pending(pending, "a@b.c", t0 + std::chrono::seconds(600)));
  EXPECT_FALSE(resume_pending(pending, "other@b.c", t0));
  EXPECT_FALSE(resume_pending(std::nullopt, "a@b.c", t0));
  pending->exhausted = true;
  EXPECT_FALSE(resume_pending(pending, "a@b.c", t0));
  pending->exhausted = false;
  pending->policy.expires_in_seconds = UINT64_MAX;  // no representable deadline
  EXPECT_FALSE(resume_pending(pending, "a@b.c", t0));
}

}  // namespace
}  // namespace zarn::commands::subscription
