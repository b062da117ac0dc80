#include "app/attachments/attachments.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "app/attachments/image_codec.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/jpeg_scans.hpp"
#include "app/attachments/testing/jpeg_segments.hpp"
#include "app/attachments/testing/png_rows.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::attachments {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
namespace img = testing;

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A PNG that declares its size and holds no pixels at all.
std::string header_only_png(std::uint32_t width, std::uint32_t height) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// A grey 8-bit PNG whose one IDAT inflates to `inflated` zero bytes: the
// image's own rows (height x (1 + width)) and whatever follows them.
std::string grey_png_inflating_to(std::uint32_t width, std::uint32_t height,
                                  std::uint64_t inflated) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", img::deflated_zeros(inflated)) + chunk("IEND", "");
}

// Inserts a chunk just before IEND (the last 12 bytes).
std::string with_chunk(std::string png, std::string_view type, std::string_view data) {
  png.insert(png.size() - 12, chunk(type, data));
  return png;
}

// Found by fuzzing: 16 x 12 pixels in 217 bytes whose second text chunk
// declares 1.4 GB. The decoder spent 15 s and 1.5 GB on it before giving up.
std::string hostile_text_chunk_png() {
  auto bytes = digest::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAABAAAAAMEAIAAAC0FXaVAAAABGlUWHQAALGPC/x6VFh0ACBpVFh0AAB6JgAAgIQAAPoA"
      "AACA6AAAdTAAAOpgAAA6mAAAF3CculE8AAAABmJLR0T/////J/8JWPfcAAAAB3RJTUUH6gwQCyk6YP2BYgAAADlJREFU"
      "OMtj/P+fgaaA5eUuBgZxN1pasJuBQdx1KPvgxS4GBgmaBtFoHBCyYDQOCAFGBgYGBloWFwBHIhgnWnXUeQAAMnPkbwAA"
      "AABJRU5ErkJggg==");
  return bytes ? *bytes : std::string();
}

// A JPEG that is headers only: its frame and one scan header naming the
// first `scan_components` components. Enough for every check made before
// decoding.
std::string header_only_jpeg(unsigned char sof, std::uint32_t width, std::uint32_t height,
                             const std::vector<std::pair<int, int>>& sampling,
                             std::size_t scan_components) {
  img::ScanHeader scan;
  for (std::size_t c = 0; c < scan_components; ++c) scan.components.push_back(static_cast<int>(c));
  return img::headers_only(sof, width, height, sampling, {scan});
}

// The first marker `from` of a stream given the code `to`.
std::string with_marker(std::string jpeg, unsigned char from, unsigned char to) {
  std::size_t at = jpeg.find(std::string{'\xFF', static_cast<char>(from)});
  jpeg[at + 1] = static_cast<char>(to);
  return jpeg;
}

// A second frame header (a copy of the first) just before EOI.
std::string with_second_frame(const std::string& jpeg) {
  std::size_t sof = jpeg.find("\xFF\xC0");
  std::size_t length =
      static_cast<unsigned char>(jpeg[sof + 2]) << 8 | static_cast<unsigned char>(jpeg[sof + 3]);
  std::string out = jpeg.substr(0, jpeg.size() - 2);
  return out + jpeg.substr(sof, 2 + length) + "\xFF\xD9";
}

std::string progressive_jpeg(int components, int scans, bool arithmetic = false) {
  img::JpegLayout layout;
  layout.components = components;
  layout.arithmetic = arithmetic;
  layout.scans = img::banded_script(components, 11, scans);
  return img::encode_layout(layout);
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Decoded now: libvips reads a buffer lazily and does not keep it alive, and
// callers often pass a temporary.
vips::VImage decode(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

TEST(AttachmentGeometry, ScaleAndThumbnailSizes) {
  struct Case {
    std::uint32_t w, h;
    codec::Size scaled, thumb;
  };
  const Case cases[] = {
      {4000, 3000, {2309, 1732}, {256, 192}}, {5000, 100, {2560, 51}, {256, 5}},
      {2000, 2000, {2000, 2000}, {256, 256}}, {2001, 2000, {2000, 1999}, {256, 256}},
      {100, 50, {100, 50}, {256, 128}},       {3000, 1000, {2560, 853}, {256, 85}},
      {1, 16384, {1, 2560}, {1, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(codec::scaled_size(c.w, c.h), c.scaled);
    EXPECT_EQ(codec::thumbnail_size(c.w, c.h), c.thumb);
  }
  // Integer flatten: half-transparent red over white, opaque, transparent.
  const std::uint8_t rgba[] = {255, 0, 0, 128, 10, 20, 30, 255, 0, 0, 0, 0};
  std::uint8_t rgb[9];
  codec::flatten_onto_white(rgba, 3, rgb);
  const std::uint8_t want[] = {255, 127, 127, 10, 20, 30, 255, 255, 255};
  EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 9), std::vector<std::uint8_t>(want, want + 9));
}

TEST(AttachmentStrip, JpegAndPngMetadataGoes) {
  std::string jpeg = img::jpeg(img::gradient(64, 48), 3);
  // A comment segment after SOI; the EXIF (APP1) segment is already there.
  jpeg.insert(2, std::string("\xFF\xFE\x00\x07hello", 9));
  ASSERT_NE(jpeg.find("Exif"), std::string::npos);
  auto stripped = strip_jpeg(jpeg);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->find("Exif"), std::string::npos);
  EXPECT_EQ(stripped->find("hello"), std::string::npos);
  EXPECT_EQ(decode(*stripped).width(), 64);
  // Cut inside a segment, or not a JPEG at all.
  EXPECT_FALSE(strip_jpeg(jpeg.substr(0, 30)));
  EXPECT_FALSE(strip_jpeg("\xFF\xD8"));
  EXPECT_FALSE(strip_jpeg(std::string("\xFF\xD8\x00\x00", 4)));
  // Stray 0xFF 0x00 between segments, which the decoder skips and a copy
  // cannot follow: not copied (the picture is re-encoded instead).
  std::string stray = jpeg;
  stray.insert(2, std::string("\xFF\x00\x00\x0A\xFF\xE1\x00\x06\xAA\xBB\xCC\xDD", 12));
  EXPECT_EQ(decode(stray).width(), 64);
  EXPECT_FALSE(strip_jpeg(stray));

  std::string png =
      with_chunk(img::png(img::gradient(8, 8)), "tEXt", std::string_view("Comment\0secret", 14));
  auto clean = strip_png(png);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->find("secret"), std::string::npos);
  EXPECT_EQ(clean->size(), png.size() - 12 - 14);
  EXPECT_EQ(strip_png(png.substr(0, 8)), png.substr(0, 8));
  EXPECT_FALSE(strip_png(png + "abc"));  // a leftover that cannot form a chunk
  EXPECT_FALSE(strip_png(png.substr(0, png.size() - 20)));
}

