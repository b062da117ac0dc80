// The PowerShell parser reads scripts the model writes: no input may crash
// it or make it loop, and no nesting beyond its limit may be accepted.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/policy/windows/ps_parse.hpp"

namespace {

bool flag_secrets(std::string_view text) { return text.find(".ssh") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Odd lengths skip the read policy, so both paths of the content check run.
  std::optional<argv_policy::RootsOff> relaxed;
  if (size % 2 == 1) relaxed.emplace();
  bool first = ps_parse::read_only_script(text, flag_secrets);
  if (first != ps_parse::read_only_script(text, flag_secrets)) std::abort();
  if (first && size > 4000) std::abort();
  // Six parentheses put the inner pipeline at depth 14: never accepted.
  std::string wrapped = "((((((" + std::string(text) + "))))))";
  if (ps_parse::read_only_script(wrapped, flag_secrets)) std::abort();
  return 0;
}
