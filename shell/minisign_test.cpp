/*
 * Signs small texts with keys generated for the run and checks what verify and parse_public_key
 * make of them. The two keys are shared by the whole suite, so a signature of one can be tried
 * against the other. The refusal cases change one thing at a time and compare the kind of refusal,
 * not its detail.
 */
#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include "shell/testing/signing_key.hpp"
#include "zarn-tools/base/digest.hpp"

namespace zarn::shell::minisign {
namespace {

class Minisign : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the matching tear-down frees both keys after the
  // last one.
  static void SetUpTestSuite() {
    key_ = new testing::SigningKey();
    other_ = new testing::SigningKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static PublicKey public_key(const testing::SigningKey& k) {
    auto parsed = parse_public_key(k.public_key());
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
    return *parsed;
  }
  static testing::SigningKey* key_;
  static testing::SigningKey* other_;
};
testing::SigningKey* Minisign::key_ = nullptr;
testing::SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheSameBytes) {
  const std::string data = "a package\0with a zero byte";
  // 152 base64 characters hold at most 114 bytes. The 42-byte key line alone would take 56, so
  // this is the whole key file with its comment.
  EXPECT_EQ(key_->public_key().size(), 152u);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    auto ok = verify(public_key(*key_), key_->sign(data, legacy), data);
    EXPECT_TRUE(ok.has_value()) << ok.error().detail;
  }
}

TEST_F(Minisign, RefusesTamperingWrongKeysAndBrokenTexts) {
  const std::string data = "the package bytes";
  const std::string sig = key_->sign(data);
  // One changed byte at the same length, so nothing but the signature check can notice it.
  auto tampered = verify(public_key(*key_), sig, "the package bytez");
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().refusal, Refusal::Mismatch);

  auto wrong_key = verify(public_key(*other_), sig, data);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().refusal, Refusal::Mismatch);

  // The trusted comment is covered by the global signature.
  auto file = *digest::base64_decode(sig);
  // Both texts are 12 bytes long, so the file keeps its layout. If the comment were not found,
  // replace would throw and fail the test.
  file.replace(file.find("test release"), 12, "evil release");
  auto comment = verify(public_key(*key_), digest::base64_encode(file), data);
  ASSERT_FALSE(comment.has_value());
  EXPECT_EQ(comment.error().refusal, Refusal::Mismatch);

  EXPECT_EQ(verify(public_key(*key_), "not base64!", data).error().refusal, Refusal::InvalidBase64);
  // This is valid base64, but 0xFF cannot start a UTF-8 character, so it gets past the first check
  // and stops at the second.
  EXPECT_EQ(verify(public_key(*key_), digest::base64_encode("\xff\xfe"), data).error().refusal,
            Refusal::InvalidText);
  // The text is readable but has one line of the four needed, which counts as a mismatch rather
  // than as invalid text.
  EXPECT_EQ(verify(public_key(*key_), digest::base64_encode("untrusted comment: x\n"), data)
                .error()
                .refusal,
            Refusal::Mismatch);
}

TEST_F(Minisign, PublicKeyNeedsAnEd25519KeyLine) {
  EXPECT_FALSE(parse_public_key("").has_value());
  EXPECT_FALSE(parse_public_key(digest::base64_encode("untrusted comment: only\n")).has_value());
  // The decoded text lacks the comment prefix, so the input is taken as a bare key line; its 4
  // decoded bytes fall short of 42.
  EXPECT_FALSE(parse_public_key(digest::base64_encode("RWQ=")).has_value());
}

}  // namespace
}  // namespace zarn::shell::minisign
