// What attachments ask of sign-in: the sign-in generation, the signed-in
// account and requests to the account API on that account's behalf.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarn-tools/base/json.hpp"

namespace zarn::commands::attachments {

// Sign-in installs the real link; until then every attachment operation sees
// nobody signed in. Methods are called from worker threads.
class AccountLink {
 public:
  virtual ~AccountLink() = default;
  // The sign-in generation: raised by every sign-in completion and sign-out.
  virtual std::uint64_t generation() = 0;
  // The signed-in account's id, or a code such as "login_required".
  virtual std::expected<std::string, std::string> current_account_id() = 0;
  // One request to the account API that must belong to `account_id`: the
  // reply's JSON, or a code ("attachment_account_changed" when another
  // account is signed in by then).
  virtual std::expected<json::Value, std::string> account_request(std::string_view method,
                                                                  std::string_view path,
                                                                  std::string_view account_id) = 0;
};

// The link in use; a signed-out one when none is installed. Sign-in provides
// the real one and start-up installs it once the managed state exists.
std::shared_ptr<AccountLink> account_link();
void install_account_link(std::shared_ptr<AccountLink> link);

}  // namespace zarn::commands::attachments
