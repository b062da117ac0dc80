// SHA-256 and standard base64, the two encodings the records and the
// service exchange. Decoding is strict: only the canonical text is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"

namespace zarn::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // lower-case

std::string base64_encode(std::string_view bytes);
// Refuses a wrong length, missing or misplaced padding, characters outside
// the standard alphabet (white space included) and non-zero spare bits.
Result<std::string> base64_decode(std::string_view text);

}  // namespace zarn::digest
