#include "app/attachments/image_codec.hpp"

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>
#include <vips/vips8>

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "app/attachments/attachments.hpp"

namespace zarn::commands::attachments::codec {
namespace {

using vips::VImage;

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The price of a preparation (`decode_price`), measured on this machine
// with the decoder's threads: a fixed start, then per byte of file, per
// unit of the JPEG decoder's work over its scans, per sample decoded (at
// the reduced size a JPEG is decoded at), per byte of the coefficients a
// multi-scan JPEG keeps (each scan revisits them), per byte of a PNG's
// rows, and per
// pixel of the prepared copy (resampling, turning, encoding, thumbnail).
// Each is rounded up, so that the price stays above what any camera's,
// phone's or screen's picture costs.
constexpr double kPricedJpegSeconds = 0.15;
constexpr double kPricedJpegByte = 25e-9;
constexpr double kPricedJpegWorkUnit = 1.0e-9;
constexpr double kPricedJpegSample = 10e-9;
constexpr double kPricedJpegCoefficientByte = 12e-9;
constexpr double kPricedPngSeconds = 0.05;
constexpr double kPricedPngRowByte = 3e-9;
constexpr double kPricedPngSample = 5e-9;
constexpr double kPricedTargetPixel = 60e-9;
constexpr double kPricedSixteenBitFactor = 5.0;
// Memory beyond the decoded samples: the resampled copy, its upright turn
// and the encoders' buffers, per prepared pixel; and the rows a streamed
// PNG keeps in flight.
constexpr std::uint64_t kPricedBytesPerTargetPixel = 32;
constexpr std::uint64_t kPricedStreamedRows = 512;

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zarn") != 0) return;
    // Hostile input reaches only the two loaders we call by name; every
    // loader libvips marks untrusted stays unreachable, and results are not
    // kept in the operation cache (each image is seen once).
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    // A damaged upload is answered with a code; libvips' own warnings about
    // it would only fill the user's standard error.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
  });
}

// libvips starts as many workers as the machine has cores, or as it was
// told; each holds buffers of its own, so the count is bounded before every
// decode (a lower count set for the process stays).
void bound_threads() {
  if (vips_concurrency_get() > kMaxDecodeThreads) vips_concurrency_set(kMaxDecodeThreads);
}

// A blob over bytes the caller keeps alive; libvips does not copy them.
struct Blob {
  VipsBlob* blob;
  explicit Blob(std::string_view bytes)
      : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~Blob() { vips_area_unref(VIPS_AREA(blob)); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
};

std::string take_blob(VipsBlob* blob) {
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string out(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// How the loader is to hold the pixels it decodes.
enum class Pixels {
  // Streamed top to bottom to a caller that copies them: libvips keeps only
  // a few strips. (With random access it would first decode the whole
  // image into a buffer of its own, or past 100 MB into a temporary file,
  // and the copy held the pixels twice, or wrote them to disk.)
  Streamed,
  // Decoded once into one buffer of the loader's own, in memory whatever
  // their size, which then serves as the decoded image read at random; no
  // copy is made. Half the peak of a copy, and faster than streaming.
  Kept,
};

// Opens the header only: libvips decodes pixels on demand. fail_on=error
// turns truncated or damaged streams into errors instead of grey filler.
VImage open_header(const Blob& blob, Format format, Pixels pixels = Pixels::Streamed) {
  bool kept = pixels == Pixels::Kept;
  auto* options = VImage::option()
                      ->set("fail_on", VIPS_FAIL_ON_ERROR)
                      ->set("access", kept ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                      ->set("memory", kept);
  if (format == Format::Png) return VImage::pngload_buffer(blob.blob, options);
  return VImage::jpegload_buffer(blob.blob, options);
}

// A PNG stream as libpng reads it.
struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
};

void png_read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > input->bytes.size() - input->at) png_error(png, "truncated");
  std::memcpy(out, input->bytes.data() + input->at, length);
  input->at += length;
}

// Errors leave through the jump set in png_decode_rows; warnings about a
// damaged upload would only fill the user's standard error.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore(png_structp, png_const_charp) {}

// Decodes `stream` with libpng straight into `rows` (one pointer per image
// row, `row_bytes` each), with the transforms libvips' PNG loader makes:
// palettes and transparency expanded, grey below 8 bits widened, 16-bit
// samples in host order. Plain C between the jump and its target: no object
// with a destructor lives across it.
enum class PngRows { Decoded, Damaged, OtherLayout };
PngRows png_decode_rows(std::string_view stream, png_bytep* rows, std::size_t height,
                        std::size_t row_bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
  if (png == nullptr) return PngRows::Damaged;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngRows::Damaged;
  }
  PngInput input{stream, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngRows::Damaged;
  }
  png_set_read_fn(png, &input, png_read_input);
  // A wrong check value at the end of the image data, left by a crash or a
  // careless writer, damages no pixel; browsers show such files, and so did
  // this app before it decoded them with libpng's strict defaults.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(png, info);
  int depth = png_get_bit_depth(png, info);
  int colour = png_get_color_type(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth > 8 && std::endian::native == std::endian::little) png_set_swap(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != row_bytes || png_get_image_height(png, info) != height) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngRows::OtherLayout;
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return PngRows::Decoded;
}

// The pixels of a PNG whose header libvips has read, decoded once into one
// buffer of the image's own size: for an interlaced PNG, whose rows cannot
// be streamed, and a small one kept at its size. libvips' loader held an
// interlaced one in a buffer of its own that a copy doubled (558 MB for
// 16384 x 1953 in 16-bit RGBA). Nothing when the stream is damaged; the
// loader's own decoding when its layout is one these transforms do not
// give.
std::optional<VImage> decode_png(std::string_view stream, const VImage& header) {
  VipsImage* image = vips_image_new_memory();
  vips_image_init_fields(image, header.width(), header.height(), header.bands(), header.format(),
                         VIPS_CODING_NONE, header.interpretation(), header.xres(), header.yres());
  if (vips_image_write_prepare(image) != 0) {
    g_object_unref(image);
    return std::nullopt;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image->Ysize));
  for (int y = 0; y < image->Ysize; ++y)
    rows[static_cast<std::size_t>(y)] = VIPS_IMAGE_ADDR(image, 0, y);
  PngRows got = png_decode_rows(stream, rows.data(), rows.size(), VIPS_IMAGE_SIZEOF_LINE(image));
  if (got == PngRows::Decoded) return VImage(image);
  g_object_unref(image);
  if (got == PngRows::Damaged) return std::nullopt;
  return header.copy_memory();
}

// The orientation held by the first IFD of a TIFF-structured EXIF block,
// read without following any pointer: its entries are read in place, as many
// as lie within the block, so a block costs one pass whatever its IFDs
// point at. Nothing when the block is unreadable or holds no orientation of
// the one shape the standard gives it (one SHORT).
std::optional<unsigned> tiff_orientation(std::string_view tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool big = tiff.substr(0, 4) == std::string_view("MM\0\x2A", 4);
  if (!big && tiff.substr(0, 4) != std::string_view("II\x2A\0", 4)) return std::nullopt;
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(tiff[i]));
  };
  auto u16 = [&](std::size_t i) { return big ? at(i) << 8 | at(i + 1) : at(i + 1) << 8 | at(i); };
  auto u32 = [&](std::size_t i) {
    return big ? u16(i) << 16 | u16(i + 2) : u16(i + 2) << 16 | u16(i);
  };
  std::uint64_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return std::nullopt;
  std::uint64_t entries = u16(ifd);
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint64_t entry = ifd + 2 + 12 * i;
    if (entry + 12 > tiff.size()) break;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return std::nullopt;
    return u16(entry + 8);
  }
  return std::nullopt;
}

