// One JSON exchange with the maker's service for sign-in and the account API:
// a fresh curl handle per request, redirects never followed, a total
// time-out, and a bearer token that never reaches any diagnostic output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::account::transport {

struct Exchange {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::optional<std::string> json_body;  // sent with content-type application/json
  std::optional<std::string> bearer;     // "Authorization: Bearer {token}"
  std::chrono::milliseconds timeout{10000};
};

struct Reply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  // The first value of a header by lower-case name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Sign-in and account answers are a few hundred bytes; a body beyond this
// is refused as unreadable instead of filling memory for a faulty or hostile
// peer.
inline constexpr std::size_t kMaxReplyBodyBytes = 1024 * 1024;

// Why no reply arrived. Never holds a header value or a body.
enum class Failure { ClientUnavailable, NotSent, BodyUnreadable };

struct Outcome {
  std::optional<Reply> reply;  // set on any HTTP status
  Failure failure = Failure::NotSent;
};

// Blocking; safe from any thread (each call owns its handle).
Outcome send(const Exchange& exchange);

}  // namespace zarn::account::transport
