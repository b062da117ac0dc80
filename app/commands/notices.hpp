// fetch_notices: the service's notice feed for the window.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::notices {

void register_notice_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::notices
