// What cameras, phones, photo editors and screens make, at their full sizes,
// written at run time: JPEGs from libjpeg as an editor exports them (quality
// 90, baseline or progressive, 4:2:0, 4:2:2 or 4:4:4 chroma, grey, CMYK,
// any EXIF orientation) over pixels that compress like a photo, and PNG
// screenshots of 8 and 16 bits a sample. For the decoder's tests and the
// benchmark's ordinary set.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/attachments/image_codec.hpp"
#include "app/attachments/testing/images.hpp"

namespace zarn::commands::attachments::testing {

// Smooth shapes plus sensor-like grain, cut from one picture of the largest
// size made once (the grain is what costs to make).
inline vips::VImage camera_pixels(int width, int height) {
  static const vips::VImage largest = [] {
    vips::VImage grain = noise(6928, 4616) * 0.12;
    return (gradient(6928, 4616) * 0.88 + grain)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
  }();
  if (width <= largest.width() && height <= largest.height())
    return largest.extract_area(0, 0, width, height);
  return gradient(width, height);  // a panorama's strip: no grain needed
}

enum class Chroma { S420, S422, S444, Grey, Cmyk };

struct PhotoShape {
  int width = 4032;
  int height = 3024;
  Chroma chroma = Chroma::S420;
  bool progressive = false;
  int orientation = 0;  // 0: no EXIF block
  int quality = 90;
};

// An APP1 EXIF block whose first IFD holds only the orientation.
inline std::string exif_orientation_block(int orientation) {
  std::string tiff("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
  tiff += static_cast<char>(0);
  tiff += static_cast<char>(orientation);
  tiff.append(6, '\0');
  return tiff;
}

inline std::string camera_jpeg(const PhotoShape& shape) {
  vips::VImage pixels = camera_pixels(shape.width, shape.height);
  int components = 3;
  J_COLOR_SPACE space = JCS_RGB;
  if (shape.chroma == Chroma::Grey) {
    pixels = pixels.colourspace(VIPS_INTERPRETATION_B_W);
    components = 1;
    space = JCS_GRAYSCALE;
  } else if (shape.chroma == Chroma::Cmyk) {
    // Naive CMYK from RGB: what matters here is the shape of the stream.
    vips::VImage k = 255 - pixels.bandmean().cast(VIPS_FORMAT_UCHAR);
    pixels = (255 - pixels).bandjoin(k).cast(VIPS_FORMAT_UCHAR);
    components = 4;
    space = JCS_CMYK;
  }
  pixels = pixels.copy_memory();
  const auto* data = static_cast<const unsigned char*>(pixels.data());

  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(shape.width);
  cinfo.image_height = static_cast<JDIMENSION>(shape.height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, shape.quality, TRUE);
  if (components == 3) {
    int h = shape.chroma == Chroma::S444 ? 1 : 2;
    int v = shape.chroma == Chroma::S420 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = h;
    cinfo.comp_info[0].v_samp_factor = v;
  }
  if (shape.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (shape.orientation != 0) {
    std::string exif = exif_orientation_block(shape.orientation);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  std::size_t stride = static_cast<std::size_t>(shape.width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPLE*>(data + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

inline std::string screenshot_png(int width, int height, bool alpha, bool sixteen_bits) {
  vips::VImage out = gradient(width, height, alpha);
  if (sixteen_bits)
    out = (out.cast(VIPS_FORMAT_USHORT) * 257)
              .cast(VIPS_FORMAT_USHORT)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  return png(out);
}

// One ordinary picture, with the upright size its prepared copy is scaled
// from.
struct OrdinaryPicture {
  std::string name;
  std::function<std::string()> make;
  codec::Size upright;
};

// Every shape the import must take, at the sizes cameras and screens make
// them, up to the largest the pixel cap accepts.
inline std::vector<OrdinaryPicture> ordinary_pictures() {
  std::vector<OrdinaryPicture> out;
  auto jpeg = [&](std::string name, PhotoShape shape) {
    bool swapped = shape.orientation >= 5;
    codec::Size upright{static_cast<std::uint32_t>(swapped ? shape.height : shape.width),
                        static_cast<std::uint32_t>(swapped ? shape.width : shape.height)};
    out.push_back({std::move(name), [shape] { return camera_jpeg(shape); }, upright});
  };
  jpeg("phone_12mp_420", {4032, 3024, Chroma::S420});
  jpeg("phone_12mp_16x9", {4032, 2268, Chroma::S420});
  jpeg("phone_12mp_exif_6", {4032, 3024, Chroma::S420, false, 6});
  for (int orientation = 1; orientation <= 8; ++orientation)
    jpeg("photo_2mp_exif_" + std::to_string(orientation),
         {1600, 1200, Chroma::S420, false, orientation});
  jpeg("camera_24mp_420", {6000, 4000, Chroma::S420});
  jpeg("camera_24mp_420_progressive_exif_8", {6000, 4000, Chroma::S420, true, 8});
  jpeg("editor_20mp_444_progressive", {5472, 3648, Chroma::S444, true});
  jpeg("editor_24mp_444_progressive", {6000, 4000, Chroma::S444, true});
  jpeg("editor_24mp_422_progressive", {6000, 4000, Chroma::S422, true});
  jpeg("editor_32mp_444_progressive", {6928, 4616, Chroma::S444, true});
  jpeg("editor_32mp_422_progressive_exif_6", {6928, 4616, Chroma::S422, true, 6});
  jpeg("camera_32mp_420", {6928, 4616, Chroma::S420});
  jpeg("scan_24mp_grey_progressive", {6000, 4000, Chroma::Grey, true});
  jpeg("print_12mp_cmyk", {4032, 3024, Chroma::Cmyk});
  jpeg("print_12mp_cmyk_progressive", {4032, 3024, Chroma::Cmyk, true});
  jpeg("panorama_1x16384_progressive", {1, 16384, Chroma::S444, true});
  jpeg("panorama_16384x1_progressive", {16384, 1, Chroma::S444, true});
  auto shot = [&](std::string name, int w, int h, bool alpha, bool sixteen) {
    out.push_back({std::move(name),
                   [=] { return screenshot_png(w, h, alpha, sixteen); },
                   {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}});
  };
  shot("screenshot_5k_rgba", 5120, 2880, true, false);
  shot("screenshot_5k_rgba_16_bit", 5120, 2880, true, true);
  shot("screenshot_6k_rgb", 6016, 3384, false, false);
  shot("screenshot_6k_rgba_16_bit", 6016, 3384, true, true);
  return out;
}

}  // namespace zarn::commands::attachments::testing
