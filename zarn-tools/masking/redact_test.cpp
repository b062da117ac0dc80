#include "zarn-tools/masking/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zarn-tools/testing/sample_output.hpp"
#include "zarn-tools/text/regex.hpp"

namespace zarn::tools::redact {
namespace {

struct MaskCase {
  std::string_view name;
  std::string_view input;
  std::string_view want;  // empty: unchanged
};

constexpr MaskCase kMaskCases[] = {
    {"plain_text", "hello world, nothing here", ""},
    {"empty", "", ""},
    {"two_complete_key_blocks",
     "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOE\n"
     "-----END RSA PRIVATE KEY-----\nmiddle\n-----BEGIN PRIVATE KEY-----\nabc\n"
     "-----END PRIVATE KEY-----\nafter",
     "before\n[REDACTED PRIVATE KEY]\nmiddle\n[REDACTED PRIVATE KEY]\nafter"},
    {"pgp_block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nxyz\n-----END PGP PRIVATE KEY BLOCK-----",
     "[REDACTED PRIVATE KEY]"},
    {"password_option_keeps_following_options",
     "run tool --password=hunter2secret --verbose name=x",
     "run tool --password=[REDACTED] --verbose name=x"},
    {"password_value_before_setting", "db password: s3cret user=ann",
     "db password: [REDACTED] user=ann"},
    {"pwd_paths_stay", "PWD=/Users/ann/src OLDPWD=~/x", ""},
    {"pwd_drive_path_stays", "cmd pwd=C:\\Users\\x", ""},
    {"pwd_colon_after_non_ascii_letter_stays", "pwd=\u00e9:/x", ""},
    {"password_path_value_masked", "password=/Users/ann/src", "password=[REDACTED]"},
    {"password_setting_about_passwords", "password_min_length: 12", ""},
    {"password_safe_word", "password: prompt", ""},
    {"password_already_masked", "password = [REDACTED]", ""},
    {"password_label_mask_safe", "Password: \"[REDACTED API KEY]\"", ""},
    {"secret_writer_template_stays",
     "API_KEY={{value}} password: {{value}} \"token\": \"{{value}}\" secret='{{value}}'", ""},
    {"template_with_more_is_masked", "API_KEY={{value}}x password: {{other}}",
     "API_KEY=[REDACTED] password: [REDACTED]"},
    {"quoted_secret_short_plain", "secret = \"abc12\"", ""},
    {"quoted_secret_long", "secret = \"abc123\"", "secret = \"[REDACTED]\""},
    {"quoted_secret_other_char", "secret = 'ab-c'", "secret = '[REDACTED]'"},
    {"quoted_password_short_still_masked", "password = \"abc\"", "password = \"[REDACTED]\""},
    {"xml_star_stays_x_masked", "<Password>*</Password> <Password>x</Password>",
     "<Password>*</Password> <Password>[REDACTED]</Password>"},
    {"xml_value_element",
     "<AdministratorPassword>\n  <Value>Pa55</Value>\n</AdministratorPassword>",
     "<AdministratorPassword>\n  <Value>[REDACTED]</Value>\n</AdministratorPassword>"},
    {"xml_key_value_attribute", "<add key=\"DbPassword\" value=\"hunter2\"/>",
     "<add key=\"DbPassword\" value=\"[REDACTED]\"/>"},
    {"mysql_joined_password", "mysql -u root -phunter2 -P 3306 db",
     "mysql -u root -p[REDACTED] -P 3306 db"},
    {"curl_user_password", "curl -u bob:s3cret https://example.com",
     "curl -u bob:[REDACTED] https://example.com"},
    {"authorization_any_length", "Authorization: Bearer abc", "Authorization: Bearer [REDACTED]"},
    {"bearer_short_stays", "the bearer abcdef of the card", ""},
    {"bearer_long", "got bearer abcdefghijklmnopqrstuvwxyz", "got bearer [REDACTED]"},
    {"url_credentials", "see https://bob:pass@example.com/path",
     "see [REDACTED URL CREDENTIALS]example.com/path"},
    {"cookie_line", "Cookie: session=abcdef; other=1\nnext", "Cookie: [REDACTED]\nnext"},
    {"netrc", "machine h login ann password s3cret", "machine h login ann password [REDACTED]"},
    {"registry_value", "    DefaultPassword    REG_SZ    hunter2\n    KeyboardDelay    REG_SZ    1",
     "    DefaultPassword    REG_SZ    [REDACTED]\n    KeyboardDelay    REG_SZ    1"},
    {"registry_keyboard_stays", "    KeyboardLayoutKey    REG_SZ    00000409", ""},
    {"name_value_tests", "KEYBOARD_LAYOUT=us app_pw=hunter2 PWD=/x OLD_PWD=/y db-pw=none",
     "KEYBOARD_LAYOUT=us app_pw=[REDACTED] PWD=/x OLD_PWD=/y db-pw=none"},
    {"name_value_key", "api_key=ABCDEFGHIJKLMNOP1234 ", "api_key=[REDACTED] "},
    {"json_fields", R"({"auth": "dXNlcjpwYXNz", "password": "x", "token": "abcdefghij"})",
     R"({"auth": "[REDACTED]", "password": "x", "token": "[REDACTED]"})"},
    {"escaped_json_field", R"({"body":"{\"client_secret\":\"abc-def-ghi\"}"})",
     R"({"body":"{\"client_secret\":\"[REDACTED]\"}"})"},
    {"aws",
     "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nAKIAIOSFODNN7EXAMPLE",
     "aws_secret_access_key = [REDACTED]\n[REDACTED AWS KEY ID]"},
    {"jwt", "tok eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N end",
     "tok [REDACTED JWT] end"},
    {"vendor_tokens",
     "ghp_abcdefghijklmnopqrstuvwxyz0123456789 xoxb-1234567890-abc sk-proj-abcdefghijklmnopqrstu",
     "[REDACTED GITHUB TOKEN] [REDACTED TOKEN] [REDACTED API KEY]"},
    {"more_vendor_tokens",
     "glpat-abcdefghij0123456789 npm_abcdefghijklmnopqrstuvwxyz0123456789 "
     "AIzaSyA1234567890abcdefghijklmnopqrstuv https://hooks.slack.com/services/T0/B1/xyz",
     "[REDACTED TOKEN] [REDACTED TOKEN] [REDACTED API KEY] [REDACTED SLACK WEBHOOK]"},
    {"wifi_psk", "wpa_psk=correcthorse\npsk: none", "wpa_psk=[REDACTED]\npsk: none"},
    {"connection_string", "DefaultEndpointsProtocol=https;AccountName=x;AccountKey=abc/def==;",
     "DefaultEndpointsProtocol=https;AccountName=x;AccountKey=[REDACTED];"},
    {"putty_private_lines", "Private-Lines: 2\nAAAA\nBBBB\nPrivate-MAC: 00ff",
     "Private-Lines: 2\n[REDACTED]\nPrivate-MAC: 00ff"},
    {"wifi_profile_key", "    Key Content            : hunter22   \nnext",
     "    Key Content            : [REDACTED]\nnext"},
    {"label_not_expanded", "AKIAIOSFODNN7EXAMPL$1", ""},
    // A failed start inside a word must not hide a later command.
    {"mysql_after_word", "Smysql mysql -p(", "Smysql mysql -p[REDACTED]"},
    {"curl_after_longer_word", "curlx curl -u a:b", "curlx curl -u a:[REDACTED]"},
    {"mysql_after_invalid_byte", "mysql\xFFmysql -pb", "mysql\xFFmysql -p[REDACTED]"},
    {"token_run", "xtoken.token.api_token=abcdefghijklmnopqrstu",
     "xtoken.token.api_token=[REDACTED]"},
    {"kelvin_sign_key",
     "\xE2\x84\xAA"
     "ey: 0123456789abcdef0123456789abcdef",
     "\xE2\x84\xAA"
     "ey: [REDACTED]"},
};

TEST(RedactSecrets, MasksWhatTheRulesRecognise) {
  for (const auto& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    auto got = redact_if_needed(c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
    // Masking what is already masked changes nothing.
    std::string once = redact_secrets(c.input);
    EXPECT_EQ(redact_secrets(once), once);
    EXPECT_EQ(redact_if_needed_exhaustive(c.input), got);
  }
}

TEST(RedactSecrets, ShortcutAgreesWithFullSearchOnToolOutput) {
  for (std::size_t every : {0, 4096, 700}) {
    SCOPED_TRACE(every);
    std::string text = testing::sample_output(256 * 1024, every);
    auto fast = redact_if_needed(text);
    EXPECT_EQ(fast, redact_if_needed_exhaustive(text));
    EXPECT_EQ(fast.has_value(), every != 0);
    if (fast) {
      EXPECT_EQ(fast->find("hunter2secret"), std::string::npos);
      EXPECT_EQ(fast->find("ghp_abc"), std::string::npos);
      EXPECT_FALSE(redact_if_needed(*fast).has_value());
    }
  }
}

// U+180E is not Unicode White_Space: inside a value it is part of the
// value, and the whole value is masked.
TEST(RedactSecrets, MongolianVowelSeparatorIsNotWhiteSpace) {
  constexpr std::string_view kSep = "\u180E";
  struct Case {
    std::string_view name;
    std::string input, want;
  };
  const std::string sep(kSep);
  const Case cases[] = {
      {"name_value", "token=abcd" + sep + "efgh1234 next", "token=[REDACTED] next"},
      {"url_password", "see https://bob:pa" + sep + "ss@example.com/x",
       "see [REDACTED URL CREDENTIALS]example.com/x"},
      {"login_password", "machine h login ann password s3" + sep + "cret",
       "machine h login ann password [REDACTED]"},
      {"bearer", "Authorization: Bearer abc" + sep + "defghijklmnopqrstu",
       "Authorization: Bearer [REDACTED]"},
      // Real white space still ends a value.
      {"no_break_space_ends", "token=abcd\u00A0rest", "token=[REDACTED]\u00A0rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.want);
    EXPECT_EQ(redact_if_needed_exhaustive(c.input), c.want);
  }
}

// A rule whose search stops at its limit cannot tell where its next match
// is: nothing after the stop may stay in clear.
TEST(RedactSecrets, StoppedSearchMasksTheRest) {
  // Ordinary text under a limit so low that every complex rule stops.
  regex::StepLimitForTesting tight(1);
  const std::string text = "config: mysql -u root -phunter2secret\npassword=s3cretvalue";
  auto fast = redact_secrets(text);
  EXPECT_EQ(fast.find("hunter2"), std::string::npos) << fast;
  EXPECT_EQ(fast.find("s3cret"), std::string::npos) << fast;
  EXPECT_TRUE(fast.starts_with("config: ")) << fast;  // text before the stop stays
  auto full = redact_if_needed_exhaustive(text).value_or(text);
  EXPECT_EQ(full.find("hunter2"), std::string::npos) << full;
  EXPECT_EQ(full.find("s3cret"), std::string::npos) << full;
}

TEST(RedactSecrets, RepeatsPassesUntilSettled) {
  // The XML rule only matches once the Wi-Fi key rule has masked the "<"
  // that blocked it; a second pass finishes the job.
  const std::string text = "<Password> x wpa_psk=a<b>w</c>\"q</d>";
  int passes = 0;
  auto once = redact_if_needed(text, passes);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(*once, "<Password>[REDACTED]</d>");
  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(redact_if_needed(*once).has_value());

  // Each pass shortens a chain of fragments by one; the bound stops it.
  std::string chain = "password=";
  for (int i = 0; i < 40; ++i) chain += "\\ -";
  redact_if_needed(chain, passes);
  EXPECT_EQ(passes, kMaxPasses);
}

TEST(RedactSecrets, HostileInputFinishes) {
  // Shapes that make backtracking patterns quadratic or deep.
  const std::string shapes[] = {
      std::string(200000, 'a') + "token",
      "mysql " + std::string(100000, 'x') + std::string(50000, ' '),
      std::string(100000, '"') + "password\":\"" + std::string(100000, '\\'),
      "\"secret\": \"" + std::string(300000, 'a'),
      std::string(50000, '=') + std::string(50000, 'a'),
  };
  for (const auto& s : shapes) {
    auto out = redact_secrets(s);
    EXPECT_EQ(redact_secrets(out), out);
  }
  std::string markers;
  for (int i = 0; i < 5000; ++i) markers += "-----BEGIN PRIVATE KEY----- x\nsome words here\n";
  EXPECT_EQ(redact_secrets(redact_secrets(markers)), redact_secrets(markers));
}

struct PemCase {
  std::string_view name, input, want;
};

constexpr PemCase kPemCases[] = {
    {"marker_at_end", "tail -----BEGIN RSA PRIVATE KEY-----", "tail [REDACTED PRIVATE KEY]"},
    {"data_then_two_prose_lines",
     "-----BEGIN PRIVATE KEY-----\n"
     "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
     "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu\n"
     "NMoSfm76oqFvAp8Gy0iz5sxjZmSnXyCdPEovGhLa0VzMaQ8s+CLOyS56YyCFGeJZ\nqgtzJ6GR3eqoYSW9b9\n"
     "This is the first sentence.\nAnd here is the second one.\n",
     "[REDACTED PRIVATE KEY]\nThis is the first sentence.\nAnd here is the second one.\n"},
    {"one_prose_line_then_end",
     "-----BEGIN PRIVATE "
     "KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
     "That was the key.",
     "[REDACTED PRIVATE KEY]\nThat was the key."},
    {"prose_between_data_groups",
     "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nnot really key data\n"
     "BKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\nfirst ordinary line\nsecond ordinary line\n"
     "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3S\n",
     "[REDACTED PRIVATE KEY]\nfirst ordinary line\nsecond ordinary line\n"
     "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3S\n"},
    {"escaped_breaks_in_json",
     R"({"k":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\r\nBKcwggSjAgEAAoIBAQC7\n","x":1})",
     R"({"k":"[REDACTED PRIVATE KEY]\n","x":1})"},
    {"legacy_headers",
     "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,ABCDEF\n\n"
     "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lg\nPlease see the manual.\nIt explains everything.",
     "[REDACTED PRIVATE KEY]\nPlease see the manual.\nIt explains everything."},
    {"closing_quote_stays", "x = '-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEF',\n",
     "x = '[REDACTED PRIVATE KEY]',\n"},
    {"punctuation_line_and_short_word",
     "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n----------\nqgtzJ\n"
     "Two words here.\nAnd two more.",
     "[REDACTED PRIVATE KEY]\nTwo words here.\nAnd two more."},
};

TEST(RedactUnterminatedPem, MasksMarkerAndKeyData) {
  for (const auto& c : kPemCases) {
    SCOPED_TRACE(c.name);
    auto got = redact_unterminated_pem(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(redact_unterminated_pem("no marker here").has_value());
}

TEST(RedactUnterminatedPem, GivesUpAfterTheScanLimit) {
  std::string text = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 2000; ++i) text += "----------\n";
  text += "visible afterwards?\n";
  EXPECT_EQ(redact_unterminated_pem(text), "[REDACTED PRIVATE KEY]");
}

TEST(RedactUnterminatedPem, SecondMarkerInsideMaskedRegion) {
  std::string text =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----BEGIN PRIVATE KEY-----\n"
      "BKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\nOne line of words.\nAnother line of words.\n"
      "-----BEGIN PRIVATE KEY-----\n";
  EXPECT_EQ(redact_unterminated_pem(text),
            "[REDACTED PRIVATE KEY]\nOne line of words.\nAnother line of words.\n"
            "[REDACTED PRIVATE KEY]\n");
}

TEST(LineHelpers, WordsRunsAndWrapping) {
  auto words = line_words("  12: - two words");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "two");
  EXPECT_EQ(words[0].offset, 8u);
  EXPECT_EQ(words[1].text, "words");
  auto seven = line_words("1234567: x");
  ASSERT_EQ(seven.size(), 2u);
  EXPECT_EQ(seven[0].text, "1234567:");
  EXPECT_EQ(line_words("3. a + b").size(), 2u);

  std::string run(20, 'A');
  EXPECT_EQ(last_data_run_end(run + " abcd"), 25u);
  EXPECT_EQ(last_data_run_end(run + " abc"), 20u);
  EXPECT_EQ(last_data_run_end("\"" + run + "\","), 21u - 0u);
  EXPECT_FALSE(last_data_run_end("short words only").has_value());

  EXPECT_EQ(unwrapped("[\"é\"],|(\\)"), "  é       ");
}

}  // namespace
}  // namespace zarn::tools::redact
