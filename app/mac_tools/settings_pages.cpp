/*
 * Opens a chosen page of the system settings app by looking up a short key in a fixed table and
 * passing the page's address to the "open" command. The same table supplies the keys allowed by
 * the tool's input schema, so what is offered and what is looked up stay in step. A call is
 * checked against the schema first, then for a macOS page, then for a system that can show it, and
 * only then is anything launched. The launch goes through an opener object, so the tool's logic
 * does not depend on starting a real program.
 */
#include "app/mac_tools/settings_pages.hpp"

#include <fmt/format.h>

#include "app/tools/tool_schema.hpp"

namespace zarn::settings_pages {
namespace {

// Joins the scheme and the page id at compile time, so the argument must be a string literal. It
// is undefined again after the table.
#define MAC(id) std::optional<std::string_view>("x-apple.systempreferences:" id)

// Each row holds the key, the macOS address and the Windows address; nullopt marks a page with no
// macOS counterpart. Keys must be unique, because the lookup stops at the first match, but
// addresses may repeat: "battery" and "power" share one macOS page and differ on Windows.
constexpr Page kPages[] = {
    {"windows_update", std::nullopt, "ms-settings:windowsupdate"},
    {"software_update", MAC("com.apple.Software-Update-Settings.extension"),
     "ms-settings:windowsupdate"},
    {"wifi", MAC("com.apple.wifi-settings-extension"), "ms-settings:network-wifi"},
    {"bluetooth", MAC("com.apple.BluetoothSettings"), "ms-settings:bluetooth"},
    {"display", MAC("com.apple.Displays-Settings.extension"), "ms-settings:display"},
    {"sound", MAC("com.apple.Sound-Settings.extension"), "ms-settings:sound"},
    {"storage", MAC("com.apple.settings.Storage"), "ms-settings:storagesense"},
    {"printers", MAC("com.apple.Print-Scan-Settings.extension"), "ms-settings:printers"},
    {"network", MAC("com.apple.Network-Settings.extension"), "ms-settings:network"},
    {"vpn", MAC("com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension"),
     "ms-settings:network-vpn"},
    {"privacy", MAC("com.apple.settings.PrivacySecurity.extension"), "ms-settings:privacy"},
    {"screen_recording", MAC("com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture"),
     "ms-settings:privacy-graphicscaptureprogrammatic"},
    {"battery", MAC("com.apple.Battery-Settings.extension"), "ms-settings:batterysaver"},
    {"power", MAC("com.apple.Battery-Settings.extension"), "ms-settings:powersleep"},
    {"notifications", MAC("com.apple.Notifications-Settings.extension"),
     "ms-settings:notifications"},
    {"startup_apps", MAC("com.apple.LoginItems-Settings.extension"), "ms-settings:startupapps"},
    {"default_apps", std::nullopt, "ms-settings:defaultapps"},
    {"installed_apps", std::nullopt, "ms-settings:appsfeatures"},
    {"date_time", MAC("com.apple.Date-Time-Settings.extension"), "ms-settings:dateandtime"},
    {"language", MAC("com.apple.Localization-Settings.extension"), "ms-settings:regionlanguage"},
    {"accessibility", MAC("com.apple.Accessibility-Settings.extension"),
     "ms-settings:easeofaccess"},
    {"keyboard", MAC("com.apple.Keyboard-Settings.extension"), "ms-settings:typing"},
    {"mouse", MAC("com.apple.Mouse-Settings.extension"), "ms-settings:mousetouchpad"},
    {"security", MAC("com.apple.settings.PrivacySecurity.extension"),
     "ms-settings:windowsdefender"},
    {"backup", MAC("com.apple.Time-Machine-Settings.extension"), "ms-settings:backup"},
    {"recovery", std::nullopt, "ms-settings:recovery"},
    {"about", MAC("com.apple.SystemProfiler.AboutExtension"), "ms-settings:about"},
    {"personalization", MAC("com.apple.Wallpaper-Settings.extension"),
     "ms-settings:personalization"},
};
#undef MAC
// Adding or removing a row fails to compile until this count is changed too.
static_assert(std::size(kPages) == 28);

class SystemOpener final : public Opener {
 public:
  Result<void> launch(const proc::Cmd& cmd) override { return cmd.launch_inner(false); }
};

}  // namespace

std::span<const Page> pages() { return kPages; }

// Decided when the program is built, not while it runs: true only in a build for an Apple
// platform.
bool system_opens_settings_pages() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

Opener& system_opener() {
  // Created on the first call and kept until the process ends, so the returned reference may be
  // held; every caller shares the one object.
  static SystemOpener opener;
  return opener;
}

std::string_view OpenSettingsPage::description() const {
  return "Open a page of the system Settings for the user (for example Windows Update, Wi-Fi or "
         "Storage). It only shows the page; nothing is changed. Use this instead of any shell "
         "command whenever the user asks to open a Settings page.";
}

json::Value OpenSettingsPage::input_schema() const {
  json::Value keys = json::Value::array();
  // Taken from the table, so a new row is offered to callers without a change here.
  for (const auto& p : kPages) keys.push_back(p.key);
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"page",
         {{"type", "string"}, {"enum", keys}, {"description", "Which Settings page to open"}}}}},
      {"required", {"page"}},
      {"additionalProperties", false}};
}

Result<tools::ToolResult> OpenSettingsPage::execute(const json::Value& input) const {
  // Has to come before the input is read: the next statement expects "page" to be present and to
  // be a string.
  if (auto problem = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*problem);
  const std::string page = input["page"].get<std::string>();
  for (const auto& p : kPages) {
    if (p.key != page) continue;
    // This check comes before the one on the system, so "windows_update" gets the same answer
    // everywhere, while "wifi" is refused only where the settings app is missing.
    if (!p.macos) {
      std::string text =
          fmt::format("That Settings page does not exist on this computer ({}).", page);
      // Copies the text into the data before the return moves it away; in the other order the data
      // would hold a moved-from string. The branches below do the same.
      json::Value data{{"error", text}};
      return tools::ToolResult{std::move(text), {}, std::move(data)};
    }
    if (!opener_.opens_settings_pages()) {
      std::string text = fmt::format(
          "The {} page of Settings cannot be opened on this system: these pages belong to the "
          "macOS System Settings app, which this computer does not have. Nothing was changed.",
          page);
      json::Value data{{"error", text}};
      return tools::ToolResult{std::move(text), {}, std::move(data)};
    }
    proc::Cmd open("open");
    open.arg(std::string(*p.macos));
    // A failed launch is returned as a tool result with an "error" entry, not as an error of the
    // call, so the reason reaches the caller as ordinary text.
    if (auto started = opener_.launch(open); !started) {
      std::string text =
          fmt::format("Could not open the Settings page: {}", started.error().text());
      json::Value data{{"error", text}};
      return tools::ToolResult{std::move(text), {}, std::move(data)};
    }
    return tools::ToolResult{
        fmt::format("Opened the {} page of Settings for the user. Nothing was changed.", page),
        {},
        json::Value{{"opened", page}}};
  }
  // The schema admits only the keys of the table.
  return tool_schema::refused(fmt::format("unknown page {}", page));
}

}  // namespace zarn::settings_pages
