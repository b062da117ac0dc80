// One GET request of the outbound HTTP tools, on a fresh client that goes
// only to the addresses the URL check passed: no redirects, no proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/knowledge/url_checks.hpp"

namespace zarn::web_fetch {

// The head of the final response: the status, and the headers the tools read
// (each absent when missing or not visible ASCII).
struct ResponseHead {
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
};

struct GetOptions {
  std::chrono::milliseconds timeout{30000};
  // Asked once the head has arrived: read the body or drop the response. A
  // dropped response is a complete answer, not a failure.
  std::function<bool(const ResponseHead&)> want_body = [](const ResponseHead&) { return false; };
  std::size_t body_limit = 0;
};

struct BodyTooLarge {
  std::uint64_t bytes;  // the declared length, or what had arrived when reading stopped
};
struct BodyError {
  std::string text;
};

struct GetReply {
  ResponseHead head;
  bool body_read = false;
  std::string body;
  // Set when the head arrived but the body was refused or broke off.
  std::optional<std::variant<BodyTooLarge, BodyError>> body_failure;
};

struct GetFailure {
  enum class Kind { ClientBuild, Timeout, Connect, Other };
  Kind kind = Kind::Other;
  std::string text;  // the client's own error text
};

// The user agent of both outbound HTTP tools.
inline constexpr std::string_view kUserAgent = "zarn/0.13 (Desktop IT Agent)";

// Sends GET `url`. With `pin`, the host resolves to exactly its addresses;
// in every case a connection to any address other than the pinned ones (or
// the URL's literal address) is refused, so no second resolution decides
// where the request goes. Proxies from the environment are never used.
// Connections go through `network` (routes and time-out).
std::variant<GetReply, GetFailure> get_pinned(const ParsedUrl& url,
                                              const std::optional<Pinned>& pin,
                                              const GetOptions& options, const Network& network);

// The standard reason phrase of a status ("Found" for 302); empty when the
// status has none.
std::string_view reason_phrase(long status);

}  // namespace zarn::web_fetch
