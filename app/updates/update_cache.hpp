// Bounds of the update download cache, validated at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "app/config/env.hpp"

namespace zarn::update_cache {

inline constexpr env::SettingSpec kMaxEntriesSetting{"ZARN_UPDATE_CACHE_MAX_ENTRIES", 200000, 10000,
                                                     2000000};
inline constexpr env::SettingSpec kMaxFilesSetting{"ZARN_UPDATE_CACHE_MAX_FILES", 50000, 1000,
                                                   500000};

// Reads the entries bound, then the files bound; stops at the first invalid
// one and returns its message.
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);

std::uint32_t max_entries();
std::uint32_t max_files();

}  // namespace zarn::update_cache
