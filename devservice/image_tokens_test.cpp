// The sizes are read from pictures that a real encoder (libvips) made, in
// every form the four formats take: baseline and progressive JPEG, JPEG with
// an EXIF block or a long segment before its frame header, PNG with and
// without alpha, GIF, and WebP lossy, lossless and extended.
#include "devservice/image_tokens.hpp"

#include <gtest/gtest.h>

#include "app/attachments/testing/images.hpp"

namespace zarn::devservice::image_tokens {
namespace {

namespace img = commands::attachments::testing;

std::string webp(const vips::VImage& image, bool lossless) {
  return img::blob_bytes(image.webpsave_buffer(vips::VImage::option()->set("lossless", lossless)));
}

std::string gif(const vips::VImage& image) { return img::blob_bytes(image.gifsave_buffer()); }

// A comment segment of about 60 KB right after the start of the image, where
// a camera puts its EXIF block and thumbnail.
std::string with_long_segment(std::string jpeg) {
  std::string segment("\xFF\xFE\xEA\x60", 4);
  segment.append(0xEA60 - 2, 'x');
  jpeg.insert(2, segment);
  return jpeg;
}

struct FormatCase {
  const char* name;
  std::string bytes;
  std::string_view tag;  // what the bytes must hold, so the case is the form it names
  Size size;
};

std::vector<FormatCase> format_cases() {
  auto picture = img::gradient(640, 480);
  auto tall = img::gradient(37, 1201);
  auto clear = img::gradient(300, 200, true);
  return {
      {"jpeg", img::jpeg(picture), "\xFF\xC0", {640, 480}},
      {"jpeg_progressive",
       img::blob_bytes(picture.jpegsave_buffer(vips::VImage::option()->set("interlace", true))),
       "\xFF\xC2",
       {640, 480}},
      {"jpeg_exif_turned", img::jpeg(tall, 6), "Exif", {37, 1201}},
      {"jpeg_long_segment", with_long_segment(img::jpeg(picture)), "xxxx", {640, 480}},
      {"png", img::png(picture), "IHDR", {640, 480}},
      {"png_alpha", img::png(clear), "IHDR", {300, 200}},
      {"gif", gif(tall), "GIF89a", {37, 1201}},
      {"webp_lossy", webp(picture, false), "VP8 ", {640, 480}},
      {"webp_lossless", webp(tall, true), "VP8L", {37, 1201}},
      {"webp_extended", webp(clear, false), "VP8X", {300, 200}},
  };
}

TEST(ImageTokens, ReadsTheSizeOfEveryFormFromItsHeader) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.bytes.find(c.tag), std::string::npos);
    EXPECT_EQ(read_size(c.bytes), c.size);
  }
}

// A cut picture names its own size or none, never another one.
TEST(ImageTokens, ACutHeaderNamesNoSizeRatherThanAWrongOne) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    std::size_t known_from = c.bytes.size();
    for (std::size_t n = 0; n < std::min<std::size_t>(c.bytes.size(), 70000); ++n) {
      auto size = read_size(std::string_view(c.bytes).substr(0, n));
      if (size) {
        ASSERT_EQ(*size, c.size) << "after " << n << " bytes";
        known_from = std::min(known_from, n);
      }
    }
    EXPECT_LT(known_from, c.bytes.size()) << "the size is known before the pixel data ends";
  }

  const auto jpeg = img::jpeg(img::gradient(64, 48));
  std::string scan_first = jpeg.substr(0, 2) + std::string("\xFF\xDA\x00\x02", 4);
  const std::string unknown_webp = std::string("RIFF\0\0\0\0WEBPVP8Z", 16) + std::string(14, '\0');
  std::string zero_height = img::png(img::gradient(64, 48));
  zero_height.replace(20, 4, std::string(4, '\0'));
  for (std::string_view bytes :
       {std::string_view("not a picture"), std::string_view(), std::string_view(scan_first),
        std::string_view(zero_height), std::string_view(unknown_webp)})
    EXPECT_EQ(read_size(bytes), std::nullopt);
}

TEST(ImageTokens, CountsPixelsWithinThePolicyBounds) {
  struct Case {
    Size size;
    std::uint64_t tokens;
  } cases[] = {
      {{1, 1}, 1},
      {{750, 1}, 1},
      {{751, 1}, 2},
      {{640, 480}, 410},
      {{2309, 1732}, 5333},    // a camera photo as the app prepares it
      {{4000, 3000}, 5333},    // the same photo unprepared: scaled to 2309 x 1732
      {{3000, 4000}, 5333},    // and upright
      {{2560, 1440}, 4916},    // the longest side the policy admits
      {{6000, 100}, 144},      // a strip: its long side sets the scale (2560 x 42)
      {{2001, 2000}, 5331},    // just over the pixel bound: 2000 x 1999
      {{65535, 65535}, 5334},  // a header's largest claim costs no more than the largest image
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    EXPECT_EQ(tokens_for(c.size), c.tokens);
  }
  EXPECT_EQ(kUnknownImageTokens, 5334u);
}

}  // namespace
}  // namespace zarn::devservice::image_tokens
