/*
 * Carries a sign-in or sign-out through to what depends on the account: the open journal, the
 * bearer token of the LLM client, the agent sessions, the stored refresh token and the account's
 * files. Each sign-in and sign-out raises the shared generation counter, and a login that later
 * finds another number there gives up. New tokens are installed only after the service has named
 * the account and that account's journal has opened. Locks are taken in the order AUTH, TOKEN,
 * Orchestrator, journal, and PENDING comes last.
 */
#include "app/account/profile.hpp"

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/account/account_paths.hpp"
#include "app/account/sign_in_state.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/attachments/attachments.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/llm/client.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::commands::subscription {
namespace {

// Read in clear_local_work just before the journal open, so a set flag fails that step after the
// work, the bearer token and the agent sessions are already cleared.
std::atomic<bool> g_fail_memory_journal{false};

struct LoginRaisedHook {
  std::mutex mutex;
  std::function<void()> hook;
};
LoginRaisedHook& login_raised_hook() {
  static LoginRaisedHook cell;
  return cell;
}

// The test hook, taken so that it runs once; none outside tests.
std::function<void()> take_login_raised_hook() {
  auto& cell = login_raised_hook();
  std::lock_guard lock(cell.mutex);
  // The hook leaves the cell under the lock but is run by the caller after the lock is released,
  // so a hook may set the next one without blocking on this mutex.
  return std::exchange(cell.hook, nullptr);
}

// Takes a journal that is already open, so a failed open cannot leave the state without a
// connection.
void swap_journal(app::AgentRuntime& state, safety::journal::Db db) {
  std::lock_guard lock(state.db->mutex);
  state.db->connection = std::make_unique<safety::journal::Connection>(std::move(db));
}

// The reason a journal open failed is not shown: it may name local paths.
Coded<safety::journal::Db> open_journal(const std::string& path) {
  auto db = safety::journal::schema::init_db(path);
  if (!db) return std::unexpected(std::string("profile_unavailable"));
  return std::move(*db);
}

// Both callers hold the Orchestrator lock. An empty slot has no sessions to reset.
void reset_agent_sessions(app::OrchestratorSlot& slot) {
  if (slot.orchestrator) slot.orchestrator->reset_subscription_sessions();
}

// The answer of the service is dropped on purpose: the local sign-in or sign-out goes on whether
// or not the tokens could be revoked.
void log_out_quietly(const auth::AuthClient& client, std::optional<std::string_view> access,
                     std::optional<std::string_view> refresh) {
  (void)client.logout(access, refresh);
}

}  // namespace

void fail_memory_journal_for_tests(bool fail) { g_fail_memory_journal.store(fail); }

void after_login_raise_for_tests(std::function<void()> hook) {
  auto& cell = login_raised_hook();
  std::lock_guard lock(cell.mutex);
  cell.hook = std::move(hook);
}

// With no client in the slot the token is not kept here for one created later.
void set_bearer_token(app::OrchestratorSlot& slot, const std::string& token) {
  if (slot.llm) slot.llm->token = token;
}

// May run twice in one sign-out: the second call finds no approvals left and only raises the turn
// generation and sets the flag again. It takes neither sign-in lock, so logout can call it before
// it waits for AUTH.
void stop_local_work(app::AgentRuntime& state) {
  // Raised before the approvals are answered, so a waiter woken by its denial already finds a new
  // turn generation.
  app::turn_generation().fetch_add(1);
  if (state.cancel_requested) state.cancel_requested->exchange(true);
  if (state.pending_approvals) {
    std::lock_guard lock(state.pending_approvals->mutex);
    for (auto& [id, reply] : state.pending_approvals->replies) {
      // set_value throws when the promise already has its value. Catching it per entry lets the
      // loop go on and deny the rest.
      try {
        reply.set_value(false);
      } catch (const std::future_error&) {
        // Already answered: nothing waits on it any more.
      }
    }
    state.pending_approvals->replies.clear();
  }
}

// The journal comes last because it is the step that can fail: by then the bearer token is empty
// and the agent sessions are reset. On failure the journal that was open stays in place.
Coded<void> clear_local_work(app::AgentRuntime& state) {
  stop_local_work(state);
  std::lock_guard orchestrator(state.orchestrator->mutex);
  set_bearer_token(*state.orchestrator, "");
  reset_agent_sessions(*state.orchestrator);
  if (g_fail_memory_journal.load()) return std::unexpected(std::string("profile_unavailable"));
  auto db = open_journal(":memory:");
  if (!db) return std::unexpected(db.error());
  swap_journal(state, std::move(*db));
  return {};
}

