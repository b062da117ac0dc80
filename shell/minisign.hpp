// Checks minisign signatures (Ed25519, whole file or its BLAKE2b-512 prehash)
// of update packages against the application's verification key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"

namespace zarn::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `text` is the base64 of a minisign public-key file (an untrusted-comment
// line, then the key line), as the update configuration carries it; the
// bare key line is accepted too.
Result<PublicKey> parse_public_key(std::string_view text);

// Why a signature was refused. The first two come from the signature text
// itself; everything else about it is a mismatch.
enum class Refusal { InvalidBase64, InvalidText, Mismatch };
std::string_view refusal_text(Refusal refusal);

struct Refused {
  Refusal refusal;
  std::string detail;
};

// `signature` is the base64 of a whole ".minisig" file. Both the signature
// of the data and the global signature over the trusted comment must hold,
// and the key ids must match. Never throws.
std::expected<void, Refused> verify(const PublicKey& key, std::string_view signature,
                                    std::string_view data);

}  // namespace zarn::shell::minisign
