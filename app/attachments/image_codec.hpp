// The pixel side of an attachment, over libvips: format by signature, sizes
// from the header before any pixel is decoded, decoding under limits, the
// upright turn, Lanczos-3 resampling, re-encoding and the thumbnail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::commands::attachments::codec {

enum class Format { Png, Jpeg };

// PNG or JPEG from the leading bytes; nothing for anything else.
std::optional<Format> sniff(std::string_view bytes);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Scans a JPEG may hold. Real encoders write far fewer: libjpeg's standard
// progression writes 10 for colour photos, 6 for grey, 18 for CMYK and at
// most 60 (for ten components); cameras write one. Each scan costs the
// decoder a full pass over the coefficients of its components while the
// file spends a few bytes on it, so the count is what bounds decode time.
inline constexpr std::uint32_t kMaxJpegScans = 64;

// The refusals answered from the stream's own structure before a decoder
// sees it: a PNG's IHDR sizes, its chunk walk and the size its image data
// inflates to, a JPEG's frame sizes and
// marker walk, its number of scans and the memory its decoder would hold
// (pixels plus the whole-image coefficient buffer of a multi-scan file)
// against the 256 MiB decode budget. The code, or nothing when decoding may
// begin.
std::optional<std::string> refusal_before_decoding(std::string_view bytes, Format format);

// New size of an image that must fit the prepared bounds (2560 on the longer
// side, 4,000,000 pixels); the scale never exceeds 1.
Size scaled_size(std::uint32_t width, std::uint32_t height);
// Fit into 256 x 256 keeping proportions, rounding halves away from zero;
// small images are enlarged to touch the box.
Size thumbnail_size(std::uint32_t width, std::uint32_t height);
// (c x a + 255 x (255 - a)) / 255, truncated, for each of R, G, B.
void flatten_onto_white(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb);

struct Prepared {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The image of `bytes` (already known to be `format` and at most 20 MiB) made
// into its prepared form, or one code: "corrupt_image",
// "source_dimensions_exceeded", "image_encode_failed",
// "prepared_too_large_crop_required".
std::expected<Prepared, std::string> prepare(std::string_view bytes, Format format,
                                             std::uint8_t jpeg_quality);

// The PNG thumbnail of a prepared image; false-y on any decode or encode
// failure (the caller's storage failure).
std::optional<std::string> thumbnail_png(std::string_view prepared);

// PNG of 8-bit RGBA pixels, row after row without padding.
std::optional<std::string> encode_rgba_png(const std::uint8_t* rgba, std::uint32_t width,
                                           std::uint32_t height);

// Bytes libvips has allocated at most so far (its own tracked buffers).
std::uint64_t tracked_peak_bytes();

}  // namespace zarn::commands::attachments::codec
