// Scripted replies of the stand-in service: a queue per endpoint that a test
// loads with statuses, headers, delays, stalls and malformed bodies.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::devservice {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Retry-After", "5"}
  // Waited before answering (ends early when the service stops).
  std::chrono::milliseconds delay{0};
  // Holds the request open without answering until the service stops.
  bool stall = false;
  // When set, the answer waits until the test makes this ready (or the
  // service stops): a reply that arrives exactly when the test wants it.
  std::shared_future<void> release;
  // Sends the headers and the body, then drops the connection before the
  // announced length (twice the body) has arrived.
  bool cut_body = false;
  // Sends the body in chunks of 16 KiB without announcing its length.
  bool chunked = false;

  static ScriptedReply json(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// Thread-safe: handlers take replies while the test adds more.
class Script {
 public:
  void push(const std::string& path, ScriptedReply reply);
  // The next scripted reply for the path, or nothing when its queue is empty.
  std::optional<ScriptedReply> take(const std::string& path);
  std::size_t pending(const std::string& path) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> queues_;
};

}  // namespace zarn::devservice
