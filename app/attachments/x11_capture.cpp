/*
 * Grabs the X root window and turns it into PNG bytes in one pass: open the display, size the
 * root, fetch its pixels, unpack them into RGBA and hand that buffer to the shared encoder.
 * Failures at each stage collapse into the same error code, and each exit after the display opens
 * closes it.
 */
#include "app/attachments/x11_capture.hpp"

#include <cstdint>
#include <vector>

#include "app/attachments/image_codec.hpp"

// Xlib last: its macros (Status, Bool, None) would rename words in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarn::commands::screenshot {
namespace {

// Scales one colour field of a pixel to 0..255. With mask 0xF800 the shift is 11 and max is 31, so
// a field of 16 gives 16 * 255 / 31 = 131. A zero mask returns early because it would leave the
// bit count undefined and divide by zero.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

Coded<std::string> X11Capture::capture_png(std::optional<Point>) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected("screenshot_failed");
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, root, &attributes) == 0) {
    XCloseDisplay(display);
    return std::unexpected("screenshot_failed");
  }
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return std::unexpected("screenshot_failed");
  }
  const auto width = static_cast<std::uint32_t>(image->width);
  const auto height = static_cast<std::uint32_t>(image->height);
  // The cast comes first so the product is computed in size_t, not in 32 bits.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      rgba[at++] = static_cast<std::uint8_t>(channel(pixel, image->red_mask));
      rgba[at++] = static_cast<std::uint8_t>(channel(pixel, image->green_mask));
      rgba[at++] = static_cast<std::uint8_t>(channel(pixel, image->blue_mask));
      // Alpha is forced opaque; only the three colour masks are read from the pixel.
      rgba[at++] = 255;
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  auto png = attachments::codec::encode_rgba_png(rgba.data(), width, height);
  if (!png) return std::unexpected("screenshot_failed");
  return std::move(*png);
}

}  // namespace zarn::commands::screenshot
