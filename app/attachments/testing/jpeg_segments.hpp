// JPEG segments written at run time for the attachment tests, the benchmark
// and the fuzz seeds: segments of any marker with any body, bodies that look
// like what cameras write (EXIF) or that redefine tables, floods of them to
// an exact count or size, and the count and size of the segments a stream
// already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/attachments/testing/jpeg_scans.hpp"

namespace zarn::commands::attachments::testing {

// Marker `code` with `body` and its length.
inline std::string segment(unsigned code, std::string_view body) {
  std::size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(code), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         std::string(body);
}

// One scan header: the frame's components it names (by index) and its band.
struct ScanHeader {
  std::vector<int> components;
  int ss = 0, se = 63;
};

// A JPEG of headers only: its frame (marker `sof`, the sampling factors of
// each component) and the given scan headers, each followed by no data, then
// EOI. Enough for every check made before decoding.
inline std::string headers_only(unsigned char sof, std::uint32_t width, std::uint32_t height,
                                const std::vector<std::pair<int, int>>& sampling,
                                const std::vector<ScanHeader>& scans) {
  auto be16 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string frame = "\x08" + be16(height) + be16(width) + static_cast<char>(sampling.size());
  for (std::size_t c = 0; c < sampling.size(); ++c)
    frame += std::string{static_cast<char>(c + 1),
                         static_cast<char>(sampling[c].first << 4 | sampling[c].second), 0};
  std::string out = "\xFF\xD8" + segment(sof, frame);
  for (const auto& scan : scans) {
    std::string body(1, static_cast<char>(scan.components.size()));
    for (int c : scan.components) body += std::string{static_cast<char>(c + 1), 0};
    body += std::string{static_cast<char>(scan.ss), static_cast<char>(scan.se), 0};
    out += segment(0xDA, body);
  }
  return out + "\xFF\xD9";
}

// An EXIF block as cameras write it: a little-endian TIFF header and one
// directory holding the orientation (1), padded to `size` bytes.
inline std::string exif_body(std::size_t size = 32) {
  std::string body("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 32);
  if (size > body.size()) body.append(size - body.size(), '\0');
  return body;
}

// A TIFF block (an EXIF body without its "Exif" header) whose IFDs point
// back at themselves: the first IFD holds `pointers` entries of the pointer
// `tag` (the GPS IFD's 0x8825, the EXIF IFD's 0x8769, the interoperability
// IFD's 0xA005) leading back to the first IFD, the orientation among them at
// `orientation_at` (none when past the last), and its next-IFD link back to
// itself. `declared` entries are announced when above the real count: a
// directory that runs past the block. Big- or little-endian.
struct LoopingIfd {
  std::uint16_t tag = 0x8825;
  std::size_t pointers = 5457;
  std::size_t orientation_at = 0;
  std::uint16_t orientation = 6;
  std::size_t declared = 0;
  bool big_endian = false;
};
inline std::string looping_tiff(const LoopingIfd& shape) {
  auto u16 = [&](std::uint32_t v) {
    return shape.big_endian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v)}
                            : std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](std::uint32_t v) {
    return shape.big_endian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16);
  };
  std::string tiff = shape.big_endian ? std::string("MM\0\x2A", 4) : std::string("II\x2A\0", 4);
  tiff += u32(8);
  std::size_t entries = shape.pointers + (shape.orientation_at <= shape.pointers ? 1 : 0);
  tiff += u16(static_cast<std::uint32_t>(std::max(entries, shape.declared)));
  for (std::size_t i = 0; i <= shape.pointers; ++i) {
    if (i == shape.orientation_at)
      tiff += u16(0x0112) + u16(3) + u32(1) + u16(shape.orientation) + u16(0);
    if (i < shape.pointers) tiff += u16(shape.tag) + u16(4) + u32(1) + u32(8);
  }
  return tiff + u32(8);
}

// Huffman tables filling exactly `size` bytes (at least 17): definitions of
// the fourth AC table, which a file of one to three components never uses.
inline std::string dht_body(std::size_t size) {
  std::string body;
  while (size > 0) {
    // One table of n symbols takes 17 + n bytes; leave nothing below 17.
    std::size_t n = std::min<std::size_t>(size - 17, 162);
    if (size - 17 - n != 0 && size - 17 - n < 17) n = size - 17 - 17;
    std::string counts(16, '\0');
    counts[15] = static_cast<char>(n);
    body += '\x13' + counts;
    for (std::size_t i = 0; i < n; ++i) body += static_cast<char>(i);
    size -= 17 + n;
  }
  return body;
}

// A quantisation table for the fourth slot, which libjpeg's files never use.
inline std::string dqt_body() { return '\x03' + std::string(64, '\x01'); }

// Segments of marker `code` that take exactly `total` bytes together
// (markers included), each as large as a segment can be; `body` makes a body
// of the given size.
inline std::string segments_of_size(unsigned code, std::uint64_t total,
                                    const std::function<std::string(std::size_t)>& body) {
  constexpr std::size_t kLargest = 65537;  // marker, length and 65533 bytes
  std::string out;
  while (total > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(total, kLargest));
    // The last segment takes the rest; keep room for a real body in it.
    if (total > take && total - take < 64) take -= 64;
    out += segment(code, body(take - 4));
    total -= take;
  }
  return out;
}

// `what` written into `jpeg` at offset `at`.
inline std::string inserted(const std::string& jpeg, std::size_t at, std::string_view what) {
  return jpeg.substr(0, at) + std::string(what) + jpeg.substr(at);
}

// `unit` written `count` times.
inline std::string times(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

struct SegmentTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // markers included
};

// The segments of `jpeg` whose marker `kind` accepts, counted.
inline SegmentTotals segments_where(const std::string& jpeg,
                                    const std::function<bool(unsigned)>& kind) {
  SegmentTotals totals;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  std::size_t p = 2, next_scan = 0;
  while (p + 4 <= jpeg.size() && at(p) == 0xFF && at(p + 1) != 0xD9) {
    std::size_t length = static_cast<std::size_t>(at(p + 2)) << 8 | at(p + 3);
    if (kind(at(p + 1))) {
      ++totals.count;
      totals.bytes += 2 + length;
    }
    if (at(p + 1) == 0xDA) {
      p = scan_end(jpeg, next_scan++);
    } else {
      p += 2 + length;
    }
  }
  return totals;
}

}  // namespace zarn::commands::attachments::testing
