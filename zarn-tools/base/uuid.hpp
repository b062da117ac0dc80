// UUID version 4 ids, the form every stored id takes: hyphenated lower-case
// text from 16 random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::uuid {

using Bytes = std::array<std::uint8_t, 16>;

Bytes random_v4();
std::string hyphenated(const Bytes& bytes);
std::string new_v4();  // hyphenated(random_v4())

// Reads the hyphenated or the plain 32-digit form in either letter case.
std::optional<Bytes> parse(std::string_view text);

}  // namespace zarn::uuid
