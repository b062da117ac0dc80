/*
 * Captures the X display while the shell's main window is hidden and hands the PNG to the
 * attachment import. Control runs from capture_screen_attachment into capture_hidden, which sees
 * the window and the capturer only through their interfaces. The hide delay sits in a process-wide
 * cell that init_settings fills.
 */
#include "app/attachments/screenshot.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "app/attachments/image_codec.hpp"
#include "app/attachments/import.hpp"
#include "app/attachments/x11_capture.hpp"
#include "shell/app.hpp"
#include "zarn-tools/base/set_once.hpp"

namespace zarn::commands::screenshot {
namespace {

constexpr std::string_view kFailed = "screenshot_failed";

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. The
// fraction is cut toward zero: 1001 at scale 2 gives 500. With scale 0, 5 becomes infinity and so
// the maximum, while 0 becomes NaN and so 0.
std::int32_t to_logical(std::int32_t physical, double scale) {
  double v = static_cast<double>(physical) / scale;
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Shows the window again however the capture ends.
class ShowAgain {
 public:
  explicit ShowAgain(HideableWindow& window) : window_(window) {}
  // Destructors are noexcept by default, so show_and_focus must not let an exception out.
  ~ShowAgain() { window_.show_and_focus(); }
  ShowAgain(const ShowAgain&) = delete;
  ShowAgain& operator=(const ShowAgain&) = delete;

 private:
  HideableWindow& window_;
};

}  // namespace

// Example: x 100, width 801 and scale 2 give 801 / 2 = 400, a physical centre of 500 and a logical
// 250.
Point logical_center(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                     double scale) {
  // Signed 32-bit arithmetic as the window system reports it; wrapping on
  // overflow is what that arithmetic does.
  auto cx =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(x) +
                                static_cast<std::uint32_t>(static_cast<std::int32_t>(width) / 2));
  auto cy =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(y) +
                                static_cast<std::uint32_t>(static_cast<std::int32_t>(height) / 2));
  return {to_logical(cx, scale), to_logical(cy, scale)};
}

std::optional<Point> ShellWindow::center() {
  auto window = app_->window("main");
  if (!window) return std::nullopt;
  auto geometry = window->outer_geometry();
  if (!geometry) return std::nullopt;
  return logical_center(geometry->x, geometry->y, geometry->width, geometry->height,
                        geometry->scale);
}

void ShellWindow::hide() {
  if (auto window = app_->window("main")) window->hide();
}

void ShellWindow::show_and_focus() {
  if (auto window = app_->window("main")) {
    window->show();
    window->unminimize();
    window->set_focus();
  }
}

Coded<std::string> capture_hidden(HideableWindow& window, ScreenCapture& capture,
                                  std::uint32_t delay_ms) {
  // A refusal returns before the guard exists, so the window is neither hidden nor pulled into
  // focus.
  if (!capture.permitted()) return std::unexpected("screen_permission_needed");
  // Read before hiding, while the window still has its place on screen.
  std::optional<Point> center = window.center();
  // Built before hide(), so the window comes back even if hiding throws.
  ShowAgain guard(window);
  window.hide();
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return capture.capture_png(center);
}

namespace {
SetOnce<std::uint32_t>& hide_delay_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}
}  // namespace

std::expected<void, std::string> init_settings() {
  auto delay = env::read_setting(env::environment, kHideDelaySetting);
  if (!delay) return std::unexpected(delay.error());
  hide_delay_cell().set(*delay);
  return {};
}

std::uint32_t hide_delay_ms() {
  return hide_delay_cell().get_or_init([] { return env::read_or_default(kHideDelaySetting); });
}

Coded<attachments::ImageAttachment> capture_screen_attachment(app::LocalData& state,
                                                              shell::App* app,
                                                              std::string_view session_id) {
  if (app == nullptr || !app->window("main")) return std::unexpected(std::string(kFailed));
  ShellWindow window(*app);
  X11Capture capture;
  // Exceptions become the failure code here. Unwinding has already run the guard in
  // capture_hidden, so the window is back before the handler returns.
  Coded<std::string> png = [&]() -> Coded<std::string> {
    try {
      return capture_hidden(window, capture, hide_delay_ms());
    } catch (...) {
      return std::unexpected(std::string(kFailed));
    }
  }();
  if (!png) return std::unexpected(png.error());
  // The window is visible again by now, whether or not the import succeeds.
  return attachments::import_bytes(state, session_id, *png, "screenshot.png");
}

Coded<void> request_screen_permission() {
  // An X display grants every client the whole screen; there is no access to
  // ask for and no settings page that governs it.
  return {};
}

}  // namespace zarn::commands::screenshot
