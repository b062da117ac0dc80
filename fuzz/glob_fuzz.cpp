// The glob engine and the sensitive-location matching read patterns and
// paths from commands: no input may crash or hang them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarn-tools/policy/places/sensitive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools::sensitive;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the glob; the rest: the text it is matched against.
  std::size_t cut = input.find('\n');
  std::string_view glob = input.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  glob_tokens(glob);
  bool whole = glob_match(glob, text);
  if (glob == text && glob.find_first_of("*?[") == std::string_view::npos && !whole) std::abort();
  comp_matches(glob, text);
  components(input);
  is_sensitive_path(input);
  sensitive_token(input);
  glob_may_reach_secret(glob);
  expand_search_root(input);
  return 0;
}
