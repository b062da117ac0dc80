#include "shell/app_icon.hpp"

#include <gtest/gtest.h>

#include "shell/testing/brotli.hpp"

#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/xvfb.hpp"

// The toolkit's font set-up keeps its caches for the life of the process;
// the leak checker of the sanitizer build is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zarn::shell {
namespace {

// The icons the app embeds, from the web UI's own files.
class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path public_dir = std::filesystem::path(ZARN_SOURCE_DIR) / "web/public";
    stored_.reserve(4);
    add(std::string(kLogoAsset), fixtures::read_file(public_dir / "zarn-icon.png"));
    add(std::string(kWindowIconAsset), fixtures::read_file(public_dir / "icon-32.png"));
    add("/not-an-image.png", "PNG, or so it says");
    context_.product_name = "Zarn";
    context_.version = "1.2.3";
    context_.assets = &table_;
  }
  void add(std::string key, std::string_view content) {
    ASSERT_FALSE(content.empty()) << key;
    stored_.push_back(testing::brotli_compress(content));
    table_.assets[std::move(key)] = stored_.back();
  }
  std::vector<std::string> stored_;
  AssetTable table_;
  Context context_;
};

TEST_F(Icons, DecodeFromTheEmbeddedAssets) {
  GdkPixbuf* logo = load_icon(&table_, kLogoAsset);
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  g_object_unref(logo);
  GdkPixbuf* small = load_icon(&table_, kWindowIconAsset);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(small), 32);
  g_object_unref(small);
  EXPECT_EQ(load_icon(&table_, "/not-an-image.png"), nullptr);
  EXPECT_EQ(load_icon(&table_, "/absent.png"), nullptr);
  EXPECT_EQ(load_icon(nullptr, kLogoAsset), nullptr);
}

// The toolkit's windows on a real (virtual) display: the About box shows the
// app's logo, and every other window gets the app's icon by default.
TEST_F(Icons, TheAboutBoxAndEveryWindowShowTheAppsIcon) {
  static fixtures::Xvfb server;  // outlives the toolkit's connection to it
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  fixtures::EnvGuard display("DISPLAY", server.display().c_str());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkWidget* about = new_about_dialog(nullptr, context_);
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about));
  ASSERT_NE(logo, nullptr) << "the toolkit's missing-image sign";
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Zarn");
  EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "1.2.3");
  gtk_widget_destroy(about);

  set_default_icons(&table_);
  GList* icons = gtk_window_get_default_icon_list();
  std::vector<int> widths;
  for (GList* i = icons; i != nullptr; i = i->next)
    widths.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  g_list_free(icons);
  EXPECT_EQ(widths, (std::vector<int>{32, 128}));
}

}  // namespace
}  // namespace zarn::shell
