/*
 * Runs the e-mail code sign-in and restores it at the next start. login_start asks for a code and
 * records a pending login, login_resend replaces that record with a fresh one, and login_verify
 * trades the typed code for tokens and takes the record away. restore_login skips the code and
 * refreshes the stored token instead. The pending login and the session are shared state, each
 * read under its own mutex.
 */
#include "app/account/login.hpp"

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::commands::subscription {
namespace {

namespace tn = tools::text_norm;

json::Ordered started(const auth::CodePolicy& policy, bool resumed) {
  json::Ordered o = policy.window_form();
  o["resumed"] = resumed;
  return o;
}

// Whole seconds from now until `at`, rounded up; 0 once it has passed.
std::uint64_t seconds_until(Clock::time_point at, Clock::time_point now) {
  // A deadline equal to now has passed. Otherwise the cast drops the fraction and one is added for
  // it: 2.3 seconds left gives 3, exactly 2 gives 2.
  if (at <= now) return 0;
  const auto left = at - now;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  return static_cast<std::uint64_t>(whole.count()) + (whole < left ? 1 : 0);
}

// The deadline, or none when it cannot be represented on the clock.
std::optional<Clock::time_point> checked_deadline(Clock::time_point from, std::uint64_t seconds) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from);
  // The check comes before the addition, because the sum itself could overflow the clock's signed
  // count.
  if (seconds > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return from + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

json::Ordered restore_answer(bool signed_in, const std::optional<std::string>& email,
                             bool replaced = false) {
  json::Ordered o = json::Ordered::object();
  o["signedIn"] = signed_in;
  o["email"] = email ? json::Ordered(*email) : json::Ordered(nullptr);
  if (replaced) o["reason"] = "session_replaced";
  return o;
}

}  // namespace

Coded<std::string> normalize_email(std::string_view typed) {
  const std::string email = tn::to_lower(tn::trim(typed));
  const auto invalid = std::unexpected(std::string("invalid_email"));
  if (email.size() > 254) return invalid;
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0) return invalid;
  const std::string_view domain = std::string_view(email).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return invalid;
  if (email.ends_with('.')) return invalid;
  for (std::size_t pos = 0; pos < email.size();) {
    // Steps by whole decoded characters, so white space and control characters outside ASCII are
    // caught too.
    const auto c = tn::next_char(email, pos);
    if (tn::is_white_space(c.cp) || c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) return invalid;
    pos += c.len;
  }
  return email;
}

// Answers from the pending login without a new request if it is for the same address and its code
// is still usable. With a code valid for 600 seconds, a resend after 60 and 45.5 seconds gone, the
// answer shows 555 and 15.
std::optional<json::Ordered> resume_pending(const std::optional<PendingLogin>& pending,
                                            std::string_view email, Clock::time_point now) {
  if (!pending || pending->email != email || pending->exhausted) return std::nullopt;
  auto code_deadline = checked_deadline(pending->requested_at, pending->policy.expires_in_seconds);
  auto resend_deadline =
      checked_deadline(pending->requested_at, pending->policy.resend_after_seconds);
  if (!code_deadline || !resend_deadline || *code_deadline <= now) return std::nullopt;
  // Only the copy gets the remaining times. The stored policy must keep the full durations, as
  // they are counted from requested_at on each call.
  auth::CodePolicy shown = pending->policy;
  shown.expires_in_seconds = seconds_until(*code_deadline, now);
  shown.resend_after_seconds = seconds_until(*resend_deadline, now);
  return started(shown, true);
}

Coded<json::Ordered> login_start(std::string_view typed, const std::optional<std::string>& locale) {
  auto email = normalize_email(typed);
  if (!email) return std::unexpected(email.error());
  {
    std::lock_guard lock(pending_login().mutex);
    // This lock ends before the request below, so other calls on the pending login need not wait
    // for the network.
    if (auto resumed = resume_pending(pending_login().value, *email, Clock::now())) return *resumed;
  }
  auto client = auth_client();
  if (!client) return std::unexpected(client.error());
  auto policy = client->request_code(*email, locale.value_or("en"));
  if (!policy) return std::unexpected(policy.error().code());
  // The time is taken after the answer arrives, and both deadlines count from it.
  const auto now = Clock::now();
  {
    std::lock_guard lock(pending_login().mutex);
    pending_login().value = PendingLogin{*email, *policy, now, false};
  }
  return started(*policy, false);
}