// A big-endian TIFF block whose one IFD holds `orientation` and nothing else.
std::string orientation_tiff(unsigned orientation) {
  std::string tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
  tiff += static_cast<char>(orientation >> 8);
  tiff += static_cast<char>(orientation & 0xFF);
  tiff.append(6, '\0');  // the value's padding, then no next IFD
  return tiff;
}

void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// A PNG chunk of `type` holding `data`, with its CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  append_be32(out,
              static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
  return out;
}

// Only the chunks a PNG of ours needs: the image library writes a pHYs
// chunk of the picture's resolution, which the prepared copy has no use
// for. Anything it cannot walk is left as it is, for the app's check of
// the answer to refuse.
std::string png_needed_chunks(std::string png) {
  if (png.size() < 8) return png;
  std::string out = png.substr(0, 8);
  std::size_t p = 8;
  while (p + 12 <= png.size()) {
    std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(png[p])) << 24) |
                         (static_cast<std::size_t>(static_cast<unsigned char>(png[p + 1])) << 16) |
                         (static_cast<std::size_t>(static_cast<unsigned char>(png[p + 2])) << 8) |
                         static_cast<unsigned char>(png[p + 3]);
    if (length > png.size() - p - 12) return png;
    std::string_view type(png.data() + p + 4, 4);
    if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND")
      out.append(png, p, length + 12);
    p += length + 12;
  }
  return p == png.size() ? out : png;
}

// A JPEG of ours with its JFIF density set to none (aspect 1:1): the
// encoder writes the picture's own there.
std::string jpeg_without_density(std::string jpeg) {
  if (jpeg.size() >= 20 && static_cast<unsigned char>(jpeg[2]) == 0xFF &&
      static_cast<unsigned char>(jpeg[3]) == 0xE0 &&
      jpeg.compare(6, 5, std::string("JFIF\0", 5)) == 0) {
    jpeg[13] = 0;  // units
    jpeg[14] = 0;
    jpeg[15] = 1;  // horizontal
    jpeg[16] = 0;
    jpeg[17] = 1;  // vertical
  }
  return jpeg;
}

// Largest colour profile kept with a picture. Cameras, phones and screens
// write matrix profiles of a few hundred bytes to a few kilobytes (3 KB for
// sRGB with its 1024-entry curves); the bound leaves room for curves of 4096
// entries and keeps the profile in one JPEG segment.
constexpr std::size_t kMaxKeptProfileBytes = 60000;

// How far a curve's local gammas may spread and still be read as one
// gamma: any curve a profile holds is replaced by the nearest standard one,
// however rough the picture's was.
constexpr double kGammaSpread = 10.0;

// What the picture's colour is described by, once checked.
enum class ProfileSpace { Rgb, Grey };
struct Profile {
  std::string bytes;  // a profile of our own writing
  ProfileSpace space;
};

// The colour profile to keep with the picture: only one as simple as a
// camera's, a phone's or a screen's (a matrix and three curves, or one grey
// curve, with no lookup-table or multi-process-element transform, which is
// where a profile's cost is unbounded), written afresh as a standard
// profile of ours from its primaries and the shape of its curves, so
// nothing of the original's curves, other tags or padding goes along.
// Nothing for an sRGB one (an image without a profile is read as sRGB) and
// for any other profile: the picture is then read as sRGB (a CMYK picture
// through the image library's own CMYK profile).
std::optional<Profile> checked_profile(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return std::nullopt;
  std::size_t length = 0;
  const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
  if (data == nullptr || length < 132 || length > kMaxKeptProfileBytes) return std::nullopt;
  cmsHPROFILE in = cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(length));
  if (in == nullptr) return std::nullopt;
  std::optional<Profile> out;
  const cmsTagSignature kTransforms[] = {
      cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag, cmsSigBToA0Tag, cmsSigBToA1Tag,
      cmsSigBToA2Tag, cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag, cmsSigDToB3Tag,
      cmsSigBToD0Tag, cmsSigBToD1Tag, cmsSigBToD2Tag, cmsSigBToD3Tag};
  bool simple = cmsIsMatrixShaper(in) != 0 && cmsGetPCS(in) == cmsSigXYZData;
  for (auto tag : kTransforms) simple = simple && cmsIsTag(in, tag) == 0;
  cmsColorSpaceSignature space = cmsGetColorSpace(in);
  int colour_bands = image.bands() - (image.has_alpha() ? 1 : 0);
  bool fits = (space == cmsSigRgbData && colour_bands == 3) ||
              (space == cmsSigGrayData && colour_bands == 1);
  cmsHPROFILE made = simple && fits ? cmsCreateProfilePlaceholder(nullptr) : nullptr;
  if (made != nullptr) {
    cmsSetProfileVersion(made, 4.3);
    cmsSetDeviceClass(made, cmsSigDisplayClass);
    cmsSetColorSpace(made, space);
    cmsSetPCS(made, cmsSigXYZData);
    cmsSetHeaderRenderingIntent(made, INTENT_PERCEPTUAL);
    bool ok = true;
    // Curves of ours in place of the picture's: the sRGB curve for one
    // near it, otherwise a plain gamma to a twentieth; the primaries to a
    // ten-thousandth, the white D50 as the format fixes it. Nothing the picture
    // chose goes along beyond a handful of such numbers.
    bool srgb_curves = true;
    auto standard_curve = [&](cmsTagSignature tag) {
      auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(in, tag));
      double gamma = curve == nullptr ? -1 : cmsEstimateGamma(curve, kGammaSpread);
      if (gamma <= 0.1 || gamma > 10) {
        ok = false;
        return;
      }
      cmsToneCurve* ours = nullptr;
      if (std::abs(gamma - 2.2) <= 0.15) {
        const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        ours = cmsBuildParametricToneCurve(nullptr, 4, srgb);
      } else {
        srgb_curves = false;
        ours = cmsBuildGamma(nullptr, std::round(gamma * 20) / 20);
      }
      if (ours == nullptr || cmsWriteTag(made, tag, ours) == 0) ok = false;
      if (ours != nullptr) cmsFreeToneCurve(ours);
    };
    // sRGB's primaries adapted to D50, as every profile states them.
    constexpr double kSrgbPrimaries[3][3] = {
        {0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};
    bool srgb_primaries = true;
    if (cmsWriteTag(made, cmsSigMediaWhitePointTag, cmsD50_XYZ()) == 0) ok = false;
    if (space == cmsSigRgbData) {
      const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                            cmsSigBlueColorantTag};
      for (int i = 0; i < 3; ++i) {
        auto* xyz = static_cast<cmsCIEXYZ*>(cmsReadTag(in, colorants[i]));
        if (xyz == nullptr) {
          ok = false;
          break;
        }
        cmsCIEXYZ rounded{std::round(xyz->X * 1e4) / 1e4, std::round(xyz->Y * 1e4) / 1e4,
                          std::round(xyz->Z * 1e4) / 1e4};
        srgb_primaries = srgb_primaries && std::abs(rounded.X - kSrgbPrimaries[i][0]) < 0.01 &&
                         std::abs(rounded.Y - kSrgbPrimaries[i][1]) < 0.01 &&
                         std::abs(rounded.Z - kSrgbPrimaries[i][2]) < 0.01;
        if (cmsWriteTag(made, colorants[i], &rounded) == 0) ok = false;
      }
      for (auto tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) standard_curve(tag);
    } else {
      standard_curve(cmsSigGrayTRCTag);
    }
    // A picture in sRGB needs no profile: that is what an image without one
    // is read as.
    if (ok && srgb_curves && srgb_primaries) ok = false;
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    ok = ok && description != nullptr && cmsMLUsetASCII(description, "en", "US", "Display") &&
         cmsWriteTag(made, cmsSigProfileDescriptionTag, description) &&
         cmsWriteTag(made, cmsSigCopyrightTag, description);
    if (description != nullptr) cmsMLUfree(description);
    cmsUInt32Number size = 0;
    if (ok && cmsSaveProfileToMem(made, nullptr, &size) && size <= kMaxKeptProfileBytes) {
      std::string bytes(size, '\0');
      if (cmsSaveProfileToMem(made, bytes.data(), &size))
        out = Profile{std::move(bytes),
                      space == cmsSigRgbData ? ProfileSpace::Rgb : ProfileSpace::Grey};
    }
    cmsCloseProfile(made);
  }
  cmsCloseProfile(in);
  return out;
}

