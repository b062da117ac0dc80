/*
 * Keeps the access token usable and sends account requests with it. The refresh token and expiry
 * live in auth_session(), the access token and its sign-in number in session(), and the LLM client
 * holds a copy. Locks are taken in that order: auth, token, Orchestrator. A request is bound to
 * the token and sign-in number it started with, and an answer that ends or renews a sign-in is
 * checked against that number first. A refused token leads to at most one retry; a refresh token
 * that is refused for good ends the local sign-in.
 */
#include "app/account/token_supply.hpp"

#include "app/account/profile.hpp"

namespace zarn::commands::subscription {
namespace {

// Installs a refreshed token: TOKEN, then the LLM client under the
// Orchestrator lock. The caller holds AUTH and TOKEN. A running turn holds
// the Orchestrator lock, so this waits for the turn to end.
void install(app::AgentRuntime& state, const std::string& token) {
  {
    // The client gets the token before the session does, so whoever reads the new token under the
    // session lock can rely on the client having it too.
    std::lock_guard orchestrator(state.orchestrator->mutex);
    set_bearer_token(*state.orchestrator, token);
  }
  session().value = token;
}

// Takes the token lock itself, so call it without holding that lock. An empty token counts as
// signed out.
Coded<std::string> current_token() {
  std::lock_guard lock(session().mutex);
  if (!session().value || session().value->empty())
    return std::unexpected(std::string("login_required"));
  return *session().value;
}

}  // namespace

// Exchanges the refresh token once and sorts the outcome into a new access token or one of three
// failures. The caller must hold the auth lock, because the session is changed in place.
std::expected<std::string, RefreshFailure> refresh_now(const auth::AuthClient& client, Session& s,
                                                       credstore::CredentialStore& store) {
  auto outcome = client.refresh(s.refresh_token);
  if (auto* refreshed = std::get_if<auth::Refreshed>(&outcome)) {
    // Stored before memory is updated, so a restart from here on finds the rotated token and not
    // the one just used up.
    persist_refresh(store, s.email, refreshed->tokens.refresh_token);
    s.refresh_token = refreshed->tokens.refresh_token;
    s.access_expires_at = deadline(refreshed->tokens.expires_in);
    s.refreshed_at = Clock::now();
    return refreshed->tokens.access_token;
  }
  // The refresh token is dead, so the record is saved without it but keeps the e-mail for the next
  // sign-in.
  if (std::holds_alternative<auth::RefreshInvalid>(outcome)) {
    (void)store.save({s.email, std::nullopt});
    return std::unexpected(RefreshInvalid{});
  }
  if (std::holds_alternative<auth::RefreshReplaced>(outcome)) {
    (void)store.save({s.email, std::nullopt});
    return std::unexpected(RefreshReplaced{});
  }
  // A passing failure changes neither session nor store. The flag tells the caller whether the old
  // access token can still serve.
  return std::unexpected(RefreshTransient{s.access_expires_at > Clock::now()});
}

Coded<std::string> fresh_token(app::AgentRuntime& state, Force force) {
  // Taken before waiting for the lock. A forced caller that starts at second 10 and gets the lock
  // after another thread refreshed at second 11 sees the later time and does not force a second
  // refresh.
  const auto started = Clock::now();
  std::unique_lock auth_lock(auth_session().mutex);
  auto& current = auth_session().value;
  if (!current) return current_token();

  auto client = auth_client();
  if (!client) return std::unexpected(client.error());

  const bool forced_refresh =
      force == Force::Yes && (!current->refreshed_at || *current->refreshed_at < started);
  bool refresh = forced_refresh;
  if (!forced_refresh) {
    const auto now = Clock::now();
    // An expired token counts as zero time left, not a negative span. The separate test for zero
    // below still triggers a refresh when the margin itself is zero.
    const auto remaining = current->access_expires_at > now ? current->access_expires_at - now
                                                            : Clock::duration::zero();
    refresh = remaining == Clock::duration::zero() || remaining < client->settings().refresh_margin;
  }
  if (!refresh) return current_token();

  auto token = refresh_now(*client, *current, *credstore::shared());
  if (token) {
    std::lock_guard token_lock(session().mutex);
    install(state, *token);
    return *token;
  }
  // If the refresh failed only for now, a normal caller keeps a token that has not expired, while
  // a forced caller gets an error because it asked for a new one.
  if (auto* transient = std::get_if<RefreshTransient>(&token.error())) {
    if (force == Force::Yes || !transient->still_valid)
      return std::unexpected(std::string("service_unavailable"));
    return current_token();
  }
  const bool replaced = std::holds_alternative<RefreshReplaced>(token.error());
  stop_local_work(state);
  // Raised before anything is cleared, so work begun under the old sign-in can tell that it is
  // outdated.
  auth::generation().fetch_add(1);
  current.reset();
  Coded<void> cleared;
  {
    std::lock_guard token_lock(session().mutex);
    session().value.reset();
    cleared = clear_local_work(state);
  }
  if (!cleared) return std::unexpected(cleared.error());
  if (replaced) {
    note_sign_out("session_replaced");
    return std::unexpected(std::string("session_replaced"));
  }
  return std::unexpected(std::string("login_required"));
}

// fresh_token has released its locks by the time it returns, so the token is compared again under
// the lock. Token, sign-in number and account id are then read together and belong to the same
// sign-in.
Coded<BoundToken> bound_token(app::AgentRuntime& state, Force force) {
  for (;;) {
    auto token = fresh_token(state, force);
    if (!token) return std::unexpected(token.error());
    std::lock_guard token_lock(session().mutex);
    // Replaced meanwhile (a refresh, or another sign-in): ask again.
    if (!session().value || *session().value != *token) continue;
    BoundToken bound{*token, {session().sign_in, std::nullopt}};
    if (auto id = installed_account_id(state)) bound.sign_in.account_id = *id;
    return bound;
  }
}

// Returns a token to retry with, an empty optional when there must be no retry, or an error. Both
// locks stay held through the refresh, so no other sign-in can slip in.
Coded<std::optional<std::string>> recover_rejected_token(app::AgentRuntime& state,
                                                         std::string_view refused,
                                                         std::uint64_t refused_sign_in) {
  std::lock_guard auth_lock(auth_session().mutex);
  std::lock_guard token_lock(session().mutex);
  auto& token = session().value;
  if (!token) return std::optional<std::string>();
  // Another sign-in's token must never carry this request: a retried
  // deletion would delete the account that is signed in now.
  if (session().sign_in != refused_sign_in) return std::optional<std::string>();
  // Another thread has already renewed the token: if A was refused and B is installed, B is
  // returned without a further refresh.
  if (*token != refused) return std::optional<std::string>(*token);

  auto sign_out = [&](bool replaced) -> Coded<std::optional<std::string>> {
    stop_local_work(state);
    // When the clean-up fails the Session stays and its next refresh
    // installs a token: that token belongs to the generation raised here.
    session().sign_in = auth::generation().fetch_add(1) + 1;
    token.reset();
    if (auto cleared = clear_local_work(state); !cleared) return std::unexpected(cleared.error());
    auth_session().value.reset();
    if (replaced) {
      note_sign_out("session_replaced");
      return std::unexpected(std::string("session_replaced"));
    }
    return std::optional<std::string>();
  };

  auto& current = auth_session().value;
  // Without a session there is no refresh token to try, so the refused token is dropped.
  if (!current) return sign_out(false);
  auto client = auth_client();
  if (!client) return std::unexpected(client.error());
  auto fresh = refresh_now(*client, *current, *credstore::shared());
  if (fresh) {
    {
      std::lock_guard orchestrator(state.orchestrator->mutex);
      set_bearer_token(*state.orchestrator, *fresh);
    }
    token = *fresh;
    return std::optional<std::string>(*fresh);
  }
  if (std::holds_alternative<RefreshTransient>(fresh.error()))
    return std::unexpected(std::string("service_unavailable"));
  return sign_out(std::holds_alternative<RefreshReplaced>(fresh.error()));
}

void end_replaced_session(app::AgentRuntime& state, std::uint64_t sign_in) {
  std::lock_guard auth_lock(auth_session().mutex);
  std::lock_guard token_lock(session().mutex);
  // A late answer to a request of an earlier sign-in says nothing of this one.
  if (session().sign_in != sign_in) return;
  note_sign_out("session_replaced");
  auth::generation().fetch_add(1);
  stop_local_work(state);
  session().value.reset();
  (void)clear_local_work(state);
  // Moved out so that the e-mail is still at hand for the record after the session has been
  // emptied.
  auto taken = std::exchange(auth_session().value, std::nullopt);
  if (taken) {
    forget(*credstore::shared(), taken->email, Wipe::No);
  } else {
    // No session means no known e-mail to keep, so the whole record goes.
    credstore::shared()->clear();
  }
  std::lock_guard pending(pending_login().mutex);
  pending_login().value.reset();
}

Coded<json::Value> authenticated_call(app::AgentRuntime& state, std::string_view method,
                                      std::string_view path, const std::optional<json::Value>& body,
                                      Force force) {
  auto bound = bound_token(state, force);
  if (!bound) return std::unexpected(bound.error());
  const std::string* token = &bound->token;
  auto answer = account::request_method(method, path, body, *token);
  if (answer) return answer;
  const std::string& code = answer.error();
  if (code == "account_deleted") {
    // A reason is noted only if sign_out_local reports that it acted on this sign-in; a late
    // answer for an earlier one leaves no message for the present user.
    if (sign_out_local(state, bound->sign_in)) note_sign_out("account_deleted");
    return answer;
  }
  if (code == "session_replaced") {
    end_replaced_session(state, bound->sign_in.generation);
    return answer;
  }
  if (code != "login_required") return answer;
  auto recovered = recover_rejected_token(state, *token, bound->sign_in.generation);
  if (!recovered) return std::unexpected(recovered.error());
  if (!*recovered) return std::unexpected(std::string("login_required"));
  auto again = account::request_method(method, path, body, **recovered);
  // A fresh token was refused as well. This is reported as a service problem, because
  // login_required would tell the user to sign in again.
  if (!again && again.error() == "login_required")
    return std::unexpected(std::string("service_unavailable"));
  return again;
}

Coded<json::Value> authenticated_request(app::AgentRuntime& state, std::string_view path,
                                         const std::optional<json::Value>& body, Force force) {
  return authenticated_call(state, body ? "POST" : "GET", path, body, force);
}

// Sends a request only while the expected account is the installed one, and reports a change of
// account instead of sending it under another.
Coded<json::Value> authenticated_account_request(app::AgentRuntime& state, std::string_view path,
                                                 const std::optional<json::Value>& body,
                                                 std::string_view expected_account) {
  auto token = fresh_token(state, Force::No);
  if (!token) return std::unexpected(token.error());
  Coded<json::Value> answer;
  std::uint64_t sign_in = 0;
  {
    // Held during the request itself, so the token and account cannot be switched while it is
    // under way. It is released before the error handling, which takes the same lock.
    std::lock_guard token_lock(session().mutex);
    if (!session().value || *session().value != *token)
      return std::unexpected(std::string("attachment_account_changed"));
    sign_in = session().sign_in;
    auto id = installed_account_id(state);
    if (!id) return std::unexpected(id.error());
    if (*id != expected_account) return std::unexpected(std::string("attachment_account_changed"));
    answer = account::request(path, body, *token);
  }
  if (answer) return answer;
  if (answer.error() == "session_replaced") {
    end_replaced_session(state, sign_in);
    return answer;
  }
  if (answer.error() != "login_required") return answer;
  auto recovered = recover_rejected_token(state, *token, sign_in);
  if (!recovered) return std::unexpected(recovered.error());
  if (!*recovered) return std::unexpected(std::string("login_required"));
  auto again = account::request(path, body, **recovered);
  if (!again && again.error() == "login_required")
    return std::unexpected(std::string("service_unavailable"));
  return again;
}

// Refreshes first, so an ended sign-in shows up as an error here and not as the id of an account
// that is no longer usable.
Coded<std::string> current_account_id(app::AgentRuntime& state) {
  auto token = fresh_token(state, Force::No);
  if (!token) return std::unexpected(token.error());
  return installed_account_id(state);
}

}  // namespace zarn::commands::subscription
