// The base URL of the maker's service, fixed at start-up from
// ZARN_SERVICE_URL: an https origin, or an http origin on a loopback address
// for local runs against the stand-in service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/config/env.hpp"

namespace zarn::service_url {

// The build's default service.
inline constexpr std::string_view kDefaultServiceUrl = "https://api.zarn.app";

// The origin (scheme, host and port, no path) or the message that stops the start.
std::expected<std::string, std::string> parse(std::string_view text);

// Start-up: an unset or blank variable keeps the default.
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);
// The validated value; the default when start-up has not set one.
const std::string& base_url();

}  // namespace zarn::service_url
