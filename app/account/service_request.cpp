/*
 * Sends one JSON request to the account service and turns the outcome into a JSON value or one
 * error code. request chooses the method, request_method adds the base URL and request_with does
 * the exchange. A reply outside 2xx goes through map_http_error_with_retry, which weighs the error
 * type in the body against the status. The one shared value, the test override of the URL, is
 * copied out under its mutex, so that lock is not held during the network call.
 */
#include "app/account/service_request.hpp"

#include <algorithm>
#include <mutex>

#include "app/account/auth.hpp"
#include "app/account/transport.hpp"
#include "app/service/service_errors.hpp"
#include "app/service/service_url.hpp"

namespace zarn::account {
namespace {

struct Override {
  std::mutex mutex;
  std::optional<std::string> url;
};
Override& override_cell() {
  static Override o;
  return o;
}

// Reads {"error": {"type": "..."}}. Another shape gives an empty string, which matches none of the
// types compared later.
std::string error_type(const std::optional<json::Value>& body) {
  if (!body || !body->is_object()) return {};
  auto e = body->find("error");
  if (e == body->end() || !e->is_object()) return {};
  auto t = e->find("type");
  if (t == e->end() || !t->is_string()) return {};
  return t->get<std::string>();
}

// A missing hint becomes 0 and a long one is capped: 7200 gives "rate_limited:3600".
std::string rate_limited(std::optional<std::uint64_t> retry_after) {
  return "rate_limited:" + std::to_string(std::min<std::uint64_t>(retry_after.value_or(0), 3600));
}

}  // namespace

// Trailing slashes are cut because the paths added to it begin with one.
std::string service_base_url() {
  std::string url;
  {
    auto& o = override_cell();
    std::lock_guard lock(o.mutex);
    url = o.url ? *o.url : service_url::base_url();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Remembers the value it replaces, so nested overrides must end in reverse order, as local objects
// do. The override holds for the whole process, not just this thread.
ScopedServiceUrl::ScopedServiceUrl(std::string url) {
  auto& o = override_cell();
  std::lock_guard lock(o.mutex);
  previous_ = std::exchange(o.url, std::move(url));
}

ScopedServiceUrl::~ScopedServiceUrl() {
  auto& o = override_cell();
  std::lock_guard lock(o.mutex);
  o.url = std::move(previous_);
}

// The first matching rule wins. Deletion and replacement codes are tested before the status
// because a 401 would otherwise turn them into a plain "login_required".
std::string map_http_error_with_retry(std::uint16_t status, const std::optional<json::Value>& body,
                                      std::optional<std::uint64_t> retry_after) {
  const std::string type = error_type(body);
  if (body) {
    if (auto limit = service_errors::limit_code(*body);
        limit && (*limit == "account_deleted" || *limit == "session_replaced"))
      return *limit;
  }
  if (type == "deletion_unavailable" || type == "confirmation_required") return type;
  if (type == "estimate_in_progress") return rate_limited(retry_after);
  if (status == 401 || status == 403) return "login_required";
  if (type == "images_disabled") return "images_unavailable";
  // Tested after 401 and 403 but before 429: a 429 with "attachment_rate_limited" keeps that code
  // and carries no seconds.
  static constexpr std::string_view kPassed[] = {
      "length_required",         "attachment_invalid",        "unsupported_content",
      "attachment_rate_limited", "attachment_limit_exceeded", "attachment_account_changed"};
  for (auto passed : kPassed)
    if (type == passed) return type;
  if (status == 429) return rate_limited(retry_after);
  return "service_unavailable";
}

Coded<json::Value> request_with(std::string_view base_url, std::string_view path,
                                std::string_view method, const std::optional<json::Value>& body,
                                std::optional<std::string_view> bearer) {
  transport::Exchange ex;
  ex.method = std::string(method);
  ex.url = std::string(base_url) + std::string(path);
  if (body) ex.json_body = body->dump();
  if (bearer) ex.bearer = std::string(*bearer);
  ex.timeout = std::chrono::seconds(10);
  auto out = transport::send(ex);
  if (!out.reply) return std::unexpected(std::string("service_unavailable"));
  const auto& reply = *out.reply;
  // With exceptions switched off a body that is not JSON comes back as a discarded value. On a 2xx
  // reply, an empty body included, that is an error.
  auto parsed = json::Value::parse(reply.body, nullptr, false);
  if (reply.status >= 200 && reply.status <= 299) {
    if (parsed.is_discarded()) return std::unexpected(std::string("invalid_service_response"));
    return parsed;
  }
  const auto retry = auth::retry_after_seconds(reply.header("retry-after"));
  std::optional<json::Value> error_body;
  // An error page in HTML counts as no body, so the status alone decides the code.
  if (!parsed.is_discarded()) error_body = std::move(parsed);
  return std::unexpected(map_http_error_with_retry(reply.status, error_body, retry));
}

Coded<json::Value> request_method(std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body,
                                  std::optional<std::string_view> bearer) {
  return request_with(service_base_url(), path, method, body, bearer);
}

Coded<json::Value> request(std::string_view path, const std::optional<json::Value>& body,
                           std::optional<std::string_view> bearer) {
  // The presence of a body decides, not its content: an empty JSON object is still sent with POST.
  return request_method(body ? "POST" : "GET", path, body, bearer);
}

}  // namespace zarn::account
