#include "zarn-tools/text/sizefmt.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace zarn::sizefmt {

std::string format_size(std::uint64_t n) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (n < kKb) return fmt::format("{} bytes", n);
  if (n < kMb) return fmt::format("{} KB", (n + 512) / kKb);
  if (n < kGb) return trimmed(static_cast<double>(n) / static_cast<double>(kMb)) + " MB";
  return trimmed(static_cast<double>(n) / static_cast<double>(kGb)) + " GB";
}

std::string trimmed(double value) {
  // printf rounds the exact binary value and sends exact halves to even,
  // which is the rounding this text promises.
  // Sized from the text's own length: a huge value has hundreds of digits.
  const int len = std::snprintf(nullptr, 0, "%.1f", value);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.1f", value);
  out.resize(static_cast<std::size_t>(len));
  if (out.size() >= 2 && out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

}  // namespace zarn::sizefmt
