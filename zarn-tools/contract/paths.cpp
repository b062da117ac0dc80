/*
 * Asks the disk whether a path is already taken, and puts the home folder in place of a leading
 * "~" by text work alone.
 */
#include "zarn-tools/contract/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zarn::tools::paths {

bool transfer_may_overwrite(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string expand_home(std::string_view path, std::string_view home) {
  if (home.empty() || (path != "~" && !path.starts_with("~/"))) return std::string(path);
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  std::string out(home);
  if (path == "~") return out;
  // Only a home of "/" still ends in a slash here, so "~/a" becomes "/a" and not "//a".
  if (!out.ends_with('/')) out += '/';
  out.append(path.substr(2));
  return out;
}

std::string expand_home(std::string_view path) {
  const char* home = std::getenv("HOME");
  return expand_home(path, home != nullptr ? std::string_view(home) : std::string_view());
}

}  // namespace zarn::tools::paths
