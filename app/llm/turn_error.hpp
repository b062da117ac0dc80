// The turn error envelope: the one string by which every failure of an agent
// turn reaches the window, the classification of transport failures, and the
// cleaning of free error text before it is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "app/llm/http.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/text/regex.hpp"

namespace zarn::agent::llm_client {

// The error of the LLM client; its text is the envelope
// {"code","step","detail","retry"} (step and detail when present, retry only when true).
struct LlmError {
  std::string code;
  std::optional<std::string_view> step;  // "messages", "estimate" or "agent": static texts
  std::optional<std::string> detail;
  bool retry = false;

  static LlmError make(std::string code, std::optional<std::string_view> step = std::nullopt,
                       std::optional<std::string> detail = std::nullopt);
  std::string text() const;
  bool operator==(const LlmError&) const = default;
};

namespace turn_error {

inline constexpr env::SettingSpec kDetailMaxCharsSetting{"ZARN_ERROR_DETAIL_MAX_CHARS", 300, 80,
                                                         2000};

// An envelope text as read back.
struct Envelope {
  std::string code;
  std::optional<std::string> step;
  std::optional<std::string> detail;
  bool retry = false;
};

// "status={status}" and " req={id}" when the reply carries a usable x-request-id.
std::string status_detail(std::uint16_t status, const http::Headers& headers);
LlmError service_unavailable_error(std::optional<std::string_view> step, std::uint16_t status,
                                   const http::Headers& headers);
// For a request that got no HTTP reply: one of the "network_" codes with a
// short detail of fixed parts ("io=", "kind=", "tls=").
LlmError classify_transport(const http::TransportError& error,
                            std::optional<std::string_view> step);
std::optional<http::IoKind> io_kind(const http::TransportError& error);

std::optional<Envelope> valid_envelope(std::string_view text, std::size_t max_chars);
// What the agent commands return to the window for a failed turn: envelopes
// and bare codes pass; anything else becomes the "internal" envelope with a
// masked, cleaned and cut detail.
std::string normalize_turn_error(std::string_view text);

// Marks a failure as safe to send again.
LlmError mark_retryable(LlmError error);
// A plain error whose text is an envelope gets "retry":true (keys then in
// byte order); any other error comes back unchanged.
Error mark_retryable(Error error);

std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
std::size_t detail_max_chars();

// Compiled once per pattern text and kept for the life of the process.
const tools::regex::Regex& regex(std::string_view pattern);

}  // namespace turn_error
}  // namespace zarn::agent::llm_client
