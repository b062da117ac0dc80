/*
 * Posts to the sign-in endpoints and turns each reply into a checked value or a typed error. The
 * endpoint methods build a JSON body and go through call, which sorts the outcome into parsed
 * JSON, a network failure, an unreadable success or an HttpError; parse_policy and parse_tokens
 * then check the members of a success. AuthError::code reduces an error to its text. The stored
 * settings and the generation counter are shared by the whole process, and start-up values belong
 * in set_settings before the first settings() call, which otherwise falls back to the environment.
 */
#include "app/account/auth.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "zarn-tools/base/set_once.hpp"

namespace zarn::auth {
namespace {

struct Bound {
  std::string_view name;
  std::uint64_t default_value, min, max;
};
// Row order matters: from_lookup copies values[0] to values[4] into the named fields by position,
// so a moved row would feed the wrong setting. Both limits are inclusive.
constexpr std::array<Bound, 5> kBounds{{
    {"ZARN_AUTH_TIMEOUT_SECONDS", 10, 1, 120},
    {"ZARN_AUTH_REQUEST_CODE_TIMEOUT_SECONDS", 40, 5, 300},
    {"ZARN_AUTH_REFRESH_MARGIN_SECONDS", 60, 0, 3600},
    {"ZARN_AUTH_REFRESH_ATTEMPTS", 2, 1, 5},
    {"ZARN_AUTH_REFRESH_RETRY_DELAY_MS", 1000, 0, 10000},
}};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that n * 10 + d cannot wrap. The largest value is
    // 18446744073709551615: with n at 1844674407370955161 a digit of 5 still passes and a 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A local static is built on first use, so the cell is ready whichever caller comes first.
SetOnce<AuthSettings>& settings_cell() {
  static SetOnce<AuthSettings> cell;
  return cell;
}

// Non-negative whole JSON numbers only (1.0 and -1 are not).
std::optional<std::uint64_t> whole(const json::Value& v) {
  // Parsed non-negative numbers are stored as unsigned, but a value built in code from an int is
  // stored as signed, so both forms have to be accepted.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Reads the CodePolicy members of an object; none when one breaks its rule.
std::optional<CodePolicy> read_policy(const json::Value& o) {
  if (!o.is_object()) return std::nullopt;
  CodePolicy p;
  auto id = o.find("challengeId");
  if (id == o.end() || !id->is_string()) return std::nullopt;
  p.challenge_id = id->get<std::string>();
  // A missing key, a wrong type and a number above max all give the same empty result. The
  // UINT32_MAX limit on two of the calls is what makes the 32-bit casts below lossless.
  auto u = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    auto n = whole(*it);
    if (!n || *n > max) return std::nullopt;
    return n;
  };
  auto length = u("codeLength", UINT32_MAX);
  auto expires = u("expiresInSeconds", UINT64_MAX);
  auto resend = u("resendAfterSeconds", UINT64_MAX);
  auto attempts = u("maxAttempts", UINT32_MAX);
  if (!length || !expires || !resend || !attempts) return std::nullopt;
  p.code_length = static_cast<std::uint32_t>(*length);
  p.expires_in_seconds = *expires;
  p.resend_after_seconds = *resend;
  p.max_attempts = static_cast<std::uint32_t>(*attempts);
  // Optional: when absent the default false stays, but a value that is not a boolean rejects the
  // whole policy.
  if (auto it = o.find("deliveryUnknown"); it != o.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.delivery_unknown = it->get<bool>();
  }
  return p;
}

// read_policy lets an empty challenge id or a code length of 0 through, so both of its callers add
// this check before they use the result.
bool usable_policy(const CodePolicy& p) {
  return !p.challenge_id.empty() && p.code_length >= 1 && p.code_length <= 64;
}

struct KnownType {
  std::string_view type;
  // What AuthError::code appends to the type: 1 the retry seconds, 2 the attempts left, each only
  // when the reply gave one. 0 and 3 append nothing.
  int kind;
};
constexpr std::array<KnownType, 23> kKnownTypes{{
    {"invalid_json", 0},          {"json_required", 0},         {"request_too_large", 0},
    {"invalid_request", 0},       {"method_not_allowed", 0},    {"origin_not_allowed", 0},
    {"invalid_email", 0},         {"invalid_locale", 0},        {"resend_cooldown", 1},
    {"too_many_codes", 1},        {"mail_capacity_reached", 1}, {"mail_unavailable", 0},
    {"mail_delivery_unknown", 3}, {"invalid_code_format", 0},   {"code_incorrect", 2},
    {"code_expired", 0},          {"refresh_token_invalid", 0}, {"refresh_token_reused", 0},
    {"account_deleted", 0},       {"session_replaced", 0},      {"login_required", 0},
    {"rate_limited", 1},          {"service_unavailable", 0},
}};

// Gives -1 for anything but a hex digit; canonical_uuid tests for it before using the result as an
// index.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<AuthSettings, std::string> AuthSettings::from_lookup(const env::Lookup& lookup) {
  std::array<std::uint64_t, 5> values{};
  std::string messages;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    const auto& b = kBounds[i];
    values[i] = b.default_value;
    auto raw = lookup(b.name);
    if (!raw) continue;
    const std::string_view trimmed = env::trim_unicode_space(*raw);
    // A blank value counts as unset: it keeps the default and adds no message.
    if (trimmed.empty()) continue;
    std::optional<std::uint64_t> n;
    // A lone sign leaves n empty and is refused below. One leading "+" is dropped, so "+15" reads
    // as 15, while a "-" stays in the text and fails as a non-digit, which refuses "-0" too.
    if (trimmed != "+" && trimmed != "-") {
      std::string_view digits = trimmed;
      if (digits.front() == '+') digits.remove_prefix(1);
      n = parse_digits(digits);
    }
    if (n && *n >= b.min && *n <= b.max) {
      values[i] = *n;
      continue;
    }
    if (!messages.empty()) messages += "; ";
    messages += fmt::format("{} must be a whole number from {} to {} (got \"{}\")", b.name, b.min,
                            b.max, trimmed);
  }
  // One bad value fails the whole read, and the values already accepted are dropped with it.
  if (!messages.empty()) return std::unexpected(messages);
  AuthSettings s;
  s.timeout = std::chrono::seconds(values[0]);
  s.request_code_timeout = std::chrono::seconds(values[1]);
  s.refresh_margin = std::chrono::seconds(values[2]);
  s.refresh_attempts = static_cast<std::uint32_t>(values[3]);
  s.refresh_retry_delay = std::chrono::milliseconds(values[4]);
  return s;
}

