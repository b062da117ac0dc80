/*
 * Checks taking a screenshot with the app's own window out of the way, first against fakes and
 * then against a real X server. The fake window and fake capture write to one shared call log, so
 * a test can assert the order across both objects. The last test paints a root window, captures
 * it, imports the bytes into a journal-backed session and reads a pixel back from the stored
 * preview.
 */
#include "app/attachments/screenshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "app/attachments/import.hpp"
#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/attachments/x11_capture.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/xvfb.hpp"

// Xlib last: its macros would rename words in our headers.
#include <X11/Xlib.h>

extern char** environ;

namespace zarn::commands::screenshot {
namespace {

namespace t = attachments::testing;

struct FakeWindow final : HideableWindow {
  std::optional<Point> where = Point{10, 20};
  std::vector<std::string> calls;
  std::optional<Point> center() override {
    calls.push_back("center");
    return where;
  }
  void hide() override { calls.push_back("hide"); }
  void show_and_focus() override { calls.push_back("show"); }
};

struct FakeCapture final : ScreenCapture {
  bool allowed = true;
  Coded<std::string> result = std::string("png");
  std::optional<Point> asked_at;
  // Not owned, and null leaves captures unlogged. When set, the capture adds its entry to the
  // window's own log, before any throw.
  FakeWindow* window = nullptr;
  bool throws = false;
  bool permitted() override { return allowed; }
  Coded<std::string> capture_png(std::optional<Point> at) override {
    asked_at = at;
    if (window != nullptr) window->calls.push_back("capture");
    if (throws) throw std::runtime_error("capture went wrong");
    return result;
  }
};

TEST(LegacyCapture, CenterFromPhysicalGeometry) {
  // Half the size is added to the origin, then the scale divides: (200 + 500) / 2 = 350 and (100 +
  // 400) / 2 = 250.
  EXPECT_EQ(logical_center(200, 100, 1000, 800, 2.0), (Point{350, 250}));
  // Odd sizes: -7 + 1.5 = -5.5 must give -6, and 0.5 must give 0, so halves go down rather than
  // away from zero.
  EXPECT_EQ(logical_center(-7, 0, 3, 1, 1.0), (Point{-6, 0}));
  EXPECT_EQ(logical_center(10, 10, 10, 10, std::numeric_limits<double>::quiet_NaN()),
            (Point{0, 0}));
  // Dividing by 0.5 doubles the largest int32, so the result must saturate instead of wrapping.
  EXPECT_EQ(logical_center(std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0.5).x,
            std::numeric_limits<std::int32_t>::max());
}

TEST(LegacyCapture, WindowStepsAsideAndAlwaysComesBack) {
  FakeWindow window;
  FakeCapture capture;
  capture.window = &window;
  auto png = capture_hidden(window, capture, 0);
  ASSERT_TRUE(png);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"center", "hide", "capture", "show"}));
  EXPECT_EQ(capture.asked_at, (Point{10, 20}));

  window.calls.clear();
  capture.result = std::unexpected("screenshot_failed");
  EXPECT_EQ(capture_hidden(window, capture, 0).error(), "screenshot_failed");
  EXPECT_EQ(window.calls.back(), "show");

  window.calls.clear();
  capture.throws = true;
  EXPECT_THROW((void)capture_hidden(window, capture, 0), std::runtime_error);
  EXPECT_EQ(window.calls.back(), "show");

  // The fake is still set to throw, so a plain error also shows that the capture was not
  // attempted.
  window.calls.clear();
  capture.allowed = false;
  EXPECT_EQ(capture_hidden(window, capture, 0).error(), "screen_permission_needed");
  EXPECT_TRUE(window.calls.empty());
  // The empty file name gives an in-memory journal, so the nonexistent data root does not stop the
  // setup.
  EXPECT_EQ(
      capture_screen_attachment(*t::state_with_journal("/nonexistent", ""), nullptr, "s").error(),
      "screenshot_failed");
  EXPECT_TRUE(request_screen_permission());
}

using fixtures::Xvfb;

TEST(LegacyCapture, AnXvfbCaptureBecomesAnAttachment) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  fixtures::EnvGuard env("DISPLAY", server.display().c_str());
  // Paint the root window a known colour.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Setting the background repaints nothing by itself; the clear fills the window, and the sync
  // waits until the server has done both.
  XSetWindowBackground(display, DefaultRootWindow(display), 0x3366CC);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);

  fixtures::TempDir tmp;
  t::AccountGuard account;
  auto state = t::state_with_journal(tmp.path(), "subscription-acct1.db");
  t::add_session(*state, "s1");
  FakeWindow window;
  X11Capture capture;
  auto png = capture_hidden(window, capture, 0);
  // Closed only after the capture, because an X server by default resets when its last client
  // leaves, and before the assertion, which may return early.
  XCloseDisplay(display);
  ASSERT_TRUE(png) << png.error();
  auto made = attachments::import_bytes(*state, "s1", *png, "screenshot.png");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->filename, "screenshot.png");
  EXPECT_EQ(made->mime, "image/png");
  EXPECT_EQ(made->width, 320u);
  EXPECT_EQ(made->height, 200u);
  auto preview = attachments::preview_image_attachment(*state, made->id);
  ASSERT_TRUE(preview);
  auto bytes = digest::base64_decode(preview->substr(preview->find(',') + 1));
  ASSERT_TRUE(bytes);
  vips::VImage image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  // The centre of the 320 by 200 picture; 0x3366CC must come back as red, green, blue, so swapped
  // channels would fail.
  auto pixel = image.getpoint(160, 100);
  EXPECT_EQ(pixel[0], 0x33);
  EXPECT_EQ(pixel[1], 0x66);
  EXPECT_EQ(pixel[2], 0xCC);
}

}  // namespace
}  // namespace zarn::commands::screenshot
