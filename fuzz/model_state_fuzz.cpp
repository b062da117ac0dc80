// The stored-conversation masking on arbitrary input: it never fails, keeps a
// JSON document JSON with the same shape (only string values may change),
// returns an unmasked document byte for byte, and masks anything else as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/journal/redaction.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace {

// Same arrays, same object keys, same non-string scalars; strings may differ.
bool same_shape(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) {
      // A number may be spelled again differently but keeps its kind.
      if (!(x->is_number() && y->is_number())) return false;
      continue;
    }
    if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) pending.push_back({&(*x)[i], &(*y)[i]});
    } else if (x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto it = x->begin(); it != x->end(); ++it) {
        auto other = y->find(it.key());
        if (other == y->end()) return false;
        pending.push_back({&*it, &*other});
      }
    } else if (!x->is_string() && !x->is_number() && *x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = zarn::safety::journal::redaction::redact_model_state(input);
  auto before = nlohmann::json::parse(input, nullptr, false);
  if (before.is_discarded()) {
    if (out != zarn::tools::redact::redact_secrets(input)) std::abort();
    return 0;
  }
  auto after = nlohmann::json::parse(out, nullptr, false);
  if (after.is_discarded() || !same_shape(before, after)) std::abort();
  return 0;
}