TEST(AttachmentFilename, ControlCharactersGoAndLengthIsCut) {
  EXPECT_EQ(clean_filename("a\tb\nc.png"), "abc.png");
  EXPECT_EQ(clean_filename("\x01\x1f\x7f"), "");
  EXPECT_EQ(clean_filename("caf\xC3\xA9\xC2\x85.png"), "caf\xC3\xA9.png");  // U+0085 is C1
  EXPECT_EQ(clean_filename(std::string(300, 'x')), std::string(255, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";  // counted as characters, not bytes
  EXPECT_EQ(clean_filename(wide).size(), 255u * 3);
}

class Persist : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path account() const { return tmp.path() / "attachments" / "acct"; }
  Coded<Record> store(const std::string& bytes, std::string_view session = "s1",
                      std::optional<std::string> name = std::nullopt) {
    return persist(account(), session, bytes, name);
  }
};

// Every hostile image is refused with its code and leaves nothing on disk.
// Where the refusal is a bound the stream's own structure shows (sizes,
// chunks and markers, the number of scans, the decoder's memory), it must be
// reached before any decoder runs: that is what keeps a small file from
// costing seconds and gigabytes on the way to the same code.
TEST_F(Persist, RefusalsCarryTheirCodeAndWriteNothing) {
  enum class Decoder { NotOpened, Refuses };
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    Decoder decoder;
  };
  using enum Decoder;
  std::string png = img::png(img::gradient(40, 30));
  std::string jpeg = img::jpeg(img::gradient(40, 30));
  img::JpegLayout sequential_parts;
  sequential_parts.scans = img::component_scans(3);
  img::JpegLayout wide_progressive;
  wide_progressive.width = 16384;
  wide_progressive.height = 1953;
  wide_progressive.components = 5;
  wide_progressive.progressive = false;
  wide_progressive.scans = img::component_scans(5);
  const Case cases[] = {
      {"png_cut_off", png.substr(0, png.size() / 2), "corrupt_image", NotOpened},
      {"jpeg_cut_in_a_segment", jpeg.substr(0, 30), "corrupt_image", NotOpened},
      {"jpeg_header_only", jpeg.substr(0, 4), "corrupt_image", NotOpened},
      // Cut inside or just after its image data: no EOI follows.
      {"jpeg_cut_in_its_scan", jpeg.substr(0, jpeg.size() * 3 / 4), "corrupt_image", NotOpened},
      {"jpeg_cut_before_its_end", jpeg.substr(0, jpeg.size() - 6), "corrupt_image", NotOpened},
      {"png_16384x1953_no_pixels", header_only_png(16384, 1953), "corrupt_image", Refuses},
      {"png_16384x1954", header_only_png(16384, 1954), "source_dimensions_exceeded", NotOpened},
      {"png_width_0", header_only_png(0, 100), "source_dimensions_exceeded", NotOpened},
      {"png_side_too_long", header_only_png(16385, 1), "source_dimensions_exceeded", NotOpened},
      {"png_bomb", header_only_png(100000, 100000), "source_dimensions_exceeded", NotOpened},
      {"png_text_chunk_past_the_end", hostile_text_chunk_png(), "corrupt_image", NotOpened},
      {"png_chunk_cut_short", png.substr(0, 8 + 25 + 6), "corrupt_image", NotOpened},
      // Image data that inflates far past the image: the decoder inflates it all.
      {"png_1x1_inflating_to_64_mib", grey_png_inflating_to(1, 1, 64ull << 20), "corrupt_image",
       NotOpened},
      // Decode cost not bounded by file size: scans, each a full pass.
      {"jpeg_colour_65_scans", progressive_jpeg(3, 65), "image_too_complex", NotOpened},
      {"jpeg_grey_65_scans", progressive_jpeg(1, 65), "image_too_complex", NotOpened},
      {"jpeg_cmyk_65_scans", progressive_jpeg(4, 65), "image_too_complex", NotOpened},
      {"jpeg_arithmetic_65_scans", progressive_jpeg(3, 65, true), "image_too_complex", NotOpened},
      // A valid picture that costs too much work is refused for that.
      {"jpeg_arithmetic_4096x4096", header_only_jpeg(0xC9, 4096, 4096, {{1, 1}, {1, 1}, {1, 1}}, 3),
       "image_too_complex", NotOpened},
      {"jpeg_every_band_and_bit", progressive_jpeg(3, 1 << 20), "image_too_complex", NotOpened},
      {"jpeg_progressive_scan_repeated",
       img::with_last_scan_repeated(img::encode_layout(img::JpegLayout{}), 55), "image_too_complex",
       NotOpened},
      {"jpeg_sequential_scan_repeated",
       img::with_last_scan_repeated(img::encode_layout(sequential_parts), 62), "image_too_complex",
       NotOpened},
      // ...and the coefficient buffer of a multi-scan file, beside its pixels.
      {"jpeg_16384x1953_5_components_in_scans_of_their_own", img::encode_layout(wide_progressive),
       "image_memory_exceeded", NotOpened},
      {"jpeg_lossless", with_marker(jpeg, 0xC0, 0xC3), "corrupt_image", NotOpened},
      {"jpeg_hierarchical", with_marker(jpeg, 0xC0, 0xC5), "corrupt_image", NotOpened},
      {"jpeg_second_frame", with_second_frame(jpeg), "corrupt_image", NotOpened},
      {"jpeg_16385_wide", header_only_jpeg(0xC0, 16385, 8, {{1, 1}}, 1),
       "source_dimensions_exceeded", NotOpened},
      {"jpeg_height_0", header_only_jpeg(0xC2, 8, 0, {{1, 1}}, 1), "source_dimensions_exceeded",
       NotOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = codec::sniff(c.bytes);
    ASSERT_TRUE(format);
    auto early = codec::refusal_before_decoding(c.bytes, *format);
    if (c.decoder == NotOpened) {
      EXPECT_EQ(early, std::optional<std::string>(c.code));
    } else {
      EXPECT_EQ(early, std::nullopt);
    }
    auto got = store(c.bytes);
    if (got) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(got.error(), c.code);
  }
  // Neither the format nor the size is the codec's to judge.
  const std::pair<std::string, const char*> unread[] = {
      {"GIF89a\x01\x00\x01\x00", "unsupported_image"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "unsupported_image"},
      {"", "unsupported_image"},
      {std::string(kMaxSourceBytes + 1, '\x89'), "source_too_large"},
  };
  for (const auto& [bytes, code] : unread) {
    SCOPED_TRACE(code);
    auto got = store(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), code);
  }
  EXPECT_FALSE(fs::exists(account()));
}

