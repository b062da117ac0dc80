// The start-up settings of three repairs of the Windows build (hosts file,
// empty bin, clock resync). macOS has none of these repairs, but an invalid
// value still stops the start as it would there.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/config/env.hpp"
#include "zarn-tools/base/set_once.hpp"

namespace zarn {

namespace hosts_file {
inline constexpr env::SettingSpec kMaxBytesSpec{"ZARN_HOSTS_MAX_BYTES", 1048576, 4096, 16777216};
// Empty until start-up sets it; set at most once.
SetOnce<std::uint32_t>& max_bytes_setting();
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
// The Windows hosts file: "C:\Windows\System32" joined with drivers/etc/hosts
// by this platform's separator, a relative path that names no file here.
std::string hosts_path();
}  // namespace hosts_file

namespace empty_bin {
inline constexpr env::SettingSpec kTimeoutSpec{"ZARN_EMPTY_BIN_TIMEOUT_SECONDS", 120, 5, 1800};
SetOnce<std::uint32_t>& timeout_setting();
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
}  // namespace empty_bin

namespace platform::time_settings {
inline constexpr env::SettingSpec kRetriesSpec{"ZARN_WIN_TIME_RESYNC_RETRIES", 3, 0, 10};
inline constexpr env::SettingSpec kDelaySpec{"ZARN_WIN_TIME_RESYNC_DELAY_SECONDS", 5, 1, 60};
struct ResyncSettings {
  std::uint32_t retries = 3;
  std::uint32_t delay_seconds = 5;
};
SetOnce<ResyncSettings>& settings();
// Both variables are read; the messages of the invalid ones are joined with "; ".
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
}  // namespace platform::time_settings

}  // namespace zarn
