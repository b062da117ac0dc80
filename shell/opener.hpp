// Opens URLs in the user's default application (xdg-open), only those that
// the application's scope allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::shell {

// Glob patterns ("https://*"); deny wins over allow.
struct OpenerScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// "*" matches any run of characters, "?" one byte; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);
bool url_allowed(const OpenerScope& scope, std::string_view url);

// Refuses with "Not allowed to open url {url}" outside the scope; otherwise
// starts xdg-open with the URL as its one argument and does not wait for it.
Result<void> open_url(const OpenerScope& scope, std::string_view url);

// Opens the folder that holds `path` in the file manager.
Result<void> reveal_item_in_dir(std::string_view path);

}  // namespace zarn::shell
