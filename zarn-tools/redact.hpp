// Masks secrets (tokens, keys, passwords, connection strings) in any text
// before it is stored or shown. Pure: rules compiled once, no other state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::tools::redact {

// The masked text, or nothing when no rule matched: the caller keeps its
// input as it is, byte for byte and uncopied.
std::optional<std::string> redact_if_needed(std::string_view text);

// The masked text; a copy of the input when nothing matched.
std::string redact_secrets(std::string_view text);

}  // namespace zarn::tools::redact
