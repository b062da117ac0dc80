#include "app/safety/journal/redaction.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-tools/base/json.hpp"
#include "zarn-tools/redact.hpp"

namespace zarn::safety::journal::redaction {

namespace {

// Masks every string value in place; keys are never masked. An explicit
// stack instead of recursion: nesting depth is not bounded by the reader.
void walk(nlohmann::json& root, bool& changed) {
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (auto masked = tools::redact::redact_if_needed(text); masked && *masked != text) {
        value = std::move(*masked);
        changed = true;
      }
    } else if (value.is_array() || value.is_object()) {
      for (auto& element : value) pending.push_back(&element);
    }
  }
}

}  // namespace

std::string redact_model_state(std::string_view state) {
  nlohmann::json document = nlohmann::json::parse(state, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return tools::redact::redact_secrets(state);
  bool changed = false;
  walk(document, changed);
  if (!changed) return std::string(state);
  return json::dump(document);
}

}  // namespace zarn::safety::journal::redaction
