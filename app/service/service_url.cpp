/*
 * Turns the ZARN_SERVICE_URL setting into a normalised origin and holds it for the whole process.
 * init_settings trims the value, has parse check it and stores the result in g_url, which base_url
 * then reads. A base_url call that comes before init_settings gets the default, so start-up has to
 * settle the variable first.
 */
#include "app/service/service_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::service_url {
namespace {

SetOnce<std::string> g_url;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// curl_url_get allocates the string it returns and leaves it to the caller to release with
// curl_free, which accepts null.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

bool is_loopback(std::string host) {
  if (host == "localhost") return true;
  // curl returns an IPv6 host in its brackets, which inet_pton does not accept, so [::1] becomes
  // ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string message(std::string_view text, std::string_view why) {
  return fmt::format(
      "ZARN_SERVICE_URL must be an https origin, or an http origin on a loopback address "
      "(got \"{}\": {})",
      text, why);
}

// curl reports an absent user, port or query as an error code, which becomes nullopt here, so
// callers can test for presence.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  CurlString s;
  if (curl_url_get(url, which, &s.p, 0) != CURLUE_OK || s.p == nullptr) return std::nullopt;
  return std::string(s.p);
}

}  // namespace

std::expected<std::string, std::string> parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(message(text, "the URL could not be read"));
  const std::string input(text);
  if (input.find_first_of(" \t\r\n") != std::string::npos ||
      input.find("://") == std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK)
    return std::unexpected(message(text, "not a URL"));
  const std::string scheme =
      tools::text::ascii_lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = tools::text::ascii_lower(part(url.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return std::unexpected(message(text, "no host"));
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
    return std::unexpected(message(text, "credentials in the URL"));
  if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT))
    return std::unexpected(message(text, "a query or fragment"));
  const std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
  // curl gives "/" for a URL without a path, so a bare host and a trailing slash both pass, while
  // /v1 is refused.
  if (!path.empty() && path != "/") return std::unexpected(message(text, "a path"));
  if (scheme == "http") {
    if (!is_loopback(host))
      return std::unexpected(message(text, "http is allowed only on a loopback address"));
  } else if (scheme != "https") {
    return std::unexpected(message(text, "the scheme must be https"));
  }
  std::string origin = scheme + "://" + host;
  if (auto port = part(url.get(), CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = lookup("ZARN_SERVICE_URL");
  if (!value || env::trim_unicode_space(*value).empty()) {
    g_url.set(std::string(kDefaultServiceUrl));
    return {};
  }
  auto origin = parse(env::trim_unicode_space(*value));
  // A refused value returns before g_url is set.
  if (!origin) return std::unexpected(origin.error());
  g_url.set(std::move(*origin));
  return {};
}

const std::string& base_url() {
  return g_url.get_or_init([] { return std::string(kDefaultServiceUrl); });
}

}  // namespace zarn::service_url
