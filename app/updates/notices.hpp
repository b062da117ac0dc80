// The service's notice feed: its settings, the fetch with a time limit and a
// byte cap, the strict check of every notice, and the cache of the last good
// feed in the application data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::notices {

inline constexpr std::string_view kNoticeDomain = "zarn.app";
inline constexpr std::string_view kDefaultNoticesUrl = "https://zarn.app/notices.json";
inline constexpr std::string_view kCacheFile = "notices-cache.json";

inline constexpr env::SettingSpec kTimeoutSetting{"ZARN_NOTICES_TIMEOUT_SECONDS", 10, 1, 120};
inline constexpr env::SettingSpec kMaxBytesSetting{"ZARN_NOTICES_MAX_BYTES", 65536, 1024, 1048576};

struct NoticesSettings {
  std::string url;  // as configured, trimmed
  std::chrono::seconds timeout{10};
  std::uint64_t max_bytes = 65536;
  // ZARN_NOTICES_URL, then the two numbers; every message joined with "; ".
  static std::expected<NoticesSettings, std::string> from_lookup(const env::Lookup& lookup);
};

// Start-up: reads and stores the settings and the cache folder (each once).
std::expected<void, std::string> init(const std::filesystem::path& app_data);
// The stored settings; read from the environment now when init never ran.
const NoticesSettings& settings();

// One entry of the feed as the window receives it, or nothing when it fails
// any rule.
std::optional<json::Ordered> parse_notice(const json::Value& entry);
// The valid notices in feed order (first of each id), or nothing when the
// feed is not valid.
std::optional<json::Ordered> parse_feed(std::string_view bytes, std::uint64_t max_bytes);

// Writes the cache through a temporary file of its own in the folder and a
// rename, so concurrent writers never leave a mixed file; reports nothing.
void store(const std::filesystem::path& folder, std::string_view bytes);

// The answer of fetch_notices: {"channel", "platform", "appVersion",
// "notices"}. Never fails: a feed that cannot be fetched or is not valid
// gives the cached notices, else none. `ca_file` is for tests only.
json::Ordered fetch_notices(const NoticesSettings& settings,
                            const std::optional<std::filesystem::path>& cache_dir,
                            const std::string& ca_file = {});
// With the stored settings and cache folder.
json::Ordered fetch_notices();

}  // namespace zarn::notices
