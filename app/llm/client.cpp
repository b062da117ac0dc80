/*
 * Provides what the client's requests are built from: the HTTP client and its time-out, the
 * headers and URL, the waiter and the request lock. with_subscription() puts these together into a
 * client, and base_request() followed by apply_auth() gives a request ready to post. Waiting and
 * locking both poll the caller's cancel flag in 25 ms slices, since neither a sleep nor a mutex
 * can be interrupted by an atomic flag.
 */
#include "app/llm/client.hpp"

#include <thread>

#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent::llm_client {
namespace {

// Has no state, which is why one instance can serve all clients and threads.
class SleepingWaiter final : public Waiter {
 public:
  bool wait(std::chrono::milliseconds duration, const std::atomic<bool>* cancel) const override {
    using namespace std::chrono;
    // The deadline is fixed once, so late wake-ups do not add up. A wait of 60 ms sleeps about 25,
    // 25 and 10 ms.
    const auto until = steady_clock::now() + duration;
    for (;;) {
      // Read before the clock, so a flag already set gives false even for a wait of zero.
      if (detail::is_cancelled(cancel)) return false;
      const auto now = steady_clock::now();
      if (now >= until) return true;
      // Slices of 25 ms: a cancel ends the wait within that time.
      std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(25)));
    }
  }
};

}  // namespace

std::shared_ptr<const Waiter> sleeping_waiter() {
  static const auto waiter = std::make_shared<const SleepingWaiter>();
  return waiter;
}

// "+30" gives 30 and "0" gives 0, while "", "+", "-5", " 30" and "30s" all fall back to the
// default.
std::uint64_t read_timeout_seconds(const env::Lookup& lookup) {
  auto value = lookup("ZARN_TIMEOUT");
  if (!value) return kDefaultTimeoutSeconds;
  std::string_view v = *value;  // taken as it is: no trimming
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultTimeoutSeconds;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultTimeoutSeconds;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a digit 5 still fits and
    // gives exactly UINT64_MAX, while a digit 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return kDefaultTimeoutSeconds;
    n = n * 10 + d;
  }
  return n;
}

std::shared_ptr<const http::Client> build_http_client() {
  http::Config config;
  config.user_agent = std::string(kUserAgent);
  const std::uint64_t seconds = read_timeout_seconds();
  // Beyond this the time-out cannot run out within any process lifetime.
  config.timeout_ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  config.keepalive_idle_seconds = 30;
  return http::Client::create(std::move(config));
}

std::string idempotency_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "zarn-";
  // High half first, so byte 0xA3 becomes "a3"; 16 bytes give the 32 digits.
  for (auto b : uuid::random_v4()) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  return key;
}

LlmClient LlmClient::with_subscription(std::string_view base_url, std::string token) {
  LlmClient c;
  c.http = build_http_client();
  c.token = std::move(token);
  c.base_url = std::string(base_url);
  // A new lock starts a new family: only copies of this client wait for each other, not clients
  // from another call.
  c.request_lock = std::make_shared<std::timed_mutex>();
  c.waiter = sleeping_waiter();
  return c;
}

void LlmClient::apply_auth(http::Request& request) const {
  request.headers.push_back({"authorization", "Bearer " + token, true});
  request.headers.push_back({"x-zarn-context-policy", "v2", false});
}

ApiRequest LlmClient::prepare_message_request(std::vector<Message> messages,
                                              std::vector<ToolDef> tools,
                                              std::vector<SystemBlock> system) const {
  return ApiRequest{
      model, 4096, std::move(system), std::move(messages), std::move(tools), Thinking{"disabled"}};
}

std::string LlmClient::endpoint_url(std::string_view path) const {
  // Base "host//" with path "/v1/messages" gives "host/v1/messages". The path must bring its own
  // leading slash.
  std::string_view base = base_url;
  // "/" is a single byte that never occurs inside a multi-byte character.
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

namespace detail {

bool is_cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

std::optional<RequestHold> RequestHold::take(const std::shared_ptr<std::timed_mutex>& lock,
                                             const std::atomic<bool>* cancel) {
  for (;;) {
    if (is_cancelled(cancel)) return std::nullopt;
    // Without a flag there is nothing to poll, so a plain blocking lock is enough.
    if (cancel == nullptr) {
      lock->lock();
      return RequestHold(lock.get());
    }
    if (lock->try_lock_for(std::chrono::milliseconds(25))) {
      // The flag may have been set during the wait. No RequestHold exists yet, so the lock must be
      // released by hand.
      if (is_cancelled(cancel)) {
        lock->unlock();
        return std::nullopt;
      }
      // The hold keeps a bare pointer, so the mutex must outlive it, and it must be destroyed on
      // the thread that took the lock.
      return RequestHold(lock.get());
    }
  }
}

// Adds no credentials; the caller follows it with apply_auth().
http::Request base_request(const LlmClient& client, std::string_view path, std::string body) {
  http::Request r;
  r.url = client.endpoint_url(path);
  r.headers.push_back({"anthropic-version", "2023-06-01", false});
  r.headers.push_back({"content-type", "application/json", false});
  r.body = std::move(body);
  return r;
}

}  // namespace detail
}  // namespace zarn::agent::llm_client
