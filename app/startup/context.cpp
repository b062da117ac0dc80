/*
 * Assembles the description of the application that the window shell starts from. generate fills a
 * new shell::Context from constants, the embedded asset table and the command sets that
 * permissions builds, then adds the opener scope and the settings of the deep-link and updater
 * plug-ins. The expected values are repeated in context_test.cpp, so a change here usually needs
 * one there.
 */
#include "app/startup/context.hpp"

#include "app/updates/updater.hpp"

namespace zarn::context {
namespace {

// Plug-in commands granted to the window "main" for the app's own page: the
// default sets of the core plug-ins, window show and dragging, the webview
// zoom, and the opener, process and deep-link defaults. No updater command.
std::map<std::string, std::set<std::string>, std::less<>> permissions() {
  // Keys are plug-in names, values the bare command names granted under each. The test expects 100
  // commands in total, no "updater" key and no "close" under "window", so a grant added or removed
  // changes that count.
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "show",
        "start_dragging",
        "theme",
        "title"}},
  };
}

}  // namespace

shell::Context generate() {
  shell::Context c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.url_scheme = kUrlScheme;
  // on_second_launch finds the window again through the same kMainWindow constant, so the label
  // must not be set from anything else.
  c.window.label = kMainWindow;
  c.window.title = kProductName;
  c.window.width = 960;
  c.window.height = 780;
  c.window.min_width = 600;
  c.window.min_height = 560;
  // The bytes run red, green, blue, so the three values together spell the colour.
  c.window.background[0] = 0x17;  // #171715, the page's dark ground
  c.window.background[1] = 0x17;
  c.window.background[2] = 0x15;
  c.window.background[3] = 0xff;
  c.window.visible = false;  // shown by the page, or by start-up after 1.5 s
  c.window.resizable = true;
  c.window.page = "index.html";
  // This base policy holds no script hashes. The test shows them in the policy that
  // shell::serve_asset returns with a page, worked out from the asset table and this text.
  c.csp = kContentSecurityPolicy;
  // Only the address is stored, so the table has to outlive each context made here.
  c.assets = &embedded_assets();
  c.permissions = permissions();
  // The page opens only https and mailto links (its own link rule); the
  // opener allows nothing wider.
  c.opener_scope.allow = {"mailto:*", "https://*"};
  // In these nested braces a list made up of pairs that begin with a string becomes a JSON object,
  // and other lists become arrays: {std::string(kUrlScheme)} gives ["zarn"]. The empty array is
  // spelled out because empty braces would not produce one.
  c.plugin_config = json::Value{
      {"deep-link",
       {{"desktop", {{"schemes", {std::string(kUrlScheme)}}}}, {"mobile", json::Value::array()}}},
      {"updater",
       {{"endpoints", {std::string(updater::kDefaultEndpoint)}},
        {"pubkey", std::string(updater::kDefaultPublicKey)}}},
  };
  return c;
}

}  // namespace zarn::context
