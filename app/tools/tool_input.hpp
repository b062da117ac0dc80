// Checks of single tool-input values that a schema cannot express.
// Pure functions of their argument.
#pragma once

#include <string_view>

namespace zarn::tool_input {

// One application folder name: 1 to 64 characters, letters, digits, blanks,
// ".", "_" and "-", the first a letter or digit; no ".." and no final "." or
// blank, so the name can never climb out of the folder it is joined to.
bool is_app_name(std::string_view name);

}  // namespace zarn::tool_input
