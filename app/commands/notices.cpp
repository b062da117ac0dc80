/*
 * Registers fetch_notices; its handler ignores the call and answers directly with whatever the
 * fetch returns.
 */
#include "app/commands/notices.hpp"

#include "app/updates/notices.hpp"

namespace zarn::commands::notices {

void register_notice_commands(Dispatcher& d) {
  (void)d.add("fetch_notices", [](Call&) { return Answer::value(zarn::notices::fetch_notices()); });
}

}  // namespace zarn::commands::notices
