/*
 * Performs a single GET through libcurl while deciding for itself which addresses may be dialled.
 * get_pinned fills an Exchange with the permitted addresses and hands it to the callbacks:
 * open_socket checks each connection, on_header builds the response head and decides whether the
 * body is wanted, and on_body collects it up to the limit. Callbacks stop a transfer by returning
 * a short count, which curl reports as an error, so the outcome is read from the Exchange first
 * and from curl's result code second.
 */
#include "app/knowledge/pinned_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zarn::web_fetch {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Tab and the codes 32 to 126 pass, and so does an empty value. One byte outside that range, such
// as part of a UTF-8 letter, rejects the whole header value.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line ending is stripped as well, so a bare "\r\n" becomes empty, which is how on_header
  // recognises the end of a head.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ASCII header names are compared without regard to case. The casts matter because std::tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The state of one request, passed to the callbacks as their user pointer. It lives on the stack
// of get_pinned and borrows the options and the network, so all three must outlast
// curl_easy_perform.
struct Exchange {
  const GetOptions* options = nullptr;
  const Network* network = nullptr;
  // When this is empty, open_socket refuses every connection.
  std::set<IpAddress> allowed;
  ResponseHead head;
  bool head_done = false;
  bool dropped = false;  // we stopped at the head on purpose
  bool body_read = false;
  std::string body;
  std::optional<BodyTooLarge> too_large;
  // Counts the chunk that broke the limit too, which `body` never receives.
  std::uint64_t received = 0;
};

// curl calls this once per complete header line. Returning anything but `n` aborts the transfer,
// so lines that are of no interest must still return `n`.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx answer came before).
    ex.head = ResponseHead{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto rest = line.substr(space + 1);
      // For "HTTP/1.1 302 Found" the first space is at index 8, and the three characters after it
      // parse to 302. The status stays 0 when no digits follow.
      long status = 0;
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
      ex.head.status = status;
    }
    return n;
  }
  if (trim(line).empty()) {
    // The blank line after an interim answer does not finish the head; the next status line starts
    // a fresh one.
    if (ex.head.status >= 100 && ex.head.status < 200) return n;
    // Set before any deliberate abort below, because get_pinned treats a transfer without a
    // finished head as a failure.
    ex.head_done = true;
    if (!ex.options->want_body(ex.head)) {
      ex.dropped = true;
      return 0;  // stops the transfer: the head is all we need
    }
    ex.body_read = true;
    // Refuses on the declared length before a body byte is read. With a limit of 100, a declared
    // 100 goes on and 101 stops here.
    if (ex.head.content_length && *ex.head.content_length > ex.options->body_limit) {
      ex.too_large = BodyTooLarge{*ex.head.content_length};
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = trim(line.substr(0, colon));
  auto value = trim(line.substr(colon + 1));
  if (iequals(name, "location")) {
    if (visible_ascii(value)) ex.head.location = std::string(value);
  } else if (iequals(name, "content-type")) {
    if (visible_ascii(value)) ex.head.content_type = std::string(value);
  } else if (iequals(name, "content-length")) {
    std::uint64_t length = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be one number that fits 64 bits. Something like "12, 12" leaves the
    // length unset, and on_body then enforces the limit by itself.
    if (ec == std::errc() && p == value.data() + value.size()) ex.head.content_length = length;
  }
  return n;
}

// The limit is tested before appending, so `body` never grows past it. With a limit of 10, 8 bytes
// held and a chunk of 5, the sum 13 is too large: 13 is reported and the 8 bytes stay as they
// were.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.received += n;
  if (ex.body.size() + n > ex.options->body_limit) {
    ex.too_large = BodyTooLarge{ex.received};
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// The port and the IPv4 address are turned into host byte order, while the 16 IPv6 bytes are
// copied in network order. Any other family gives nothing, which open_socket treats as a refusal.
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return SocketAddress{IpAddress::v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddress ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    return SocketAddress{ip, ntohs(sin6->sin6_port)};
  }
  return std::nullopt;
}

// Rewrites where curl connects. Only to an IPv4 address: `addr` is declared
// as a plain sockaddr, too small to hold an IPv6 one.
bool to_sockaddr(const SocketAddress& to, curl_sockaddr& address) {
  if (to.ip.v6) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port);
  sin.sin_addr.s_addr = htonl(to.ip.v4_value());
  // Family and length must change along with the address: open_socket creates the socket from
  // `family`, and curl connects with `addrlen`.
  address.family = AF_INET;
  address.addrlen = sizeof sin;
  std::memcpy(&address.addr, &sin, sizeof sin);
  return true;
}

