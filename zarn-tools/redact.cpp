#include "zarn-tools/redact.hpp"

namespace zarn::tools::redact {

// Interim: no masking rules yet. The rules replace this body; callers
// already go through these two functions.
std::optional<std::string> redact_if_needed(std::string_view) { return std::nullopt; }

std::string redact_secrets(std::string_view text) {
  auto masked = redact_if_needed(text);
  return masked ? std::move(*masked) : std::string(text);
}

}  // namespace zarn::tools::redact
