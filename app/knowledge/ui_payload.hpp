// The assistant card payload: turns the input of a card tool call (ui_spa,
// ui_user_question, ui_done, ui_info) into the card the chat window draws.
// Pure: no state, no I/O; any thread.
#pragma once

#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::ui_tools {

// The payload as compact JSON with every object's members in ascending byte
// order, or an error whose text is one short message telling the model what
// to mend ("missing situation_md", "not a ui tool", ...).
Result<std::string> ui_payload_from_tool_call(std::string_view tool_name, const json::Value& input);

}  // namespace zarn::ui_tools
