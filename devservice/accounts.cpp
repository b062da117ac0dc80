/*
 * Answers the sign-in and account requests of a development service from maps held in memory. A
 * sign-in starts with a challenge and its code, is exchanged for an access and a refresh token,
 * and is renewed by trading in the refresh token; the account endpoints accept the access token.
 * Handlers hold one mutex while they touch the maps, and the helpers that issue tokens or look up
 * the caller rely on that lock being held already. Token expiry is measured on the steady clock,
 * while replies carry wall-clock times.
 */
#include "devservice/accounts.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "devservice/service.hpp"

namespace zarn::devservice {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// `extra` is taken by value so the type can be added beside the caller's own members: a wrong code
// gives an `error` object holding both `type` and `attemptsRemaining`.
void error(httplib::Response& res, int status, const std::string& type,
           json extra = json::object()) {
  extra["type"] = type;
  send(res, status, json{{"error", extra}});
}

// Yields one character per random byte. The alphabet has exactly 64 entries, so masking with 63
// always lands inside it and favours no character; byte 193 gives index 1, 'B'. Changing the
// alphabet's length would break both properties.
std::string random_text(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c & 63]);
  return out;
}

std::string random_uuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // These two lines set the version 4 and variant bits of a random UUID: 0xA7 becomes 0x47 in byte
  // 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// The code is text, not a number, so leading zeros survive and the length is always `length`. Byte
