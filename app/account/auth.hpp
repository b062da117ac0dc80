// The only client of the service's sign-in API: code request, verification,
// refresh with retries and logout, each answer validated before anyone sees
// it; the five sign-in settings; the sign-in generation counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/account/transport.hpp"
#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::auth {

struct AuthSettings {
  std::chrono::seconds timeout{10};
  std::chrono::seconds request_code_timeout{40};
  std::chrono::seconds refresh_margin{60};
  std::uint32_t refresh_attempts = 2;
  std::chrono::milliseconds refresh_retry_delay{1000};

  // All five variables are checked; the messages of every invalid one are
  // joined with "; " in table order.
  static std::expected<AuthSettings, std::string> from_lookup(const env::Lookup& lookup);
};

// Start-up: stores the settings once (a later call keeps the first value).
void set_settings(const AuthSettings& settings);
// The stored settings; when none were stored, the environment read now, or
// the defaults of all five when any is invalid.
AuthSettings settings();

// Raised by every sign-in completion and sign-out; operations that span a
// wait note it when they start and refuse their result when it has moved.
std::atomic<std::uint64_t>& generation();

struct CodePolicy {
  std::string challenge_id;  // never shown to the window
  std::uint32_t code_length = 0;
  std::uint64_t expires_in_seconds = 0;
  std::uint64_t resend_after_seconds = 0;
  std::uint32_t max_attempts = 0;
  bool delivery_unknown = false;

  // {"deliveryUnknown", "codeLength", "expiresInSeconds", "resendAfterSeconds",
  // "maxAttempts"}, without the challenge id.
  json::Ordered window_form() const;
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;  // as received
  std::uint64_t expires_in = 0;
};

struct HttpError {
  std::uint16_t status = 0;
  std::string error_type;
  std::optional<std::uint64_t> retry_after;
  std::optional<std::uint64_t> attempts_remaining;
  std::optional<CodePolicy> policy;  // only for "mail_delivery_unknown"
};
struct NetworkError {};
struct InvalidResponse {};

struct AuthError {
  std::variant<HttpError, NetworkError, InvalidResponse> kind;
  // The code text for the window.
  std::string code() const;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

struct Refreshed {
  Tokens tokens;
};
struct RefreshInvalid {};
struct RefreshReplaced {};
struct RefreshTransient {};
using RefreshOutcome = std::variant<Refreshed, RefreshInvalid, RefreshReplaced, RefreshTransient>;

// Pauses between refresh attempts; tests give one that records instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// One client of the sign-in API; shares nothing mutable, built per command.
class AuthClient {
 public:
  static AuthResult<AuthClient> create(std::string_view base_url, AuthSettings settings);

  AuthResult<json::Value> call(std::string_view path, const json::Value& body,
                               std::chrono::milliseconds timeout,
                               std::optional<std::string_view> bearer) const;
  // Locale is normalised before it is sent.
  AuthResult<CodePolicy> request_code(std::string_view email, std::string_view locale) const;
  AuthResult<Tokens> verify(std::string_view email, std::string_view challenge_id,
                            std::string_view code) const;
  RefreshOutcome refresh(std::string_view refresh_token) const;
  AuthResult<void> logout(std::optional<std::string_view> access_token,
                          std::optional<std::string_view> refresh_token) const;

  const std::string& base_url() const { return base_url_; }
  const AuthSettings& settings() const { return settings_; }
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  AuthClient(std::string base_url, AuthSettings settings)
      : base_url_(std::move(base_url)), settings_(settings) {}
  std::string base_url_;
  AuthSettings settings_;
  Sleeper sleeper_;
};

// The error of an answer: its "error" object's type, Retry-After seconds
// (the object's own before the header's), attempts and delivery policy.
HttpError http_error(std::uint16_t status, const json::Value& parsed,
                     std::optional<std::uint64_t> header_retry);
AuthResult<CodePolicy> parse_policy(const json::Value& value);
AuthResult<Tokens> parse_tokens(const json::Value& value);
std::string normalize_locale(std::string_view locale);
// Whole seconds of a Retry-After value (delta-seconds only); none otherwise.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);
// 1 to 512 bytes of ASCII letters, digits, "-" and "_".
bool is_token_text(std::string_view token);
// Any standard text form (plain, hyphenated, braced, urn:uuid:) to the
// lowercase hyphenated one; none when it is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace zarn::auth
