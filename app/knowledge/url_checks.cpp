/*
 * Reads URL text into its parts and decides whether its host may be contacted. A parsed or joined
 * URL goes to validate_url, which first judges scheme and host without the network, then looks up
 * a host name through the given Network and judges the addresses that come back. Literal addresses
 * and resolved ones end at the same range check, is_blocked_ip. A refusal travels back as a reason
 * text. validate_probe_host stands apart: it checks only the form of a host and applies no address
 * ranges.
 */
#include "app/knowledge/url_checks.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "app/knowledge/url_parser.hpp"

namespace zarn::web_fetch {
namespace {

std::optional<IpAddress> parse_v6(std::string_view text) {
  // The length 2 is needed: as a plain C string "%\0" would end before its NUL. The "%" refuses
  // zone ids such as fe80::1%en0.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  // inet_pton wants a terminated string, which a view does not promise.
  std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  IpAddress ip;
  ip.v6 = true;
  // in6_addr is already in network order, so bytes[0] is the most significant byte and no swap is
  // needed.
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

// Strict dotted-decimal or IPv6 text, as a plain address parser reads it.
std::optional<IpAddress> parse_strict(std::string_view text) {
  // inet_pton stops at a NUL: "::\0/x" must not read as "::".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr a4{};
  // Takes four decimal parts only. A form such as 0x7f.1 fails here and in parse_v6, and is left
  // to literal_ip. s_addr is in network order while v4() wants host order.
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return IpAddress::v4(ntohl(a4.s_addr));
  return parse_v6(text);
}

// Brackets need not balance: "[[::1" gives "::1". The result is a view into the caller's text.
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Expects a lower-case name without trailing dots, as check_url_static prepares it. The suffixes
// start with a dot, so printer.local matches and mylocal does not; a bare localhost has no such
// dot and needs the equality test.
bool is_internal_name(std::string_view name) {
  if (name == "localhost" || name == "metadata") return true;
  for (std::string_view suffix :
       {".localhost", ".internal", ".local", ".localdomain", ".home.arpa"})
    if (ends_with(name, suffix)) return true;
  return false;
}

// Only meaningful for http and https; validate_url has refused other schemes before it asks.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

class SystemNetwork final : public Network {
 public:
  Resolution resolve(const std::string& host, std::uint16_t port) const override {
    Resolution out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Passing the port as the service makes getaddrinfo write it into each returned address, from
    // where it is read back below.
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      out.error = ::gai_strerror(rc);
      return out;
    }
    // Keeps the resolver's order and skips entries of other families. Addresses and ports arrive
    // in network order.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        out.addresses.push_back({IpAddress::v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port)});
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        IpAddress ip;
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
        out.addresses.push_back({ip, ntohs(sin6->sin6_port)});
      }
    }
    ::freeaddrinfo(list);
    return out;
  }
  std::optional<SocketAddress> route(const SocketAddress& checked) const override {
    return checked;
  }
  std::chrono::milliseconds timeout(std::chrono::milliseconds wanted) const override {
    return wanted;
  }
};

// One dot-separated part of a host name: 1 to 63 characters, with no hyphen at either end.
// Underscores are accepted, as in my_host.example.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

// Stores the most significant byte first: 0x7F000001 becomes 127, 0, 0, 1. The other twelve bytes
// stay zero, which the defaulted comparison relies on, since it compares the whole array.
IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress ip;
  ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(host_order);
  return ip;
}

std::uint32_t IpAddress::v4_value() const {
  // Each byte is widened first; a bare uint8_t would be promoted to signed int, and the top byte
  // would reach the sign bit.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string IpAddress::text() const {
  // The IPv6 length is large enough for both forms.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

namespace {

ParsedUrl from_standard(const StandardUrl& url) {
  return ParsedUrl{url.href(), url.scheme, url.host, url.port};
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = parse_standard_url(text);
  if (!url) return std::nullopt;
  return from_standard(*url);
}

std::optional<ParsedUrl> join_url(const ParsedUrl& base, std::string_view reference) {
  // The base is a serialised URL, which reads back as itself.
  auto parsed_base = parse_standard_url(base.text);
  if (!parsed_base) return std::nullopt;
  // A relative reference needs the base's parsed parts, so the base is parsed again; the pointer
  // is used only during this call.
  auto url = parse_standard_url(reference, &*parsed_base);
  if (!url) return std::nullopt;
  return from_standard(*url);
}

bool is_blocked_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) ||   // this network
         in(0x0A000000, 8) ||   // private
         in(0x64400000, 10) ||  // shared address space
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local
         in(0xAC100000, 12) ||  // private
         in(0xC0000000, 24) ||  // IETF protocol assignments
         in(0xC0A80000, 16) ||  // private
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved and broadcast
}

