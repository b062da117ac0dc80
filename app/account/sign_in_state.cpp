/*
 * Holds the process-wide sign-in cells and the helpers that read and change them. The cells are
 * function-local statics, made on first use. Callers lock the session, token and pending cells
 * themselves, while the sign-out reason is locked inside the functions that note and take it. A
 * noted reason is handed out once.
 */
#include "app/account/sign_in_state.hpp"

namespace zarn::commands::subscription {
namespace {

struct Reason {
  std::mutex mutex;
  std::optional<std::string> value;
};
Reason& reason_cell() {
  static Reason r;
  return r;
}

}  // namespace

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  // The first caller draws ticket 0 while serving_ is 0 and goes straight in; the next draws 1 and
  // waits until unlock raises serving_ to 1.
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Everyone is woken because only one ticket matches: notify_one could wake another waiter, which
  // would sleep again and leave the right one waiting.
  turn_.notify_all();
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // Equal counters mean no holder and no queue. Drawing the ticket then takes the lock, so
  // try_lock cannot overtake a waiter.
  if (serving_ != next_) return false;
  ++next_;
  return true;
}

Locked<std::optional<Session>>& auth_session() {
  static Locked<std::optional<Session>> cell;
  return cell;
}

TokenCell& session() {
  static TokenCell cell;
  return cell;
}

Locked<std::optional<PendingLogin>>& pending_login() {
  static Locked<std::optional<PendingLogin>> cell;
  return cell;
}

account::Coded<auth::AuthClient> auth_client() {
  auto client = auth::AuthClient::create(account::service_base_url(), auth::settings());
  if (!client) return std::unexpected(client.error().code());
  return std::move(*client);
}

void persist_refresh(credstore::CredentialStore& store, const std::string& email,
                     const std::string& refresh_token) {
  // If the full record cannot be saved, the e-mail alone is tried, then a clear, so that an older
  // refresh token is not left as the stored one.
  if (store.save({email, refresh_token})) return;
  if (store.save({email, std::nullopt})) return;
  store.clear();
}

void forget(credstore::CredentialStore& store, const std::string& email, Wipe wipe) {
  if (wipe == Wipe::Yes) {
    store.clear();
    return;
  }
  (void)store.save({email, std::nullopt});
}

Clock::time_point deadline(std::uint64_t seconds, Clock::time_point now) {
  // The room is measured before adding, since the sum itself could overflow. UINT64_MAX seconds
  // gives back now, a deadline already reached.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds > static_cast<std::uint64_t>(room.count())) return now;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void note_sign_out(std::string_view reason) {
  auto& r = reason_cell();
  std::lock_guard lock(r.mutex);
  r.value = std::string(reason);
}

std::optional<std::string> take_sign_out_reason() {
  auto& r = reason_cell();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.value, std::nullopt);
}

account::Coded<json::Value> gate_answer(account::Coded<json::Value> result) {
  if (result) return result;
  if (result.error() == "login_required") {
    // Taking the reason uses it up: the first refused call reports it, the next one plain
    // "login_required".
    if (auto reason = take_sign_out_reason()) return std::unexpected(*reason);
    return result;
  }
  if (result.error() == "account_deleted" || result.error() == "session_replaced")
    (void)take_sign_out_reason();
  return result;
}

// Each lock is released before the next is taken, so the lock order does not matter here. The
// generation counter is not reset.
void reset_for_tests() {
  {
    std::lock_guard lock(auth_session().mutex);
    auth_session().value.reset();
  }
  {
    std::lock_guard lock(session().mutex);
    session().value.reset();
    session().sign_in = 0;
  }
  {
    std::lock_guard lock(pending_login().mutex);
    pending_login().value.reset();
  }
  (void)take_sign_out_reason();
}

}  // namespace zarn::commands::subscription
