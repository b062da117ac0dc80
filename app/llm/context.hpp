// The context accounting of a session (how full the model's context is), as
// the service reports it or as estimated locally, with its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client::context {

enum class ContextLevel { Normal, Warning, Critical, Blocked };

std::string_view level_word(ContextLevel level);  // "normal", ...
// Level of a token count against an input limit: blocked at or above the
// limit, critical from 90 %, warning from 75 % (ceilings, integer arithmetic).
ContextLevel level_for_tokens(std::uint32_t input_tokens, std::uint32_t input_limit);

inline constexpr std::string_view kPolicyVersion = "zarn-context-v1";
inline constexpr std::string_view kCountingMethod = "deepseek-v4.1-estimate";

struct ContextSnapshot {
  std::string policy_version;
  std::uint32_t input_tokens = 0;
  std::uint32_t input_limit = 0;
  std::uint32_t output_reserve = 0;
  std::uint32_t total_limit = 0;
  ContextLevel level = ContextLevel::Normal;
  std::string counting_method;
  std::uint64_t reservation_microusd = 0;

  // The local estimate used when the service gives none: limit 61440.
  static ContextSnapshot from_input_tokens(std::uint32_t input_tokens,
                                           std::uint64_t reservation_microusd);

  // Whether a snapshot from the service follows the current policy; one that
  // does not is never used as an estimate.
  bool is_valid() const;

  // Compact JSON with the eight camelCase keys in field order.
  json::Ordered to_json() const;
  std::string to_json_text() const;
  // All eight keys required (or the eight values as an array in field order);
  // other keys ignored.
  static Result<ContextSnapshot> from_json(const json::Value& value);
  static Result<ContextSnapshot> from_json_text(std::string_view text);

  bool operator==(const ContextSnapshot&) const = default;
};

}  // namespace zarn::agent::llm_client::context
