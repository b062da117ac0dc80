#include "app/attachments/image_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/attachments/attachments.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/jpeg_scans.hpp"
#include "app/attachments/testing/jpeg_segments.hpp"
#include "app/attachments/testing/png_rows.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"

namespace zarn::commands::attachments {
namespace {

namespace img = testing;

bool is_metadata(unsigned m) { return (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }
bool is_table(unsigned m) { return m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDD; }

std::string sequential_jpeg() {
  img::JpegLayout layout;
  layout.progressive = false;
  return img::encode_layout(layout);
}

std::string progressive_jpeg() { return img::encode_layout(img::JpegLayout{}); }

// Offset of the scan header `index` of `jpeg`: segments written there sit
// between two scans of a progressive file.
std::size_t before_scan(const std::string& jpeg, std::size_t index) {
  return img::scan_offsets(jpeg).at(index);
}

// One kind of segment written again and again into a picture: the file
// with exactly as many as its bound allows, and with one more (one more
// segment, or one more byte).
struct Flood {
  std::string name;
  std::string at_bound;
  std::string over;
};

// A flood by count: `unit` (one segment, or a few that cycle) written into
// `base` at `at` until the kind's segments number `bound`.
Flood count_flood(std::string name, const std::string& base, std::size_t at,
                  const std::function<bool(unsigned)>& kind, const std::vector<std::string>& units,
                  std::uint64_t bound) {
  std::uint64_t room = bound - img::segments_where(base, kind).count;
  std::string flood;
  for (std::uint64_t i = 0; i <= room; ++i) flood += units[i % units.size()];
  std::size_t last = units[room % units.size()].size();
  return {std::move(name), img::inserted(base, at, flood.substr(0, flood.size() - last)),
          img::inserted(base, at, flood)};
}

// A flood by size: segments of `code` as large as segments go, filling the
// kind's bytes to `bound`.
Flood size_flood(std::string name, const std::string& base, unsigned code,
                 const std::function<bool(unsigned)>& kind,
                 const std::function<std::string(std::size_t)>& body, std::uint64_t bound) {
  std::uint64_t room = bound - img::segments_where(base, kind).bytes;
  return {std::move(name), img::inserted(base, 2, img::segments_of_size(code, room, body)),
          img::inserted(base, 2, img::segments_of_size(code, room + 1, body))};
}

std::vector<Flood> floods() {
  const std::string sequential = sequential_jpeg();
  const std::string progressive = progressive_jpeg();
  const std::uint32_t metadata = codec::kJpegMetadataBound.count;
  const std::uint32_t tables = codec::kJpegTableBound.count;
  std::vector<Flood> out;
  for (unsigned app = 0; app < 16; ++app) {
    std::string body = app == 1 ? img::exif_body() : std::string();
    out.push_back(count_flood("app" + std::to_string(app), sequential, 2, is_metadata,
                              {img::segment(0xE0 + app, body)}, metadata));
  }
  out.push_back(
      count_flood("comment", sequential, 2, is_metadata, {img::segment(0xFE, "")}, metadata));
  out.push_back(count_flood("mixed_metadata", sequential, 2, is_metadata,
                            {img::segment(0xE1, img::exif_body()), img::segment(0xE2, "ICC"),
                             img::segment(0xED, "Photoshop 3.0"), img::segment(0xEE, "Adobe"),
                             img::segment(0xFE, "note"), img::segment(0xE3, "")},
                            metadata));
  out.push_back(count_flood("exif_between_progressive_scans", progressive,
                            before_scan(progressive, 3), is_metadata,
                            {img::segment(0xE1, img::exif_body())}, metadata));
  out.push_back(count_flood("quantisation_tables", sequential, 2, is_table,
                            {img::segment(0xDB, img::dqt_body())}, tables));
  out.push_back(count_flood("huffman_tables", sequential, 2, is_table,
                            {img::segment(0xC4, img::dht_body(17 + 162))}, tables));
  out.push_back(count_flood("conditioning_tables", sequential, 2, is_table,
                            {img::segment(0xCC, std::string("\x01\x22", 2))}, tables));
  out.push_back(count_flood("restart_intervals", sequential, 2, is_table,
                            {img::segment(0xDD, std::string(2, '\0'))}, tables));
  out.push_back(count_flood(
      "tables_between_progressive_scans", progressive, before_scan(progressive, 4), is_table,
      {img::segment(0xC4, img::dht_body(40)), img::segment(0xDB, img::dqt_body()),
       img::segment(0xDD, std::string(2, '\0'))},
      tables));
  auto exif = [](std::size_t n) { return img::exif_body(n); };
  auto blank = [](std::size_t n) { return std::string(n, 'x'); };
  const std::uint64_t metadata_bytes = codec::kJpegMetadataBound.bytes;
  out.push_back(size_flood("exif_bytes", sequential, 0xE1, is_metadata, exif, metadata_bytes));
  out.push_back(size_flood("icc_bytes", sequential, 0xE2, is_metadata, blank, metadata_bytes));
  out.push_back(size_flood("comment_bytes", sequential, 0xFE, is_metadata, blank, metadata_bytes));
  out.push_back(size_flood("huffman_table_bytes", sequential, 0xC4, is_table, img::dht_body,
                           codec::kJpegTableBound.bytes));
  // Fill bytes before a marker, and bytes outside any segment, both after
  // the first segment (a file must begin with SOI and a marker).
  const std::size_t second =
      2 + img::segments_where(sequential, [](unsigned m) { return m == 0xE0; }).bytes;
  const std::size_t fill = codec::kMaxJpegFillBytes;
  out.push_back({"fill_bytes", img::inserted(sequential, second, std::string(fill, '\xFF')),
                 img::inserted(sequential, second, std::string(fill + 1, '\xFF'))});
  const std::size_t stray = codec::kMaxJpegStrayBytes;
  out.push_back({"stray_bytes", img::inserted(sequential, second, std::string(stray, '\0')),
                 img::inserted(sequential, second, std::string(stray + 1, '\0'))});
  return out;
}

class JpegFloods : public ::testing::Test {
 protected:
  fixtures::TempDir tmp;
};

// Each kind of segment the decoder reads is bounded by count and by bytes:
// a flood one past the bound is refused from the stream's structure, before
// any decoder sees it, and a flood at the bound is a picture like any other.
TEST_F(JpegFloods, EveryKindIsRefusedPastItsBoundAndImportedAtIt) {
  for (const auto& flood : floods()) {
    SCOPED_TRACE(flood.name);
    // Fill and stray bytes are not a picture's; segments are, in too many.
    bool damage = flood.name == "fill_bytes" || flood.name == "stray_bytes";
    EXPECT_EQ(codec::refusal_before_decoding(flood.over, codec::Format::Jpeg),
              damage ? "corrupt_image" : "image_too_complex");
    EXPECT_EQ(codec::refusal_before_decoding(flood.at_bound, codec::Format::Jpeg), std::nullopt);
    auto record = persist(tmp.path() / "account", "s1", flood.at_bound, std::nullopt);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->width, 64u);
  }
}

// Every marker code is judged: what the decoder reads is counted, and
// anything else is refused as damage, whatever the decoder would have made
// of it (skipped it, ignored it, or stopped).
TEST(JpegMarkers, EveryCodeIsCountedOrRefused) {
  const std::string base = sequential_jpeg();
  fixtures::TempDir tmp;
  for (unsigned code = 0x01; code <= 0xFE; ++code) {
    SCOPED_TRACE(::testing::Message() << std::hex << "marker 0x" << code);
    std::string bytes = img::inserted(base, 2, img::segment(code, ""));
    bool read = is_metadata(code) || code == 0xC4 || code == 0xCC || code == 0xDB;
    if (!read) {
      EXPECT_EQ(codec::refusal_before_decoding(bytes, codec::Format::Jpeg), "corrupt_image");
      continue;
    }
    EXPECT_EQ(codec::refusal_before_decoding(bytes, codec::Format::Jpeg), std::nullopt);
    auto record = persist(tmp.path() / "account", "s1", bytes, std::nullopt);
    EXPECT_TRUE(record) << record.error();
  }
}

// Restart markers belong inside scans, one between two restart intervals:
// the walk counts each scan's intervals from its components, sampling and
// the restart interval in force, lets one marker more through (after the
// last interval) and refuses the rest.
TEST(JpegMarkers, RestartMarkersAreBoundByTheirScans) {
  using Sampling = std::vector<std::pair<int, int>>;
  const Sampling half = {{2, 2}, {1, 1}, {1, 1}};
  struct Case {
    const char* name;
    img::JpegLayout layout;
  };
  auto layout = [](int components, Sampling sampling, bool progressive, bool arithmetic,
                   unsigned interval, std::vector<jpeg_scan_info> scans = {}) {
    img::JpegLayout l;
    l.width = 61;
    l.height = 47;
    l.components = components;
    l.sampling = std::move(sampling);
    l.progressive = progressive;
    l.arithmetic = arithmetic;
    l.restart_interval = interval;
    l.scans = std::move(scans);
    return l;
  };
  const Case cases[] = {
      {"no_interval", layout(3, half, false, false, 0)},
      {"sequential_420_every_mcu", layout(3, half, false, false, 1)},
      {"grey_every_3", layout(1, {}, false, false, 3)},
      {"progressive_420_every_2", layout(3, half, true, false, 2)},
      {"arithmetic_progressive_every_mcu", layout(3, {}, true, true, 1)},
      {"component_scans_420_every_mcu", layout(3, half, false, false, 1, img::component_scans(3))},
  };
  fixtures::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jpeg = img::encode_layout(c.layout);
    std::size_t end = img::scan_end(jpeg, img::scan_offsets(jpeg).size() - 1);
    std::string one_more = img::inserted(jpeg, end, "\xFF\xD7");
    std::string two_more = img::inserted(jpeg, end, "\xFF\xD7\xFF\xD0");
    for (const std::string* bytes : {&jpeg, &one_more}) {
      EXPECT_EQ(codec::refusal_before_decoding(*bytes, codec::Format::Jpeg), std::nullopt);
      auto record = persist(tmp.path() / "account", "s1", *bytes, std::nullopt);
      EXPECT_TRUE(record) << record.error();
    }
    EXPECT_EQ(codec::refusal_before_decoding(two_more, codec::Format::Jpeg), "corrupt_image");
    // Before the first scan a restart marker has no place at all.
    EXPECT_EQ(
        codec::refusal_before_decoding(img::inserted(jpeg, 2, "\xFF\xD0"), codec::Format::Jpeg),
        "corrupt_image");
  }
}

using img::ScanHeader;

std::vector<ScanHeader> headers_of(const std::vector<jpeg_scan_info>& script) {
  std::vector<ScanHeader> out;
  for (const auto& s : script) {
    ScanHeader h{{}, s.Ss, s.Se};
    for (int i = 0; i < s.comps_in_scan; ++i) h.components.push_back(s.component_index[i]);
    out.push_back(h);
  }
  return out;
}

// A DC scan of every component, then `count` scans of the whole AC band,
// one component after another.
std::vector<ScanHeader> full_band_scans(int components, int count) {
  std::vector<ScanHeader> out{{{}, 0, 0}};
  for (int c = 0; c < components; ++c) out[0].components.push_back(c);
  for (int i = 0; i < count; ++i) out.push_back({{i % components}, 1, 63});
  return out;
}

// A DC scan of every component, then `count` scans of one AC coefficient
// each, one component after another.
std::vector<ScanHeader> single_coefficient_scans(int components, int count) {
  std::vector<ScanHeader> out{{{}, 0, 0}};
  for (int c = 0; c < components; ++c) out[0].components.push_back(c);
  for (int i = 0; i < count; ++i)
    out.push_back({{i % components}, 1 + i / components % 63, 1 + i / components % 63});
  return out;
}

// `count` DC scans, each of every component.
std::vector<ScanHeader> dc_scans(int components, int count) {
  ScanHeader dc{{}, 0, 0};
  for (int c = 0; c < components; ++c) dc.components.push_back(c);
  return std::vector<ScanHeader>(static_cast<std::size_t>(count), dc);
}

std::vector<ScanHeader> component_scans(int components, int count) {
  std::vector<ScanHeader> out;
  for (int i = 0; i < count; ++i) out.push_back({{i % components}, 0, 63});
  return out;
}

// The decoder's work over all scans is bounded, whatever the number of
// scans: what encoders write at the largest sizes passes, and the files that
// make many passes over large images for a few bytes each are refused.
TEST(JpegDecodeWork, EncodersPassAndRepeatedPassesAreRefused) {
  using Sampling = std::vector<std::pair<int, int>>;
  const Sampling full = {{1, 1}, {1, 1}, {1, 1}};
  const Sampling half = {{2, 2}, {1, 1}, {1, 1}};
  const Sampling cmyk(4, {1, 1});
  const auto libjpeg3 = headers_of(img::simple_progression(3));
  const auto libjpeg4 = headers_of(img::simple_progression(4));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> refusal;
  };
  const std::optional<std::string> over = "image_too_complex";
  const Case cases[] = {
      {"sequential_largest", img::headers_only(0xC0, 16384, 1953, full, {{{0, 1, 2}}}),
       std::nullopt},
      {"arithmetic_sequential_420_1600x1200",
       img::headers_only(0xC9, 1600, 1200, half, {{{0, 1, 2}}}), std::nullopt},
      {"arithmetic_sequential_444_1280x960",
       img::headers_only(0xC9, 1280, 960, full, {{{0, 1, 2}}}), std::nullopt},
      {"arithmetic_component_scans_1280x960",
       img::headers_only(0xC9, 1280, 960, full, component_scans(3, 3)), std::nullopt},
      {"component_scans_largest", img::headers_only(0xC1, 16384, 1816, full, component_scans(3, 3)),
       std::nullopt},
      {"progressive_libjpeg_largest_444", img::headers_only(0xC2, 16384, 1816, full, libjpeg3),
       std::nullopt},
      {"progressive_libjpeg_largest_420", img::headers_only(0xC2, 16384, 1953, half, libjpeg3),
       std::nullopt},
      {"progressive_libjpeg_cmyk", img::headers_only(0xC2, 8000, 2000, cmyk, libjpeg4),
       std::nullopt},
      {"arithmetic_progressive_libjpeg_1024x768",
       img::headers_only(0xCA, 1024, 768, half, libjpeg3), std::nullopt},
      // Accepted before arithmetic coding was charged at its worst: with
      // every coefficient at 2^14 each took 9 to 16 s.
      {"arithmetic_sequential_largest", img::headers_only(0xC9, 16384, 1953, full, {{{0, 1, 2}}}),
       over},
      {"arithmetic_sequential_largest_cmyk",
       img::headers_only(0xC9, 16384, 1953, cmyk, {{{0, 1, 2, 3}}}), over},
      {"arithmetic_progressive_63_single_coefficients",
       img::headers_only(0xCA, 16384, 1816, full, single_coefficient_scans(3, 63)), over},
      {"arithmetic_sequential_420_2048x1536",
       img::headers_only(0xC9, 2048, 1536, half, {{{0, 1, 2}}}), over},
      {"arithmetic_sequential_444_1920x1080",
       img::headers_only(0xC9, 1920, 1080, full, {{{0, 1, 2}}}), over},
      {"arithmetic_progressive_libjpeg_1280x960",
       img::headers_only(0xCA, 1280, 960, half, libjpeg3), over},
      // Narrow scans are charged for their blocks: 64 scans of one
      // coefficient (or of DC alone) over the largest multi-scan image.
      {"progressive_63_single_coefficients_largest",
       img::headers_only(0xC2, 16384, 1816, full, single_coefficient_scans(3, 63)), over},
      {"progressive_64_dc_scans_largest_cmyk",
       img::headers_only(0xC2, 16384, 1360, cmyk, dc_scans(4, 64)), over},
      {"progressive_63_full_bands_largest",
       img::headers_only(0xC2, 16384, 1816, full, full_band_scans(3, 63)), over},
      {"arithmetic_progressive_63_full_bands_largest",
       img::headers_only(0xCA, 16384, 1816, full, full_band_scans(3, 63)), over},
      {"arithmetic_progressive_libjpeg_largest",
       img::headers_only(0xCA, 16384, 1816, full, libjpeg3), over},
      {"component_scans_repeated_largest",
       img::headers_only(0xC1, 16384, 1816, full, component_scans(3, 64)), over},
      {"arithmetic_component_scans_repeated_largest",
       img::headers_only(0xC9, 16384, 1816, full, component_scans(3, 64)), over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::refusal_before_decoding(c.bytes, codec::Format::Jpeg), c.refusal);
  }
}