// Whether an encoded picture of `bands` samples a pixel is described by
// `profile`.
bool profile_fits(const Profile& profile, int bands) {
  int colour = bands == 2 || bands == 4 ? bands - 1 : bands;
  return (profile.space == ProfileSpace::Rgb && colour == 3) ||
         (profile.space == ProfileSpace::Grey && colour == 1);
}

// A PNG of ours with `profile` in an iCCP chunk after its IHDR.
std::string with_png_profile(std::string png, const Profile& profile) {
  uLongf room = compressBound(static_cast<uLong>(profile.bytes.size()));
  std::string deflated(room, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &room,
                reinterpret_cast<const Bytef*>(profile.bytes.data()),
                static_cast<uLong>(profile.bytes.size()), 9) != Z_OK)
    return png;
  deflated.resize(room);
  constexpr std::size_t kAfterIhdr = 8 + 12 + 13;
  if (png.size() < kAfterIhdr) return png;
  png.insert(kAfterIhdr, png_chunk("iCCP", std::string("ICC\0\0", 5) + deflated));
  return png;
}

// A JPEG of ours with `profile` in one APP2 segment after its SOI and the
// JFIF or Adobe segment that follows it.
std::string with_jpeg_profile(std::string jpeg, const Profile& profile) {
  std::string body = std::string("ICC_PROFILE\0\x01\x01", 14) + profile.bytes;
  if (body.size() + 2 > 0xFFFF || jpeg.size() < 4) return jpeg;
  std::size_t at = 2;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() >= at + 4 && byte(at) == 0xFF && (byte(at + 1) == 0xE0 || byte(at + 1) == 0xEE))
    at += 2 + (static_cast<std::size_t>(byte(at + 2)) << 8 | byte(at + 3));
  std::string segment = "\xFF\xE2";
  segment += static_cast<char>((body.size() + 2) >> 8);
  segment += static_cast<char>((body.size() + 2) & 0xFF);
  jpeg.insert(std::min(at, jpeg.size()), segment + body);
  return jpeg;
}

// libjpeg's errors leave through this jump; its warnings about a damaged
// stream are not ours to print.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// A JPEG written afresh from the decoded coefficients of `stream`: the same
// pixels, in a sequential Huffman-coded stream of our own with only the
// segments a decoder needs (the frame, the tables its components use, new
// Huffman tables made for it, one scan) and nothing of the original's
// metadata, unused tables, restart markers or bytes hidden in its scans.
// Only for grey and colour pictures; nothing when libjpeg refuses the stream.
// Plain C between the jump and its targets: the output buffer is freed
// whichever way the copy ends.
std::optional<std::string> jpeg_coefficients_copy(std::string_view stream) {
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  JpegFailure in_failure{}, out_failure{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  in.err = jpeg_std_error(&in_failure.manager);
  in_failure.manager.error_exit = jpeg_fail;
  in_failure.manager.emit_message = jpeg_quiet;
  out.err = jpeg_std_error(&out_failure.manager);
  out_failure.manager.error_exit = jpeg_fail;
  out_failure.manager.emit_message = jpeg_quiet;
  jpeg_create_decompress(&in);
  jpeg_create_compress(&out);
  volatile bool done = false;
  if (setjmp(in_failure.jump) == 0) {
    if (setjmp(out_failure.jump) != 0) goto end;
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(stream.data()),
                 static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&in, TRUE);
    if (in.jpeg_color_space == JCS_YCbCr || in.jpeg_color_space == JCS_GRAYSCALE ||
        in.jpeg_color_space == JCS_RGB) {
      jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
      jpeg_mem_dest(&out, &buffer, &size);
      jpeg_copy_critical_parameters(&in, &out);
      out.optimize_coding = TRUE;
      out.arith_code = FALSE;
      out.restart_interval = 0;
      out.restart_in_rows = 0;
      jpeg_write_coefficients(&out, coefficients);
      jpeg_finish_compress(&out);
      jpeg_finish_decompress(&in);
      done = true;
    }
  }
end:
  jpeg_destroy_compress(&out);
  jpeg_destroy_decompress(&in);
  std::optional<std::string> copy;
  if (done && buffer != nullptr)
    copy = jpeg_without_density(std::string(reinterpret_cast<char*>(buffer), size));
  std::free(buffer);
  return copy;
}

// Bytes of filtered rows that a PNG of this IHDR inflates to: a filter byte
// and whole bytes of samples per row, over the seven reduced images when
// interlaced. Nothing for a header the decoder refuses itself.
std::optional<std::uint64_t> png_image_bytes(std::string_view ihdr) {
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t{static_cast<unsigned char>(ihdr[at])} << 24) |
           (std::uint64_t{static_cast<unsigned char>(ihdr[at + 1])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(ihdr[at + 2])} << 8) |
           std::uint64_t{static_cast<unsigned char>(ihdr[at + 3])};
  };
  if (ihdr.size() != 13) return std::nullopt;
  std::uint64_t width = be32(0), height = be32(4);
  unsigned depth = static_cast<unsigned char>(ihdr[8]);
  unsigned channels = 0;
  switch (static_cast<unsigned char>(ihdr[9])) {
    case 0:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 3:
      channels = 1;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return std::nullopt;
  }
  std::uint64_t bits = std::uint64_t{depth} * channels;
  auto rows = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
  };
  if (ihdr[12] == 0) return rows(width, height);
  // Adam7: first column and row, and steps, of each pass.
  constexpr unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& pass : kPasses) {
    std::uint64_t w = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    std::uint64_t h = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    total += rows(w, h);
  }
  return total;
}

