#include "devservice/image_tokens.hpp"

#include <algorithm>
#include <cmath>

#include "zarn-tools/base/digest.hpp"

namespace zarn::devservice::image_tokens {
namespace {

using Bytes = std::string_view;

std::uint32_t byte(Bytes b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(Bytes b, std::size_t i) { return byte(b, i) << 8 | byte(b, i + 1); }
std::uint32_t be32(Bytes b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(Bytes b, std::size_t i) { return byte(b, i) | byte(b, i + 1) << 8; }
std::uint32_t le24(Bytes b, std::size_t i) { return le16(b, i) | byte(b, i + 2) << 16; }
std::uint32_t le32(Bytes b, std::size_t i) { return le24(b, i) | byte(b, i + 3) << 24; }

std::optional<Size> sized(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  return Size{width, height};
}

// Every start-of-frame marker carries the size; C4 (Huffman tables), C8
// (reserved) and CC (arithmetic conditioning) share the range but do not.
bool is_frame_header(std::uint32_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Size> jpeg_size(Bytes b) {
  std::size_t i = 2;
  for (;;) {
    if (i >= b.size() || byte(b, i) != 0xFF) return std::nullopt;
    while (i < b.size() && byte(b, i) == 0xFF) ++i;  // fill bytes before a marker
    if (i >= b.size()) return std::nullopt;
    const std::uint32_t marker = byte(b, i++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    // The image ends, or its data starts, before any frame header named a size.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (i + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, i);
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      // length, precision, height, width
      if (length < 7 || i + 7 > b.size()) return std::nullopt;
      return sized(be16(b, i + 5), be16(b, i + 3));
    }
    i += length;
  }
}

std::optional<Size> webp_size(Bytes b) {
  if (b.size() < 30) return std::nullopt;
  const Bytes chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // A key frame: three bytes of frame tag, the start code, then 14-bit sides.
    if (byte(b, 23) != 0x9D || byte(b, 24) != 0x01 || byte(b, 25) != 0x2A) return std::nullopt;
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (byte(b, 20) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    return sized((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") return sized(le24(b, 24) + 1, le24(b, 27) + 1);
  return std::nullopt;
}

}  // namespace

std::optional<Size> read_size(std::string_view b) {
  if (b.size() >= 4 && byte(b, 0) == 0xFF && byte(b, 1) == 0xD8) return jpeg_size(b);
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR")
    return sized(be32(b, 16), be32(b, 20));
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a")))
    return sized(le16(b, 6), le16(b, 8));
  if (b.size() >= 16 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return webp_size(b);
  return std::nullopt;
}

std::uint64_t tokens_for(Size size) {
  if (size.width == 0 || size.height == 0) return 0;
  const double width = size.width;
  const double height = size.height;
  const double scale = std::min({1.0, kMaxEdge / std::max(width, height),
                                 std::sqrt(static_cast<double>(kMaxPixels) / (width * height))});
  auto side = [scale](double v) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(v * scale)));
  };
  const std::uint64_t pixels = side(width) * side(height);
  return (pixels + kPixelsPerToken - 1) / kPixelsPerToken;
}

std::uint64_t tokens_of_block(const nlohmann::json& block) {
  if (!block.is_object()) return kUnknownImageTokens;
  const auto source = block.find("source");
  if (source == block.end() || !source->is_object()) return kUnknownImageTokens;
  const auto data = source->find("data");
  if (source->value("type", std::string()) != "base64" || data == source->end() ||
      !data->is_string())
    return kUnknownImageTokens;
  // The bytes tell the format; a media type that names another one does not
  // change how many pixels the image has.
  auto bytes = digest::base64_decode(data->get_ref<const std::string&>());
  if (!bytes) return kUnknownImageTokens;
  const auto size = read_size(*bytes);
  return size ? tokens_for(*size) : kUnknownImageTokens;
}

}  // namespace zarn::devservice::image_tokens
