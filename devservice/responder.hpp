// The stand-in's model for local runs: a few fixed rules that answer in text
// or call one of the offered tools, and a rough context estimate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn::devservice::responder {

// The reply body of "/v1/messages" for a request body; its usage reports
// the request's `input_tokens`.
nlohmann::ordered_json reply_to(const nlohmann::json& request);

// The input tokens of a request as the stand-in counts them: every image
// block (in a message or inside a tool result, base64 or URL source) by its
// pixels (image_tokens.hpp), and the rest of the body at four bytes a token.
// A body that is not a JSON object counts as text only.
std::uint64_t input_tokens(std::string_view body);
std::uint64_t input_tokens(const nlohmann::json& request, std::size_t body_bytes);

// A context snapshot that passes the client's acceptance test, for a count
// of input tokens against a 61,440-token input limit.
nlohmann::ordered_json estimate_for(std::uint64_t input_tokens);

}  // namespace zarn::devservice::responder
