// The sign-in and account IPC commands: login start, resend, verify and
// restore, logout, and the account commands, registered with the dispatcher.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::subscription {

void register_subscription_commands(Dispatcher& d);

}  // namespace zarn::commands::subscription
