// The address checks of the two outbound HTTP tools (web_fetch and the HTTP
// probe) and the host check of the ping and DNS probes. Pure, except
// validate_url, which asks the resolver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::web_fetch {

// An IPv4 or IPv6 address; an IPv4 address uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t host_order);
  std::uint32_t v4_value() const;  // host order; only for !v6
  // The standard text form: dotted IPv4, RFC 5952 IPv6 without brackets.
  std::string text() const;
  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  auto operator<=>(const SocketAddress&) const = default;
};

// A URL as the URL parser (url_parser.hpp) left it: scheme lower-cased,
// host in ASCII, numeric IPv4 hosts in dotted form, IPv6 hosts in brackets.
struct ParsedUrl {
  std::string text;  // the whole URL, serialised
  std::string scheme;
  std::string host;                   // empty when the URL has none
  std::optional<std::uint16_t> port;  // none for the scheme's default
};

// Nothing when `text` is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);
// `reference` (absolute or relative) resolved against `base`; nothing when
// that fails.
std::optional<ParsedUrl> join_url(const ParsedUrl& base, std::string_view reference);

bool is_blocked_v4(std::uint32_t host_order);
bool is_blocked_ip(const IpAddress& ip);

// The host with every leading "[" and trailing "]" removed, read as an IPv4
// or IPv6 address. IPv4 also in the numeric forms of the URL standard (one
// to four parts, each decimal, octal with a leading 0 or hex with 0x), so a
// host such as 0x7f.1 counts as the address it names.
std::optional<IpAddress> literal_ip(std::string_view host);

// A reason to refuse the URL without asking the network, or nothing.
std::optional<std::string> check_url_static(const ParsedUrl& url);
// A reason to refuse a host for what it resolved to, or nothing. One blocked
// address among public ones is enough.
std::optional<std::string> check_resolved(std::string_view host,
                                          const std::vector<SocketAddress>& addresses);

// What a request may connect to after a passed check: for a host name the
// host and every address it resolved to (all checked); for a literal address
// nothing to pin.
struct Pinned {
  std::string host;
  std::vector<SocketAddress> addresses;
};
struct Refused {
  std::string reason;
};
using Validation = std::variant<std::optional<Pinned>, Refused>;

// Where names resolve and connections go. The application uses the
// system's (system_network()); tests hand the tools a network of their own,
// so that a loopback server can stand behind public-looking names while every
// check runs as in the application.
class Network {
 public:
  virtual ~Network() = default;
  struct Resolution {
    std::vector<SocketAddress> addresses;
    std::optional<std::string> error;  // the resolver's error text
  };
  virtual Resolution resolve(const std::string& host, std::uint16_t port) const = 0;
  // Where a connection to `checked` (an address that passed the checks) is
  // made; nothing refuses the connection.
  virtual std::optional<SocketAddress> route(const SocketAddress& checked) const = 0;
  // The time-out of a request for which the tool asks `wanted`.
  virtual std::chrono::milliseconds timeout(std::chrono::milliseconds wanted) const = 0;
};

// The system resolver and direct connections. Process-wide, stateless.
const Network& system_network();

// check_url_static, then, for a host name, one resolution through `network`
// and check_resolved. Never fails: a resolver error is a reason.
Validation validate_url(const ParsedUrl& url, const Network& network = system_network());

// The host for the ping and DNS probes (white space and trailing dots
// removed), or the reason it is not a plain host name or IP address.
std::variant<std::string, Refused> validate_probe_host(std::string_view text);

}  // namespace zarn::web_fetch
