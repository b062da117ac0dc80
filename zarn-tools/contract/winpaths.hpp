// Windows folder locations that the command policy and the Windows repair
// paths build on. Fixed texts: nothing is asked of a system here.
#pragma once

#include <string>

namespace zarn::tools::winpaths {

// "C:\Windows\System32".
std::string system_directory();

}  // namespace zarn::tools::winpaths
