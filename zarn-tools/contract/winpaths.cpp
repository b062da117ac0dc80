#include "zarn-tools/contract/winpaths.hpp"

namespace zarn::tools::winpaths {

// The Windows folder "C:\Windows" followed by "\System32".
std::string system_directory() { return "C:\\Windows\\System32"; }

}  // namespace zarn::tools::winpaths
