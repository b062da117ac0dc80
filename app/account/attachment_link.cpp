/*
 * Adapts the running app to the interface attachments use, forwarding each call to the sign-in
 * generation or the token supply.
 */
#include "app/account/attachment_link.hpp"

#include "app/account/auth.hpp"
#include "app/account/token_supply.hpp"

namespace zarn::commands::subscription {
namespace {

class SignedIn final : public attachments::AccountLink {
 public:
  explicit SignedIn(std::shared_ptr<app::AgentRuntime> state) : state_(std::move(state)) {}
  std::uint64_t generation() override { return auth::generation().load(); }
  std::expected<std::string, std::string> current_account_id() override {
    // The qualifier is needed: the bare name would find this member, which takes no argument.
    return subscription::current_account_id(*state_);
  }
  std::expected<json::Value, std::string> account_request(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view account_id) override {
    // The forwarded call carries no body, so a method other than exactly "GET" stops before any
    // request.
    if (method != "GET") return std::unexpected("service_unavailable");
    return authenticated_account_request(*state_, path, std::nullopt, account_id);
  }

 private:
  // Shared ownership keeps the runtime alive for as long as the link.
  std::shared_ptr<app::AgentRuntime> state_;
};

}  // namespace

std::shared_ptr<attachments::AccountLink> attachment_link(
    std::shared_ptr<app::AgentRuntime> state) {
  return std::make_shared<SignedIn>(std::move(state));
}

}  // namespace zarn::commands::subscription
