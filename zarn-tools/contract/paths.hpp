// Path questions the tools ask before they act: whether a destination
// already holds something that a transfer could replace, and where a path
// that starts at the home folder ("~/...") lies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::tools::paths {

// True when something exists at `path` itself (a file, a folder or a link,
// dangling or not; a link at the end is not followed). An error counts as
// nothing there.
bool transfer_may_overwrite(const std::filesystem::path& path);

// The one reading of "~" for every path a tool is given: "~" is `home` and
// "~/rest" is `home` (its trailing "/" dropped), "/" and rest. Every other
// path stays as it is ("~user" too), and so does every path when `home` is
// empty.
std::string expand_home(std::string_view path, std::string_view home);
// expand_home with the HOME of the process (unset counts as empty).
std::string expand_home(std::string_view path);

}  // namespace zarn::tools::paths
