#include "app/attachments/account_link.hpp"

#include <mutex>

#include "app/account/auth.hpp"
#include "app/account/token_supply.hpp"
#include "app/startup/app_state.hpp"

namespace zarn::commands::attachments {
namespace {

class SignedOut final : public AccountLink {
 public:
  std::uint64_t generation() override { return 0; }
  std::expected<std::string, std::string> current_account_id() override {
    return std::unexpected("login_required");
  }
  std::expected<json::Value, std::string> account_request(std::string_view, std::string_view,
                                                          std::string_view) override {
    return std::unexpected("login_required");
  }
};

class SignedIn final : public AccountLink {
 public:
  explicit SignedIn(std::shared_ptr<app::AppState> state) : state_(std::move(state)) {}
  std::uint64_t generation() override { return auth::generation().load(); }
  std::expected<std::string, std::string> current_account_id() override {
    return subscription::current_account_id(*state_);
  }
  std::expected<json::Value, std::string> account_request(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view account_id) override {
    if (method != "GET") return std::unexpected("service_unavailable");
    return subscription::authenticated_account_request(*state_, path, std::nullopt, account_id);
  }

 private:
  std::shared_ptr<app::AppState> state_;
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<AccountLink> link = std::make_shared<SignedOut>();
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::shared_ptr<AccountLink> account_link() {
  std::lock_guard lock(slot().mutex);
  return slot().link;
}

std::shared_ptr<AccountLink> signed_in_link(std::shared_ptr<app::AppState> state) {
  return std::make_shared<SignedIn>(std::move(state));
}

void install_account_link(std::shared_ptr<AccountLink> link) {
  std::lock_guard lock(slot().mutex);
  slot().link = link ? std::move(link) : std::make_shared<SignedOut>();
}

}  // namespace zarn::commands::attachments
