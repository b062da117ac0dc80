// The check of a tool call's input against the tool's own JSON schema: a
// fixed subset of JSON Schema whose faults read as short English sentences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::tool_schema {

// Nothing when `input` fits `schema`; otherwise "the input does not fit the
// tool's parameters: {first four faults joined by "; "}.". A missing or null
// top-level "reason" is left to the agent loop and never reported here.
std::optional<std::string> validate_call(const json::Value& schema, const json::Value& input);

// Appends the faults of `value` against `schema` to `errors`, naming each
// place by `path` ("a.b", "paths[2]"; the input itself is ""). A malformed
// schema tests less, never more.
void check(const json::Value& schema, const json::Value& value, const std::string& path,
           std::vector<std::string>& errors);

// "string", "number", "integer" (3.0 passes, 3.5 fails), "boolean", "object",
// "array", "null"; any other name passes everything.
bool type_ok(std::string_view type_name, const json::Value& value);

// What a tool answers when its own check of the input fails: output
// "Not run: {reason}", no changes, data {"error": "invalid_input"}.
tools::ToolResult refused(std::string_view reason);

}  // namespace zarn::tool_schema
