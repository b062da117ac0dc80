// The legacy screen capture: the main window steps aside, the whole X display
// is captured as PNG, the window comes back, and the picture becomes a draft
// attachment of the chat session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/attachments/attachments.hpp"
#include "app/config/env.hpp"
#include "app/journal/journal.hpp"

namespace zarn::shell {
class App;
}

namespace zarn::commands::screenshot {

using attachments::Coded;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// The window to move out of the way. Failures of the requests are dropped.
class HideableWindow {
 public:
  virtual ~HideableWindow() = default;
  virtual std::optional<Point> center() = 0;  // logical coordinates
  virtual void hide() = 0;
  virtual void show_and_focus() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual bool permitted() = 0;
  // PNG of the display, or "screenshot_failed".
  virtual Coded<std::string> capture_png(std::optional<Point> at) = 0;
};

// The centre of a window from its physical outer geometry and scale factor.
Point logical_center(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                     double scale);

// The main window of the shell (label "main").
class ShellWindow final : public HideableWindow {
 public:
  explicit ShellWindow(shell::App& app) : app_(&app) {}
  std::optional<Point> center() override;
  void hide() override;
  void show_and_focus() override;

 private:
  shell::App* app_;
};

// Hides, waits `delay_ms`, captures and always shows the window again.
Coded<std::string> capture_hidden(HideableWindow& window, ScreenCapture& capture,
                                  std::uint32_t delay_ms);

// How long the window stays hidden before the capture, set once at start-up.
inline constexpr env::SettingSpec kHideDelaySetting{"ZARN_SCREENSHOT_HIDE_DELAY_MS", 300, 0, 5000};
// Start-up: reads the setting; an invalid value returns its message.
std::expected<void, std::string> init_settings();
// The value start-up read; read now (the default when invalid) before that.
std::uint32_t hide_delay_ms();

// The IPC bodies. `app` null: no main window ("screenshot_failed").
Coded<attachments::ImageAttachment> capture_screen_attachment(app::LocalData& state,
                                                              shell::App* app,
                                                              std::string_view session_id);
Coded<void> request_screen_permission();

}  // namespace zarn::commands::screenshot