// Whether the IDAT data inflates to at most `limit` bytes. Counting stops at
// the limit, so the check costs no more than the image itself; damage is
// left for the decoder to refuse.
bool inflates_within(const std::vector<std::string_view>& idat, std::uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return true;
  std::vector<unsigned char> sink(1 << 16);
  std::uint64_t total = 0;
  bool within = true;
  for (std::string_view data : idat) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::size_t produced = 0;
    int rc = Z_OK;
    do {
      z.next_out = sink.data();
      z.avail_out = static_cast<uInt>(sink.size());
      rc = inflate(&z, Z_NO_FLUSH);
      produced = sink.size() - z.avail_out;
      total += produced;
    } while (total <= limit && rc == Z_OK && (z.avail_in > 0 || produced == sink.size()));
    if (total > limit) within = false;
    if (!within || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
  }
  inflateEnd(&z);
  return within;
}

// Room beyond the image's own rows that a stream may inflate to: a stray row
// or padding that some encoders leave is still read, a deflate bomb in the
// spare room is not.
constexpr std::uint64_t kPngInflateSlackBytes = 1 << 20;

// The PNG stream the decoder is given. Text chunks (tEXt, zTXt, iTXt) carry
// no pixels and are where hostile files hide work: a 217-byte file whose text
// chunk declared a length far past its end kept the decoder busy for seconds
// and gigabytes before it gave up. They are left out, a chunk that runs past
// the end refuses the file before any decoding, and bytes after IEND are
// dropped. An eXIf chunk goes to the decoder as its orientation alone. The
// image data must not inflate to more than the image: the decoder inflates
// all of it, past the last row, at about 2 seconds per megabyte of a file of
// zeros compressed 1000 to 1.
//
// The end of the file is forgiven as browsers forgive it: a file cut short
// by a crash often lacks its IEND, or holds a damaged one, or a few bytes of
// one; the decoder is given a whole IEND of its own instead. Missing image
// data is still refused by the decoder.
std::optional<std::string> png_for_decoder(std::string_view b) {
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint64_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint64_t{static_cast<unsigned char>(b[at + 3])};
  };
  std::string out(b.substr(0, 8));
  std::optional<std::uint64_t> image_bytes;
  std::vector<std::string_view> idat;
  std::size_t p = 8;
  while (p < b.size()) {
    if (b.size() - p < 12) {
      if (idat.empty()) return std::nullopt;
      break;  // a few bytes of a last chunk: the IEND a crash cut short
    }
    std::uint64_t chunk = be32(p) + 12;
    if (chunk > b.size() - p) return std::nullopt;
    std::string_view type = b.substr(p + 4, 4);
    std::string_view data = b.substr(p + 8, chunk - 12);
    p += chunk;
    if (type == "IEND") break;
    if (type == "IHDR" && p == 8 + chunk) image_bytes = png_image_bytes(data);
    if (type == "IDAT") idat.push_back(data);
    if (type == "eXIf") {
      if (auto orientation = tiff_orientation(data))
        out += png_chunk("eXIf", orientation_tiff(*orientation));
    } else if (type != "tEXt" && type != "zTXt" && type != "iTXt") {
      out.append(b.substr(p - chunk, chunk));
    }
  }
  out += png_chunk("IEND", "");
  if (image_bytes && !inflates_within(idat, *image_bytes + kPngInflateSlackBytes))
    return std::nullopt;
  return out;
}

// How much smaller libjpeg may decode a picture that is scaled down anyway
// (1, 2, 4 or 8): the most that leaves each side at least the size it is
// resampled to. libjpeg's scaled decoding keeps each block's lower
// frequencies, the ones the smaller picture can show, so the Lanczos pass
// that follows gives the picture of the full decode (measured on a grainy
// 24-megapixel photo: 42 dB from it and the same grain left, where the
// JPEG encoding of the prepared copy itself is 37 dB), while the decoder's
// pixels and work shrink with the square of the factor. Each side is
// judged by its whole part: the image library sizes its reduced picture
// so, and a side of 1 reduced by 2 would be none (a 1 x 16384 panorama
// crashed the decoder).
int jpeg_shrink_on_load(std::uint64_t width, std::uint64_t height, Size target) {
  int shrink = 1;
  for (int f : {2, 4, 8}) {
    std::uint64_t w = width / f, h = height / f;
    if (w >= std::max<std::uint64_t>(target.width, 1) &&
        h >= std::max<std::uint64_t>(target.height, 1))
      shrink = f;
  }
  return shrink;
}

// Sizes a header announces that no decoder is asked to handle.
bool dimensions_exceeded(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height == 0 || width > kMaxSourceSide || height > kMaxSourceSide ||
         width * height > kMaxSourcePixels;
}

// Running totals of one bounded kind of segment.
struct SegmentTally {
  JpegSegmentBound bound;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  // False once the kind is over its bound.
  bool add(std::uint64_t segment_bytes) {
    ++count;
    bytes += segment_bytes;
    return count <= bound.count && bytes <= bound.bytes;
  }
};

