// PNGs written chunk by chunk at run time for the benchmark and the tests:
// any size, bit depth, colour type and interlacing, every row under one
// filter over zero samples. The image data is deflated as it is made, so a
// picture of hundreds of megabytes of rows costs a few hundred kilobytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::commands::attachments::testing {

inline std::string png_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  auto crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return png_be32(static_cast<std::uint32_t>(data.size())) + body +
         png_be32(static_cast<std::uint32_t>(crc));
}

struct PngRows {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  int depth = 8;        // bits per sample
  int colour_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  bool interlaced = false;
  int filter = 0;  // the filter byte of every row: 0 none to 4 Paeth
};

// The PNG of `rows`; a palette of one colour when it needs one.
inline std::string encode_png_rows(const PngRows& rows) {
  int channels = rows.colour_type == 2   ? 3
                 : rows.colour_type == 4 ? 2
                 : rows.colour_type == 6 ? 4
                                         : 1;
  std::uint64_t bits = static_cast<std::uint64_t>(rows.depth) * channels;
  std::string ihdr = png_be32(rows.width) + png_be32(rows.height) +
                     std::string{static_cast<char>(rows.depth), static_cast<char>(rows.colour_type),
                                 0, 0, static_cast<char>(rows.interlaced ? 1 : 0)};
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string idat, buffer(1 << 16, '\0');
  auto feed = [&](const std::string& data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      idat.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  // Adam7: first column and row, and steps, of each pass; one pass of the
  // whole image when not interlaced.
  constexpr std::uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  constexpr std::uint32_t kWhole[1][4] = {{0, 0, 1, 1}};
  std::span<const std::uint32_t[4]> passes = rows.interlaced
                                                 ? std::span<const std::uint32_t[4]>(kAdam7)
                                                 : std::span<const std::uint32_t[4]>(kWhole);
  for (const auto& pass : passes) {
    std::uint64_t w = rows.width > pass[0] ? (rows.width - pass[0] + pass[2] - 1) / pass[2] : 0;
    std::uint64_t h = rows.height > pass[1] ? (rows.height - pass[1] + pass[3] - 1) / pass[3] : 0;
    if (w == 0) continue;
    std::string row(1 + (w * bits + 7) / 8, '\0');
    row[0] = static_cast<char>(rows.filter);
    for (std::uint64_t y = 0; y < h; ++y) feed(row, Z_NO_FLUSH);
  }
  feed(std::string(), Z_FINISH);
  deflateEnd(&z);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
  if (rows.colour_type == 3) out += png_chunk("PLTE", std::string(3, '\x80'));
  constexpr std::size_t kIdatPiece = 1 << 20;
  for (std::size_t at = 0; at < idat.size(); at += kIdatPiece)
    out += png_chunk("IDAT", std::string_view(idat).substr(at, kIdatPiece));
  return out + png_chunk("IEND", "");
}

// A zlib stream of `count` zero bytes, deflated at the best ratio (about
// 1000 to 1), without holding them all.
inline std::string deflated_zeros(std::uint64_t count) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string zeros(1 << 20, '\0'), out, buffer(1 << 16, '\0');
  for (std::uint64_t left = count;;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace zarn::commands::attachments::testing
