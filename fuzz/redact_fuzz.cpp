// Masking must never crash or hang on hostile text, must be idempotent, and
// its literal shortcut must find exactly what a full search finds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarn-tools/masking/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zarn::tools::redact;
  int passes = 0;
  auto fast = redact_if_needed(text, passes);
  if (fast != redact_if_needed_exhaustive(text)) std::abort();
  if (passes >= kMaxPasses) return 0;  // stopped by the bound, not settled
  std::string once = fast ? *fast : std::string(text);
  if (redact_if_needed(once).has_value()) std::abort();
  return 0;
}