// The last gate before a connection: only an address that passed the check
// is dialled, whatever curl resolved or was told.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto target = from_sockaddr(&address->addr);
  // The check applies to the address curl wants to reach, before routing, and compares the IP
  // without the port.
  if (!target || !ex.allowed.contains(target->ip)) return CURL_SOCKET_BAD;
  auto routed = ex.network->route(*target);
  if (!routed) return CURL_SOCKET_BAD;
  // An unchanged route leaves curl's own address alone, which is how IPv6 targets get through. A
  // route that differs in address or port has to be written back, and that works for IPv4 alone.
  if (*routed != *target && !to_sockaddr(*routed, *address)) return CURL_SOCKET_BAD;
  // Reads `address` after a possible rewrite, so the family fits the routed target. SOCK_CLOEXEC
  // keeps the descriptor out of programs started later.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Builds curl's "host:port:address,address" form. IPv6 addresses are bracketed to keep their
// colons apart from the separators. The port must be the one the request uses, since curl matches
// host and port together.
std::string resolve_entry(const Pinned& pin, std::uint16_t port) {
  std::string addresses;
  for (const auto& a : pin.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += a.ip.v6 ? fmt::format("[{}]", a.ip.text()) : a.ip.text();
  }
  return fmt::format("{}:{}:{}", pin.host, port, addresses);
}

}  // namespace

std::variant<GetReply, GetFailure> get_pinned(const ParsedUrl& url,
                                              const std::optional<Pinned>& pin,
                                              const GetOptions& options, const Network& network) {
  // Global setup runs once per process, and a static local makes that thread-safe. A failure is
  // remembered, so later calls also end in ClientBuild.
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  std::unique_ptr<CURL, EasyDeleter> easy(initialised ? curl_easy_init() : nullptr);
  if (!easy)
    return GetFailure{GetFailure::Kind::ClientBuild, "the HTTP client could not be set up"};

  Exchange ex;
  ex.options = &options;
  ex.network = &network;
  if (pin) {
    // With a pin, the addresses come from the pin alone. Without one, a host that is no literal
    // address leaves the set empty, and the connection is refused.
    for (const auto& a : pin->addresses) ex.allowed.insert(a.ip);
  } else if (auto ip = literal_ip(url.host)) {
    ex.allowed.insert(*ip);
  }
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  // curl keeps the pointer to this list instead of copying it, so it has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  if (pin) {
    const std::string entry = resolve_entry(*pin, port);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  const std::chrono::milliseconds timeout = network.timeout(options.timeout);
  // The fragment is the page's own business and never goes on the wire.
  const std::string target = url.text.substr(0, url.text.find('#'));

  // Zeroed so that the first byte shows afterwards whether curl wrote a message of its own.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  const std::string agent(kUserAgent);
  // The chain stops at the first option that cannot be set, and the request is then not sent, so
  // it never runs with part of its restrictions missing. Redirects stay off because a new location
  // needs its own check and pin; the caller finds it in the head.
  bool ok =
      curl_easy_setopt(c, CURLOPT_URL, target.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      // An empty proxy turns off every proxy, the environment's too:
      // a proxy would resolve the name itself and bypass the pin.
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex) == CURLE_OK &&
      (!resolve || curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK);
  if (!ok) return GetFailure{GetFailure::Kind::ClientBuild, "the HTTP client could not be set up"};

  const CURLcode rc = curl_easy_perform(c);
  // Falls back to curl's general text for the code when the buffer stayed empty.
  const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);

  // The finished head separates GetFailure from GetReply. A time-out before it is a Timeout
  // failure; the same time-out while the body arrives becomes a BodyError in a reply that still
  // carries the head.
  if (!ex.head_done) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return GetFailure{GetFailure::Kind::Timeout, text};
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
      return GetFailure{GetFailure::Kind::Connect, text};
    return GetFailure{GetFailure::Kind::Other, rc == CURLE_OK ? "no response" : text};
  }
  GetReply reply;
  reply.head = std::move(ex.head);
  reply.body_read = ex.body_read;
  // Must come before the test of `rc`, because stopping at the limit also makes curl report an
  // error.
  if (ex.too_large) {
    reply.body_failure = *ex.too_large;
  } else if (ex.body_read && rc != CURLE_OK) {
    reply.body_failure = BodyError{text};
  } else {
    // Also reached when the caller declined the body: `rc` is an error there, but `body_read` is
    // false, so the reply has an empty body and no failure.
    reply.body = std::move(ex.body);
  }
  return reply;
}

// The views point to string literals and stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Covers unlisted codes as well as the 0 that on_header leaves for an unreadable status line.
    default:
      return "";
  }
}

}  // namespace zarn::web_fetch