void set_settings(const AuthSettings& settings) { settings_cell().set(settings); }

AuthSettings settings() {
  return settings_cell().get_or_init([] {
    auto read = AuthSettings::from_lookup(env::environment);
    if (read) return *read;
    // Relies on env::no_environment finding nothing: each row then keeps its default, no message
    // forms, and there is a value to dereference.
    return *AuthSettings::from_lookup(env::no_environment);
  });
}

// Returns a reference to the one counter, so a caller that raises it is seen by every later load.
std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The ordered type keeps insertion order, so these assignments fix the member order of the output.
json::Ordered CodePolicy::window_form() const {
  json::Ordered o = json::Ordered::object();
  o["deliveryUnknown"] = delivery_unknown;
  o["codeLength"] = code_length;
  o["expiresInSeconds"] = expires_in_seconds;
  o["resendAfterSeconds"] = resend_after_seconds;
  o["maxAttempts"] = max_attempts;
  return o;
}

// A listed type wins over the status, so "code_expired" on a 503 stays "code_expired". Only an
// unlisted or empty type falls through to the status checks after the loop.
std::string AuthError::code() const {
  if (std::holds_alternative<NetworkError>(kind)) return "network";
  if (std::holds_alternative<InvalidResponse>(kind)) return "invalid_service_response";
  const auto& e = std::get<HttpError>(kind);
  for (const auto& known : kKnownTypes) {
    if (known.type != e.error_type) continue;
    std::string code(known.type);
    if (known.kind == 1 && e.retry_after) code += ":" + std::to_string(*e.retry_after);
    // Tests whether a number is present, not whether it is above zero, so no attempts left gives
    // "code_incorrect:0".
    if (known.kind == 2 && e.attempts_remaining)
      code += ":" + std::to_string(*e.attempts_remaining);
    return code;
  }
  if (e.status >= 500) return "service_unavailable";
  if (e.status == 429) {
    return e.retry_after ? "rate_limited:" + std::to_string(*e.retry_after) : "rate_limited";
  }
  return "invalid_service_response";
}

AuthResult<AuthClient> AuthClient::create(std::string_view base_url, AuthSettings settings) {
  // The transport builds its handle per request; a handle that cannot be
  // built shows up there as a network failure.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // call joins base and path as they are, and the paths begin with a slash, so every trailing
  // slash has to be gone by now.
  return AuthClient(std::string(base), settings);
}

