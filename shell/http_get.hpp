// One blocking HTTP GET with the few knobs the updater and the notice feed
// need: a whole-request time-out, a redirect rule, an https-only rule, a byte
// cap enforced while the body arrives, and a callback per received piece.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarn::shell {

struct GetOptions {
  std::uint64_t timeout_ms = 20'000;  // the whole request, body included
  bool follow_redirects = false;
  bool https_only = false;  // for the request and every redirect
  std::optional<std::string> accept;
  // Abandon the transfer as soon as the body holds more than this.
  std::optional<std::uint64_t> max_bytes;
  // Extra trust anchor (tests against a throw-away CA); empty in the app.
  std::string ca_file;
  // Each received piece: its length and the announced total, if any.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
};

struct GetReply {
  long status = 0;
  std::string body;
  // "Content-Length" when it is a decimal number that fits 64 bits ("+" allowed).
  std::optional<std::uint64_t> total;
};

struct GetError {
  enum class Kind { InvalidUrl, Transport, TooLarge };
  Kind kind = Kind::Transport;
  std::string text;  // curl's description; never carries headers
};

// Any status counts as a reply; the caller decides which ones it accepts.
std::expected<GetReply, GetError> http_get(const std::string& url, const GetOptions& options);

// The header's value as the updater reads it: digits with an optional
// leading "+", fitting 64 bits; else nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace zarn::shell
