// The address checks of the two outbound HTTP tools (web_fetch and the HTTP
// probe) and the host check of the ping and DNS probes. Pure, except
// validate_url, which asks the resolver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// A URL as the URL parser left it: scheme lower-cased, numeric IPv4 hosts in
// dotted form, IPv6 hosts in brackets.
struct ParsedUrl {
  std::string text;  // the whole URL, normalised
  std::string scheme;
  std::string host;  // empty when the URL has none
  std::optional<std::uint16_t> port;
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

// check_url_static, then, for a host name, one resolution by the system
// resolver and check_resolved. Never fails: a resolver error is a reason.
Validation validate_url(const ParsedUrl& url);

// The host for the ping and DNS probes (white space and trailing dots
// removed), or the reason it is not a plain host name or IP address.
std::variant<std::string, Refused> validate_probe_host(std::string_view text);

// Test seam: a stand-in for the system resolver and for where connections
// go, so tests reach a loopback server through public-looking addresses while
// every check runs as in the application. Installed for the scope's life;
// one scope at a time.
struct TestNetwork {
  // Host name to addresses; nothing stands for a resolver error.
  std::map<std::string, std::vector<IpAddress>> names;
  // Address and port a request connects to -> the loopback port it reaches.
  std::map<SocketAddress, std::uint16_t> routes;
  // Replaces each tool's own request time-out when set.
  std::optional<std::chrono::milliseconds> timeout;

  // Filled as requests connect: the address each connection was made to.
  std::vector<SocketAddress> connected() const;
  void record(const SocketAddress& address);

 private:
  mutable std::mutex mutex_;
  std::vector<SocketAddress> connected_;
};

class TestNetworkScope {
 public:
  explicit TestNetworkScope(TestNetwork& network);
  ~TestNetworkScope();
  TestNetworkScope(const TestNetworkScope&) = delete;
  TestNetworkScope& operator=(const TestNetworkScope&) = delete;
};

// The installed test network, or null (always null in the application).
TestNetwork* test_network();

}  // namespace zarn::web_fetch
