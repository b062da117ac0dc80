// Masking of a session's stored conversation (model state): every string
// value inside the JSON document is masked and the document stays JSON.
#pragma once

#include <string>
#include <string_view>

namespace zarn::safety::journal::redaction {

// Returns the input byte for byte when nothing was masked; otherwise the
// document written again compactly with object keys in byte order. Text
// that is not JSON is masked as plain text. Never fails.
std::string redact_model_state(std::string_view state);

}  // namespace zarn::safety::journal::redaction