// Generated members of each coding and scan layout, every coefficient as
// large as the coding takes: small enough for the work budget they are
// decoded and imported like any picture; past it they are refused before
// any decoder runs.
TEST(JpegDecodeWork, EveryCoefficientLargeIsDecodedWithinTheBudgetOrRefused) {
  using Sampling = std::vector<std::pair<int, int>>;
  struct Coding {
    const char* name;
    bool arithmetic;
    JCOEF value;  // the largest each takes: Huffman coding 1023 (AC), arithmetic 32767
  };
  const Coding codings[] = {{"huffman", false, 1023}, {"arithmetic", true, 32767}};
  struct Layout {
    const char* name;
    Sampling sampling;
    int components;
    std::vector<jpeg_scan_info> scans;
    bool progressive;
  };
  std::vector<jpeg_scan_info> single;  // DC, then one coefficient a scan
  single.push_back(img::scan({0, 1, 2}, 0, 0, 0, 0));
  for (int k = 1; k < 64; ++k) single.push_back(img::scan({k % 3}, k, k, 0, 0));
  const Layout layouts[] = {
      {"sequential_444", {}, 3, {}, false},
      {"sequential_420", {{2, 2}, {1, 1}, {1, 1}}, 3, {}, false},
      {"sequential_cmyk", {}, 4, {}, false},
      {"component_scans", {}, 3, img::component_scans(3), false},
      {"libjpeg_progression", {{2, 2}, {1, 1}, {1, 1}}, 3, {}, true},
      {"single_coefficient_scans", {}, 3, single, true},
  };
  fixtures::TempDir tmp;
  for (const auto& coding : codings) {
    for (const auto& layout : layouts) {
      for (int width : {64, 640}) {
        SCOPED_TRACE(::testing::Message() << coding.name << " " << layout.name << " " << width);
        img::JpegLayout l;
        l.width = width;
        l.height = width * 3 / 4;
        l.components = layout.components;
        l.sampling = layout.sampling;
        l.scans = layout.scans;
        l.progressive = layout.progressive;
        l.arithmetic = coding.arithmetic;
        std::string bytes = img::encode_every_coefficient(l, coding.value);
        EXPECT_EQ(codec::refusal_before_decoding(bytes, codec::Format::Jpeg), std::nullopt);
        auto record = persist(tmp.path() / "account", "s1", bytes, std::nullopt);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->width, static_cast<std::uint32_t>(width));
      }
    }
  }
}

