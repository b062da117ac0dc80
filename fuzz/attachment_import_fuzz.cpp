// The import path of an image attachment on hostile bytes: format by
// signature, header sizes, the stream walk before decoding (PNG chunks and
// image data, JPEG markers and scans), decoding under limits, the upright turn,
// normalisation and the thumbnail, and the metadata strippers. Refusals are
// codes; a crash, a sanitizer report or a runaway allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vips/vips8>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"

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
  auto prepared = att::codec::prepare(bytes, *format, 90);
  // A refusal reached before decoding is the answer of the import itself.
  if (early && (prepared || prepared.error() != *early)) __builtin_trap();
  if (!prepared) return 0;
  // What persist promises of every prepared image.
  if (prepared->bytes.size() > att::kMaxPreparedBytes || prepared->width == 0 ||
      prepared->height == 0 || std::max(prepared->width, prepared->height) > att::kMaxPreparedEdge)
    __builtin_trap();
  if (!att::codec::thumbnail_png(prepared->bytes)) __builtin_trap();
  return 0;
}