// Walks a JPEG's markers the way libjpeg reads them, so that what it counts
// is what the decoder will meet: between segments and inside entropy-coded
// data alike, bytes up to the next 0xFF are skipped, 0xFF fill bytes are
// skipped, 0xFF 0x00 is data in a scan and skipped outside one, and anything
// else is a marker. Every marker is judged: the kinds the decoder reads are
// counted against their bounds, and any other (DNL, which a frame with a
// height never needs, hierarchical and reserved codes, TEM) is damage, as is
// a restart marker outside a scan or beyond the restart intervals of its
// scan. Answers the refusal, or nothing. A stream that ends before its EOI
// is cut short: the decoder's own refusal of it cannot be relied on, since
// libvips decodes in threads and an error met in another thread's tile
// comes back as grey filler, so it is refused here.
//
// Also notes in `walk` where the EXIF blocks lie, where the stream ends and
// whether metadata follows the first scan.
struct JpegWalk {
  std::vector<std::pair<std::size_t, std::size_t>> exif;  // offset and length, marker included
  std::size_t end = 0;                                    // just after EOI
  bool metadata_after_scan = false;
  // What the decoding will cost, for its price: the frame, the work over
  // the scans, the reduction the decoder will be asked for, and the memory
  // it holds (coefficients and pixels at that reduction).
  std::uint64_t width = 0, height = 0, components = 0;
  bool multi_scan = false;
  std::uint64_t work = 0;
  int shrink = 1;
  std::uint64_t coefficient_bytes = 0;
  std::uint64_t pixel_bytes = 0;
};
std::optional<std::string> jpeg_refusal(std::string_view b, JpegWalk& walk) {
  const std::string corrupt = "corrupt_image";
  // A valid picture that needs more work or memory than an import may
  // spend is refused for that, not as damaged.
  const std::string too_complex = std::string(kTooComplexCode);
  const std::string too_large = std::string(kMemoryExceededCode);
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]));
  };
  auto ceil_div = [](std::uint64_t a, std::uint64_t d) { return (a + d - 1) / d; };
  const std::size_t end = b.size();
  std::size_t p = 2;  // after SOI, which the sniffing has seen
  bool frame = false;
  bool progressive = false;
  bool arithmetic = false;
  std::uint64_t width = 0, height = 0, sample_bytes = 1;
  struct Component {
    unsigned id, h, v;
  };
  std::vector<Component> components;
  unsigned max_h = 1, max_v = 1;
  std::uint32_t scans = 0;
  std::size_t first_scan_components = 0;
  SegmentTally metadata{kJpegMetadataBound};
  SegmentTally tables{kJpegTableBound};
  std::uint64_t fill = 0, stray = 0, work = 0;
  std::uint64_t restart_interval = 0;
  bool in_scan = false;
  std::uint64_t restarts_left = 0;  // restart markers the current scan may still hold
  for (;;) {
    std::size_t from = p;
    while (p < end && byte(p) != 0xFF) ++p;
    if (!in_scan) stray += p - from;
    from = p;
    while (p < end && byte(p) == 0xFF) ++p;
    if (p > from) fill += p - from - 1;
    if (stray > kMaxJpegStrayBytes || fill > kMaxJpegFillBytes) return corrupt;
    if (p >= end) return corrupt;  // no EOI: cut short
    unsigned m = byte(p);
    ++p;
    if (m == 0x00) {
      if (!in_scan) stray += 2;
      continue;
    }
    if (m >= 0xD0 && m <= 0xD7) {
      if (!in_scan || restarts_left == 0) return corrupt;
      --restarts_left;
      continue;
    }
    if (m == 0xD9) {  // EOI
      walk.end = p;
      break;
    }
    in_scan = false;
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    bool app_or_comment = (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
    bool table = m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDD;
    if (!sof && !app_or_comment && !table && m != 0xDA) return corrupt;
    if (end - p < 2) return corrupt;
    std::size_t length = (byte(p) << 8) | byte(p + 1);
    if (length < 2 || length > end - p) return corrupt;
    std::string_view segment = b.substr(p + 2, length - 2);
    p += length;
    auto at = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(segment[i]));
    };
    if (app_or_comment) {
      if (!metadata.add(2 + length)) return too_complex;
      if (scans > 0) walk.metadata_after_scan = true;
      // libvips hands any APP1 that starts so to its EXIF library.
      if (m == 0xE1 && segment.starts_with("Exif"))
        walk.exif.emplace_back(p - length - 2, length + 2);
    } else if (table) {
      if (!tables.add(2 + length)) return too_complex;
      if (m == 0xDD) {
        if (segment.size() != 2) return corrupt;
        restart_interval = (at(0) << 8) | at(1);
      }
    } else if (sof) {
      // One frame per file: libjpeg refuses a second one, and hierarchical
      // and lossless processes, which it cannot decode here.
      bool supported = m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA;
      if (frame || !supported || segment.size() < 6) return corrupt;
      frame = true;
      progressive = m == 0xC2 || m == 0xCA;
      arithmetic = m == 0xC9 || m == 0xCA;
      sample_bytes = at(0) > 8 ? 2 : 1;
      height = (at(1) << 8) | at(2);
      width = (at(3) << 8) | at(4);
      std::size_t count = at(5);
      if (segment.size() != 6 + 3 * count) return corrupt;
      if (dimensions_exceeded(width, height)) return "source_dimensions_exceeded";
      for (std::size_t i = 0; i < count; ++i) {
        unsigned factors = at(6 + 3 * i + 1);
        Component c{at(6 + 3 * i), factors >> 4, factors & 0x0F};
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return corrupt;
        max_h = std::max(max_h, c.h);
        max_v = std::max(max_v, c.v);
        components.push_back(c);
      }
    } else {  // SOS
      if (!frame || segment.empty()) return corrupt;
      std::size_t n = at(0);
      if (n < 1 || n > 4 || segment.size() != 1 + 2 * n + 3) return corrupt;
      if (++scans > kMaxJpegScans) return too_complex;
      if (scans == 1) first_scan_components = n;
      // Blocks the scan decodes and the units its restart interval counts:
      // one block per unit for a single component, whole MCUs (padded to
      // the sampling factors) when components are interleaved.
      std::uint64_t blocks = 0, units = 0;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = std::find_if(components.begin(), components.end(),
                              [&](const Component& k) { return k.id == at(1 + 2 * i); });
        if (c == components.end()) return corrupt;
        if (n == 1) {
          units = ceil_div(width * c->h, 8 * max_h) * ceil_div(height * c->v, 8 * max_v);
          blocks = units;
        } else {
          units = ceil_div(width, 8 * max_h) * ceil_div(height, 8 * max_v);
          blocks += units * c->h * c->v;
        }
      }
      unsigned ss = at(1 + 2 * n), se = at(2 + 2 * n);
      std::uint64_t band = progressive && ss <= se && se <= 63 ? se - ss + 1 : 64;
      work += blocks * (band * (arithmetic ? kJpegArithmeticVisitCost : 1) + kJpegScanBlockCost);
      if (work > kMaxJpegDecodeWork) return too_complex;
      // The encoder writes one marker between intervals; one more, after
      // the last, is let through.
      restarts_left = restart_interval == 0 ? 1 : ceil_div(units, restart_interval);
      in_scan = true;
    }
  }
  if (!frame) return corrupt;

  // The decoder's memory for the whole image: its pixels (one band per
  // component), and when the image arrives in more than one scan
  // (progressive, or components in scans of their own) the coefficient
  // buffer it keeps for every block: 64 coefficients of 2 bytes, each
  // component's blocks rounded up to whole groups of its sampling factors,
  // as libjpeg allocates them.
  // A picture that is scaled down is decoded at a reduced size (as
  // `prepare` asks for it), so its pixels count at that size; the
  // coefficients of a multi-scan file count whole, since every scan adds to
  // them.
  walk.width = width;
  walk.height = height;
  walk.components = components.size();
  walk.work = work;
  walk.shrink = jpeg_shrink_on_load(
      width, height,
      scaled_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
  std::uint64_t f = static_cast<std::uint64_t>(walk.shrink);
  walk.pixel_bytes = ceil_div(width, f) * ceil_div(height, f) * components.size() * sample_bytes;
  walk.multi_scan = progressive || first_scan_components < components.size();
  if (walk.multi_scan) {
    auto blocks = [](std::uint64_t side, unsigned factor, unsigned max_factor) {
      std::uint64_t n = (side * factor + 8 * max_factor - 1) / (8 * max_factor);
      return (n + factor - 1) / factor * factor;
    };
    for (const auto& c : components)
      walk.coefficient_bytes += blocks(width, c.h, max_h) * blocks(height, c.v, max_v) * 64 * 2;
  }
  if (walk.pixel_bytes + walk.coefficient_bytes > kDecodeAllocBytes) return too_large;
  return std::nullopt;
}

// A JPEG with each EXIF block cut down to its orientation, or left out when
// it holds none.
std::string jpeg_with_orientation_only(std::string_view b, const JpegWalk& walk) {
  std::string out;
  std::size_t from = 0;
  for (auto [at, length] : walk.exif) {
    out.append(b.substr(from, at - from));
    from = at + length;
    std::string_view body = b.substr(at + 4, length - 4);
    auto orientation = body.starts_with(std::string_view("Exif\0\0", 6))
                           ? tiff_orientation(body.substr(6))
                           : std::nullopt;
    if (!orientation) continue;
    std::string block = std::string("Exif\0\0", 6) + orientation_tiff(*orientation);
    out += "\xFF\xE1";
    out += static_cast<char>((block.size() + 2) >> 8);
    out += static_cast<char>((block.size() + 2) & 0xFF);
    out += block;
  }
  out.append(b.substr(from));
  return out;
}