// EXIF reaches the decoder as the orientation of its first IFD and nothing
// else, whatever shape its IFDs have: thousands of pointers back to the
// first IFD (as the GPS, EXIF or interoperability IFD), a next-IFD link to
// itself, a directory that runs past the block, either byte order. The
// picture is still turned by that orientation, in a JPEG's APP1 and in a
// PNG's eXIf chunk alike.
TEST(ExifForDecoder, OnlyTheFirstIfdsOrientationReachesTheDecoder) {
  struct Shape {
    const char* name;
    img::LoopingIfd ifd;
  };
  const Shape shapes[] = {
      {"gps_pointers_orientation_first", {0x8825, 5457, 0, 6, 0, false}},
      {"gps_pointers_orientation_last", {0x8825, 5000, 5000, 8, 0, false}},
      {"exif_pointers_big_endian", {0x8769, 3000, 1500, 3, 0, true}},
      {"interoperability_pointers_no_orientation", {0xA005, 5000, 5001, 6, 0, false}},
      {"directory_past_the_block", {0x8825, 100, 50, 6, 65535, true}},
      {"orientation_alone", {0x8825, 0, 0, 6, 0, false}},
  };
  const vips::VImage picture = img::gradient(64, 48);
  // No EXIF of the encoder's own: libvips writes one holding orientation 1.
  const std::string jpeg =
      img::blob_bytes(picture.jpegsave_buffer(vips::VImage::option()->set("strip", true)));
  const std::string png = img::png(picture);
  fixtures::TempDir tmp;
  for (const auto& shape : shapes) {
    std::string tiff = img::looping_tiff(shape.ifd);
    bool oriented = shape.ifd.orientation_at <= shape.ifd.pointers;
    std::string expected_tiff;
    if (oriented) {
      expected_tiff = std::string("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                      static_cast<char>(shape.ifd.orientation) + std::string(6, '\0');
    }
    std::string with_png_exif = png;
    with_png_exif.insert(png.find("IDAT") - 4, img::png_chunk("eXIf", tiff));
    const std::pair<codec::Format, std::string> files[] = {
        {codec::Format::Jpeg,
         img::inserted(jpeg, 2, img::segment(0xE1, std::string("Exif\0\0", 6) + tiff))},
        {codec::Format::Png, with_png_exif},
    };
    for (const auto& [format, bytes] : files) {
      SCOPED_TRACE(::testing::Message()
                   << shape.name << (format == codec::Format::Png ? " png" : " jpeg"));
      auto stream = codec::stream_for_decoder(bytes, format);
      ASSERT_TRUE(stream);
      EXPECT_EQ(stream->find(tiff.substr(0, 64)), std::string::npos);
      if (oriented) {
        EXPECT_NE(stream->find(expected_tiff), std::string::npos);
        EXPECT_EQ(stream->find(expected_tiff), stream->rfind(expected_tiff));
      } else {
        EXPECT_EQ(stream->find(format == codec::Format::Png ? "eXIf" : "Exif"), std::string::npos);
      }
      auto record = persist(tmp.path() / "account", "s1", bytes, std::nullopt);
      ASSERT_TRUE(record) << record.error();
      bool turned = oriented && shape.ifd.orientation >= 5;
      EXPECT_EQ(record->width, turned ? 48u : 64u);
      EXPECT_EQ(record->height, turned ? 64u : 48u);
    }
  }
}

// PNGs are decoded into one buffer by libpng rather than by libvips'
// loader; every layout a PNG can have comes out as the loader gives it:
// bands, sample format, interpretation and every sample. The source carries
// a private chunk past 2 MiB, so it is decoded and re-encoded rather than
// kept, at its own size.
TEST(PngDecode, EveryLayoutComesOutAsTheLoaderGivesIt) {
  auto save = [](const vips::VImage& image, int bitdepth, bool palette, bool interlace) {
    return img::blob_bytes(image.pngsave_buffer(vips::VImage::option()
                                                    ->set("compression", 1)
                                                    ->set("bitdepth", bitdepth)
                                                    ->set("palette", palette)
                                                    ->set("interlace", interlace)));
  };
  auto sixteen = [](const vips::VImage& image, vips::VImage (*interpret)(const vips::VImage&)) {
    return interpret((image * 257).cast(VIPS_FORMAT_USHORT));
  };
  auto rgb16 = [](const vips::VImage& i) {
    return i.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  };
  auto grey16 = [](const vips::VImage& i) {
    return i.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  };
  const vips::VImage rgb = img::noise(37, 21);
  const vips::VImage rgba = rgb.bandjoin(img::noise(37, 21, 1));
  const vips::VImage grey = img::noise(37, 21, 1).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  const vips::VImage grey_alpha = grey.bandjoin(img::noise(37, 21, 1));
  // Grey whose zero samples are transparent: a tRNS chunk before the data.
  img::PngRows transparent_grey;
  transparent_grey.width = 37;
  transparent_grey.height = 21;
  transparent_grey.colour_type = 0;
  std::string grey_trns = img::encode_png_rows(transparent_grey);
  grey_trns.insert(grey_trns.find("IDAT") - 4, img::png_chunk("tRNS", std::string(2, '\0')));
  const std::pair<const char*, std::string> cases[] = {
      {"grey_1", save(grey, 1, false, false)},
      {"grey_2", save(grey, 2, false, false)},
      {"grey_4_adam7", save(grey, 4, false, true)},
      {"grey_8", save(grey, 8, false, false)},
      {"grey_16_adam7", save(sixteen(grey, grey16), 16, false, true)},
      {"grey_alpha_8", save(grey_alpha, 8, false, false)},
      {"grey_alpha_16", save(sixteen(grey_alpha, grey16), 16, false, false)},
      {"grey_trns", grey_trns},
      {"rgb_8_adam7", save(rgb, 8, false, true)},
      {"rgb_16", save(sixteen(rgb, rgb16), 16, false, false)},
      {"rgba_8", save(rgba, 8, false, false)},
      {"rgba_16_adam7", save(sixteen(rgba, rgb16), 16, false, true)},
      {"palette_2", save(rgb, 2, true, false)},
      {"palette_8_adam7", save(rgb, 8, true, true)},
      {"palette_8_alpha", save(rgba, 8, true, false)},
  };
  fixtures::TempDir tmp;
  for (const auto& [name, png] : cases) {
    SCOPED_TRACE(name);
    std::string padded = png;
    padded.insert(padded.size() - 12, img::png_chunk("prVt", std::string(kMaxPreparedBytes, 'x')));
    auto record = persist(tmp.path() / "account", "s1", padded, std::nullopt);
    ASSERT_TRUE(record) << record.error();
    ASSERT_EQ(record->mime, "image/png");
    auto prepared = fixtures::read_file(tmp.path() / "account" / record->id / "prepared");
    vips::VImage ours =
        vips::VImage::new_from_buffer(prepared.data(), prepared.size(), "").copy_memory();
    vips::VImage theirs = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    ASSERT_EQ(ours.bands(), theirs.bands());
    EXPECT_EQ(ours.format(), theirs.format());
    EXPECT_EQ(ours.interpretation(), theirs.interpretation());
    EXPECT_EQ((ours - theirs).abs().max(), 0);
  }
}

// A picture scaled down is decoded at reduced scale where its size allows
// and streamed through the resampler, then turned: what is sent is the
// picture the full decode, turned and resampled, gives. A photo is as close
// to that as its JPEG encoding lets it be and keeps its grain (no blur) in
// every orientation; a PNG, which has no reduced decoding, is that picture
// exactly.
double psnr(const vips::VImage& a, const vips::VImage& b) {
  vips::VImage d = a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT);
  return 10 * std::log10(255.0 * 255.0 / (d * d).avg());
}

