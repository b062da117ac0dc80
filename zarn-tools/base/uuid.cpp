/*
 * Makes random version 4 ids and converts between their 16 bytes and hexadecimal text. Writing and
 * reading both go byte by byte with the high digit first, so reading back a written id gives the
 * same bytes. Reading does not look at the version bits, so an id of another version is accepted
 * too.
 */
#include "zarn-tools/base/uuid.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace zarn::uuid {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes random_v4() {
  Bytes b{};
  // RAND_bytes fails only when the system entropy source is gone; an id
  // made of zeros would be a silent collision, so stop instead.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("no random bytes for a UUID");
  // Byte 6 gets the version 4 in its high half and byte 8 the variant bits 10 at its top: 0xff
  // becomes 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string hyphenated(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string new_v4() { return hyphenated(random_v4()); }

std::optional<Bytes> parse(std::string_view text) {
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return std::nullopt;
  Bytes out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both accepted lengths leave exactly 32 places for digits, so n stops at 16 and stays inside
    // the array.
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace zarn::uuid
