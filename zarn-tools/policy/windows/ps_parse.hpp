// Decides whether a PowerShell script only reads: every statement must be a
// pipeline of listed cmdlets and plain expressions from a closed grammar.
#pragma once

#include <functional>
#include <string_view>

#include "zarn-tools/policy/windows/ps_cmdlets.hpp"

namespace zarn::tools::ps_parse {

// True when texts like this one must not appear in a script that runs
// without asking (credential-store words, secret paths).
using Flagged = std::function<bool(std::string_view)>;

// True only when the whole script is accepted. Never runs anything; reads
// the per-thread ROOTS_OFF switch and, for file contents, the read policy.
// Any thread may call it.
bool read_only_script(std::string_view script, const Flagged& flagged);

}  // namespace zarn::tools::ps_parse
