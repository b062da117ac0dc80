// The short size text that tool results and messages show: "512 bytes",
// "3 KB", "1.5 MB", "2 GB" (units of 1024).
#pragma once

#include <cstdint>
#include <string>

namespace zarn::sizefmt {

std::string format_size(std::uint64_t bytes);

// One decimal, exact halves to the even digit, a trailing ".0" dropped.
std::string trimmed(double value);

}  // namespace zarn::sizefmt
