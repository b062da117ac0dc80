// Reads URLs as the URL standard does (as a browser would), so that the
// address checks judge the host a browser would reach: internationalised
// names in their ASCII form, look-alike dots and digits mapped, every numeric
// IPv4 spelling read as its address, a backslash ending the authority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::web_fetch {

// A parsed URL. The special network schemes (http, https, ws, wss, ftp) are
// read in full; any other scheme (file included) is kept by name with its
// text as given, since the outbound tools only need its name to refuse it.
struct StandardUrl {
  std::string scheme;  // lower case
  bool special = false;
  std::string username, password;     // percent-encoded
  std::string host;                   // ASCII domain, dotted IPv4 or [IPv6]; empty when not read
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::vector<std::string> path;      // segments, percent-encoded
  std::optional<std::string> query, fragment;
  std::string opaque;  // the whole text of a URL not read in full

  // The serialised URL.
  std::string href() const;
};

// Nothing on failure (a host that is not one, a port past 65535, a relative
// reference without a usable base). `base` resolves relative references.
std::optional<StandardUrl> parse_standard_url(std::string_view input,
                                              const StandardUrl* base = nullptr);

// The host parser of a special URL: the ASCII domain, dotted IPv4 address or
// bracketed IPv6 address; nothing when the text is no valid host.
std::optional<std::string> parse_standard_host(std::string_view input);

// The IPv4 parser: one to four parts (decimal, octal with a leading 0 or hex
// with 0x), a trailing dot allowed; nothing when the text is not IPv4.
std::optional<std::uint32_t> parse_standard_ipv4(std::string_view host);

}  // namespace zarn::web_fetch
