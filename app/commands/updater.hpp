// The updater's commands: get_update_settings, save_update_settings,
// check_app_update, test_update_source and install_app_update.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::updater {

void register_updater_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::updater
