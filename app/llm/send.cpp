/*
 * Sends message and context-estimate requests and sorts what comes back into a value, a
 * ClientError or a cancellation. The public methods write the request into a body and hand it to
 * send_request or estimate; the plain ones pass no cancel flag and unwrap through plain_result,
 * the cancellable ones go through race, where a cancellation becomes an empty optional. Both paths
 * check the token and take the client's request lock before they post. Only message requests are
 * repeated.
 */
#include "app/llm/send.hpp"

#include <algorithm>
#include <variant>

#include "app/llm/client.hpp"

namespace zarn::agent::llm_client {

namespace send {
// The shift gives 1000 ms for attempt 1 and 2000 ms for attempt 2, so attempt must be at least 1.
// Retry-After is capped before it is multiplied, which also rules out overflow: on attempt 1, 7
// seconds gives 7000 ms and 60 seconds gives 10000 ms.
std::chrono::milliseconds retry_wait(int attempt, std::optional<std::uint64_t> retry_after) {
  const std::uint64_t backoff = 1000ull << (attempt - 1);
  const std::uint64_t asked = std::min(retry_after.value_or(0), kRetryAfterCapSeconds) * 1000;
  return std::chrono::milliseconds(std::max(backoff, asked));
}
}  // namespace send

namespace {

// Kept apart from ClientError so that race can report a cancellation as an empty optional and not
// as an error. It is also not http::Cancelled, which has to be translated where a post returns it.
struct Cancelled {};
template <class T>
using Raced = std::variant<T, ClientError, Cancelled>;

ClientError plain(std::string text) { return ClientError{Error{std::move(text)}}; }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

Raced<Response> send_request(const LlmClient& client, std::string_view body,
                             const std::atomic<bool>* cancel) {
  if (client.token.empty()) return ClientError{LlmError::make("not_signed_in")};
  // hold stays in scope until the function returns, so it spans the repeated attempts and the
  // waits between them.
  auto hold = detail::RequestHold::take(client.request_lock, cancel);
  if (!hold) return Cancelled{};
  // Made once, outside the loop, so that repeated attempts carry the same key. A fresh key for
  // each attempt would make a repeat look like a new request.
  const std::string key = idempotency_key();
  std::optional<ClientError> last_failure;
  std::optional<std::uint64_t> remembered_retry_after;
  const auto& waiter = client.waiter ? client.waiter : sleeping_waiter();

  for (int attempt = 0; attempt < send::kAttempts; ++attempt) {
    if (attempt > 0) {
      auto wait = send::retry_wait(attempt, remembered_retry_after);
      // A Retry-After counts for one wait only. If the first attempt is told 8 seconds and the
      // second breaks in transport, the waits are 8 s and then the plain 2 s.
      remembered_retry_after.reset();
      if (!waiter->wait(wait, cancel)) return Cancelled{};
    }
    if (!client.http) return ClientError{LlmError::make("provider_init_failed")};
    // Built anew for each attempt, so the headers added below do not pile up over the retries.
    auto http_request = detail::base_request(client, kMessagesPath, std::string(body));
    http_request.headers.push_back({"idempotency-key", key, false});
    client.apply_auth(http_request);
    auto outcome = client.http->post(http_request, cancel);
    if (std::holds_alternative<http::Cancelled>(outcome)) return Cancelled{};
    if (auto* failure = std::get_if<http::TransportError>(&outcome)) {
      auto error = turn_error::classify_transport(*failure, "messages");
      if (failure->timeout)
        return ClientError{std::move(error)};  // a silent service costs one time-out
      // Kept in case this was the last attempt; otherwise the next one may replace it.
      last_failure = ClientError{std::move(error)};
      continue;
    }
    auto& reply = std::get<http::Reply>(outcome);
    if (is_success(reply.status)) {
      if (reply.body_error) {
        // A body cut short is tried again, even when the time-out ran out.
        last_failure = ClientError{turn_error::classify_transport(*reply.body_error, "messages")};
        continue;
      }
      // A complete success body that cannot be read ends the call without another attempt, and the
      // reader's own message gives way to a fixed text.
      auto response = read_response(reply.body);
      if (!response) return plain("Provider returned an unsupported response.");
      return std::move(*response);
    }
    const auto retry_after = errors::parse_retry_after(reply.headers);
    // From here to the end of the loop body this name hides the parameter of the same name: it is
    // the reply's text, not the request's. A body cut short is replaced as a whole, so no
    // half-read JSON is examined.
    const std::string body = reply.body_error ? std::string("unknown error") : reply.body;
    const json::Value parsed = errors::parse_or_null(body);
    const auto type = errors::service_error_type(parsed);
    // The context-limit answers return before a retry is considered. This one builds its error
    // from the parsed reply, while the next two give just the bare code.
    if (type && *type == "context_limit_reached")
      return ClientError{errors::context_api_error(parsed)};
    if (type && *type == "request_too_large") return plain("context_limit_reached");
    if (errors::is_context_limit_error(reply.status, body)) return plain("context_limit_reached");
    // Status 429 alone is not enough: its type must be request_in_progress, or is_transient_outage
    // must accept the reply.
    const bool may_help = (reply.status == 429 && type && *type == "request_in_progress") ||
                          errors::is_transient_outage(reply.status, body);
    auto detail =
        errors::request_error_detail(reply.status, body, retry_after, "messages", reply.headers);
    remembered_retry_after = retry_after;
    // With three attempts, 0 and 1 may go round again, while attempt 2 falls through and returns
    // the detail itself.
    if (may_help && attempt < send::kAttempts - 1) {
      last_failure = plain(std::move(detail));
      continue;
    }
    return plain(std::move(detail));
  }
  // Reached only when the last attempt ended in a continue. Each continue in the loop sets
  // last_failure first, so the optional holds a value here; a new continue must do the same.
  return std::move(*last_failure);
}

// Follows the shape of send_request but posts once, without an idempotency key, so a failure goes
// straight back to the caller.
Raced<context::ContextSnapshot> estimate(const LlmClient& client, std::string_view body,
                                         const std::atomic<bool>* cancel) {
  if (client.token.empty()) return ClientError{LlmError::make("not_signed_in")};
  auto hold = detail::RequestHold::take(client.request_lock, cancel);
  if (!hold) return Cancelled{};
  if (!client.http) return ClientError{LlmError::make("provider_init_failed")};
  auto http_request = detail::base_request(client, kEstimatePath, std::string(body));
  client.apply_auth(http_request);
  auto outcome = client.http->post(http_request, cancel);
  if (std::holds_alternative<http::Cancelled>(outcome)) return Cancelled{};
  if (auto* failure = std::get_if<http::TransportError>(&outcome))
    return ClientError{turn_error::classify_transport(*failure, "estimate")};
  auto& reply = std::get<http::Reply>(outcome);
  const auto retry_after = errors::parse_retry_after(reply.headers);
  if (is_success(reply.status)) {
    if (reply.body_error)
      return ClientError{turn_error::classify_transport(*reply.body_error, "estimate")};
    // Repeated keys are tolerated here and the last one counts, whereas read_response refuses
    // them.
    auto parsed = json::parse(reply.body, json::Duplicates::LastWins);
    if (!parsed) {
      http::TransportError decode;
      decode.kind = http::ErrorKind::Decode;
      decode.text = "error decoding response body";
      decode.debug = "HttpError { kind: Decode }";
      // A fixed cause: the parser's message quotes the body, whose words
      // must not steer the classification (a "proxy" in it, say).
      decode.sources.push_back({"expected a JSON value", "Syntax", std::nullopt});
      return ClientError{turn_error::classify_transport(decode, "estimate")};
    }
    auto snapshot = context::ContextSnapshot::from_json(*parsed);
    if (!snapshot || !snapshot->is_valid()) return plain("context_estimate_unavailable");
    return std::move(*snapshot);
  }
  // A body cut short is treated as null, so no error type is read from half a reply.
  const json::Value value = reply.body_error ? json::Value() : errors::parse_or_null(reply.body);
  const auto type = errors::service_error_type(value);
  // Retry-After travels inside the code: 90 gives "rate_limited:90", none gives "rate_limited:0"
  // and 5000 is held at 3600. A 429 of another type goes on to context_api_error.
  if (reply.status == 429 && type && (*type == "estimate_in_progress" || *type == "rate_limited"))
    return plain("rate_limited:" +
                 std::to_string(std::min<std::uint64_t>(retry_after.value_or(0), 3600)));
  auto api = errors::context_api_error(value);
  if (api.code == "context_estimate_unavailable") {
    const bool gateway =
        reply.status == 502 || reply.status == 503 || reply.status == 504 || reply.status == 529;
    // A gateway status without an error type is reported as an outage, with the status in its
    // detail. When a type is present, or the status is another one, the estimate itself is called
    // unavailable.
    if (gateway && !type)
      return ClientError{
          turn_error::service_unavailable_error("estimate", reply.status, reply.headers)};
    return plain("context_estimate_unavailable");
  }
  return ClientError{std::move(api)};
}

template <class T>
ClientResult<T> plain_result(Raced<T> raced) {
  if (auto* v = std::get_if<T>(&raced)) return std::move(*v);
  if (auto* e = std::get_if<ClientError>(&raced)) return std::unexpected(std::move(*e));
  // Without a cancel flag nothing can cancel.
  return std::unexpected(plain("cancelled"));
}

// The race: the cancel watch is examined first at every wake-up, so a flag
// set before the start sends nothing and a reply that lands together with
// the cancel is dropped.
template <class T, class F>
ClientResult<std::optional<T>> race(const std::atomic<bool>& cancel, F&& run) {
  if (detail::is_cancelled(&cancel)) return std::optional<T>{};
  Raced<T> raced = run(&cancel);
  // The second look at the flag covers errors too: a run that fails while the flag is set comes
  // back as an empty optional and its ClientError is dropped.
  if (detail::is_cancelled(&cancel) || std::holds_alternative<Cancelled>(raced))
    return std::optional<T>{};
  if (auto* e = std::get_if<ClientError>(&raced)) return std::unexpected(std::move(*e));
  return std::optional<T>(std::move(std::get<T>(raced)));
}

}  // namespace

ClientResult<Response> LlmClient::send_message_request(const ApiRequest& request) const {
  return plain_result(send_request(*this, write_request(request), nullptr));
}

ClientResult<Response> LlmClient::send_message(std::vector<Message> messages,
                                               std::vector<ToolDef> tools,
                                               std::vector<SystemBlock> system) const {
  return send_message_request(
      prepare_message_request(std::move(messages), std::move(tools), std::move(system)));
}

ClientResult<std::optional<Response>> LlmClient::send_message_request_cancellable(
    const ApiRequest& request, const std::atomic<bool>& cancel) const {
  // The written body is a temporary that lives until the whole call has returned, so the view
  // passed on stays valid throughout.
  return send_message_body_cancellable(write_request(request), cancel);
}

ClientResult<std::optional<Response>> LlmClient::send_message_body_cancellable(
    std::string_view body, const std::atomic<bool>& cancel) const {
  // Capturing by reference is enough because race runs the lambda before it returns.
  return race<Response>(cancel,
                        [&](const std::atomic<bool>* c) { return send_request(*this, body, c); });
}

ClientResult<std::optional<Response>> LlmClient::send_message_cancellable(
    std::vector<Message> messages, std::vector<ToolDef> tools, std::vector<SystemBlock> system,
    const std::atomic<bool>& cancel) const {
  const ApiRequest request =
      prepare_message_request(std::move(messages), std::move(tools), std::move(system));
  return send_message_request_cancellable(request, cancel);
}

ClientResult<context::ContextSnapshot> LlmClient::estimate_context(
    const ApiRequest& request) const {
  return plain_result(estimate(*this, write_request(request), nullptr));
}

ClientResult<std::optional<context::ContextSnapshot>> LlmClient::estimate_context_cancellable(
    const ApiRequest& request, const std::atomic<bool>& cancel) const {
  return estimate_context_body_cancellable(write_request(request), cancel);
}

ClientResult<std::optional<context::ContextSnapshot>> LlmClient::estimate_context_body_cancellable(
    std::string_view body, const std::atomic<bool>& cancel) const {
  return race<context::ContextSnapshot>(
      cancel, [&](const std::atomic<bool>* c) { return estimate(*this, body, c); });
}

}  // namespace zarn::agent::llm_client
