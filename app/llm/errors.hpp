// Reading of the service's failed replies: the error type of a body, the
// Retry-After wait, the retry and context-limit tests, and the failure code
// the rest of the system works with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/llm/context.hpp"
#include "app/llm/http.hpp"
#include "app/llm/turn_error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client {

namespace errors {

// A failed reply read into a code and, when the service sent one that passes
// the snapshot test, its context snapshot. Its text is the code alone.
struct ContextApiError {
  std::string code;
  std::optional<context::ContextSnapshot> context;
  const std::string& text() const { return code; }
};

// "error"."type" when a string, else "error" when a string, else nothing.
std::optional<std::string_view> service_error_type(const json::Value& body);
// Retry-After as whole seconds (the HTTP-date form is not read).
std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers);
// 502, 503, 504 or 529 with no service error type, or with "server_busy",
// "gateway_not_ready" or "gateway_unavailable".
bool is_transient_outage(std::uint16_t status, std::string_view body);
// 400 or 413 whose body says the request was too long for the context.
bool is_context_limit_error(std::uint16_t status, std::string_view body);
ContextApiError context_api_error(const json::Value& body);

// The failure code of a failed reply: a bare code ("session_busy",
// "rate_limited:{seconds}", ...) or the text of a turn error.
std::string request_error_detail(std::uint16_t status, std::string_view body,
                                 std::optional<std::uint64_t> retry_after,
                                 std::optional<std::string_view> step,
                                 const http::Headers& headers);
std::string request_error(std::uint16_t status, std::string_view body);

// Parses a body as JSON, reading anything that is not JSON as null.
json::Value parse_or_null(std::string_view body);

}  // namespace errors

// The error of a client operation, in one of its three forms: a turn error,
// a context error of the service, or a plain message (its context text, with
// the transport failure as cause for the auxiliary requests).
struct ClientError {
  std::variant<LlmError, errors::ContextApiError, Error> value;

  // The envelope, the code, or the plain message's outermost text.
  std::string text() const;
  const LlmError* llm() const { return std::get_if<LlmError>(&value); }
  const errors::ContextApiError* context_api() const {
    return std::get_if<errors::ContextApiError>(&value);
  }
  const Error* plain() const { return std::get_if<Error>(&value); }
};

namespace turn_error {
ClientError mark_retryable(ClientError error);
}  // namespace turn_error

}  // namespace zarn::agent::llm_client
