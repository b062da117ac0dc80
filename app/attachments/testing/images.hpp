// Pictures made at run time for the attachment tests, the benchmark and the
// fuzz seeds: gradients and noise as PNG or JPEG, with or without an EXIF
// orientation or transparency.
#pragma once

#include <lcms2.h>
#include <vips/vips8>

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::commands::attachments::testing {

inline void ensure_vips() {
  static const bool ready = VIPS_INIT("zarn-test") == 0;
  (void)ready;
}

inline std::string blob_bytes(VipsBlob* blob) {
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string out(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// A smooth RGB (or RGBA) picture: compresses like a photo or a screenshot.
inline vips::VImage gradient(int width, int height, bool alpha = false) {
  ensure_vips();
  using vips::VImage;
  VImage xy = VImage::xyz(width, height);
  VImage r = xy[0] * (255.0 / width);
  VImage g = xy[1] * (255.0 / height);
  VImage b = (xy[0] + xy[1]) * (127.0 / (width + height)) + 64;
  VImage out = r.bandjoin(g).bandjoin(b);
  if (alpha) out = out.bandjoin(xy[0] * (255.0 / width));
  return out.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Noise: compresses badly, for the size limits.
inline vips::VImage noise(int width, int height, int bands = 3) {
  ensure_vips();
  using vips::VImage;
  VImage out =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 80.0)->set("mean", 128.0));
  for (int i = 1; i < bands; ++i)
    out = out.bandjoin(VImage::gaussnoise(
        width, height, VImage::option()->set("sigma", 80.0)->set("mean", 128.0)));
  return out.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// orientation 0: none written.
inline std::string jpeg(const vips::VImage& image, int orientation = 0, int quality = 85) {
  vips::VImage out = image.copy();
  if (orientation != 0) out.set("orientation", orientation);
  return blob_bytes(out.jpegsave_buffer(vips::VImage::option()->set("Q", quality)));
}

inline std::string png(const vips::VImage& image) {
  return blob_bytes(image.pngsave_buffer(vips::VImage::option()->set("compression", 6)));
}

// The bytes of an ICC profile as lcms writes it; empty when it cannot.
inline std::string profile_bytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size)) return {};
  std::string out(size, '\0');
  if (!cmsSaveProfileToMem(profile, out.data(), &size)) return {};
  return out;
}

}  // namespace zarn::commands::attachments::testing
