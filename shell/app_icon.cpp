/*
 * Turns PNG entries of the asset table into pixbufs and hands them to GTK as default window icons
 * and the About logo. Each image takes one path: table lookup, brotli decoding, then the PNG
 * loader. A failure at any step ends as an empty result or null, and the window simply goes
 * without that image.
 */
#include "shell/app_icon.hpp"

#include <utility>

namespace zarn::shell {

std::optional<std::string> icon_png(const AssetTable* assets, std::string_view key) {
  if (assets == nullptr) return std::nullopt;
  auto it = assets->assets.find(key);
  if (it == assets->assets.end()) return std::nullopt;
  auto png = brotli_decode(it->second);
  if (!png) return std::nullopt;
  return std::move(*png);
}

GdkPixbuf* load_icon(const AssetTable* assets, std::string_view key) {
  auto png = icon_png(assets, key);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                            png->size(), nullptr);
  // Closed in any case: a loader left open warns when it is freed.
  if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so the caller's reference must be taken before the loader is
    // released below.
    if (icon != nullptr) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

void set_default_icons(const AssetTable* assets) {
  GList* icons = nullptr;
  // The small icon goes first, so the list reads 32 then 128 pixels wide; an image that fails is
  // skipped.
  for (std::string_view key : {kWindowIconAsset, kLogoAsset}) {
    if (GdkPixbuf* icon = load_icon(assets, key)) icons = g_list_append(icons, icon);
  }
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own list and references by now, so both are released here.
  g_list_free_full(icons, g_object_unref);
}

GtkWidget* new_about_dialog(GtkWindow* parent, const Context& ctx) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, ctx.product_name.c_str());
  gtk_about_dialog_set_version(about, ctx.version.c_str());
  // Without a logo of its own the About box shows the default icon, and
  // without one of those the toolkit's missing-image sign.
  if (GdkPixbuf* logo = load_icon(ctx.assets, kLogoAsset)) {
    gtk_about_dialog_set_logo(about, logo);
    g_object_unref(logo);
  }
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  return dialog;
}

}  // namespace zarn::shell
