// The account link image attachments use, over sign-in's token supply: the
// sign-in generation, the signed-in account's id and authenticated account
// requests (GET without a body) on that account's behalf.
#pragma once

#include <memory>

#include "app/agent/runtime.hpp"
#include "app/attachments/account_link.hpp"

namespace zarn::commands::subscription {

std::shared_ptr<attachments::AccountLink> attachment_link(std::shared_ptr<app::AgentRuntime> state);

}  // namespace zarn::commands::subscription
