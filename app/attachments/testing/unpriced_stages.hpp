// Valid pictures whose cost lies in a decoder stage the header pricing does
// not count (colour profiles, chunk floods, chroma sampling, component
// scans, interlaced 16-bit rows), made at run time for the tests of the
// decoder's limits and the benchmark's worst set.
#pragma once

#include <lcms2.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/jpeg_scans.hpp"
#include "app/attachments/testing/png_rows.hpp"

namespace zarn::commands::attachments::testing {

// A CMYK output profile whose device-to-PCS transform is a multi-process
// element pipeline: four segmented curves of `segments` formula segments
// each (lcms looks a value's segment up one by one), then a matrix. About
// 115 bytes a segment: 75 segments make 34 KB.
inline std::string mpe_cmyk_profile(int segments) {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigXYZData);
  std::vector<cmsCurveSegment> parts(static_cast<std::size_t>(segments));
  for (int i = 0; i < segments; ++i) {
    auto& s = parts[static_cast<std::size_t>(i)];
    s.x0 = i == 0 ? -1e22F : static_cast<float>(i - 1) / static_cast<float>(segments - 1);
    s.x1 = i == segments - 1 ? 1e22F : static_cast<float>(i) / static_cast<float>(segments - 1);
    s.Type = 6;  // Y = (a X + b)^g + c
    s.Params[0] = 1.0 + 0.001 * i;
    s.Params[1] = 1.0;
    s.Params[2] = 0.0;
    s.Params[3] = 0.0;
  }
  cmsToneCurve* curves[4];
  for (auto& c : curves) c = cmsBuildSegmentedToneCurve(nullptr, segments, parts.data());
  cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 4, 3);
  cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, curves));
  const double matrix[12] = {-0.3, -0.1, -0.1, -0.3, -0.1, -0.3,
                             -0.1, -0.3, -0.1, -0.1, -0.3, -0.3};
  const double offset[3] = {0.9642, 1.0, 0.8249};
  cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 4, matrix, offset));
  cmsWriteTag(h, cmsSigDToB0Tag, pipe);
  cmsWriteTag(h, cmsSigDToB1Tag, pipe);
  cmsWriteTag(h, cmsSigDToB2Tag, pipe);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "segmented");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  std::string out = profile_bytes(h);
  for (auto& c : curves) cmsFreeToneCurve(c);
  cmsPipelineFree(pipe);
  cmsCloseProfile(h);
  return out;
}

// A CMYK (or YCCK) JPEG of noise carrying `profile`, sequential or
// progressive.
inline std::string cmyk_jpeg(int width, int height, const std::string& profile, bool ycck = false,
                             bool progressive = false) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (!profile.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(profile.data()),
                           static_cast<unsigned>(profile.size()));
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 4);
  unsigned seed = 7;
  while (cinfo.next_scanline < cinfo.image_height) {
    for (auto& v : row) v = static_cast<JSAMPLE>((seed = seed * 1103515245u + 12345u) >> 24);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// An RGB PNG whose image data, stored without compression, is split into
// `chunks` IDAT chunks of one byte each (the rest in a last one).
inline std::string one_byte_idat_png(std::size_t chunks) {
  std::uint32_t width = 288;
  std::uint32_t height = static_cast<std::uint32_t>(chunks / (width * 3 + 1) + 2);
  std::string rows;
  unsigned seed = 11;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';
    for (std::uint32_t x = 0; x < width * 3; ++x)
      rows += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  }
  uLongf room = compressBound(static_cast<uLong>(rows.size()));
  std::string stream(room, '\0');
  compress2(reinterpret_cast<Bytef*>(stream.data()), &room,
            reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()), 0);
  stream.resize(room);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) +
                    png_chunk("IHDR", png_be32(width) + png_be32(height) +
                                          std::string("\x08\x02\x00\x00\x00", 5));
  std::size_t ones = std::min(chunks - 1, stream.size() - 1);
  for (std::size_t i = 0; i < ones; ++i) out += png_chunk("IDAT", stream.substr(i, 1));
  out += png_chunk("IDAT", stream.substr(ones));
  return out + png_chunk("IEND", "");
}

// A small PNG with `count` empty private chunks before its image data.
inline std::string private_chunk_flood_png(std::size_t count) {
  std::string png = testing::png(gradient(64, 48));
  std::string flood;
  flood.reserve(count * 12);
  const std::string empty = png_chunk("prIv", "");
  for (std::size_t i = 0; i < count; ++i) flood += empty;
  png.insert(png.find("IDAT") - 4, flood);
  return png;
}

// A sequential CMYK JPEG of `width` x `height` in `scans` scans of one
// component each, the four cycled.
inline std::string cmyk_component_scans(int width, int height, std::size_t scans) {
  JpegLayout layout;
  layout.width = width;
  layout.height = height;
  layout.components = 4;
  layout.progressive = false;
  layout.scans = component_scans(4);
  return with_scans_cycled(encode_layout(layout), 0, scans);
}

// A sequential colour JPEG whose luma is sampled `h` x `v` times as densely
// as its chroma; in a scan per component when the three do not fit one MCU
// (at most ten blocks).
inline std::string sampled_jpeg(int width, int height, int h, int v) {
  JpegLayout layout;
  layout.width = width;
  layout.height = height;
  layout.progressive = false;
  layout.sampling = {{h, v}, {1, 1}, {1, 1}};
  if (h * v + 2 > 10) layout.scans = component_scans(3);
  return encode_layout(layout);
}

// The largest PNG (16384 x 1953) in 16-bit RGBA, Adam7-interlaced, every
// row Paeth-filtered.
inline std::string interlaced_16bit_png() {
  PngRows rows;
  rows.width = 16384;
  rows.height = 1953;
  rows.depth = 16;
  rows.colour_type = 6;
  rows.interlaced = true;
  rows.filter = 4;
  return encode_png_rows(rows);
}

// A sequential arithmetic-coded colour JPEG of `side` x `side`.
inline std::string arithmetic_jpeg(int side) {
  JpegLayout layout;
  layout.width = side;
  layout.height = side;
  layout.arithmetic = true;
  layout.progressive = false;
  return encode_layout(layout);
}

}  // namespace zarn::commands::attachments::testing
