// Who the application is: its name, version, bundle identifier, URL scheme
// and the label of its one window. Everything that names the app, its data
// folder or its links takes them from here.
#pragma once

#include <string_view>

namespace zarn::context {

inline constexpr std::string_view kProductName = "Zarn";
inline constexpr std::string_view kVersion = "2.5.42";
inline constexpr std::string_view kIdentifier = "com.jorvanek.zarn";
inline constexpr std::string_view kUrlScheme = "zarn";
inline constexpr std::string_view kMainWindow = "main";

}  // namespace zarn::context
