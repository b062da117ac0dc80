/*
 * Performs one blocking GET with libcurl and returns the reply or a classified error. http_get
 * sets the options and runs the transfer; meanwhile curl calls on_header and on_body, which share
 * a Transfer on http_get's stack. The header callback remembers the announced length, the body
 * callback enforces the size cap and reports progress. An HTTP error status such as 404 is still a
 * reply, with its status filled in.
 */
#include "shell/http_get.hpp"

#include <curl/curl.h>

#include <climits>
#include <memory>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::shell {
namespace {

// State of one request, reached by both callbacks through curl's user pointer. It must outlive
// curl_easy_perform.
struct Transfer {
  const GetOptions* options;
  GetReply reply;
  std::optional<std::string> content_length;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts the headers of another reply (a redirect).
  if (line.starts_with("HTTP/")) t->content_length.reset();
  if (auto field = tools::text::header_field(line); field && field->name == "content-length")
    t->content_length = std::move(field->value);
  // Any other count would make curl abort the transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8 bytes
  // held, a chunk of 3 is refused whole.
  if (t->options->max_bytes && t->reply.body.size() + n > *t->options->max_bytes) {
    t->too_large = true;
    return 0;  // curl stops with a write error
  }
  t->reply.body.append(data, n);
  if (t->options->on_chunk) {
    // Receives the size of this chunk, not the running sum, and the total only if the announced
    // length parses.
    t->options->on_chunk(
        n, t->content_length ? parse_content_length(*t->content_length) : std::nullopt);
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

// Accepts decimal digits with at most one leading "+". Empty text, a lone "+", blanks and other
// signs give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With total 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX, while a digit 6 lowers the limit by one and is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::expected<GetReply, GetError> http_get(const std::string& url, const GetOptions& options) {
  // Runs once per process; if it fails, every later call reports that curl is not available.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, EasyDeleter> easy(initialised ? curl_easy_init() : nullptr);
  if (!easy) return std::unexpected(GetError{GetError::Kind::Transport, "curl is not available"});
  CURL* c = easy.get();
  Transfer t{&options, {}, std::nullopt, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Curl does not copy this list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (options.accept) {
    headers.reset(curl_slist_append(nullptr, fmt::format("Accept: {}", *options.accept).c_str()));
  }
  const char* protocols = options.https_only ? "https" : "http,https";
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return std::unexpected(GetError{GetError::Kind::InvalidUrl, "the URL is not valid"});
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zarn-desktop");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects obey the same limit, so an https-only request cannot be led to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  const std::uint64_t cap = static_cast<std::uint64_t>(LONG_MAX);
  // Curl takes a long, and 0 means no time limit; a value too large for a long therefore becomes
  // unlimited.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(options.timeout_ms > cap ? 0 : options.timeout_ms));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  // An announced length above the cap ends the request before its body.
  if (options.max_bytes && *options.max_bytes <= static_cast<std::uint64_t>(LLONG_MAX)) {
    // Covers only announced lengths, and curl reads 0 as no limit; on_body enforces the cap in
    // those cases.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_bytes));
  }

  const CURLcode result = curl_easy_perform(c);
  // Comes before the general check, because a stop by on_body reaches us as a write error and
  // would be reported as Transport.
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(GetError{GetError::Kind::TooLarge, "the body is larger than allowed"});
  }
  if (result == CURLE_URL_MALFORMAT) {
    return std::unexpected(GetError{GetError::Kind::InvalidUrl, "the URL is not valid"});
  }
  if (result != CURLE_OK) {
    // The error buffer has the more specific text, but curl may leave it empty.
    return std::unexpected(
        GetError{GetError::Kind::Transport, errbuf[0] ? errbuf : curl_easy_strerror(result)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  if (t.content_length) t.reply.total = parse_content_length(*t.content_length);
  return std::move(t.reply);
}

}  // namespace zarn::shell
