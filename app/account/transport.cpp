/*
 * Performs one blocking HTTP request through libcurl's easy interface and sorts the result into a
 * reply or a kind of failure. send() builds the header list and sets the options; during the
 * transfer curl calls on_header and on_body, which both write into one Sink local to that call.
 * The sink becomes the outcome only after curl reports success, so a partial reply is never handed
 * out.
 */
#include "app/account/transport.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "zarn-tools/text/text.hpp"

namespace zarn::account::transport {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  Reply reply;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // The stored body never exceeds the cap, so the subtraction below cannot wrap. With 1,048,000
  // bytes held, 576 remain: a block of 576 is taken, one of 577 stops the transfer.
  const std::size_t n = size * count;
  // Anything short of n makes curl stop the transfer with a write error.
  if (n > kMaxReplyBodyBytes - sink->reply.body.size()) return 0;
  sink->reply.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a fresh header set.
    sink->reply.headers.clear();
    return size * count;
  }
  if (auto field = tools::text::header_field(line))
    sink->reply.headers.emplace_back(std::move(field->name), std::move(field->value));
  return size * count;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The view points into this Reply's own storage and holds only while its headers stay unchanged.
std::optional<std::string_view> Reply::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

Outcome send(const Exchange& exchange) {
  global_init();
  Outcome out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.failure = Failure::ClientUnavailable;
    return out;
  }
  CURL* h = curl.get();
  Sink sink;
  curl_slist* list = nullptr;
  if (exchange.json_body) list = curl_slist_append(list, "Content-Type: application/json");
  std::string authorization;
  if (exchange.bearer) {
    authorization = "Authorization: Bearer " + *exchange.bearer;
    list = curl_slist_append(list, authorization.c_str());
  }
  // curl prints no headers unless CURLOPT_VERBOSE is set, and it never is:
  // the authorization header stays out of every diagnostic.
  list = curl_slist_append(list, "Expect:");
  // curl keeps just the pointer to this list, so the list must live until the transfer has ended.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (exchange.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (exchange.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    if (exchange.json_body) {
      // curl does not copy this buffer; it stays valid because the exchange outlives the call. The
      // explicit size lets a body containing zero bytes go out whole.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.json_body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(exchange.json_body->size()));
    } else if (exchange.method == "POST") {
      // Without the empty body nothing here would select POST, and curl would fall back to GET.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no status line arrived, which is what tells NotSent from BodyUnreadable below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // Headers arrived but the body did not: the body is unreadable.
    out.failure = status > 0 ? Failure::BodyUnreadable : Failure::NotSent;
    return out;
  }
  sink.reply.status = static_cast<std::uint16_t>(status);
  out.reply = std::move(sink.reply);
  return out;
}

}  // namespace zarn::account::transport