// The grain: what a blur of two pixels takes away.
double grain(const vips::VImage& image) {
  vips::VImage f = image.cast(VIPS_FORMAT_FLOAT);
  return (f - f.gaussblur(2)).deviate();
}

vips::VImage decoded(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

// The full decode, turned upright and resampled to the prepared size.
vips::VImage full_decode_resampled(const std::string& bytes) {
  vips::VImage upright = decoded(bytes).autorot();
  auto size = codec::scaled_size(static_cast<std::uint32_t>(upright.width()),
                                 static_cast<std::uint32_t>(upright.height()));
  vips::VImage out =
      upright.resize(static_cast<double>(size.width) / upright.width(),
                     vips::VImage::option()
                         ->set("vscale", static_cast<double>(size.height) / upright.height())
                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
  return out.embed(0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                   vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
}

TEST(ScaledDecode, WhatIsSentIsTheFullDecodeResampled) {
  vips::VImage photo =
      (img::gradient(5200, 3900) * 0.88 + img::noise(5200, 3900) * 0.12)
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  for (int orientation : {0, 3, 6, 8}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    std::string bytes = img::jpeg(photo, orientation, 92);
    auto got = codec::prepare(bytes, codec::Format::Jpeg, 90);
    ASSERT_TRUE(got) << got.error();
    vips::VImage reference = full_decode_resampled(bytes);
    vips::VImage ours = decoded(got->bytes);
    ASSERT_EQ(ours.width(), reference.width());
    ASSERT_EQ(ours.height(), reference.height());
    vips::VImage encoded =
        decoded(img::blob_bytes(reference.jpegsave_buffer(vips::VImage::option()->set("Q", 90))));
    EXPECT_GE(psnr(ours, reference), psnr(encoded, reference) - 1.0);
    EXPECT_NEAR(grain(ours), grain(encoded), grain(encoded) * 0.05);
  }

  std::string screenshot = img::png(img::gradient(3000, 2000, true));
  auto got = codec::prepare(screenshot, codec::Format::Png, 90);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->mime, "image/png");
  vips::VImage ours = decoded(got->bytes);
  vips::VImage reference = full_decode_resampled(screenshot);
  ASSERT_EQ(ours.width(), reference.width());
  ASSERT_EQ(ours.height(), reference.height());
  EXPECT_EQ((ours - reference).abs().max(), 0);
}

// The widest progressive JPEG with grain throughout, about 11 MB: the
// resampler's and encoder's buffers of every worker thread fill, as a flat
// picture's do not.
std::string grainy_progressive() {
  vips::VImage grain = (img::noise(16384, 1816) * 0.25 + 96).cast(VIPS_FORMAT_UCHAR);
  return img::blob_bytes(
      grain.jpegsave_buffer(vips::VImage::option()
                                ->set("Q", 75)
                                ->set("interlace", true)
                                ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)));
}

// libvips' worker threads for the whole process, set for one test.
struct VipsThreads {
  int before = vips_concurrency_get();
  explicit VipsThreads(int count) { vips_concurrency_set(count); }
  ~VipsThreads() { vips_concurrency_set(before); }
  VipsThreads(const VipsThreads&) = delete;
  VipsThreads& operator=(const VipsThreads&) = delete;
};

// The largest picture of each kind is imported holding its decoded pixels
// once: the import's peak stays within the decode budget (pixels, and a
// multi-scan JPEG's coefficients) and a stated overhead. The overhead is
// libvips' strip buffers while it decodes and the resampler's window, which
// grow with the image's rows and libvips' worker threads (about 60 MB for
// the widest JPEG at eight threads), the source and the prepared copy. The
// threads are bounded by the import, so the bound holds on any machine:
// measured with libvips told to run as many threads as the largest machine
// has cores (told 128, the import of the grainy picture alone peaked at
// 515 MB before it bounded them, against 391 MB at eight).
TEST(DecodeMemory, TheLargestPicturesStayWithinTheBudget) {
  constexpr std::uint64_t kOverheadBytes = std::uint64_t{160} << 20;
  img::ensure_vips();
  VipsThreads many(128);
  auto png16 = [](bool interlace) {
    vips::VImage black =
        vips::VImage::black(16384, 1953, vips::VImage::option()->set("bands", 4))
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    return img::blob_bytes(black.pngsave_buffer(
        vips::VImage::option()->set("interlace", interlace)->set("compression", 9)));
  };
  img::JpegLayout progressive;
  progressive.width = 16384;
  progressive.height = 1816;
  img::JpegLayout sequential = progressive;
  sequential.height = 1953;
  sequential.progressive = false;
  const std::pair<const char*, std::string> cases[] = {
      {"jpeg_progressive_444_grain", grainy_progressive()},
      {"png_rgba16_adam7", png16(true)},
      {"png_rgba16", png16(false)},
      {"jpeg_progressive_444", img::encode_layout(progressive)},
      {"jpeg_sequential_444", img::encode_layout(sequential)},
  };
  fixtures::TempDir tmp;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The codec itself, in this process: an import runs it in the decoder
    // program, whose limits refuse some of these for their memory or work.
    std::expected<codec::Prepared, std::string> record = std::unexpected("not run");
    auto spent =
        fixtures::io_spent_by([&] { record = codec::prepare(bytes, *codec::sniff(bytes), 90); });
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->width, 2560u);
    EXPECT_LT(spent.peak_rise_bytes, kDecodeAllocBytes + kOverheadBytes);
    // The import bounded libvips' workers, whatever it had been told.
    EXPECT_LE(vips_concurrency_get(), codec::kMaxDecodeThreads);
  }
}

}  // namespace
}  // namespace zarn::commands::attachments
