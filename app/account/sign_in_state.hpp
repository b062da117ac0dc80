// The process-wide sign-in state: the signed-in Session (AUTH), the current
// access token (TOKEN), the login waiting for its code (PENDING), the reason
// of the last forced sign-out, and the small helpers around them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/auth.hpp"
#include "app/account/credstore.hpp"
#include "app/account/service_request.hpp"

namespace zarn::commands::subscription {

using Clock = std::chrono::steady_clock;
using account::Coded;

// One holder at a time, waiters served in arrival order (a ticket lock):
// callers queued behind a token refresh get their turn in the order they
// came. Meets Lockable, so std::unique_lock works with it.
class FifoMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

template <class T>
struct Locked {
  FifoMutex mutex;
  T value{};
};

struct Session {
  std::string email;
  std::string refresh_token;
  Clock::time_point access_expires_at;
  std::optional<Clock::time_point> refreshed_at;
};

struct PendingLogin {
  std::string email;
  auth::CodePolicy policy;
  Clock::time_point requested_at;
  bool exhausted = false;
};

// TOKEN: the current access token and the sign-in generation it belongs to,
// always read and written together under the one lock. Login completion sets
// the generation it raised with its token; a refresh keeps it. The counter
// itself cannot stand in: a sign-in raises it before it waits for AUTH, while
// the previous account's token is still the installed one.
struct TokenCell {
  FifoMutex mutex;
  std::optional<std::string> value;
  std::uint64_t sign_in = 0;
};

// Lock order: the attachment gate (an import asks for the account under it),
// AUTH, TOKEN, the Orchestrator lock, the journal lock, PENDING.
Locked<std::optional<Session>>& auth_session();        // AUTH
TokenCell& session();                                  // TOKEN
Locked<std::optional<PendingLogin>>& pending_login();  // PENDING

// The sign-in client for the service endpoint with the process-wide
// settings, or the code of the failure.
account::Coded<auth::AuthClient> auth_client();

void persist_refresh(credstore::CredentialStore& store, const std::string& email,
                     const std::string& refresh_token);
// Wipe: clear the record; otherwise keep only the e-mail.
enum class Wipe { No, Yes };
void forget(credstore::CredentialStore& store, const std::string& email, Wipe wipe);

// The monotonic now plus the seconds; the now itself when that overflows.
Clock::time_point deadline(std::uint64_t seconds, Clock::time_point now = Clock::now());

void note_sign_out(std::string_view reason);
std::optional<std::string> take_sign_out_reason();
// "login_required" becomes a remembered forced sign-out reason (consumed);
// "account_deleted" and "session_replaced" drop the remembered one.
account::Coded<json::Value> gate_answer(account::Coded<json::Value> result);

// Tests: every piece of sign-in state back to its start value.
void reset_for_tests();

}  // namespace zarn::commands::subscription