// 137 gives the digit 7.
std::string random_code(std::uint32_t length) {
  std::string raw(length, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

// On nullopt the 400 answer has already been written, so callers just return. Parsing with
// exceptions off turns malformed input into a discarded value instead of a throw.
std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error(res, 400, "invalid_json");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> text_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bearer(const httplib::Request& req) {
  const auto value = req.get_header_value("authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The size must exceed the prefix, so a header with nothing after "Bearer " counts as no token.
  // The match is case-sensitive.
  if (value.size() <= kPrefix.size() || !std::string_view(value).starts_with(kPrefix))
    return std::nullopt;
  return value.substr(kPrefix.size());
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void Accounts::install(DevService& service) {
  // Wraps a member function as a route handler. The lambdas keep a plain `this`, so this object
  // must outlive every call to the routes.
  auto route = [this](void (Accounts::*member)(const httplib::Request&, httplib::Response&)) {
    return [this, member](const httplib::Request& req, httplib::Response& res) {
      (this->*member)(req, res);
    };
  };
  service.add_route("POST", "/v1/auth/request-code", route(&Accounts::request_code));
  service.add_route("POST", "/v1/auth/verify", route(&Accounts::verify));
  service.add_route("POST", "/v1/auth/refresh", route(&Accounts::refresh));
  service.add_route("POST", "/v1/auth/logout", route(&Accounts::logout));
  service.add_route("GET", "/v1/account", route(&Accounts::account));
  service.add_route("DELETE", "/v1/account", route(&Accounts::delete_account));
  service.add_route("GET", "/v1/account/context-window", route(&Accounts::context_window));
  service.add_route("POST", "/v1/account/context-window", route(&Accounts::context_window));
}

std::optional<std::string> Accounts::code_for(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = last_code_.find(email);
  if (it == last_code_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Accounts::user_id(const std::string& email) const {
  std::lock_guard lock(mutex_);
  // The map is keyed by user id, so finding an address takes a scan. The comparison is exact,
  // including case.
  for (const auto& [id, a] : accounts_)
    if (a.email == email) return id;
  return std::nullopt;
}

bool Accounts::access_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  return it != access_.end() && it->second.expires > Clock::now();
}

// Access tokens are erased, so `authorize` no longer finds them and answers "login_required". For
// an unknown address `id` stays empty.
void Accounts::replace_sessions(const std::string& email) {
  std::lock_guard lock(mutex_);
  std::string id;
  for (const auto& [uid, a] : accounts_)
    if (a.email == email) id = uid;
  for (auto it = access_.begin(); it != access_.end();) {
    if (it->second.user_id == id)
      it = access_.erase(it);
    else
      ++it;
  }
  // Refresh tokens are marked rather than erased: `refresh` must still find the entry to answer
  // "session_replaced" instead of "refresh_token_invalid".
  for (auto& [token, entry] : refresh_)
    if (entry.first == id) entry.second = RefreshState::Replaced;
}

std::size_t Accounts::refresh_count() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

void Accounts::request_code(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto email = text_member(*body, "email");
  if (!email || email->find('@') == std::string::npos) return error(res, 400, "invalid_email");
  auto locale = text_member(*body, "locale");
  if (!locale || (*locale != "en" && *locale != "zh" && *locale != "es"))
    return error(res, 400, "invalid_locale");
  std::lock_guard lock(mutex_);
  const std::string id = random_text(24);
  const std::string code = random_code(options_.code_length);
  // Challenges are keyed by their own id, so a second request for the same address leaves the
  // first one usable, while `last_code_` keeps just the newest code.
  challenges_[id] =
      Challenge{*email, code, Clock::now() + std::chrono::seconds(options_.code_expires_seconds),
                options_.max_attempts};
  last_code_[*email] = code;
  if (options_.print_codes) {
    // The stand-in sends no e-mail: the person at the terminal reads the code here.
    std::fprintf(stderr, "[devservice] sign-in code for %s: %s\n", email->c_str(), code.c_str());
  }
  send(res, 200,
       json{{"sent", true},
            {"challengeId", id},
            {"codeLength", options_.code_length},
            {"expiresInSeconds", options_.code_expires_seconds},
            {"resendAfterSeconds", options_.resend_after_seconds},
            {"maxAttempts", options_.max_attempts}});
}

// The caller must hold `mutex_`; locking here again would deadlock, as the mutex is not recursive.
// The result is already serialized, so callers pass it straight to `set_content` rather than to
// `send`.
std::string Accounts::issue_tokens(const std::string& user_id) {
  const std::string access = random_text(43);
  const std::string refresh = random_text(43);
  const auto now = Clock::now();
  access_[access] = Token{user_id, now + std::chrono::seconds(options_.access_ttl_seconds)};
  refresh_[refresh] = {user_id, RefreshState::Live};
  return json{{"tokenType", "Bearer"},
              {"accessToken", access},
              {"expiresIn", options_.access_ttl_seconds},
              {"refreshToken", refresh},
              {"userId", user_id},
              {"accessTokenExpiresAt", unix_now() + options_.access_ttl_seconds},
              {"refreshTokenExpiresAt", unix_now() + 30 * 86400}}
      .dump();
}

void Accounts::verify(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto email = text_member(*body, "email");
  auto id = text_member(*body, "challengeId");
  auto code = text_member(*body, "code");
  if (!email || !id || !code) return error(res, 400, "invalid_request");
  std::lock_guard lock(mutex_);
  auto it = challenges_.find(*id);
  // An unknown id, another address, a passed expiry and spent attempts share one answer. With 5
  // attempts, the fifth wrong code reports 0 remaining, and from then on even the right code gets
  // "code_expired".
  if (it == challenges_.end() || it->second.email != *email || it->second.expires <= Clock::now() ||
      it->second.attempts_left == 0)
    return error(res, 400, "code_expired");
  if (it->second.code != *code) {
    --it->second.attempts_left;
    return error(res, 400, "code_incorrect", json{{"attemptsRemaining", it->second.attempts_left}});
  }
  // A challenge works once: erasing it makes a repeat of the same code fail.
  challenges_.erase(it);
  std::string user;
  for (const auto& [uid, a] : accounts_)
    if (a.email == *email) user = uid;
  // The first successful sign-in of an address creates its account; later ones reuse the id found
  // above.
  if (user.empty()) {
    user = random_uuid();
    accounts_[user] = Account{user, *email};
  }
  res.status = 200;
  res.set_content(issue_tokens(user), "application/json");
}

void Accounts::refresh(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto token = text_member(*body, "refreshToken");
  std::lock_guard lock(mutex_);
  // A missing or non-string token takes the same path as an unknown one.
  auto it = token ? refresh_.find(*token) : refresh_.end();
  if (it == refresh_.end()) return error(res, 401, "refresh_token_invalid");
  if (it->second.second == RefreshState::Replaced) return error(res, 401, "session_replaced");
  if (it->second.second == RefreshState::Used) return error(res, 401, "refresh_token_reused");
  const std::string user = it->second.first;
  if (!accounts_.contains(user)) return error(res, 401, "refresh_token_invalid");
  // Rotation: the token answers once; its successor is the only live one.
  it->second.second = RefreshState::Used;
  // Counts successful rotations only; rejected tokens have returned above.
  ++refreshes_;
  res.status = 200;
  res.set_content(issue_tokens(user), "application/json");
}

void Accounts::logout(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  std::lock_guard lock(mutex_);
  // Both tokens are optional and unknown ones are ignored, so the answer is ok either way, but the
  // body must still be a JSON object.
  if (auto access = bearer(req)) access_.erase(*access);
  if (auto token = text_member(*body, "refreshToken")) refresh_.erase(*token);
  send(res, 200, json{{"ok", true}});
}

// The caller must hold `mutex_` and keep it while using the returned pointer, which points into
// `accounts_`. On nullptr the error answer is already set.
Accounts::Account* Accounts::authorize(const httplib::Request& req, httplib::Response& res) {
  auto token = bearer(req);
  auto it = token ? access_.find(*token) : access_.end();
  if (it == access_.end() || it->second.expires <= Clock::now()) {
    // A token whose account was deleted says so; a replaced one too.
    error(res, 401, "login_required");
    return nullptr;
  }
  auto account = accounts_.find(it->second.user_id);
  if (account == accounts_.end()) {
    error(res, 410, deleted_.contains(it->second.user_id) ? "account_deleted" : "login_required");
    return nullptr;
  }
  return &account->second;
}

void Accounts::account(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  auto* a = authorize(req, res);
  if (!a) return;
  send(res, 200, json{{"userId", a->user_id}, {"email", a->email}, {"plan", "standard"}});
}

void Accounts::context_window(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  auto* a = authorize(req, res);
  if (!a) return;
  // GET skips this block, so both methods end in the same answer, and a POST sees the value it
  // just stored.
  if (req.method == "POST") {
    auto body = json::parse(req.body, nullptr, false);
    auto total = body.is_object() ? body.find("totalLimitTokens") : body.end();
    // Both limits are inclusive. Negative numbers and fractions fail the unsigned check, so
    // 70000.0 is refused while 70000 passes.
    if (body.is_discarded() || !body.is_object() || total == body.end() ||
        !total->is_number_unsigned() || total->get<std::uint64_t>() < 65536 ||
        total->get<std::uint64_t>() > 1000000)
      return error(res, 400, "invalid_request");
    a->total_limit_tokens = total->get<std::uint64_t>();
  }
  send(res, 200,
       json{{"totalLimitTokens", a->total_limit_tokens},
            {"minTokens", 65536},
            {"maxTokens", 1000000},
            {"outputReserveTokens", 4096}});
}

void Accounts::delete_account(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  auto* a = authorize(req, res);
  if (!a) return;
  auto body = json::parse(req.body, nullptr, false);
  // A missing `confirm` falls back to a null value, which differs from "DELETE" and is refused
  // too.
  if (body.is_discarded() || !body.is_object() || body.value("confirm", json()) != "DELETE")
    return error(res, 400, "confirmation_required");
  // Copied because `a` points into the map entry erased two lines below.
  const std::string id = a->user_id;
  deleted_[id] = a->email;
  accounts_.erase(id);
  // Access tokens stay in their map, so until they expire `authorize` can trace them to `deleted_`
  // and answer 410 "account_deleted". Signing in again with the address creates a new account
  // under a new id.
  for (auto& [token, entry] : refresh_)
    if (entry.first == id) entry.second = RefreshState::Used;
  send(res, 200, json{{"deleted", true}});
}

}  // namespace zarn::devservice
