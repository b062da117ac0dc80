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

// Starts the image library once, with at most `max_threads` workers; every
// other call starts it itself. The decoder program calls it before it gives
// up its access to files: the library reads its configuration on start.
void start(int max_threads);

// The refusal of a picture whose decoding takes more work than an import
// may spend (too many scans, segments or coefficient visits, or the
// decoder's CPU time). The import's own codes name none for work.
inline constexpr std::string_view kTooComplexCode = "image_too_complex";
// The refusal of a picture within the size and pixel caps whose decoding
// needs more memory than an import may hold: the whole-image budget, or
// the decoder's address space running out. Not "source_too_large", which
// names the file's own size.
inline constexpr std::string_view kMemoryExceededCode = "image_memory_exceeded";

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
// decoder a pass over the coefficients of its components while the file
// spends a few bytes on it.
inline constexpr std::uint32_t kMaxJpegScans = 64;

// The decoder's work over a JPEG's scans, counted before decoding in units
// of about a nanosecond: each scan visits, in every block of its components,
// the coefficients of its band (all 64 in a sequential scan), and sets up
// each block. A scan's bytes do not bound it: arithmetic coding and runs of
// empty blocks spend next to nothing on millions of blocks, so the scan
// count alone let a 6 KB arithmetic-coded file of 16384 x 1816 pixels in 64
// scans keep the decoder busy for 15 s. One sequential pass over the largest
// colour image is about 170 million units; libjpeg's progression over it
// takes about 520 million, so the budget refuses no encoder's output.
inline constexpr std::uint64_t kMaxJpegDecodeWork = std::uint64_t{1} << 30;
// A Huffman-coded coefficient visit costs one unit (the worst Huffman-coded
// file, which is what the budget is set by, decodes at about 0.9 ns a
// visit). Setting up a block costs the decoder more than that whatever the
// scan's band: a scan of one coefficient, or of DC alone, costs about 40 ns
// a block, so a file of many narrow scans is charged for its blocks too.
inline constexpr std::uint64_t kJpegScanBlockCost = 48;
// An arithmetic-coded coefficient costs the decoder about two decisions for
// each bit of its magnitude, up to 15 bits, and when every coefficient is
// equally large the adaptive coder spends next to nothing of the file on
// them: measured, about 230 ns a coefficient at the largest magnitude. Each
// visit is charged that worst, so no accepted arithmetic-coded file keeps
// the decoder busier than the worst Huffman-coded one. Arithmetic coding,
// which no camera writes, is so taken up to about 2.9 million pixels in one
// scan with 4:2:0 subsampling, 1.4 million without, and 1 million with
// libjpeg's progression.
inline constexpr std::uint64_t kJpegArithmeticVisitCost = 256;

// Worker threads libvips may run while it decodes and resamples one picture.
// Each holds buffers of its own that grow with the image's width, and
// libvips starts as many as the machine has cores: the widest progressive
// picture peaked at 391 MB at eight threads, 476 MB at 64 and 515 MB at 128.
// At this count the largest picture stays within the decode budget and its
// stated overhead on any machine.
inline constexpr int kMaxDecodeThreads = 8;

// How many segments of a kind, and how many bytes of them (marker included),
// a JPEG may hold before it is refused as damaged. Every segment costs the
// decoder a read; some it also keeps. The limits stand far above what
// cameras and editors write and far below what would cost the decoder time
// or memory worth noticing.
struct JpegSegmentBound {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};
// APP0 to APP15 and comments, counted together whether or not this decoder
// keeps them. libvips has libjpeg keep APP1, APP2, APP13 and APP14, and
// libjpeg appends each kept segment to a list it walks from its head, so the
// cost grows with the square of the count: 200,000 empty APP1 segments took
// 144 s, 1024 take 3 ms. Real files hold a JFIF or Adobe segment, one EXIF
// block, an XMP packet with its extension in 64 KB pieces, an ICC profile in
// at most 255 pieces and Photoshop's resources in a few: well under a
// thousand segments and a few megabytes; the byte bound keeps what the
// decoder copies of them to a fraction of the decode budget.
inline constexpr JpegSegmentBound kJpegMetadataBound{1024, std::uint64_t{16} << 20};
// Quantisation, Huffman and arithmetic-conditioning tables and restart
// intervals. libjpeg writes each table in a segment of its own, before the
// frame and again before every scan that uses it (at most eight for a scan
// of four components): 64 scans need about 540, of at most 276 bytes each.
inline constexpr JpegSegmentBound kJpegTableBound{1024, std::uint64_t{1} << 20};
// 0xFF fill bytes before a marker, and bytes outside any segment or scan
// (which libjpeg skips with a warning). Encoders write none; a few bytes of
// padding are seen in files from old cameras.
inline constexpr std::uint64_t kMaxJpegFillBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxJpegStrayBytes = std::uint64_t{1} << 20;

// The stream the decoder is given for `bytes`: a JPEG's EXIF blocks and a
// PNG's eXIf chunks cut down to their orientation, a PNG's text chunks and
// anything after IEND left out and a canonical IEND written in place of a
// damaged or missing one. Nothing when the stream is refused before
// decoding.
std::optional<std::string> stream_for_decoder(std::string_view bytes, Format format);

// The refusals answered from the stream's own structure before a decoder
// sees it: a PNG's IHDR sizes, its chunk walk and the size its image data
// inflates to; a JPEG's frame sizes, its segments of every kind against
// their bounds, its restart markers against its scans, its number of scans
// and their work, and the memory its decoder would hold (pixels plus the
// whole-image coefficient buffer of a multi-scan file) against the 256 MiB
// decode budget. The code, or nothing when decoding may begin: a bound of
// work (scans, segments, coefficient visits) is `kTooComplexCode`, the
// decode budget `kMemoryExceededCode`, damage "corrupt_image".
std::optional<std::string> refusal_before_decoding(std::string_view bytes, Format format);

// What decoding a picture will cost, priced from its header and the
// structure of its stream before any pixel is decoded: the memory the
// decoder holds at once (coefficients, pixels, the resampled copy and the
// encoders' buffers), and the CPU time of the whole preparation, all
// threads together, on one core of this machine. For the child's limits.
struct DecodePrice {
  std::uint32_t width = 0;  // the header's
  std::uint32_t height = 0;
  std::uint64_t memory_bytes = 0;
  double cpu_seconds = 0;
};
// The price, or the refusal the header alone gives (as
// `refusal_before_decoding` answers it; a PNG's image data is not inflated
// here).
std::expected<DecodePrice, std::string> decode_price(std::string_view bytes, Format format);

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
// into its prepared form, re-encoded from what the decoder read (a small
// upright JPEG's coefficients, otherwise its pixels) with only a colour
// profile as simple as a camera's, rewritten; or one code: "corrupt_image",
// "source_dimensions_exceeded", `kMemoryExceededCode` (the decoder's memory),
// `kTooComplexCode`, "image_encode_failed", "prepared_too_large_crop_required".
// Runs the decoder in this process: the app calls it only through the
// decoder program (image_decoder.hpp).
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
