#include "app/tools/tool_paths.hpp"

#include <sys/stat.h>

#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::tool_paths {

namespace fs = std::filesystem;

std::string expand(std::string_view path) {
  return tools::paths::expand_home(path, tools::safety::home_dir());
}

std::optional<std::string> hard_limit(std::string_view path) {
  const std::string home = tools::safety::home_dir();
  const std::string given = tools::paths::expand_home(path, home);
  if (auto refused = tools::safety::path_hard_limit(given, home)) return refused;
  // A link on the way (~/keys -> ~/.local/share/keyrings, ~/d -> /dev) leads
  // the write where the text does not say.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(given), ec);
  if (ec) return std::nullopt;
  const std::string text = tools::text::from_utf8_lossy(resolved.native());
  if (text == given) return std::nullopt;
  return tools::safety::path_hard_limit(text, home);
}

std::optional<std::string_view> unwritable_kind(const fs::path& path, Accepts accepts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode) && accepts == Accepts::FileOrFolder) return std::nullopt;
  return tools::user_file::kind_of(st.st_mode);
}

}  // namespace zarn::tool_paths
