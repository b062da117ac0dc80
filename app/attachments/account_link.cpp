/*
 * Holds one process-wide sign-in link behind a mutex and hands out shared ownership of it. Before
 * a link is installed, and after a null one is, callers get a signed-out object at generation 0
 * that answers "login_required".
 */
#include "app/attachments/account_link.hpp"

#include <mutex>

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
  // The copy is made under the lock, so the caller's link outlives a later install.
  return slot().link;
}

void install_account_link(std::shared_ptr<AccountLink> link) {
  std::lock_guard lock(slot().mutex);
  slot().link = link ? std::move(link) : std::make_shared<SignedOut>();
}

}  // namespace zarn::commands::attachments
