// The import path of an image attachment on hostile bytes: format by
// signature, header sizes, the stream walk before decoding (PNG chunks and
// image data, JPEG markers and scans) and the price of decoding, decoding
// under limits, the upright turn, normalisation and the thumbnail, the app's
// check of what the decoder answers, and the metadata strippers. Refusals
// are codes; a crash, a sanitizer report or a runaway allocation is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vips/vips8>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"
#include "app/attachments/image_decoder.hpp"

namespace att = zarn::commands::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    vips_concurrency_set(1);
    return true;
  }();
  (void)once;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > att::kMaxSourceBytes) return 0;
  (void)att::strip_jpeg(bytes);
  (void)att::strip_png(bytes);
  auto format = att::codec::sniff(bytes);
  if (!format) return 0;
  auto early = att::codec::refusal_before_decoding(bytes, *format);
  auto price = att::codec::decode_price(bytes, *format);
  // A JPEG is priced from the same walk that screens it.
  if (*format == att::codec::Format::Jpeg &&
      (early.has_value() != !price.has_value() || (early && *early != price.error())))
    __builtin_trap();
  auto prepared = att::codec::prepare(bytes, *format, 90);
  // A refusal reached before decoding is the answer of the import itself.
  if (early && (prepared || prepared.error() != *early)) __builtin_trap();
  if (!prepared) return 0;
  if (!price) __builtin_trap();
  // What persist promises of every prepared image.
  if (prepared->bytes.size() > att::kMaxPreparedBytes || prepared->width == 0 ||
      prepared->height == 0 || std::max(prepared->width, prepared->height) > att::kMaxPreparedEdge)
    __builtin_trap();
  auto thumbnail = att::codec::thumbnail_png(prepared->bytes);
  if (!thumbnail) __builtin_trap();
  // What the decoder makes passes the app's check of its answer.
  if (!att::decoder::answer_is_sound({*prepared, *thumbnail}, {price->width, price->height}))
    __builtin_trap();
  return 0;
}
