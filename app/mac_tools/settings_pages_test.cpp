/*
 * Checks the page-opening tool against a recording opener, so what would be started can be
 * compared as plain text. Each test passes a JSON page key to execute and compares the answer
 * text, and in places its data and the recorded starts. The opener's two switches, an error text
 * and whether the Settings app exists, steer the tool into its failure answers. One check uses the
 * default opener instead and relies on the tests running where that app is absent.
 */
#include "app/mac_tools/settings_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::settings_pages {
namespace {

// Records what would start, and fails on request.
class RecordingOpener final : public Opener {
 public:
  // Joins program and arguments with single spaces, so an argument that itself holds a space would
  // look like two in the record.
  Result<void> launch(const proc::Cmd& cmd) override {
    std::string line = std::get<std::string>(cmd.program());
    for (const auto& a : cmd.arguments()) line += " " + a;
    // Recorded before the error is looked at, so a start that fails still shows up in the list.
    started.push_back(line);
    if (!error.empty()) return std::unexpected(Error{error});
    return {};
  }
  bool opens_settings_pages() const override { return settings_app; }
  std::vector<std::string> started;
  std::string error;
  bool settings_app = true;  // a Mac
};

// Two keys lead to exactly this line, and screen_recording adds a query to it.
constexpr std::string_view kPrivacy =
    "/usr/bin/open x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension";

TEST(OpenSettingsPage, OpensThePagesAddress) {
  RecordingOpener opener;
  OpenSettingsPage tool(opener);
  auto r = tool.execute({{"page", "wifi"}});
  EXPECT_EQ(r->output, "Opened the wifi page of Settings for the user. Nothing was changed.");
  EXPECT_EQ(r->data, (json::Value{{"opened", "wifi"}}));
  // Battery and power are two keys for one address, as are privacy and security, so five more
  // calls give only three different lines.
  tool.execute({{"page", "battery"}});
  tool.execute({{"page", "power"}});
  tool.execute({{"page", "privacy"}});
  tool.execute({{"page", "security"}});
  tool.execute({{"page", "screen_recording"}});
  EXPECT_THAT(opener.started,
              ::testing::ElementsAre(
                  "/usr/bin/open x-apple.systempreferences:com.apple.wifi-settings-extension",
                  "/usr/bin/open x-apple.systempreferences:com.apple.Battery-Settings.extension",
                  "/usr/bin/open x-apple.systempreferences:com.apple.Battery-Settings.extension",
                  kPrivacy, kPrivacy, std::string(kPrivacy) + "?Privacy_ScreenCapture"));
  // Showing a page leaves nothing to undo, so no change record may come back.
  EXPECT_TRUE(r->changes.empty());
}

TEST(OpenSettingsPage, WindowsOnlyPagesAndRefusals) {
  RecordingOpener opener;
  OpenSettingsPage tool(opener);
  auto r = tool.execute({{"page", "windows_update"}});
  EXPECT_EQ(r->output, "That Settings page does not exist on this computer (windows_update).");
  EXPECT_EQ(r->data, (json::Value{{"error", r->output}}));
  // Keys match exactly: another case, the display name, a missing page, an extra member and a
  // number are all refused as invalid input.
  for (const json::Value& input :
       {json::Value{{"page", "WiFi"}}, json::Value{{"page", "Wi-Fi"}}, json::Value::object(),
        json::Value{{"page", "wifi"}, {"extra", 1}}, json::Value{{"page", 3}}}) {
    auto refused = tool.execute(input);
    EXPECT_THAT(refused->output, ::testing::StartsWith("Not run: "));
    EXPECT_EQ(refused->data, (json::Value{{"error", "invalid_input"}}));
  }
  // Covers the Windows-only page as well as the five refusals above.
  EXPECT_TRUE(opener.started.empty());
  EXPECT_EQ(tool.input_schema()["properties"]["page"]["enum"].size(), 28u);
}

TEST(OpenSettingsPage, WithoutTheSettingsAppNothingStartsAndTheAnswerSaysSo) {
  // The real opener of this build (Linux) starts nothing for a Settings page.
  EXPECT_THAT(
      OpenSettingsPage().execute({{"page", "storage"}})->output,
      ::testing::StartsWith("The storage page of Settings cannot be opened on this system"));
  RecordingOpener opener;
  // Same tool and key as in the first test; this flag alone turns the answer into a refusal.
  opener.settings_app = false;
  auto r = OpenSettingsPage(opener).execute({{"page", "wifi"}});
  EXPECT_EQ(r->output,
            "The wifi page of Settings cannot be opened on this system: these pages belong to the "
            "macOS System Settings app, which this computer does not have. Nothing was changed.");
  EXPECT_EQ(r->data, (json::Value{{"error", r->output}}));
  EXPECT_TRUE(opener.started.empty());
  // The Windows-only pages keep their own answer.
  EXPECT_EQ(OpenSettingsPage(opener).execute({{"page", "recovery"}})->output,
            "That Settings page does not exist on this computer (recovery).");
}

TEST(OpenSettingsPage, AFailedStartIsSaid) {
  RecordingOpener opener;
  // The tool puts its own prefix before this text and passes the text on unaltered.
  opener.error = "No such file or directory (os error 2)";
  auto r = OpenSettingsPage(opener).execute({{"page", "storage"}});
  EXPECT_EQ(r->output, "Could not open the Settings page: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zarn::settings_pages
