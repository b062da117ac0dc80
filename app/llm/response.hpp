// The reply of the message endpoint: a strict reader of the body (text and
// tool-call blocks only) and the compact writer used for the stored trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client {

struct ResponseText {
  std::string text;
};
struct ResponseToolUse {
  std::string id;
  std::string name;
  json::Value input;
};
using ResponseBlock = std::variant<ResponseText, ResponseToolUse>;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct Response {
  std::string id;
  std::string type;
  std::string role;
  std::vector<ResponseBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  Usage usage;
};

// The whole reply or an error. Blocks of any other type fail the whole reply
// rather than being skipped: a dropped block would silently change the answer.
Result<Response> read_response(std::string_view body);
// Compact JSON in the record's key order; "stop_reason" written as null when absent.
std::string write_response(const Response& response);

}  // namespace zarn::agent::llm_client
