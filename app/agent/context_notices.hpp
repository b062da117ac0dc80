// The fixed notices that end a turn whose user message is already admitted
// when the context is full or the next request stopped: compact JSON texts of
// an info card, keys in alphabetical order.
#pragma once

#include <string>
#include <string_view>

namespace zarn::agent::context_notices {

// From a bare stop code or a turn error envelope; never fails.
std::string context_estimate_stopped_message(std::string_view input);
std::string context_boundary_message();

}  // namespace zarn::agent::context_notices
