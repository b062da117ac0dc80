#include "app/startup/sizefmt.hpp"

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
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string out(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
  if (out.size() >= 2 && out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

}  // namespace zarn::sizefmt