// Reads the account from the file name of the open main database, so the answer follows the
// journal really in use and not a remembered login.
Coded<std::string> installed_account_id(app::AgentRuntime& state) {
  std::string file;
  {
    std::lock_guard lock(state.db->mutex);
    auto* connection = dynamic_cast<safety::journal::Connection*>(state.db->connection.get());
    // The cast gives null for an empty slot as well as for another kind of connection; neither can
    // be asked for its file.
    if (connection == nullptr) return std::unexpected(std::string("profile_unavailable"));
    auto stmt = connection->db().prepare("SELECT file FROM pragma_database_list WHERE name='main'");
    if (!stmt) return std::unexpected(std::string("profile_unavailable"));
    auto row = stmt->step();
    if (!row || !*row) return std::unexpected(std::string("profile_unavailable"));
    auto text = stmt->optional_text(0);
    if (!text) return std::unexpected(std::string("profile_unavailable"));
    // SQLite reports an empty file name for an in-memory database, so after a sign-out this ends
    // in "login_required" and not in a journal failure.
    file = text->value_or("");
  }
  const std::string name = std::filesystem::path(file).filename().string();
  constexpr std::string_view kPrefix = "subscription-";
  constexpr std::string_view kSuffix = ".db";
  // 16 is the 13 characters of the prefix plus the 3 of the suffix, so the subtraction below
  // cannot wrap. A name of exactly 16 leaves an empty id for the UUID check.
  if (name.empty() || !tools::text::is_valid_utf8(name) || !name.starts_with(kPrefix) ||
      name.size() < 16 || !name.ends_with(kSuffix))
    return std::unexpected(std::string("login_required"));
  auto id = auth::canonical_uuid(
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  if (!id) return std::unexpected(std::string("login_required"));
  return *id;
}

void purge_account_files(const std::filesystem::path& data_root, std::string_view id) {
  // Only the strict form can name a file: nothing else is ever deleted.
  auto database = account::account_database(data_root, id);
  auto attachments = account::account_attachments(data_root, id);
  if (!database || !attachments) return;
  auto gate = commands::attachments::wait_for_gate();
  // SQLite can keep recent data in these side files, so they go with the database. The error_code
  // overloads do not throw for a file that cannot be removed, and the loop goes on to the next
  // one.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(database->string() + suffix, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove_all(*attachments, ignored);
}

Coded<void> complete_login(const auth::AuthClient& client, const std::string& email,
                           const auth::Tokens& tokens, app::AgentRuntime& state,
                           LoginSource source) {
  // fetch_add answers the old value, so g is this login's own number: a counter at 7 goes to 8 and
  // g is 8. It is raised before the wait for AUTH so that a sign-out bound to the older sign-in
  // can see that a new one has begun.
  const std::uint64_t g = auth::generation().fetch_add(1) + 1;
  (void)take_sign_out_reason();
  if (auto hook = take_login_raised_hook()) hook();

  auto& auth_cell = auth_session();
  std::unique_lock auth_lock(auth_cell.mutex);

  std::optional<std::string> previous_token;
  // The lambda bounds the TOKEN and Orchestrator locks. The failure path below locks TOKEN again,
  // and FifoMutex is not recursive, so holding it until there would block for good.
  Coded<void> installed = [&]() -> Coded<void> {
    auto& token_cell = session();
    std::lock_guard token_lock(token_cell.mutex);
    // The new token is passed by hand because it is not installed yet. A failure here or a missing
    // or malformed id returns before anything local has changed.
    auto account = account::request("/v1/account", std::nullopt, tokens.access_token);
    if (!account) return std::unexpected(account.error());
    std::optional<std::string> id;
    if (account->is_object()) {
      auto user = account->find("userId");
      if (user != account->end() && user->is_string())
        id = auth::canonical_uuid(user->get<std::string>());
    }
    if (!id) return std::unexpected(std::string("invalid_service_response"));

    stop_local_work(state);
    std::lock_guard orchestrator(state.orchestrator->mutex);
    auto path = account::account_database(state.data_root, *id);
    if (!path || !tools::text::is_valid_utf8(path->native()))
      return std::unexpected(std::string("invalid_profile_path"));
    // Opened first and swapped after: when the open fails, the previous journal, agent sessions
    // and tokens are still in place, though the running work has been stopped.
    auto db = open_journal(path->string());
    if (!db) return std::unexpected(db.error());
    swap_journal(state, std::move(*db));
    reset_agent_sessions(*state.orchestrator);
    set_bearer_token(*state.orchestrator, tokens.access_token);
    // Token and generation change under the same hold of TOKEN, so a reader cannot pair the new
    // token with the old number. The replaced token is kept to be revoked further down.
    previous_token = std::exchange(token_cell.value, tokens.access_token);
    token_cell.sign_in = g;
    return {};
  }();

  if (!installed) {
    // The sign-in that was there stays, now under the raised generation: a
    // request it makes from here on can still end it.
    {
      std::lock_guard token_lock(session().mutex);
      session().sign_in = g;
    }
    const std::string& code = installed.error();
    // The rate limit code carries its seconds, hence the prefix test. For a restored login
    // "rate_limited:30" keeps the tokens and "login_required" logs them out; a login by code logs
    // them out on either.
    const bool passing = code == "service_unavailable" || code.starts_with("rate_limited");
    if (!(source == LoginSource::Restore && passing))
      log_out_quietly(client, tokens.access_token, tokens.refresh_token);
    return installed;
  }
  // With g at 8, a logout that began meanwhile has made the counter 9. Returning here keeps an
  // overtaken login from writing its session and its stored refresh token.
  if (auth::generation().load() != g) {
    log_out_quietly(client, tokens.access_token, tokens.refresh_token);
    return std::unexpected(std::string("login_cancelled"));
  }
  persist_refresh(*credstore::shared(), email, tokens.refresh_token);
  auto previous_session = std::exchange(
      auth_cell.value,
      Session{email, tokens.refresh_token, deadline(tokens.expires_in), std::nullopt});
  // The old tokens are revoked only after the new session is in place. The views point into
  // previous_token and previous_session, which live until the function returns.
  if (previous_token || previous_session) {
    std::optional<std::string_view> old_refresh;
    if (previous_session) old_refresh = previous_session->refresh_token;
    std::optional<std::string_view> old_access;
    if (previous_token) old_access = *previous_token;
    log_out_quietly(client, old_access, old_refresh);
  }
  return {};
}

// Signing out depends on the generation, deleting on the account id. If the request was bound to
// account A at generation 5 and the user has since signed in as B at 6, B stays signed in, A's
// files go and the answer is false.
bool sign_out_local(app::AgentRuntime& state, const SignInBinding& bound) {
  bool signed_out = false;
  {
    // A sign-in or sign-out raises the generation before it waits for AUTH,
    // so under AUTH an unchanged one means the request's sign-in still holds.
    std::lock_guard auth_lock(auth_session().mutex);
    if (auth::generation().load() == bound.generation) {
      auth::generation().fetch_add(1);
      stop_local_work(state);
      // Taken before clear_local_work, which locks the Orchestrator and the journal, to keep the
      // lock order. Its result is dropped because the session and the stored record must go even
      // if no in-memory journal can be opened.
      std::lock_guard token_lock(session().mutex);
      session().value.reset();
      (void)clear_local_work(state);
      auth_session().value.reset();
      credstore::shared()->clear();
      {
        std::lock_guard pending(pending_login().mutex);
        pending_login().value.reset();
      }
      signed_out = true;
    }
  }
  if (!bound.account_id) return signed_out;
  // After the sign-in locks are released: the purge waits for an import in
  // progress, which asks sign-in for the account under the attachment gate.
  // The journal is in memory now when this sign-in ended here; otherwise the
  // open journal is never the one deleted.
  auto installed = installed_account_id(state);
  // An in-memory journal answers "login_required" and another account's journal another id, and
  // both let the purge go ahead. The same id means these files are still open, after a new sign-in
  // to that account or a clean-up that could not replace the journal.
  if (!installed || *installed != *bound.account_id)
    purge_account_files(state.data_root, *bound.account_id);
  return signed_out;
}

// The counter is raised before the wait for AUTH: a login in progress holds that lock, and it
// cancels itself only if it sees the new number before it stores its session.
Coded<void> logout(app::AgentRuntime& state) {
  auth::generation().fetch_add(1);
  stop_local_work(state);
  std::lock_guard auth_lock(auth_session().mutex);
  std::lock_guard token_lock(session().mutex);
  std::optional<std::string> access = std::exchange(session().value, std::nullopt);
  // Even when the local clean-up fails the session goes, with its tokens
  // revoked and its record cleared: a session left behind would let the next
  // token request refresh and sign the user silently back in.
  Coded<void> cleared = clear_local_work(state);
  std::optional<std::string> refresh;
  if (auto s = std::exchange(auth_session().value, std::nullopt)) refresh = s->refresh_token;
  // With neither token present no service call is made. A client that cannot be created only skips
  // the revocation; the clean-up below still runs.
  if (access || refresh) {
    if (auto client = auth_client()) {
      std::optional<std::string_view> a, r;
      if (access) a = *access;
      if (refresh) r = *refresh;
      log_out_quietly(*client, a, r);
    }
  }
  credstore::shared()->clear();
  {
    std::lock_guard pending(pending_login().mutex);
    pending_login().value.reset();
  }
  (void)take_sign_out_reason();
  // An error here means that the local clean-up failed, not that the user is still signed in.
  return cleared;
}

}  // namespace zarn::commands::subscription
