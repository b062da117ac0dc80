// The stand-in's model for local runs: a few fixed rules that answer in text
// or call one of the offered tools, and a rough context estimate.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zarn::devservice::responder {

// The reply body of "/v1/messages" for a request body.
nlohmann::ordered_json reply_to(const nlohmann::json& request);
// A context snapshot that passes the client's acceptance test, from the size
// of the request body (about four bytes per token).
nlohmann::ordered_json estimate_for(std::size_t request_bytes);

}  // namespace zarn::devservice::responder
