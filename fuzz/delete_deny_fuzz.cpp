// The deletion check reads hostile command text: no input may crash it or
// blow the stack, a line refused in its plain spelling is refused as
// written too (the text as written only adds readings: a typographic quote
// is no quote to the shell), and every refusal is the fixed text that
// steers to the Trash tool.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/text_norm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  using shell_policy::Os;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Os os : {Os::MacOs, Os::Windows}) {
    auto refusal = delete_deny::deletion_violation(text, os);
    if (refusal && !refusal->starts_with("Not run: Zarn never deletes anything")) std::abort();
    const auto plain = delete_deny::deletion_violation(text_norm::normalise(text), os);
    if (plain && plain != refusal) std::abort();
  }
  auto hard = safety::hard_denied(text, "/Users/fuzz");
  if (hard && !hard->starts_with("Refused: ")) std::abort();
  return 0;
}