// A picture cut anywhere near its end is refused as damaged, never reported
// as a failure to store it. A JPEG is refused before it is decoded, and so
// the same way every time: libvips decodes in threads, and the decoder's own
// error in another thread's tile would come back as grey filler. A PNG that
// lost its IEND, or part of it, is read as browsers read it; one cut inside
// its image data is refused.
TEST_F(Persist, APictureCutNearItsEndIsRefusedAsDamaged) {
  const std::string jpegs[] = {img::jpeg(img::gradient(40, 30)), img::jpeg(img::gradient(800, 600)),
                               img::encode_layout(img::JpegLayout{})};
  for (const auto& picture : jpegs) {
    for (std::size_t cut = 1; cut <= 40; ++cut) {
      SCOPED_TRACE(::testing::Message() << picture.size() << " bytes less " << cut);
      const std::string cut_short = picture.substr(0, picture.size() - cut);
      EXPECT_EQ(codec::refusal_before_decoding(cut_short, codec::Format::Jpeg),
                std::optional<std::string>("corrupt_image"));
      auto got = store(cut_short);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "corrupt_image");
    }
  }
  const std::string png = img::png(img::gradient(40, 30));
  ASSERT_EQ(png.substr(png.size() - 8, 4), "IEND");
  for (std::size_t cut = 1; cut <= 40; ++cut) {
    SCOPED_TRACE(::testing::Message() << "PNG less " << cut);
    auto got = store(png.substr(0, png.size() - cut));
    if (cut <= 12) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->width, 40u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "corrupt_image");
    }
  }
}

