// Refuses tool calls whose input would read a credential store, copy one
// away, or write into a start-up, scheduler or system-configuration place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/json.hpp"

namespace zarn::tools::sensitive {

// A "Blocked: ..." text for the call, or nothing. Only string values of the
// input are read; other tools get nothing.
std::optional<std::string> tool_input_violation(std::string_view tool_name,
                                                const json::Value& input);

// What start-up, scheduler or system location the path names, or nothing.
std::optional<std::string_view> persistence_target(std::string_view path);

}  // namespace zarn::tools::sensitive
