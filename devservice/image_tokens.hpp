// How the stand-in counts an image of a request in tokens: by its pixels, as
// a model service does, never by the bytes of its encoding. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn::devservice::image_tokens {

// The image policy's bounds of one image; the published policy and the
// count below both use them, so that they cannot disagree.
inline constexpr std::uint32_t kMaxEdge = 2560;
inline constexpr std::uint64_t kMaxPixels = 4'000'000;
// The public rule of thumb of model services: one token per 750 pixels.
inline constexpr std::uint64_t kPixelsPerToken = 750;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The pixel size that the header of a JPEG (the first frame header, after
// any APPn segments), PNG (IHDR), GIF (logical screen) or WebP (VP8, VP8L or
// VP8X) names; nothing for other bytes, a cut header or a zero side.
std::optional<Size> read_size(std::string_view bytes);

// The tokens of an image of this size: it is first scaled down, keeping its
// proportions, to fit the policy's bounds (the service never looks at more),
// then one token per 750 pixels, rounded up.
std::uint64_t tokens_for(Size size);

// What an image counts when its size cannot be known (a URL source, a data
// text that is not canonical base64, a header that cannot be read): the
// largest image the policy admits, so that it is never under-counted.
inline constexpr std::uint64_t kUnknownImageTokens =
    (kMaxPixels + kPixelsPerToken - 1) / kPixelsPerToken;

// The tokens of one image content block ({"type": "image", "source": ...}).
std::uint64_t tokens_of_block(const nlohmann::json& block);

}  // namespace zarn::devservice::image_tokens
