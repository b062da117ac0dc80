// The shared fixtures under the names the policy tests use: a temporary
// folder removed on destruction and a scoped environment change.
#pragma once

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::tools::testing {

using TempDir = ::zarn::fixtures::TempDir;
using EnvGuard = ::zarn::fixtures::EnvGuard;

}  // namespace zarn::tools::testing
