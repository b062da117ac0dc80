#include "app/mac_tools/repair_settings.hpp"

#include <filesystem>

#include "zarn-tools/contract/winpaths.hpp"

namespace zarn {

namespace hosts_file {
SetOnce<std::uint32_t>& max_bytes_setting() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}
std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = env::read_setting(lookup, kMaxBytesSpec);
  if (!value) return std::unexpected(value.error());
  max_bytes_setting().set(*value);
  return {};
}
std::string hosts_path() {
  return (std::filesystem::path(tools::winpaths::system_directory()) / "drivers" / "etc" / "hosts")
      .string();
}
}  // namespace hosts_file

namespace empty_bin {
SetOnce<std::uint32_t>& timeout_setting() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}
std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = env::read_setting(lookup, kTimeoutSpec);
  if (!value) return std::unexpected(value.error());
  timeout_setting().set(*value);
  return {};
}
}  // namespace empty_bin

namespace platform::time_settings {
SetOnce<ResyncSettings>& settings() {
  static SetOnce<ResyncSettings> cell;
  return cell;
}
std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto retries = env::read_setting(lookup, kRetriesSpec);
  auto delay = env::read_setting(lookup, kDelaySpec);
  std::string message;
  for (const auto* r : {&retries, &delay}) {
    if (r->has_value()) continue;
    if (!message.empty()) message += "; ";
    message += r->error();
  }
  if (!message.empty()) return std::unexpected(message);
  settings().set(ResyncSettings{*retries, *delay});
  return {};
}
}  // namespace platform::time_settings

}  // namespace zarn