// What the screening before decoding found.
struct Screened {
  std::string_view stream;   // what the decoder is given
  std::size_t jpeg_end = 0;  // a JPEG's length up to its EOI
  bool jpeg_metadata_after_scan = false;
};

// The stream the decoder is given (the bytes themselves, or a stream rebuilt
// in `rebuilt`), or the refusal reached before decoding.
std::expected<Screened, std::string> screen(std::string_view bytes, Format format,
                                            std::string& rebuilt) {
  if (format == Format::Jpeg) {
    JpegWalk walk;
    if (auto refusal = jpeg_refusal(bytes, walk)) return std::unexpected(*refusal);
    Screened out{bytes, walk.end, walk.metadata_after_scan};
    if (!walk.exif.empty()) {
      rebuilt = jpeg_with_orientation_only(bytes, walk);
      out.stream = rebuilt;
    }
    return out;
  }
  // A PNG's sizes are read straight from IHDR first: a zero side, which the
  // decoder refuses as damage, is a dimension refusal, and a bomb's declared
  // size is refused without the decoder seeing it.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    auto be = [&](std::size_t at) {
      return (std::uint64_t{static_cast<unsigned char>(bytes[at])} << 24) |
             (std::uint64_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
             (std::uint64_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
             std::uint64_t{static_cast<unsigned char>(bytes[at + 3])};
    };
    if (dimensions_exceeded(be(16), be(20))) return std::unexpected("source_dimensions_exceeded");
  }
  auto stream = png_for_decoder(bytes);
  if (!stream) return std::unexpected("corrupt_image");
  rebuilt = std::move(*stream);
  return Screened{rebuilt};
}

std::uint64_t decoded_bytes(const VImage& image) {
  return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
         static_cast<std::uint64_t>(image.bands()) *
         static_cast<std::uint64_t>(vips_format_sizeof(image.format()));
}

// How far above the output size the image is first reduced by whole
// factors (averaging blocks of pixels) before the Lanczos filter does the
// rest: the filter then reads at most twice the output's pixels rather than
// all of a 6K screenshot's, at no visible cost (the image library's own
// thumbnails reduce the same way).
constexpr double kResampleGap = 1.0;