// The damage a crash or a careless writer leaves at the end of a PNG is
// forgiven, as browsers forgive it and as this app did before it decoded
// PNGs with libpng's strict defaults: no IEND, an IEND with a wrong CRC, a
// zeroed check value after the image data. Damage inside the image data is
// still refused. What is stored decodes again: a picture whose data stream
// is not whole is stored re-encoded.
TEST_F(Persist, APngDamagedOnlyAtItsEndIsImported) {
  const std::string png = img::png(img::gradient(40, 30));
  const std::size_t idat = png.find("IDAT") - 4;
  const std::size_t idat_length =
      static_cast<unsigned char>(png[idat + 2]) << 8 | static_cast<unsigned char>(png[idat + 3]);
  ASSERT_EQ(png.find("IDAT", idat + 8), std::string::npos);  // one IDAT
  const std::string data = png.substr(idat + 8, idat_length);
  auto with_idat = [&](const std::string& new_data) {
    return png.substr(0, idat) + chunk("IDAT", new_data) + png.substr(idat + 12 + idat_length);
  };
  std::string bad_iend_crc = png;
  bad_iend_crc[bad_iend_crc.size() - 1] ^= 0x55;
  std::string bad_idat_crc = png;
  bad_idat_crc[idat + 8 + idat_length] ^= 0x55;
  std::string zeroed_adler = data;
  zeroed_adler.replace(zeroed_adler.size() - 4, 4, std::string(4, '\0'));
  std::string reserved_block = data;
  reserved_block[2] = static_cast<char>(reserved_block[2] | 0x06);  // block type 3
  const std::pair<const char*, std::string> forgiven[] = {
      {"no_iend", png.substr(0, png.size() - 12)},
      {"iend_crc_wrong", bad_iend_crc},
      {"adler_zeroed", with_idat(zeroed_adler)},
      {"adler_zeroed_no_iend", with_idat(zeroed_adler).substr(0, png.size() - 12)},
      {"text_after_a_missing_iend", png.substr(0, png.size() - 12) + chunk("tEXt", "a\0b")},
  };
  for (const auto& [name, bytes] : forgiven) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codec::refusal_before_decoding(bytes, codec::Format::Png), std::nullopt);
    auto got = store(bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 40u);
    auto prepared = fixtures::read_file(account() / got->id / "prepared");
    EXPECT_TRUE(codec::thumbnail_png(prepared));
    vips::VImage stored =
        vips::VImage::new_from_buffer(prepared.data(), prepared.size(), "",
                                      vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING))
            .copy_memory();
    EXPECT_EQ(stored.width(), 40);
  }
  const std::pair<const char*, std::string> refused[] = {
      {"idat_crc_wrong", bad_idat_crc},
      {"idat_reserved_block_type", with_idat(reserved_block)},
      {"idat_cut_short", with_idat(data.substr(0, data.size() / 2))},
      {"no_idat", png.substr(0, idat) + chunk("IEND", "")},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto got = store(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "corrupt_image");
  }
}

// An ICC profile of `size` bytes (at least 132) that declares its own
// length: a display profile's header and an empty tag table.
std::string icc_profile(std::size_t size) {
  std::string profile = be32(static_cast<std::uint32_t>(size)) + "none" +
                        std::string("\x02\x10\0\0", 4) + "mntrRGB XYZ ";
  profile.resize(36, '\0');
  profile += "acsp";
  profile.resize(size, '\0');
  return profile;
}

std::string iccp(const std::string& deflated) { return std::string("ICC\0\0", 5) + deflated; }

std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()));
  out.resize(size);
  return out;
}

// The chunk types of a PNG, in order.
std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> out;
  for (std::size_t p = 8; p + 12 <= png.size();) {
    std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(png[p])) << 24 |
                         static_cast<std::size_t>(static_cast<unsigned char>(png[p + 1])) << 16 |
                         static_cast<std::size_t>(static_cast<unsigned char>(png[p + 2])) << 8 |
                         static_cast<unsigned char>(png[p + 3]);
    out.push_back(png.substr(p + 4, 4));
    p += length + 12;
  }
  return out;
}

// Bytes no decoder uses, carrying a mark: none of them may reach the copy
// sent to the model or anything else stored from the picture but the
// original.
constexpr std::string_view kSecret = "ZARN-PRIVATE-4f1c";

std::string secret_bytes(std::size_t size) {
  std::string out;
  while (out.size() < size) out += kSecret;
  out.resize(size);
  return out;
}

// A display profile as screens and phones write it (Display P3 primaries,
// the sRGB curve), with a private tag holding the mark.
std::string display_p3_profile() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  std::string mark = secret_bytes(64);
  cmsWriteRawTag(h, static_cast<cmsTagSignature>(0x7a61726e), mark.data(),
                 static_cast<cmsUInt32Number>(mark.size()));
  std::string out = img::profile_bytes(h);
  cmsFreeToneCurve(curve);
  cmsCloseProfile(h);
  return out;
}

// The red colorant a profile declares; nothing when lcms cannot read it.
std::optional<cmsCIEXYZ> red_colorant(std::string_view profile) {
  cmsHPROFILE h =
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (h == nullptr) return std::nullopt;
  std::optional<cmsCIEXYZ> out;
  if (auto* red = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigRedColorantTag))) out = *red;
  cmsCloseProfile(h);
  return out;
}

// The profile a prepared picture carries: its iCCP chunk inflated, or its
// one ICC_PROFILE segment.
std::string carried_profile(const std::string& prepared) {
  if (prepared.starts_with("\x89PNG")) {
    std::size_t at = prepared.find("iCCP");
    if (at == std::string::npos) return "";
    std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(prepared[at - 2]))
                             << 8 |
                         static_cast<unsigned char>(prepared[at - 1]);
    std::string data = prepared.substr(at + 4 + 5, length - 5);
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK)
      return "";
    out.resize(size);
    return out;
  }
  std::size_t at = prepared.find(std::string("ICC_PROFILE\0\x01\x01", 14));
  if (at == std::string::npos) return "";
  std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(prepared[at - 2])) << 8 |
                       static_cast<unsigned char>(prepared[at - 1]);
  return prepared.substr(at + 14, length - 2 - 14);
}

// A zlib stream of `bytes` without compression, so the mark stays visible
// in the file.
std::string stored(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 0);
  out.resize(size);
  return out;
}