Coded<json::Ordered> login_resend(const std::optional<std::string>& locale) {
  // Unlike login_start, this holds the lock through the request, so the pending login cannot
  // change underneath it. A failed request leaves the old record in place.
  std::lock_guard lock(pending_login().mutex);
  auto& pending = pending_login().value;
  if (!pending) return std::unexpected(std::string("no_pending_login"));
  auto client = auth_client();
  if (!client) return std::unexpected(client.error());
  auto policy = client->request_code(pending->email, locale.value_or("en"));
  if (!policy) return std::unexpected(policy.error().code());
  // The new record carries the new policy, with its challenge, and clears exhausted, so a used-up
  // login can be verified again.
  pending = PendingLogin{pending->email, *policy, Clock::now(), false};
  return policy->window_form();
}

Coded<void> login_verify(std::string_view typed, app::AgentRuntime& state) {
  const std::string code(tn::trim(typed));
  std::unique_lock lock(pending_login().mutex);
  auto& pending = pending_login().value;
  if (!pending) return std::unexpected(std::string("no_pending_login"));
  if (pending->exhausted) return std::unexpected(std::string("code_expired"));
  // The code must have exactly the length the policy names and hold only ASCII digits. With a
  // length of 6, "12345" and "12a456" are refused here and cost no request.
  bool digits = code.size() == pending->policy.code_length;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::unexpected(std::string("invalid_code_format"));
  auto client = auth_client();
  if (!client) return std::unexpected(client.error());
  auto tokens = client->verify(pending->email, pending->policy.challenge_id, code);
  if (!tokens) {
    if (const auto* http = std::get_if<auth::HttpError>(&tokens.error().kind)) {
      if (http->error_type == "code_expired" ||
          (http->error_type == "code_incorrect" && http->attempts_remaining == 0u))
        pending->exhausted = true;
    }
    return std::unexpected(tokens.error().code());
  }
  // The record is moved out because pending refers to shared state, which must not be read once
  // the lock is released. Completion then runs without the lock.
  PendingLogin taken = std::move(*pending);
  pending.reset();
  lock.unlock();
  return complete_login(*client, taken.email, *tokens, state);
}

json::Ordered restore_login(app::AgentRuntime& state) {
  {
    std::lock_guard lock(session().mutex);
    if (session().value) return restore_answer(true, std::nullopt);
  }
  auto store = credstore::shared();
  auto record = store->load();
  if (!record) return restore_answer(false, std::nullopt);
  auto client = auth_client();
  // Without a client or a token there is nothing to refresh, but the answer still names the last
  // e-mail.
  if (!client || !record->refresh_token) return restore_answer(false, record->email);
  if (!auth::is_token_text(*record->refresh_token)) {
    forget(*store, record->email, Wipe::No);
    return restore_answer(false, record->email);
  }
  auto outcome = client->refresh(*record->refresh_token);
  if (std::holds_alternative<auth::RefreshInvalid>(outcome)) {
    forget(*store, record->email, Wipe::No);
    return restore_answer(false, record->email);
  }
  if (std::holds_alternative<auth::RefreshReplaced>(outcome)) {
    forget(*store, record->email, Wipe::No);
    return restore_answer(false, record->email, true);
  }
  // A passing failure leaves the stored record alone, so a later restore can try the same token.
  if (std::holds_alternative<auth::RefreshTransient>(outcome))
    return restore_answer(false, record->email);
  // Refreshed is the one outcome left here; a new alternative needs its own branch above, or
  // std::get throws.
  const auto& tokens = std::get<auth::Refreshed>(outcome).tokens;
  // This comes before complete_login, so a failure there does not skip handing over the new
  // refresh token.
  persist_refresh(*store, record->email, tokens.refresh_token);
  auto done = complete_login(*client, record->email, tokens, state, LoginSource::Restore);
  return restore_answer(done.has_value(), record->email);
}

}  // namespace zarn::commands::subscription
