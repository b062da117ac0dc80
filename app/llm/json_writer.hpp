// A small append-only JSON writer for the request and reply records: the
// request of a turn is written on every attempt, so it avoids building a
// document tree first.
#pragma once

#include <string>
#include <string_view>

#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client::json_writer {

// Appends `text` as a JSON string; invalid UTF-8 becomes U+FFFD.
void string(std::string& out, std::string_view text);
// Appends a free-form value with the keys of every object in byte order.
void value(std::string& out, const json::Value& value);

}  // namespace zarn::agent::llm_client::json_writer