// A 1-bit palette PNG (black and white stripes) whose palette holds 256
// entries, all but the first two carrying the mark.
std::string one_bit_png_with_full_palette() {
  std::string ihdr = be32(40) + be32(30) + std::string("\x01\x03\x00\x00\x00", 5);
  std::string palette = std::string("\0\0\0\xFF\xFF\xFF", 6) + secret_bytes(762);
  std::string rows;
  for (int y = 0; y < 30; ++y) rows += std::string("\0\xAA\xAA\xAA\xAA\xAA", 6);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("PLTE", palette) +
         chunk("IDAT", deflated(rows)) + chunk("IEND", "");
}

// Every carrier of private bytes the decoder does not use, in both formats:
// the picture is imported (each is valid), and the mark is in neither
// "prepared" nor the thumbnail, only in "original", which keeps the bytes
// as received.
TEST_F(Persist, NoPrivateBytesReachWhatIsSent) {
  const std::string jpeg = img::jpeg(img::gradient(64, 48), 0, 90);
  auto jpeg_with = [&](const std::string& segments) { return img::inserted(jpeg, 2, segments); };
  std::string restarts = [] {
    img::JpegLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.progressive = false;
    layout.restart_interval = 1;
    return img::encode_layout(layout);
  }();
  restarts.insert(restarts.find("\xFF\xD1"), kSecret);
  std::string in_scan = jpeg;
  in_scan.insert(in_scan.size() - 2, kSecret);
  std::string quant_tables, huffman_tables;
  for (int i = 0; i < 200; ++i) quant_tables += img::segment(0xDB, '\x03' + secret_bytes(64));
  std::string counts(16, '\0');
  counts[7] = static_cast<char>(kSecret.size());
  for (int i = 0; i < 50; ++i)
    huffman_tables += img::segment(0xC4, '\x13' + counts + std::string(kSecret));
  std::string commented =
      img::inserted(img::jpeg(img::gradient(16, 16)), 2, img::segment(0xFE, kSecret));

  const std::string png = img::png(img::gradient(40, 30));
  const std::size_t idat = png.find("IDAT") - 4;
  auto png_with = [&](const std::string& chunks) {
    std::string out = png;
    out.insert(idat, chunks);
    return out;
  };
  std::string rgba = img::png(img::gradient(40, 30, true));
  rgba.insert(rgba.find("IDAT") - 4, chunk("tRNS", std::string(kSecret)));
  std::string frames;
  for (int i = 0; i < 3; ++i)
    frames += chunk("fcTL", std::string(26, '\x01')) + chunk("fdAT", be32(1) + secret_bytes(90));
  std::string signature_only = icc_profile(400);
  signature_only.replace(200, kSecret.size(), kSecret);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"jpeg_app0_payload",
       jpeg_with(img::segment(
           0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14) + secret_bytes(26000)))},
      {"jpeg_jfxx_thumbnail_holding_a_jpeg",
       jpeg_with(img::segment(0xE0, std::string("JFXX\0\x10", 6) + commented))},
      {"jpeg_app2_fpxr",
       jpeg_with(img::segment(0xE2, std::string("FPXR\0", 5) + secret_bytes(300)))},
      {"jpeg_app2_mpf",
       jpeg_with(img::segment(0xE2, std::string("MPF\0II*\0", 8) + secret_bytes(300)))},
      {"jpeg_garbage_icc_profile",
       jpeg_with(img::segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + secret_bytes(500)))},
      {"jpeg_app14_payload",
       jpeg_with(
           img::segment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12) + secret_bytes(200)))},
      {"jpeg_200_unused_quantisation_tables", jpeg_with(quant_tables)},
      {"jpeg_50_unused_huffman_tables", jpeg_with(huffman_tables)},
      {"jpeg_bytes_in_the_scan_before_eoi", in_scan},
      {"jpeg_bytes_between_restart_markers", restarts},
      {"jpeg_comment_and_exif",
       jpeg_with(img::segment(0xFE, kSecret) +
                 img::segment(0xE1, std::string("Exif\0\0", 6) + secret_bytes(100)))},
      {"jpeg_after_eoi", jpeg + std::string(kSecret)},
      {"png_768_entry_palette_on_1_bit", one_bit_png_with_full_palette()},
      {"png_trns_on_rgba", rgba},
      {"png_iccp_checked_only_for_its_signature",
       png_with(chunk("iCCP", iccp(stored(signature_only))))},
      {"png_display_profile_with_a_private_tag",
       png_with(chunk("iCCP", iccp(stored(display_p3_profile()))))},
      {"png_private_and_text_chunks",
       png_with(chunk("prIv", kSecret) +
                chunk("tEXt", std::string("k\0", 2) + std::string(kSecret)))},
      {"png_animation_frames",
       png_with(chunk("acTL", be32(2) + be32(0))).insert(png.size() - 12 + 20, frames)},
      {"png_after_iend", png + std::string(kSecret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.bytes.find(kSecret), std::string::npos);
    auto got = store(c.bytes);
    ASSERT_TRUE(got) << got.error();
    fs::path dir = account() / got->id;
    EXPECT_EQ(fixtures::read_file(dir / "original"), c.bytes);
    for (const char* file : {"prepared", "thumbnail.png"}) {
      SCOPED_TRACE(file);
      auto stored = fixtures::read_file(dir / file);
      EXPECT_EQ(stored.find(kSecret), std::string::npos);
      EXPECT_EQ(stored.find(kSecret.substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ(decode(fixtures::read_file(dir / "prepared")).width(), got->width);
  }
}

// A screenshot and a phone photo that carry their display profile still
// look as they did: the same pixels, and a profile (of our writing) with
// the same primaries; the private tag goes.
TEST_F(Persist, AProfiledScreenshotAndPhotoKeepTheirColour) {
  const std::string profile = display_p3_profile();
  const std::string profile_segment =
      img::segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + profile);
  std::string screenshot = img::png(img::gradient(64, 48));
  screenshot.insert(33, chunk("iCCP", iccp(deflated(profile))));
  const std::string photo = img::inserted(img::jpeg(img::noise(96, 64), 0, 90), 2, profile_segment);
  for (const auto& [name, bytes] :
       {std::pair{"screenshot", screenshot}, std::pair{"photo", photo}}) {
    SCOPED_TRACE(name);
    auto got = store(bytes);
    ASSERT_TRUE(got) << got.error();
    std::string prepared = fixtures::read_file(account() / got->id / "prepared");
    EXPECT_EQ(prepared.find(kSecret), std::string::npos);
    EXPECT_EQ((decode(prepared) - decode(bytes)).abs().max(), 0.0);
    auto kept = red_colorant(carried_profile(prepared));
    auto sent = red_colorant(profile);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(sent);
    EXPECT_NEAR(kept->X, sent->X, 1e-4);
    EXPECT_NEAR(kept->Y, sent->Y, 1e-4);
    EXPECT_NEAR(kept->Z, sent->Z, 1e-4);
    auto thumbnail = fixtures::read_file(account() / got->id / "thumbnail.png");
    EXPECT_TRUE(red_colorant(carried_profile(thumbnail)));
  }
}

// The decode budget counts what the decoder holds for the whole image: its
// pixels at the reduced size it decodes a picture that is scaled down at,
// and for a file in several scans the coefficients of every block, rounded
// up as libjpeg rounds them.
TEST(JpegDecodeBudget, CountsTheCoefficientsOfMultiScanFiles) {
  using Sampling = std::vector<std::pair<int, int>>;
  const Sampling full = {{1, 1}, {1, 1}, {1, 1}};
  const Sampling half = {{2, 2}, {1, 1}, {1, 1}};
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> refusal;
  };
  const std::optional<std::string> over = "image_memory_exceeded";
  const Case cases[] = {
      // 2048 x 245 x 3 blocks of 128 bytes, and 4096 x 489 x 3 pixel bytes
      // at a quarter: 198,688,512.
      {"progressive_444_largest", header_only_jpeg(0xC2, 16384, 1953, full, 1), std::nullopt},
      // What photo editors export: 32 megapixels in 4:4:4, 192 MB of
      // coefficients and 24 MB of pixels at half.
      {"progressive_444_32_megapixels", header_only_jpeg(0xC2, 6928, 4616, full, 1), std::nullopt},
      // Four components: 256,901,120 + 8,011,776 = 264,912,896.
      {"progressive_cmyk_largest", header_only_jpeg(0xC2, 16384, 1953, Sampling(4, {1, 1}), 1),
       std::nullopt},
      // Five: 321,126,400 of coefficients alone.
      {"progressive_5_components_largest",
       header_only_jpeg(0xC2, 16384, 1953, Sampling(5, {1, 1}), 1), over},
      // Its arithmetic-coded coefficients are too much work before they are
      // too much memory.
      {"arithmetic_444_1817_rows", header_only_jpeg(0xCA, 16384, 1817, full, 1),
       "image_too_complex"},
      {"progressive_420_largest", header_only_jpeg(0xC2, 16384, 1953, half, 1), std::nullopt},
      {"progressive_grey_largest", header_only_jpeg(0xC2, 16384, 1953, {{1, 1}}, 1), std::nullopt},
      // One interleaved scan needs no coefficient buffer; scans per component do.
      {"sequential_interleaved_444", header_only_jpeg(0xC0, 16384, 1953, full, 3), std::nullopt},
      {"sequential_per_component_5", header_only_jpeg(0xC1, 16384, 1953, Sampling(5, {1, 1}), 1),
       over},
      {"sampling_factor_5", header_only_jpeg(0xC2, 64, 64, {{5, 1}}, 1), "corrupt_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::refusal_before_decoding(c.bytes, codec::Format::Jpeg), c.refusal);
  }
}

// A PNG's image data may inflate to its own rows and a little spare room,
// whatever its layout; a stream that inflates further is refused before the
// decoder inflates it.
TEST(PngImageData, InflatesToTheImageOnly) {
  auto png16 = [](const vips::VImage& image, bool interlace) {
    return img::blob_bytes(
        image.cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
            .pngsave_buffer(
                vips::VImage::option()->set("compression", 1)->set("interlace", interlace)));
  };
  auto png8 = [](const vips::VImage& image, bool interlace, int bitdepth, bool palette) {
    return img::blob_bytes(image.pngsave_buffer(vips::VImage::option()
                                                    ->set("compression", 1)
                                                    ->set("interlace", interlace)
                                                    ->set("bitdepth", bitdepth)
                                                    ->set("palette", palette)));
  };
  // Large enough that reading 16 bits as 8, or Adam7 passes as one image,
  // would misjudge them by more than the spare room.
  vips::VImage rgba = img::gradient(801, 799, true);
  const std::pair<const char*, std::string> accepted[] = {
      {"rgba16", png16(rgba, false)},
      {"rgba16_interlaced", png16(rgba, true)},
      {"rgb8_interlaced", png8(img::gradient(801, 799), true, 8, false)},
      {"palette_1_bit", png8(img::gradient(801, 799), false, 1, true)},
      {"grey_exact_rows", grey_png_inflating_to(4001, 3, 3 * 4002)},
      {"grey_within_spare_room", grey_png_inflating_to(4001, 3, 3 * 4002 + 1000)},
  };
  for (const auto& [name, bytes] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codec::refusal_before_decoding(bytes, codec::Format::Png), std::nullopt);
  }
  EXPECT_EQ(codec::refusal_before_decoding(grey_png_inflating_to(4001, 3, 64ull << 20),
                                           codec::Format::Png),
            "corrupt_image");
}

