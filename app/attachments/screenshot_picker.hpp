// The content picker path of screen capture: the desktop portal's interactive
// screenshot (xdg-desktop-portal over D-Bus) lets the user choose what to
// capture; the picture becomes a draft attachment of the chat session.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/attachments/attachments.hpp"
#include "app/config/env.hpp"
#include "app/journal/journal.hpp"

namespace zarn::commands::screenshot_picker {

using attachments::Coded;

inline constexpr env::SettingSpec kPickerTimeoutSetting{"ZARN_SCREENSHOT_PICKER_TIMEOUT_SECONDS",
                                                        600, 30, 3600};
inline constexpr env::SettingSpec kCaptureTimeoutSetting{"ZARN_SCREENSHOT_CAPTURE_TIMEOUT_SECONDS",
                                                         10, 1, 60};
inline constexpr env::SettingSpec kSettleSetting{"ZARN_SCREENSHOT_PICKER_SETTLE_MS", 800, 0, 5000};

struct PickTimeouts {
  std::chrono::milliseconds picker{600000};
  std::chrono::milliseconds capture{10000};
  std::chrono::milliseconds settle{800};
};

// Start-up: the three settings in order; the first invalid one's message.
std::expected<void, std::string> init_settings();
PickTimeouts timeouts();

// One operation: PNG bytes of what the user chose, or "screenshot_cancelled",
// "screenshot_timeout" or "screenshot_failed".
class ScreenPicker {
 public:
  virtual ~ScreenPicker() = default;
  virtual Coded<std::string> pick_png(const PickTimeouts& timeouts) = 0;
};

// org.freedesktop.portal.Screenshot on the session bus, interactive. A
// response of 0 reads the picture the portal wrote, 1 is a cancel, anything
// else (a refusal, an ended session) a failure; no bus or no portal fails.
// Blocking; runs its own GLib context, so any thread may call it.
class PortalPicker final : public ScreenPicker {
 public:
  Coded<std::string> pick_png(const PickTimeouts& timeouts) override;
};

// "picker" when the portal's screenshot interface answers on the session
// bus, else "legacy".
std::string screenshot_mode();

// Runs the picker (only in picker mode), maps its codes, imports the bytes
// as "screenshot.png".
Coded<attachments::ImageAttachment> pick_and_import(app::LocalData& state, ScreenPicker& picker,
                                                    std::string_view mode,
                                                    std::string_view session_id);
Coded<attachments::ImageAttachment> pick_screen_attachment(app::LocalData& state,
                                                           std::string_view session_id);

}  // namespace zarn::commands::screenshot_picker
