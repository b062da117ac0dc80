// A signed-in account for the attachment tests: an account id, a sign-in
// generation the test can move, and account requests sent over real HTTP to
// the in-process stand-in service. Installed for one scope.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "app/attachments/account_link.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "app/startup/app_state.hpp"
#include "devservice/service.hpp"

namespace zarn::commands::attachments::testing {

class FakeAccount final : public AccountLink {
 public:
  std::atomic<std::uint64_t> gen{7};
  std::mutex mutex;
  std::optional<std::string> account = "acct1";  // none: signed out
  std::string base_url;                          // the stand-in service
  // Runs at each account-id question, before it is answered (to sign in or
  // out "during" an operation).
  std::function<void(int call)> on_ask;
  int asks = 0;

  std::uint64_t generation() override { return gen.load(); }
  std::expected<std::string, std::string> current_account_id() override {
    std::function<void(int)> hook;
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = ++asks;
      hook = on_ask;
    }
    if (hook) hook(call);
    std::lock_guard lock(mutex);
    if (!account) return std::unexpected("login_required");
    return *account;
  }
  std::expected<json::Value, std::string> account_request(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view account_id) override {
    auto now = current_account_id();
    if (!now) return std::unexpected(now.error());
    if (*now != account_id) return std::unexpected("attachment_account_changed");
    if (method != "GET" || base_url.empty()) return std::unexpected("service_unavailable");
    httplib::Client client(base_url);
    auto reply = client.Get(std::string(path), {{"Authorization", "Bearer test-token"}});
    if (!reply || reply->status != 200) return std::unexpected("service_unavailable");
    auto parsed = json::parse(reply->body, json::Duplicates::LastWins);
    if (!parsed) return std::unexpected("invalid_service_response");
    return *parsed;
  }
  void sign_in(std::string id) {
    std::lock_guard lock(mutex);
    account = std::move(id);
    ++gen;
  }
  void sign_out() {
    std::lock_guard lock(mutex);
    account.reset();
    ++gen;
  }
};

// Installs a fake for the scope; the signed-out link comes back after.
struct AccountGuard {
  std::shared_ptr<FakeAccount> fake = std::make_shared<FakeAccount>();
  AccountGuard() { install_account_link(fake); }
  ~AccountGuard() { install_account_link(nullptr); }
  FakeAccount* operator->() { return fake.get(); }
};

// The application state over a real journal file in `data_root`, named as
// the account's own ("subscription-{id}.db").
inline std::shared_ptr<app::AppState> state_with_journal(const std::filesystem::path& data_root,
                                                         const std::string& file) {
  std::ostringstream diag;
  auto db = ::zarn::safety::journal::schema::init_db(
      file.empty() ? ":memory:" : (data_root / file).string(), diag);
  if (!db) throw std::runtime_error(db.error().text());
  auto state = std::make_shared<app::AppState>();
  state->data_root = data_root;
  state->db = std::make_shared<app::Journal>();
  state->db->connection = std::make_unique<::zarn::safety::journal::Connection>(std::move(*db));
  return state;
}

inline ::zarn::safety::journal::Db& db_of(app::AppState& state) {
  return dynamic_cast<::zarn::safety::journal::Connection&>(*state.db->connection).db();
}

inline void add_session(app::AppState& state, const std::string& id) {
  auto r = ::zarn::safety::journal::sessions::create_session_record(db_of(state), id,
                                                                    "2026-01-01T00:00:00Z");
  if (!r) throw std::runtime_error(r.error().text());
}

}  // namespace zarn::commands::attachments::testing