// Files at the scan limit are real images and decode: every member of the
// class the limit refuses one scan later.
TEST_F(Persist, JpegsAtTheScanLimitAreImported) {
  img::JpegLayout sequential_parts;
  sequential_parts.scans = img::component_scans(3);
  const std::pair<const char*, std::string> cases[] = {
      {"colour", progressive_jpeg(3, codec::kMaxJpegScans)},
      {"grey", progressive_jpeg(1, codec::kMaxJpegScans)},
      {"cmyk", progressive_jpeg(4, codec::kMaxJpegScans)},
      {"arithmetic", progressive_jpeg(3, codec::kMaxJpegScans, true)},
      {"sequential_scan_repeated",
       img::with_last_scan_repeated(img::encode_layout(sequential_parts),
                                    codec::kMaxJpegScans - 3)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto record = store(bytes);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->width, 64u);
  }
}

// A small upright JPEG is not re-encoded: its coefficients are written into
// a stream of our own, so its pixels stay exactly as they were.
TEST_F(Persist, SmallUprightJpegIsKeptWithoutMetadata) {
  std::string jpeg = img::jpeg(img::gradient(1000, 800), 1);
  auto record = store(jpeg, "s1", "photo\t1.jpg");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->mime, "image/jpeg");
  EXPECT_EQ(record->width, 1000u);
  EXPECT_EQ(record->height, 800u);
  EXPECT_EQ(record->filename, "photo1.jpg");
  fs::path dir = account() / record->id;
  EXPECT_EQ(fixtures::read_file(dir / "original"), jpeg);
  std::string prepared = fixtures::read_file(dir / "prepared");
  EXPECT_EQ((decode(prepared) - decode(jpeg)).abs().max(), 0.0);
  EXPECT_EQ(record->byte_size, prepared.size());
  EXPECT_EQ(record->sha256, sha256_hex(fixtures::read_file(dir / "prepared")));
  EXPECT_EQ(decode(fixtures::read_file(dir / "thumbnail.png")).width(), 256);
  EXPECT_EQ(decode(fixtures::read_file(dir / "thumbnail.png")).height(), 205);

  // Folder layout and modes; metadata compact, keys in order, no temp file.
  EXPECT_EQ(mode_of(account()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* f : {"original", "prepared", "thumbnail.png", "metadata.json"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mode_of(dir / f), 0600u);
  }
  EXPECT_FALSE(fs::exists(dir / "metadata.tmp"));
  std::string meta = fixtures::read_file(dir / "metadata.json");
  EXPECT_EQ(meta.rfind("{\"id\":\"" + record->id + "\",\"sessionId\":\"s1\",\"mime\":", 0), 0u);
  EXPECT_EQ(meta.find(' '), std::string::npos);

  auto loaded = load(account(), record->id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sha256, record->sha256);
  auto made = descriptor(account(), *loaded);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->thumbnail_data_url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
}