AuthResult<json::Value> AuthClient::call(std::string_view path, const json::Value& body,
                                         std::chrono::milliseconds timeout,
                                         std::optional<std::string_view> bearer) const {
  account::transport::Exchange ex;
  ex.method = "POST";
  ex.url = base_url_ + std::string(path);
  ex.json_body = body.dump();
  if (bearer) ex.bearer = std::string(*bearer);
  ex.timeout = timeout;
  auto out = account::transport::send(ex);
  // A missing reply becomes NetworkError whatever its cause, and refresh treats that as worth
  // another attempt.
  if (!out.reply) return std::unexpected(AuthError{NetworkError{}});
  const auto& reply = *out.reply;
  const auto header_retry = retry_after_seconds(reply.header("retry-after"));
  // With exceptions turned off, bad JSON comes back as a discarded value. Only a 2xx status makes
  // that an InvalidResponse; an HTML page sent with a 502 still becomes an HttpError with status
  // 502.
  auto parsed = json::Value::parse(reply.body, nullptr, false);
  if (reply.status >= 200 && reply.status <= 299) {
    if (parsed.is_discarded()) return std::unexpected(AuthError{InvalidResponse{}});
    return parsed;
  }
  return std::unexpected(AuthError{http_error(reply.status, parsed, header_retry)});
}

HttpError http_error(std::uint16_t status, const json::Value& parsed,
                     std::optional<std::uint64_t> header_retry) {
  HttpError e;
  e.status = status;
  e.retry_after = header_retry;
  // The members are read one by one, and a missing or mistyped one only leaves its field as it
  // was. An error_type left empty makes AuthError::code decide by status.
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error")) {
    const auto& err = parsed["error"];
    if (err.is_object()) {
      if (auto t = err.find("type"); t != err.end() && t->is_string())
        e.error_type = t->get<std::string>();
      if (auto r = err.find("retryAfterSeconds"); r != err.end()) {
        // An unreadable number leaves the header's value standing: 1.5 here with a header of 10
        // gives 10.
        if (auto n = whole(*r)) e.retry_after = n;
      }
      if (auto a = err.find("attemptsRemaining"); a != err.end()) e.attempts_remaining = whole(*a);
      if (e.error_type == "mail_delivery_unknown") {
        auto policy = read_policy(err);
        // Without a usable policy the field stays empty, and request_code then reports the error
        // instead of returning a challenge.
        if (policy && usable_policy(*policy)) e.policy = std::move(policy);
      }
    }
  }
  return e;
}

AuthResult<CodePolicy> AuthClient::request_code(std::string_view email,
                                                std::string_view locale) const {
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["locale"] = normalize_locale(locale);
  // Has its own time limit, by default 40 seconds against 10 for the other sign-in calls.
  auto answer = call("/v1/auth/request-code", body, settings_.request_code_timeout, std::nullopt);
  if (answer) {
    // The service may report an unconfirmed delivery with a success status
    // (202) and an error object: read it as it would be read from an error.
    if (answer->is_object() && answer->contains("error")) {
      HttpError e = http_error(202, *answer, std::nullopt);
      if (e.error_type == "mail_delivery_unknown") {
        if (e.policy) return *e.policy;
        return std::unexpected(AuthError{std::move(e)});
      }
    }
    // A success status with any other error type still has to pass as a full policy, so without
    // "sent": true it ends as invalid_service_response.
    return parse_policy(*answer);
  }
  // The same unconfirmed delivery under an error status, where call has already read the policy.
  // It counts as success because the code may have arrived and can still be verified with this
  // challenge id.
  if (auto* http = std::get_if<HttpError>(&answer.error().kind); http && http->policy)
    return *http->policy;
  return std::unexpected(answer.error());
}

AuthResult<Tokens> AuthClient::verify(std::string_view email, std::string_view challenge_id,
                                      std::string_view code) const {
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["challengeId"] = std::string(challenge_id);
  body["code"] = std::string(code);
  auto answer = call("/v1/auth/verify", body, settings_.timeout, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return parse_tokens(*answer);
}

// Repeats the same request until tokens arrive, a 401 settles it or the attempts run out. Network
// failures, unreadable answers and statuses from 500 up are retried; another status, such as 429,
// returns RefreshTransient without a second request.
RefreshOutcome AuthClient::refresh(std::string_view refresh_token) const {
  // from_lookup keeps this at 1 to 5, but settings built by hand may hold 0, and one request must
  // still go out.
  const std::uint32_t attempts = std::max<std::uint32_t>(settings_.refresh_attempts, 1);
  json::Value body = json::Value::object();
  body["refreshToken"] = std::string(refresh_token);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto answer = call("/v1/auth/refresh", body, settings_.timeout, std::nullopt);
    AuthResult<Tokens> tokens =
        answer ? parse_tokens(*answer) : AuthResult<Tokens>(std::unexpected(answer.error()));
    if (tokens) return Refreshed{std::move(*tokens)};
    // Stays true for NetworkError and InvalidResponse, which carry no status and skip the block
    // below.
    bool retryable = true;
    if (const auto* http = std::get_if<HttpError>(&tokens.error().kind)) {
      if (http->status == 401) {
        if (http->error_type == "session_replaced") return RefreshReplaced{};
        return RefreshInvalid{};
      }
      retryable = http->status >= 500;
    }
    // Checked before the pause, so the last attempt returns without waiting. With the defaults the
    // sequence is request, 1000 ms pause, request, return.
    if (!retryable || attempt >= attempts) return RefreshTransient{};
    if (sleeper_) {
      sleeper_(settings_.refresh_retry_delay);
    } else {
      std::this_thread::sleep_for(settings_.refresh_retry_delay);
    }
  }
}

