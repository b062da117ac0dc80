// The application's icon for the toolkit's own windows: the main window, its
// dialogs and the About box show the embedded logo, never the toolkit's
// missing-image sign. Call from the GTK main thread, after the toolkit is up.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace zarn::shell {

// The embedded logo and the small window icon.
inline constexpr std::string_view kLogoAsset = "/zarn-icon.png";
inline constexpr std::string_view kWindowIconAsset = "/icon-32.png";

// The bytes of one embedded PNG, as the web UI ships it; nothing when the
// table lacks it or it does not decompress. What the desktop's launchers show
// (the desktop entry's icon) comes from here too, so every place shows the
// same picture.
std::optional<std::string> icon_png(const AssetTable* assets, std::string_view key);

// The image of one embedded PNG, with a reference the caller owns
// (g_object_unref), or null when the table lacks it or it does not decode.
// Needs no display.
GdkPixbuf* load_icon(const AssetTable* assets, std::string_view key);

// Every window of the process that has no icon of its own (the main window,
// message dialogs, the About box) takes the logo in both sizes.
void set_default_icons(const AssetTable* assets);

// The About box of `ctx`'s product: its name, version and logo, transient
// for `parent` (may be null). The caller shows and destroys it.
GtkWidget* new_about_dialog(GtkWindow* parent, const Context& ctx);

}  // namespace zarn::shell