TEST_F(Persist, ExifOrientationIsTurnedUprightAndReencoded) {
  // Left half dark, right half light: after orientation 6 (90 degrees
  // clockwise) the dark half is on top.
  vips::VImage half = img::gradient(1000, 800);
  half = (vips::VImage::xyz(1000, 800)[0] < 500).ifthenelse(0, 255).cast(VIPS_FORMAT_UCHAR);
  half = half.bandjoin(half).bandjoin(half).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  auto record = store(img::jpeg(half, 6));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->width, 800u);
  EXPECT_EQ(record->height, 1000u);
  std::string prepared = fixtures::read_file(account() / record->id / "prepared");
  EXPECT_EQ(prepared.find("Exif"), std::string::npos);
  vips::VImage out = decode(prepared);
  EXPECT_LT(out.getpoint(400, 100)[0], 40);
  EXPECT_GT(out.getpoint(400, 900)[0], 215);
}

TEST_F(Persist, LargeImagesAreScaledWithinTheBounds) {
  auto big = store(img::jpeg(img::gradient(4000, 3000)));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 2309u);
  EXPECT_EQ(big->height, 1732u);
  EXPECT_EQ(big->mime, "image/jpeg");

  auto screenshot = store(img::png(img::gradient(2001, 2000)));
  ASSERT_TRUE(screenshot) << screenshot.error();
  EXPECT_EQ(screenshot->width, 2000u);
  EXPECT_EQ(screenshot->height, 1999u);
  EXPECT_EQ(screenshot->mime, "image/png");
  vips::VImage prepared = decode(fixtures::read_file(account() / screenshot->id / "prepared"));
  EXPECT_EQ(prepared.width(), 2000);
  EXPECT_EQ(prepared.height(), 1999);

  auto kept = store(img::png(img::gradient(2000, 2000)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 2000u);
}

