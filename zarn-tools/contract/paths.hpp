// Path questions the move and copy tools ask before they act: whether a
// destination already holds something that a transfer could replace.
#pragma once

#include <filesystem>

namespace zarn::tools::paths {

// True when something exists at `path` itself (a file, a folder or a link,
// dangling or not; a link at the end is not followed). An error counts as
// nothing there.
bool transfer_may_overwrite(const std::filesystem::path& path);

}  // namespace zarn::tools::paths