// Resamples to exactly `size`. libvips derives the output size from the
// scale by rounding; the exact size is what the record promises, so a pixel
// of rounding drift is trimmed or padded by edge replication.
VImage resample(const VImage& image, Size size) {
  double hscale = static_cast<double>(size.width) / image.width();
  double vscale = static_cast<double>(size.height) / image.height();
  VImage out = image.resize(hscale, VImage::option()
                                        ->set("vscale", vscale)
                                        ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                        ->set("gap", kResampleGap));
  if (out.width() != static_cast<int>(size.width) ||
      out.height() != static_cast<int>(size.height)) {
    out = out.embed(0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                    VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

std::string encode_jpeg(const VImage& rgb8, std::uint8_t quality) {
  return jpeg_without_density(take_blob(rgb8.jpegsave_buffer(
      VImage::option()->set("Q", static_cast<int>(quality))->set("strip", true))));
}

VImage to_rgb8(const VImage& image) {
  VImage out = image;
  if (out.has_alpha())
    out = out.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.bands() != 3)
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.bands() > 3) out = out.extract_band(0, VImage::option()->set("n", 3));
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  return out;
}

// 8-bit RGBA whatever the PNG decoder produced (grey, 16-bit, no alpha).
VImage to_rgba8(const VImage& image) {
  VImage out = image;
  bool alpha = out.has_alpha();
  // 16 bits a sample to 8 by their high byte: a colour space conversion
  // would go through floating point for the same result.
  if (out.format() == VIPS_FORMAT_USHORT) {
    bool grey = out.bands() < 3;
    out = (out >> 8)
              .cast(VIPS_FORMAT_UCHAR)
              .copy(VImage::option()->set(
                  "interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  }
  if (out.bands() < 3 || out.interpretation() != VIPS_INTERPRETATION_sRGB) {
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  if (!alpha) out = out.bandjoin_const({255.0});
  return out;
}

// The PNG of `image`, or nothing once it passes `limit` bytes: the encoder
// is stopped there rather than made to finish a copy too large to send (a
// photo or a 16-bit screenshot at the prepared size compresses to several
// times the limit, and deflating all of it cost more than a second).
// Throws the encoder's own failure.
std::optional<std::string> png_within(const VImage& image, std::size_t limit) {
  struct Sink {
    std::string bytes;
    std::size_t limit;
    bool over = false;
  };
  Sink sink{{}, limit};
  VipsTargetCustom* target = vips_target_custom_new();
  g_signal_connect(
      target, "write",
      G_CALLBACK(+[](VipsTargetCustom*, const void* data, gint64 length, Sink* into) -> gint64 {
        if (length < 0 || into->bytes.size() + static_cast<std::size_t>(length) > into->limit) {
          into->over = true;
          return -1;
        }
        into->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        return length;
      }),
      &sink);
  // The fastest compression: a screenshot's flat areas compress well at
  // any level, and a photo's exceed the limit at every level.
  int failed = vips_pngsave_target(image.get_image(), VIPS_TARGET(target), "strip", TRUE,
                                   "compression", 1, nullptr);
  g_object_unref(target);
  if (sink.over) {
    vips_error_clear();
    return std::nullopt;
  }
  if (failed != 0) throw vips::VError();
  return png_needed_chunks(std::move(sink.bytes));
}

// Re-encoded from the decoded pixels, so that only what the decoder read
// and checked is sent: at the prepared bounds, or at the picture's own size
// (which the resampling leaves untouched) when it is within them.
std::expected<Prepared, std::string> encode_prepared(const VImage& resized, Format format,
                                                     std::uint8_t quality,
                                                     const std::optional<Profile>& profile) {
  Size size{static_cast<std::uint32_t>(resized.width()),
            static_cast<std::uint32_t>(resized.height())};
  auto described = [&](std::string encoded, int bands, bool png) {
    if (!profile || !profile_fits(*profile, bands)) return encoded;
    return png ? with_png_profile(std::move(encoded), *profile)
               : with_jpeg_profile(std::move(encoded), *profile);
  };
  std::string encoded;
  try {
    if (format == Format::Jpeg) {
      encoded = described(encode_jpeg(to_rgb8(resized), quality), 3, false);
      if (encoded.size() > kMaxPreparedBytes)
        return std::unexpected("prepared_too_large_crop_required");
      return Prepared{std::move(encoded), "image/jpeg", size.width, size.height};
    }
    // Materialised once: both encodings below read the same pixels.
    VImage pixels = resized.copy_memory();
    if (auto png = png_within(pixels, kMaxPreparedBytes)) {
      encoded = described(std::move(*png), pixels.bands(), true);
      if (encoded.size() <= kMaxPreparedBytes)
        return Prepared{std::move(encoded), "image/png", size.width, size.height};
    }
    VImage rgba = to_rgba8(pixels).copy_memory();
    const auto* data = static_cast<const std::uint8_t*>(rgba.data());
    std::size_t count = static_cast<std::size_t>(size.width) * size.height;
    std::vector<std::uint8_t> rgb(count * 3);
    flatten_onto_white(data, count, rgb.data());
    VImage flat = VImage::new_from_memory(rgb.data(), rgb.size(), static_cast<int>(size.width),
                                          static_cast<int>(size.height), 3, VIPS_FORMAT_UCHAR);
    flat = flat.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    encoded = described(encode_jpeg(flat, quality), 3, false);
    if (encoded.size() > kMaxPreparedBytes)
      return std::unexpected("prepared_too_large_crop_required");
    return Prepared{std::move(encoded), "image/jpeg", size.width, size.height};
  } catch (const vips::VError&) {
    return std::unexpected("image_encode_failed");
  }
}

std::expected<Prepared, std::string> normalise(const VImage& upright, Format format,
                                               std::uint8_t quality,
                                               const std::optional<Profile>& profile) {
  Size size = scaled_size(static_cast<std::uint32_t>(upright.width()),
                          static_cast<std::uint32_t>(upright.height()));
  return encode_prepared(resample(upright, size), format, quality, profile);
}

// Whether the orientation turns the picture a quarter, swapping its sides.
bool swaps_sides(int orientation) { return orientation >= 5; }

// A picture that must be scaled down or turned, made without holding its
// decoded pixels: the loader streams rows top to bottom (a JPEG decoded at
// reduced scale where the prepared size allows), the resampler reads them
// as they come, and only the prepared size is held and then turned upright
// (the turn moves whole pixels, so turning before or after the resampling
// gives the same picture). The decoder's memory and time so grow with the
// prepared image, not the source. An interlaced PNG cannot be streamed:
// its pixels are decoded into one buffer first.
std::expected<Prepared, std::string> prepare_streamed(std::string_view stream, const Blob& blob,
                                                      Format format, const VImage& header,
                                                      int orientation, std::uint8_t quality,
                                                      const std::optional<Profile>& profile) {
  auto width = static_cast<std::uint32_t>(header.width());
  auto height = static_cast<std::uint32_t>(header.height());
  bool swapped = swaps_sides(orientation);
  Size upright = swapped ? scaled_size(height, width) : scaled_size(width, height);
  Size target = swapped ? Size{upright.height, upright.width} : upright;
  VImage resized;
  try {
    VImage source;
    if (format == Format::Jpeg) {
      source = VImage::jpegload_buffer(
          blob.blob, VImage::option()
                         ->set("fail_on", VIPS_FAIL_ON_ERROR)
                         ->set("access", VIPS_ACCESS_SEQUENTIAL)
                         ->set("shrink", jpeg_shrink_on_load(width, height, target)));
    } else if (stream.size() > 28 && stream[28] != 0) {  // IHDR's interlace method
      auto pixels = decode_png(stream, header);
      if (!pixels) return std::unexpected("corrupt_image");
      source = *pixels;
    } else {
      source = header;
    }
    if (source.get_typeof(VIPS_META_ICC_NAME) != 0) source.remove(VIPS_META_ICC_NAME);
    if (source.get_typeof(VIPS_META_ORIENTATION) != 0) source.remove(VIPS_META_ORIENTATION);
    // Damage in the pixels surfaces here, while they are read.
    resized = resample(source, target).copy_memory();
  } catch (const vips::VError&) {
    return std::unexpected("corrupt_image");
  }
  if (orientation != 1) {
    try {
      resized.set(VIPS_META_ORIENTATION, orientation);
      resized = resized.autorot().copy_memory();
    } catch (const vips::VError&) {
      return std::unexpected("corrupt_image");
    }
  }
  if (static_cast<std::uint32_t>(resized.width()) != upright.width ||
      static_cast<std::uint32_t>(resized.height()) != upright.height)
    return std::unexpected("corrupt_image");
  return encode_prepared(resized, format, quality, profile);
}

}  // namespace

void start(int max_threads) {
  init_vips();
  if (vips_concurrency_get() > max_threads) vips_concurrency_set(max_threads);
}

std::optional<Format> sniff(std::string_view bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return Format::Png;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return Format::Jpeg;
  return std::nullopt;
}

Size scaled_size(std::uint32_t width, std::uint32_t height) {
  double longer = std::max(width, height);
  double pixels = static_cast<double>(width) * static_cast<double>(height);
  double root = std::sqrt(static_cast<double>(kMaxPreparedPixels) / pixels);
  double s = kMaxPreparedEdge / longer;
  if (!std::isnan(root)) s = std::min(s, root);
  s = std::min(s, 1.0);
  auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(v * s)));
  };
  return {side(width), side(height)};
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height) {
  double r = std::min(static_cast<double>(kThumbnailBox) / width,
                      static_cast<double>(kThumbnailBox) / height);
  auto side = [r](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v * r)));
  };
  return {side(width), side(height)};
}

void flatten_onto_white(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((rgba[i * 4 + c] * a + 255 * (255 - a)) / 255);
  }
}

