// The display capture of the legacy screenshot on X: the root window of
// $DISPLAY read with Xlib and encoded as PNG.
#pragma once

#include <optional>
#include <string>

#include "app/attachments/screenshot.hpp"

namespace zarn::commands::screenshot {

// Xlib capture of the root window of $DISPLAY: every monitor in one picture.
// X has no capture permission of its own, so `permitted` is always true.
class X11Capture final : public ScreenCapture {
 public:
  bool permitted() override { return true; }
  Coded<std::string> capture_png(std::optional<Point> at) override;
};

}  // namespace zarn::commands::screenshot
