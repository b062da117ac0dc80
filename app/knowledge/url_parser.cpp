#include "app/knowledge/url_parser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::web_fetch {
namespace {

using tools::text_norm::append_utf8;

constexpr char32_t kEof = 0xFFFFFFFF;

// Valid UTF-8 (from_utf8_lossy's output) as code points.
std::u32string code_points(std::string_view raw) {
  const std::string valid = tools::text::from_utf8_lossy(raw);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k)
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool must_encode(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  switch (set) {
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::SpecialQuery:
      return query || b == '\'';
    case EncodeSet::Path:
      return query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return query || b == '?' || b == '`' || b == '{' || b == '}' || b == '/' || b == ':' ||
             b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, c);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (must_encode(b, set)) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += ch;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The schemes read in full and their default ports. "file" is special to the
// standard too, but nothing here ever fetches it, so it is kept by name only.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && tools::text::ascii_lower(a) == tools::text::ascii_lower(b);
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The standard's IPv4 number parser. A value past 32 bits saturates rather
// than failing: such a part still makes the host "end in a number", and the
// IPv4 parser then refuses it.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(
        value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
        std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return ipv4_number(last).has_value();
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// The IPv6 serialiser: lower-case hex pieces, the first longest run of two or
// more zero pieces written "::", never the dotted IPv4 form.
std::string ipv6_text(const in6_addr& a) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// UTS 46 processing as the URL standard asks: non-transitional, Bidi and
// joiner checks on, the STD3 rules and the DNS length and hyphen checks off.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(err) ? made : nullptr, &uidna_close);
  }();
  return idna.get();
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) punycode = true;
  if (ascii && !punycode) {
    // The standard's shortcut: for such a name the processing is lower-casing.
    if (domain.empty()) return std::nullopt;
    return tools::text::ascii_lower(domain);
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c >= 0x80) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

void shorten(std::vector<std::string>& path) {
  if (!path.empty()) path.pop_back();
}

// A relative reference keeps the base's user, host and port.
void take_authority(StandardUrl& url, const StandardUrl& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

bool ends_authority(char32_t c) {
  return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\';
}

}  // namespace

std::optional<std::uint32_t> parse_standard_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> parse_standard_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const std::string inside(input.substr(1, input.size() - 2));
    // No zone id ("%25en0") and no NUL, at which inet_pton would stop reading.
    if (inside.find_first_of(std::string_view("%\0", 2)) != std::string::npos) return std::nullopt;
    in6_addr a6{};
    if (inet_pton(AF_INET6, inside.c_str(), &a6) != 1) return std::nullopt;
    return "[" + ipv6_text(a6) + "]";
  }
  const std::string domain = tools::text::from_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_standard_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ipv4_text(*v4);
  }
  return ascii;
}

std::string StandardUrl::href() const {
  if (!special) return opaque;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  for (const auto& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<StandardUrl> parse_standard_url(std::string_view raw, const StandardUrl* base) {
  std::u32string in = code_points(raw);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  const auto first = std::find_if(in.begin(), in.end(), [](char32_t c) { return c > 0x20; });
  in.erase(in.begin(), first);
  while (!in.empty() && in.back() <= 0x20) in.pop_back();
  std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

  StandardUrl url;
  State state = State::SchemeStart;
  std::u32string buffer;
  std::string segment;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in.size();
  // `p` may step back below zero for one turn; unsigned wrap-around is
  // defined and the increment at the end of the turn brings it back.
  for (std::size_t p = 0;; ++p) {
    const char32_t c = p < n ? in[p] : kEof;
    const bool next_is_slash = p + 1 < n && in[p + 1] == '/';
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (!default_port(url.scheme)) {
            url.opaque = to_utf8(in);
            return url;
          }
          url.special = true;
          state = base != nullptr && base->special && base->scheme == url.scheme
                      ? State::SpecialRelativeOrAuthority
                      : State::SpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        if (base == nullptr || !base->special) return std::nullopt;
        state = State::Relative;
        --p;
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is_slash) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        url.special = true;
        if (c == '/' || c == '\\') {
          state = State::RelativeSlash;
        } else {
          take_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten(url.path);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          take_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is_slash) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_standard_host(to_utf8(buffer));
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (buffer.empty()) return std::nullopt;
          auto host = parse_standard_host(to_utf8(buffer));
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += c;
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char32_t d : buffer) {
              value = value * 10 + (d - '0');
              if (value > 65535) return std::nullopt;
            }
            if (value == *default_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::PathStart:
        state = State::Path;
        if (c != '/' && c != '\\') --p;
        break;
      case State::Path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (double_dot(segment)) {
            shorten(url.path);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          percent_encode(segment, c, EncodeSet::Path);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          for (char32_t b : buffer) percent_encode(*url.query, b, EncodeSet::SpecialQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    if (p == n) break;
  }
  return url;
}

}  // namespace zarn::web_fetch
