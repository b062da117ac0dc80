#include "zarn-tools/contract/paths.hpp"

#include <sys/stat.h>

namespace zarn::tools::paths {

bool transfer_may_overwrite(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zarn::tools::paths