std::expected<Prepared, std::string> prepare(std::string_view bytes, Format format,
                                             std::uint8_t quality) {
  init_vips();
  bound_threads();
  std::string rebuilt;
  auto screened = screen(bytes, format, rebuilt);
  if (!screened) return std::unexpected(screened.error());
  std::string_view stream = screened->stream;
  Blob blob(stream);
  VImage header;
  try {
    // Only the header is read here; the pixels are decoded below, in the
    // way the picture's size calls for.
    header = open_header(blob, format);
  } catch (const vips::VError&) {
    return std::unexpected("corrupt_image");
  }
  // The sizes first: a picture over them is refused for its sizes, whatever
  // its pixels would need.
  std::uint64_t width = static_cast<std::uint64_t>(header.width());
  std::uint64_t height = static_cast<std::uint64_t>(header.height());
  if (width == 0 || height == 0 || width > kMaxSourceSide || height > kMaxSourceSide ||
      width * height > kMaxSourcePixels)
    return std::unexpected("source_dimensions_exceeded");
  // Header probe (512 MiB) and main decode (256 MiB): the pixels' memory,
  // checked before one is decoded.
  if (decoded_bytes(header) > kHeaderAllocBytes || decoded_bytes(header) > kDecodeAllocBytes)
    return std::unexpected(std::string(kMemoryExceededCode));

  int orientation = 1;
  std::optional<Profile> profile;
  try {
    if (header.get_typeof(VIPS_META_ORIENTATION) != 0) {
      orientation = header.get_int(VIPS_META_ORIENTATION);
      if (orientation < 1 || orientation > 8) return std::unexpected("corrupt_image");
    }
    // Colour: only a profile as simple as a camera's is kept (rewritten);
    // whatever else was embedded is dropped before any conversion reads
    // it, so a CMYK picture is converted through the library's own CMYK
    // profile at a cost that does not depend on the file.
    profile = checked_profile(header);
  } catch (const vips::VError&) {
    return std::unexpected("corrupt_image");
  }
  std::uint64_t up_w = swaps_sides(orientation) ? height : width;
  std::uint64_t up_h = swaps_sides(orientation) ? width : height;
  bool small = bytes.size() <= kMaxPreparedBytes && orientation == 1 &&
               std::max(up_w, up_h) <= kMaxPreparedEdge && up_w * up_h <= kMaxPreparedPixels;
  // Anything to be scaled down or turned is made at the prepared size
  // without the decoded source being held.
  if (!small) {
    try {
      return prepare_streamed(stream, blob, format, header, orientation, quality, profile);
    } catch (const vips::VError&) {
      return std::unexpected("image_encode_failed");
    }
  }

  VImage decoded;
  try {
    if (format == Format::Png) {
      auto pixels = decode_png(stream, header);
      if (!pixels) return std::unexpected("corrupt_image");
      decoded = *pixels;
      if (orientation != 1) decoded.set(VIPS_META_ORIENTATION, orientation);
    } else {
      // A small JPEG's pixels are kept by the loader; reading one pixel
      // has it decode the whole image now, so damage is refused here.
      decoded = open_header(blob, format, Pixels::Kept);
      (void)decoded.getpoint(0, 0);
    }
    if (decoded.get_typeof(VIPS_META_ICC_NAME) != 0) decoded.remove(VIPS_META_ICC_NAME);
  } catch (const vips::VError&) {
    return std::unexpected("corrupt_image");
  }

  if (format == Format::Jpeg) {
    // A small upright JPEG keeps its exact pixels: its coefficients are
    // written into a stream of our own rather than its bytes copied.
    if (auto copy = jpeg_coefficients_copy(stream)) {
      if (profile && profile_fits(*profile, decoded.bands()))
        *copy = with_jpeg_profile(std::move(*copy), *profile);
      if (copy->size() <= kMaxPreparedBytes)
        return Prepared{std::move(*copy), "image/jpeg", static_cast<std::uint32_t>(up_w),
                        static_cast<std::uint32_t>(up_h)};
    }
  }
  // A small PNG is re-encoded at its own size, losslessly.
  try {
    return normalise(decoded, format, quality, profile);
  } catch (const vips::VError&) {
    return std::unexpected("image_encode_failed");
  }
}

std::expected<DecodePrice, std::string> decode_price(std::string_view bytes, Format format) {
  DecodePrice price;
  Size target;
  std::uint64_t target_pixels = 0;
  if (format == Format::Jpeg) {
    JpegWalk walk;
    if (auto refusal = jpeg_refusal(bytes, walk)) return std::unexpected(*refusal);
    price.width = static_cast<std::uint32_t>(walk.width);
    price.height = static_cast<std::uint32_t>(walk.height);
    target = scaled_size(price.width, price.height);
    target_pixels = std::uint64_t{target.width} * target.height;
    std::uint64_t decoded_samples = walk.pixel_bytes;
    price.memory_bytes = walk.coefficient_bytes + walk.pixel_bytes + bytes.size() +
                         target_pixels * kPricedBytesPerTargetPixel;
    price.cpu_seconds = kPricedJpegSeconds + static_cast<double>(bytes.size()) * kPricedJpegByte +
                        static_cast<double>(walk.work) * kPricedJpegWorkUnit +
                        static_cast<double>(decoded_samples) * kPricedJpegSample +
                        static_cast<double>(walk.coefficient_bytes) * kPricedJpegCoefficientByte +
                        static_cast<double>(target_pixels) * kPricedTargetPixel;
    return price;
  }
  // A PNG: its IHDR alone, which must come first.
  if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") return std::unexpected("corrupt_image");
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint64_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint64_t{static_cast<unsigned char>(bytes[at + 3])};
  };
  std::uint64_t width = be32(16), height = be32(20);
  if (dimensions_exceeded(width, height)) return std::unexpected("source_dimensions_exceeded");
  auto rows = png_image_bytes(bytes.substr(16, 13));
  if (!rows) return std::unexpected("corrupt_image");
  price.width = static_cast<std::uint32_t>(width);
  price.height = static_cast<std::uint32_t>(height);
  target = scaled_size(price.width, price.height);
  target_pixels = std::uint64_t{target.width} * target.height;
  unsigned depth = static_cast<unsigned char>(bytes[24]);
  bool interlaced = bytes[28] != 0;
  // Decoded, every picture has up to four samples a pixel (a palette or
  // transparency expanded), of one or two bytes.
  std::uint64_t decoded = width * height * 4 * (depth > 8 ? 2 : 1);
  bool small = std::max(width, height) <= kMaxPreparedEdge && width * height <= kMaxPreparedPixels;
  // An interlaced or a small one is decoded whole; any other is streamed.
  std::uint64_t held = interlaced || small ? decoded : width * 4 * 2 * kPricedStreamedRows;
  price.memory_bytes = held + bytes.size() * 2 + target_pixels * kPricedBytesPerTargetPixel;
  price.cpu_seconds = kPricedPngSeconds + static_cast<double>(*rows) * kPricedPngRowByte +
                      static_cast<double>(decoded) * kPricedPngSample +
                      static_cast<double>(target_pixels) * kPricedTargetPixel *
                          (depth > 8 ? kPricedSixteenBitFactor : 1.0);
  return price;
}

std::optional<std::string> refusal_before_decoding(std::string_view bytes, Format format) {
  std::string rebuilt;
  auto screened = screen(bytes, format, rebuilt);
  if (screened) return std::nullopt;
  return screened.error();
}

std::optional<std::string> stream_for_decoder(std::string_view bytes, Format format) {
  std::string rebuilt;
  auto screened = screen(bytes, format, rebuilt);
  if (!screened) return std::nullopt;
  return std::string(screened->stream);
}

std::optional<std::string> thumbnail_png(std::string_view prepared) {
  init_vips();
  bound_threads();
  auto format = sniff(prepared);
  if (!format) return std::nullopt;
  try {
    Blob blob(prepared);
    VImage image = open_header(blob, *format);
    if (decoded_bytes(image) > kHeaderAllocBytes) return std::nullopt;
    image = image.copy_memory();
    Size size = thumbnail_size(static_cast<std::uint32_t>(image.width()),
                               static_cast<std::uint32_t>(image.height()));
    // The prepared copy is ours: its profile, if any, is one we wrote.
    auto profile = checked_profile(image);
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) image.remove(VIPS_META_ICC_NAME);
    VImage small = resample(image, size);
    std::string png =
        png_needed_chunks(take_blob(small.pngsave_buffer(VImage::option()->set("strip", true))));
    if (profile && profile_fits(*profile, small.bands()))
      png = with_png_profile(std::move(png), *profile);
    return png;
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::optional<std::string> encode_rgba_png(const std::uint8_t* rgba, std::uint32_t width,
                                           std::uint32_t height) {
  init_vips();
  try {
    VImage image = VImage::new_from_memory(
        const_cast<std::uint8_t*>(rgba), static_cast<std::size_t>(width) * height * 4,
        static_cast<int>(width), static_cast<int>(height), 4, VIPS_FORMAT_UCHAR);
    image = image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return take_blob(image.pngsave_buffer(VImage::option()->set("compression", 1)));
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::uint64_t tracked_peak_bytes() { return vips_tracked_get_mem_highwater(); }

}  // namespace zarn::commands::attachments::codec
