#include "app/attachments/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/attachments/image_codec.hpp"
#include "app/attachments/testing/images.hpp"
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

TEST_F(Persist, RefusalsCarryTheirCodeAndWriteNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  std::string png = img::png(img::gradient(40, 30));
  std::string jpeg = img::jpeg(img::gradient(40, 30));
  const Case cases[] = {
      {"gif", "GIF89a\x01\x00\x01\x00", "unsupported_image"},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "unsupported_image"},
      {"empty", "", "unsupported_image"},
      {"over_20_mib", std::string(kMaxSourceBytes + 1, '\x89'), "source_too_large"},
      {"png_cut_off", png.substr(0, png.size() / 2), "corrupt_image"},
      {"jpeg_cut_off", jpeg.substr(0, jpeg.size() / 2), "corrupt_image"},
      {"jpeg_header_only", jpeg.substr(0, 4), "corrupt_image"},
      {"png_16384x1953_no_pixels", header_only_png(16384, 1953), "corrupt_image"},
      {"png_16384x1954", header_only_png(16384, 1954), "source_dimensions_exceeded"},
      {"png_width_0", header_only_png(0, 100), "source_dimensions_exceeded"},
      {"png_side_too_long", header_only_png(16385, 1), "source_dimensions_exceeded"},
      {"png_bomb", header_only_png(100000, 100000), "source_dimensions_exceeded"},
      {"png_text_chunk_past_the_end", hostile_text_chunk_png(), "corrupt_image"},
      {"png_chunk_cut_short", png.substr(0, 8 + 25 + 6), "corrupt_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  EXPECT_FALSE(fs::exists(account()));
}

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
  EXPECT_EQ(fixtures::read_file(dir / "prepared"), *strip_jpeg(jpeg));
  EXPECT_EQ(record->byte_size, strip_jpeg(jpeg)->size());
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