// Either token may be missing: without a refresh token the body is {}, and without an access token
// no bearer is sent.
AuthResult<void> AuthClient::logout(std::optional<std::string_view> access_token,
                                    std::optional<std::string_view> refresh_token) const {
  json::Value body = json::Value::object();
  if (refresh_token) body["refreshToken"] = std::string(*refresh_token);
  auto answer = call("/v1/auth/logout", body, settings_.timeout, access_token);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object()) return std::unexpected(AuthError{InvalidResponse{}});
  auto ok = answer->find("ok");
  // A 2xx status alone is not enough; the answer must confirm with boolean true.
  if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>())
    return std::unexpected(AuthError{InvalidResponse{}});
  return {};
}

AuthResult<CodePolicy> parse_policy(const json::Value& value) {
  const AuthError invalid{InvalidResponse{}};
  if (!value.is_object()) return std::unexpected(invalid);
  auto sent = value.find("sent");
  if (sent == value.end() || !sent->is_boolean()) return std::unexpected(invalid);
  auto policy = read_policy(value);
  // "sent": false is refused even when the rest of the policy is complete.
  if (!policy || !sent->get<bool>() || !usable_policy(*policy)) return std::unexpected(invalid);
  return *policy;
}

AuthResult<Tokens> parse_tokens(const json::Value& value) {
  const AuthError invalid{InvalidResponse{}};
  if (!value.is_object()) return std::unexpected(invalid);
  // Points into value instead of copying, so the results last only as long as the argument. A
  // wrong type looks the same as a missing key.
  auto text = [&](const char* key) -> const std::string* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = value.find(key);
    return it != value.end() ? whole(*it) : std::nullopt;
  };
  const auto* type = text("tokenType");
  const auto* access = text("accessToken");
  const auto* refresh = text("refreshToken");
  const auto* user = text("userId");
  const auto expires = number("expiresIn");
  // The two absolute expiry times must be present as whole numbers but are not returned; Tokens
  // carries only the relative expiresIn.
  if (!type || !access || !refresh || !user || !expires || !number("accessTokenExpiresAt") ||
      !number("refreshTokenExpiresAt"))
    return std::unexpected(invalid);
  // The type is compared exactly, so "bearer" is refused, and a lifetime of 0 would mean a token
  // that has expired on arrival.
  if (*type != "Bearer" || *expires == 0) return std::unexpected(invalid);
  if (!is_token_text(*access) || !is_token_text(*refresh)) return std::unexpected(invalid);
  // Serves as a test only, and its converted text is dropped. A braced or uppercase id passes here
  // but would fail zarn::account::is_account_id until it is put through canonical_uuid.
  if (!canonical_uuid(*user)) return std::unexpected(invalid);
  return Tokens{*access, *refresh, *user, *expires};
}

std::string normalize_locale(std::string_view locale) {
  std::string s(trim_ascii(locale));
  // Unicode white space around a tag is rare; the tag itself is ASCII.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only the first two letters count: "zh-Hant" gives "zh", "est" gives "es", and a shorter or
  // different text ends as "en".
  if (s.starts_with("zh")) return "zh";
  if (s.starts_with("es")) return "es";
  return "en";
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // Runs on the raw text because trimming would drop a line break at either end and hide it from
  // this check.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string_view v = trim_ascii(*header);
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  // Dates, fractions, negative numbers and values beyond 64 bits all fail here, since only digits
  // that fit are accepted.
  return parse_digits(v);
}

// A dot is outside the set, so a three-part JWT is refused.
bool is_token_text(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view t = text;
  // The prefix is known only in all lower or all upper case. Prefix and braces are alternatives,
  // so a prefixed id that is also braced fails on length below.
  if (t.size() > 9 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) {
    t.remove_prefix(9);
  } else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, t.size() - 2);
  }
  std::string digits;
  if (t.size() == 32) {
    digits = std::string(t);
  } else if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a hyphen out of place and for a digit where a hyphen belongs.
      if (dash_at != (t[i] == '-')) return std::nullopt;
      if (!dash_at) digits.push_back(t[i]);
    }
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    // Counts digits, not output characters: hyphens put in before digits 8, 12, 16 and 20 land at
    // output positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

}  // namespace zarn::auth
