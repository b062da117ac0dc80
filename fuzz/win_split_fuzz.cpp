// The Windows splitter, path guard and allow-list read hostile command
// lines: no input may crash them, and their results keep their promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/policy/windows/argv_policy_windows.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/text/text_norm.hpp"
#include "zarn-tools/policy/places/winsafety.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Lives until the function returns, so every check below runs while it exists.
  argv_policy::RootsOff relaxed;  // the read policy has its own tests
  auto parts = winsafety::split_parts(text);
  for (const auto& part : parts) {
    // Parts come out trimmed and never empty: " dir " would abort here.
    if (part.text.empty() || text_norm::trim(part.text) != part.text) std::abort();
    auto words = winsafety::tokenize(part.text);
    // A part may still hold no words, and words[0] and begin() + 1 below need one.
    if (words.empty()) continue;
    std::string leader = winsafety::norm_leader(words[0]);
    if (leader.find_first_of("\\/") != std::string::npos) std::abort();
    for (const auto& w : words) {
      bool ok = path_guard::path_literal_ok(w);
      // The combined check must be the exact negation of the three single ones, for every word.
      if (ok != !(path_guard::net_like(w) || path_guard::device_name(w) ||
                  path_guard::provider_prefix(w)))
        std::abort();
    }
    argv_policy::Words args(words.begin() + 1, words.end());
    argv_policy::windows_ok(leader, args, false);
    argv_policy::windows_ok(leader, args, true);
    // Arguments that pass may contain neither a slash nor a star.
    if (argv_policy::win_paths_ok(args, 8))
      for (const auto& a : args)
        if (a.find('/') != std::string::npos || a.find('*') != std::string::npos) std::abort();
  }
  return 0;
}
