/*
 * Decides whether a package matches a detached signature made with a known key. parse_public_key
 * turns configured text into a key id and key bytes, and verify unpacks the signature file and
 * checks it against them. It first rules out malformed text, then compares key ids, then checks
 * the signature over the data and last the one over the trusted comment. Each failed step returns
 * at once with a Refused, whose detail says which step it was.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zarn-tools/base/digest.hpp"

namespace zarn::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xE2 shifted right by 4 is 14, so
    // three bytes. 0 marks a byte that cannot start a character, such as 0xFF or a stray
    // continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The views point into text, which must stay alive while they are used. "a\r\nb\n" gives "a" and
// "b": the carriage return is cut, and a final newline adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::unexpected<Refused> mismatch(std::string detail) {
  return std::unexpected(Refused{Refusal::Mismatch, std::move(detail)});
}

}  // namespace

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::InvalidBase64:
      return "the signature is not valid base64";
    case Refusal::InvalidText:
      return "the decoded signature is not valid text";
    case Refusal::Mismatch:
      // Mismatch shares the return below the switch, so the function also returns a text for a
      // value outside the enum.
      break;
  }
  return "the signature does not match the package";
}

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string key_line(text);
  // A bare key line decodes to binary that starts with "Ed", not with the comment prefix, so it
  // skips this branch and is decoded below as it came.
  if (auto decoded = digest::base64_decode(text); decoded && decoded->starts_with(kUntrusted)) {
    auto ls = lines(*decoded);
    if (ls.size() < 2) return fail("the verification key file has no key line");
    key_line = std::string(ls[1]);
  }
  auto raw = digest::base64_decode(key_line);
  if (!raw) return fail("the verification key is not valid base64");
  // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key, which fixes the offsets 2 and 10
  // in the copies below.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the verification key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, Refused> verify(const PublicKey& key, std::string_view signature,
                                    std::string_view data) {
  auto file = digest::base64_decode(signature);
  if (!file) return std::unexpected(Refused{Refusal::InvalidBase64, file.error().text()});
  if (!valid_utf8(*file)) return std::unexpected(Refused{Refusal::InvalidText, "not UTF-8"});
  if (!sodium_ready()) return mismatch("libsodium could not be initialised");
  auto ls = lines(*file);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return mismatch("the signature file is incomplete");
  auto sig = digest::base64_decode(ls[1]);
  // 74 bytes are the 2-byte tag, the 8-byte key id and a 64-byte signature. The size must be
  // checked before the fixed offsets below are read.
  if (!sig || sig->size() != 74) return mismatch("the signature line is malformed");
  // "ED" means that the signature covers the BLAKE2b hash of the data, "Ed" that it covers the
  // data itself. The two differ only in case.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return mismatch("unknown signature algorithm");
  // Comparing ids before any signature check lets a wrong key be reported as such instead of as
  // altered data.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return mismatch("the package was signed with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  if (prehashed) {
    // The full 64-byte output is needed, since the signer signed exactly that hash; a shorter one
    // would be a different message.
    crypto_generichash(hash.data(), hash.size(), message, message_size, nullptr, 0);
    message = hash.data();
    message_size = hash.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_size, key.key.data()) != 0)
    return mismatch("the signature does not match the package");

  auto global = digest::base64_decode(ls[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return mismatch("the global signature is malformed");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature, so it cannot be moved to another
  // package's file.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_comment += ls[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return mismatch("the trusted comment does not match its signature");
  return {};
}

}  // namespace zarn::shell::minisign