bool is_blocked_ip(const IpAddress& ip) {
  if (!ip.v6) return is_blocked_v4(ip.v4_value());
  const auto& b = ip.bytes;
  auto last32 = [&b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  };
  // Whether the bytes from `from` up to, but not including, `to` are all zero.
  auto zero = [&b](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // :: and ::1
  if (zero(0, 15) && (b[15] == 0 || b[15] == 1)) return true;
  if (b[0] == 0xFF) return true;                           // multicast
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;  // link-local, site-local
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return is_blocked_v4(last32());  // mapped
  if (zero(0, 12)) return is_blocked_v4(last32());  // IPv4-compatible
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
    return is_blocked_v4(last32());    // NAT64
  if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4
    // Here the IPv4 address follows the prefix directly instead of standing at the end:
    // 2002:c0a8:0101:: holds c0 a8 01 01, which is 192.168.1.1.
    const std::uint32_t v4 = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) |
                             (std::uint32_t{b[4]} << 8) | std::uint32_t{b[5]};
    return is_blocked_v4(v4);
  }
  return false;
}

std::optional<IpAddress> literal_ip(std::string_view host) {
  host = strip_brackets(host);
  if (host.empty()) return std::nullopt;
  if (auto ip = parse_strict(host)) return ip;
  // Reached by the shorter or non-decimal forms: 3232235777 is 0xC0A80101, so 192.168.1.1.
  if (auto v4 = parse_standard_ipv4(host)) return IpAddress::v4(*v4);
  return std::nullopt;
}

std::optional<std::string> check_url_static(const ParsedUrl& url) {
  if (url.scheme != "http" && url.scheme != "https")
    return fmt::format("the {}:// scheme is not allowed", url.scheme);
  if (url.host.empty()) return std::string("the URL has no host");
  // A literal address is settled here by its range alone; the name rules below do not apply to it.
  if (auto ip = literal_ip(url.host)) {
    if (is_blocked_ip(*ip)) return fmt::format("{} is a local or internal address", ip->text());
    return std::nullopt;
  }
  std::string_view name = url.host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // "LOCALHOST." must be compared as "localhost"; the reason shows this normalised name.
  const std::string lowered = lower_ascii(name);
  if (is_internal_name(lowered)) return fmt::format("{} is a local or internal host name", lowered);
  return std::nullopt;
}

std::optional<std::string> check_resolved(std::string_view host,
                                          const std::vector<SocketAddress>& addresses) {
  // An empty list is refused explicitly, as the loop below would let it through.
  if (addresses.empty()) return fmt::format("{} did not resolve to any address", host);
  for (const auto& a : addresses)
    if (is_blocked_ip(a.ip))
      return fmt::format("{} resolves to a local or internal address ({})", host, a.ip.text());
  return std::nullopt;
}

const Network& system_network() {
  // Built once on first use and kept until the program ends, so the reference stays valid as
  // validate_url's default argument.
  static const SystemNetwork network;
  return network;
}

Validation validate_url(const ParsedUrl& url, const Network& network) {
  if (auto reason = check_url_static(url)) return Refused{std::move(*reason)};
  // The static check has already judged a literal address. The empty optional means "passed,
  // nothing to pin" and differs from Refused.
  if (literal_ip(url.host)) return std::optional<Pinned>{};
  const std::uint16_t port = url.port.value_or(default_port(url.scheme));
  Network::Resolution resolved = network.resolve(url.host, port);
  // Tested before the addresses: a failed lookup has none, and check_resolved would hide the
  // resolver's own message.
  if (resolved.error)
    return Refused{fmt::format("could not resolve {}: {}", url.host, *resolved.error)};
  if (auto reason = check_resolved(url.host, resolved.addresses))
    return Refused{std::move(*reason)};
  // Hands on the same list that was just checked, so the caller need not resolve the name a second
  // time.
  return std::optional<Pinned>{Pinned{url.host, std::move(resolved.addresses)}};
}

// White space goes before the dots, because dots in front of a space are not yet at the end. The
// length is measured after trimming, and an accepted host comes back with its case and brackets
// unchanged.
std::variant<std::string, Refused> validate_probe_host(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return Refused{"host must be 1-253 characters"};
  if (parse_strict(strip_brackets(text)) && text.front() != '-') return std::string(text);
  // A colon or an opening bracket can only belong to an address, and reading one has just failed.
  if (text.find(':') != std::string_view::npos || text.front() == '[')
    return Refused{"not a valid IP address or host name"};
  // Checks label by label. Two dots in a row, as in "a..b", give an empty label, which label_ok
  // refuses; the last label is the one with no dot after it.
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!label_ok(label))
      return Refused{"not a valid host name (letters, digits, '-' and '.' only)"};
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(text);
}

}  // namespace zarn::web_fetch
