// The native menu bar in the interface language: the platform's standard
// items with their labels in English, Spanish or Chinese.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace zarn::native_menu {

enum class UiLocale { English, Spanish, Chinese };

// Trimmed and ASCII-lower-cased: "" / "en" / "auto" -> English, "es",
// "zh"; else "Unsupported UI locale: {trimmed lower-cased text}".
std::expected<UiLocale, std::string> parse_locale(std::string_view text);

// Application menu, Edit, View (the page's zoom, full screen) and Window,
// in that order.
shell::MenuBar build_menu(UiLocale locale);

// Parse, build and set the menu bar; the menu in place stays on any error.
// Main thread only.
std::expected<void, std::string> install(shell::App& app, std::string_view locale);
std::expected<void, std::string> set_ui_locale(shell::App& app, std::string_view locale);

}  // namespace zarn::native_menu
