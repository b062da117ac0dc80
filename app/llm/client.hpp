// The only client of the LLM service: token, base URL, model ids, the request
// lock shared by every copy, and the HTTP client; the message, estimate and
// summary requests with their retries and cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/env.hpp"
#include "app/llm/context.hpp"
#include "app/llm/errors.hpp"
#include "app/llm/http.hpp"
#include "app/llm/request.hpp"
#include "app/llm/response.hpp"

namespace zarn::agent::llm_client {

inline constexpr std::string_view kUserAgent = "zarn-desktop/2.5.42 (macos)";
inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kEstimatePath = "/v1/context/estimate";
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 620;

// Waits between the attempts of a request. The application's waiter sleeps in
// slices of at most 25 ms so that a cancel ends the wait; tests give one that
// records the waits instead of sleeping.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // False when `cancel` was set before the wait was over.
  virtual bool wait(std::chrono::milliseconds duration, const std::atomic<bool>* cancel) const = 0;
};
std::shared_ptr<const Waiter> sleeping_waiter();

// The whole-request time-out from ZARN_TIMEOUT: a whole number of seconds
// with an optional leading "+", anything else 620.
std::uint64_t read_timeout_seconds(const env::Lookup& lookup = env::environment);

// A new HTTP client with the fixed user agent, no redirects, keep-alive and
// the time-out from ZARN_TIMEOUT; nothing when it cannot be built.
std::shared_ptr<const http::Client> build_http_client();

// "zarn-" and 32 lower-case hexadecimal digits of a fresh UUID v4.
std::string idempotency_key();

template <class T>
using ClientResult = std::expected<T, ClientError>;

// Copies share the request lock and (until one is given another) the HTTP
// client; each copy has its own strings. Every request operation holds the
// request lock for its whole length, so one client family sends one request
// at a time. Operations may be called from any thread.
class LlmClient {
 public:
  std::string token;     // empty: nobody signed in; every request fails first
  std::string base_url;  // with or without trailing slashes
  std::string model = "zarn";
  std::string auxiliary_model = "zarn";
  std::shared_ptr<std::timed_mutex> request_lock;
  std::shared_ptr<const http::Client> http;  // null when building failed
  std::shared_ptr<const Waiter> waiter;

  static LlmClient with_subscription(std::string_view base_url, std::string token);

  // Adds "authorization" (marked sensitive) and "x-zarn-context-policy".
  void apply_auth(http::Request& request) const;
  ApiRequest prepare_message_request(std::vector<Message> messages, std::vector<ToolDef> tools,
                                     std::vector<SystemBlock> system) const;
  // `base_url` without its trailing slashes, then the path.
  std::string endpoint_url(std::string_view path) const;

  // Up to three attempts with one idempotency key; see the retry table.
  ClientResult<Response> send_message_request(const ApiRequest& request) const;
  ClientResult<Response> send_message(std::vector<Message> messages, std::vector<ToolDef> tools,
                                      std::vector<SystemBlock> system) const;
  // Raced against `cancel` (tested at least every 25 ms): nothing when the
  // flag won; the exchange in flight is stopped and the lock released.
  ClientResult<std::optional<Response>> send_message_request_cancellable(
      const ApiRequest& request, const std::atomic<bool>& cancel) const;
  ClientResult<std::optional<Response>> send_message_cancellable(
      std::vector<Message> messages, std::vector<ToolDef> tools, std::vector<SystemBlock> system,
      const std::atomic<bool>& cancel) const;

  // One attempt, no retries.
  ClientResult<context::ContextSnapshot> estimate_context(const ApiRequest& request) const;
  ClientResult<std::optional<context::ContextSnapshot>> estimate_context_cancellable(
      const ApiRequest& request, const std::atomic<bool>& cancel) const;
  // The same two with the request already written (`write_request`), so a
  // turn's round writes its large body once for its estimate and its send.
  ClientResult<std::optional<context::ContextSnapshot>> estimate_context_body_cancellable(
      std::string_view body, const std::atomic<bool>& cancel) const;
  ClientResult<std::optional<Response>> send_message_body_cancellable(
      std::string_view body, const std::atomic<bool>& cancel) const;

  ClientResult<std::string> generate_session_summary(std::string_view transcript) const;
  ClientResult<std::string> generate_context_summary(
      std::string_view history, std::optional<std::string_view> previous_summary) const;
  // The same raced against `cancel` (tested at least every 25 ms): nothing
  // when the flag won; the request lock is released either way.
  ClientResult<std::optional<std::string>> generate_context_summary_cancellable(
      std::string_view history, std::optional<std::string_view> previous_summary,
      const std::atomic<bool>* cancel) const;

  static std::string request_error_detail(std::uint16_t status, std::string_view body,
                                          std::optional<std::uint64_t> retry_after,
                                          std::optional<std::string_view> step,
                                          const http::Headers& headers) {
    return errors::request_error_detail(status, body, retry_after, step, headers);
  }
  static std::string request_error(std::uint16_t status, std::string_view body) {
    return errors::request_error(status, body);
  }
};

namespace detail {
// Holds the request lock; taking it gives up when `cancel` is set.
class RequestHold {
 public:
  // Nothing when the cancel flag was set while waiting.
  static std::optional<RequestHold> take(const std::shared_ptr<std::timed_mutex>& lock,
                                         const std::atomic<bool>* cancel);
  RequestHold(RequestHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  RequestHold& operator=(RequestHold&&) = delete;
  ~RequestHold() {
    if (lock_) lock_->unlock();
  }

 private:
  explicit RequestHold(std::timed_mutex* lock) : lock_(lock) {}
  std::timed_mutex* lock_;
};

// The request every operation starts from: POST to the endpoint with
// "anthropic-version" and "content-type".
http::Request base_request(const LlmClient& client, std::string_view path, std::string body);
bool is_cancelled(const std::atomic<bool>* cancel);
}  // namespace detail

}  // namespace zarn::agent::llm_client