TEST_F(Persist, TransparentPngTooLargeBecomesJpegOnWhite) {
  // Grain keeps the PNG above 2 MiB, not the JPEG; the left quarter is
  // fully transparent.
  vips::VImage rgb =
      (img::gradient(1400, 1400) * 0.85 + img::noise(1400, 1400) * 0.15).cast(VIPS_FORMAT_UCHAR);
  vips::VImage alpha = (vips::VImage::xyz(1400, 1400)[0] < 350).ifthenelse(0, 255);
  vips::VImage rgba =
      rgb.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR))
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  std::string png = img::png(rgba);
  ASSERT_GT(png.size(), kMaxPreparedBytes);
  auto record = store(png);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->mime, "image/jpeg");
  vips::VImage out = decode(fixtures::read_file(account() / record->id / "prepared"));
  EXPECT_EQ(out.bands(), 3);
  auto pixel = out.getpoint(100, 700);
  for (double v : pixel) EXPECT_GT(v, 240);
}

TEST_F(Persist, APhotoThatStaysTooLargeIsRefused) {
  std::string jpeg = img::jpeg(img::noise(2000, 2000), 0, 100);
  ASSERT_LE(jpeg.size(), kMaxSourceBytes);
  auto got = store(jpeg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "prepared_too_large_crop_required");
  EXPECT_FALSE(fs::exists(account()));
}

TEST_F(Persist, ExactlyTwentyMebibytesIsAccepted) {
  std::string png = img::png(img::gradient(64, 64));
  std::size_t pad = kMaxSourceBytes - png.size() - 12;
  std::string padded = with_chunk(png, "tEXt", std::string("k\0", 2) + std::string(pad - 2, 'x'));
  ASSERT_EQ(padded.size(), kMaxSourceBytes);
  auto record = store(padded);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->mime, "image/png");
  EXPECT_LT(record->byte_size, 100000u);
}

TEST_F(Persist, QuotasCountTheSessionAndTheAccount) {
  std::string tiny = img::png(img::gradient(8, 8));
  auto first = store(tiny, "s1");
  ASSERT_TRUE(first);
  // Sparse filler: its length counts, its blocks are never written.
  auto fill = [&](const std::string& id, std::uint64_t bytes) {
    fs::path p = account() / id / "original";
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes)), 0);
  };
  fill(first->id, kSessionQuotaBytes - 10);
  auto refused = store(tiny, "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "attachment_session_quota");
  // Another session is not held by s1's quota...
  auto other = store(tiny, "s2");
  ASSERT_TRUE(other) << other.error();
  // ...but by the account's.
  fill(other->id, kAccountQuotaBytes - kSessionQuotaBytes);
  auto full = store(tiny, "s3");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "attachment_account_quota");
}

TEST_F(Persist, LoadAndAttachmentDirRefuseOtherSpellings) {
  auto record = store(img::png(img::gradient(8, 8)));
  ASSERT_TRUE(record);
  std::string upper = record->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id :
       {upper, "{" + record->id + "}", std::string("../x"), std::string("")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(attachment_dir(account(), id).error(), "attachment_not_found");
    EXPECT_EQ(load(account(), id).error(), "attachment_not_found");
  }
  fs::path meta = account() / record->id / "metadata.json";
  std::string text = fixtures::read_file(meta);

  // Another id inside: not found. Damaged: storage failure. Array form: fine.
  Record other = *record;
  other.id = "00000000-0000-4000-8000-000000000000";
  tmp.write((meta.lexically_relative(tmp.path())).string(), json::dump(other.to_json()));
  EXPECT_EQ(load(account(), record->id).error(), "attachment_not_found");
  tmp.write((meta.lexically_relative(tmp.path())).string(), "{\"id\":");
  EXPECT_EQ(load(account(), record->id).error(), "attachment_storage_failed");
  json::Value array = json::Value::array();
  const json::Ordered object = record->to_json();
  for (const auto& item : object) array.push_back(json::Value::parse(item.dump()));
  tmp.write((meta.lexically_relative(tmp.path())).string(), json::dump(array));
  ASSERT_TRUE(load(account(), record->id));
  tmp.write((meta.lexically_relative(tmp.path())).string(),
            "{\"id\":\"" + record->id + "\",\"id\":\"" + record->id + "\"}");
  EXPECT_EQ(load(account(), record->id).error(), "attachment_storage_failed");
  (void)text;
}

TEST(AttachmentSettings, FirstInvalidValueStops) {
  fixtures::EnvGuard env;
  env.set("ZARN_IMAGE_JPEG_QUALITY", "0");
  env.set("ZARN_IMAGE_RETENTION_DAYS", "x");
  auto r = init_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ZARN_IMAGE_JPEG_QUALITY must be a whole number from 1 to 100 (got \"0\")");
  env.set("ZARN_IMAGE_JPEG_QUALITY", "95");
  r = init_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "ZARN_IMAGE_RETENTION_DAYS must be a whole number from 1 to 3650 (got \"x\")");
}

}  // namespace
}  // namespace zarn::commands::attachments
