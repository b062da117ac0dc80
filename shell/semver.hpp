// Orders semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) for the updater.
// Pure: no I/O, no state.
#pragma once

#include <compare>
#include <string_view>

#include "zarn-tools/base/error.hpp"

namespace zarn::shell {

// True when `text` is a semantic version: three numbers without leading
// zeros, an optional pre-release and an optional build part.
bool is_semver(std::string_view text);

// An unparsable side is an error, never "older": a malformed manifest must
// not pass as an update. Build parts are ignored; a pre-release sorts first.
Result<std::strong_ordering> compare_versions(std::string_view left, std::string_view right);

}  // namespace zarn::shell
