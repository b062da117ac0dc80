// The address parser and the URL checks must never crash on hostile hosts,
// and an address they read must read back as itself: what the check judges
// is what a connection would dial.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/knowledge/url_checks.hpp"

using namespace zarn::web_fetch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = literal_ip(text)) {
    auto again = literal_ip(ip->text());
    if (!again || *again != *ip) std::abort();
    if (!ip->v6) {
      // The IPv4-mapped form must be judged exactly as the address itself.
      auto mapped = literal_ip("::ffff:" + ip->text());
      if (!mapped || is_blocked_ip(*mapped) != is_blocked_ip(*ip)) std::abort();
    }
  }
  auto probe = validate_probe_host(text);
  if (auto* host = std::get_if<std::string>(&probe)) {
    if (host->empty() || host->size() > 253 || host->front() == '-') std::abort();
    if (host->find_first_of(" \t\n/\\\"'`$;&|<>") != std::string::npos) std::abort();
  }
  for (std::string_view prefix : {"http://", "https://", ""}) {
    auto url = parse_url(std::string(prefix) + std::string(text));
    if (!url) continue;
    // A serialised URL reads back as itself, so a redirect base or the text
    // handed to the HTTP client names the host that was judged.
    auto again = parse_url(url->text);
    if (!again || again->text != url->text || again->host != url->host) std::abort();
    auto reason = check_url_static(*url);
    // A URL whose host is a blocked literal address must never pass.
    if (!reason && (url->scheme != "http" && url->scheme != "https")) std::abort();
    if (!reason) {
      if (auto ip = literal_ip(url->host); ip && is_blocked_ip(*ip)) std::abort();
    }
  }
  return 0;
}
