// The local stand-in of the maker's service, served over loopback HTTP or
// HTTPS: scripted replies for tests, a rule-based model for local runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devservice/accounts.hpp"
#include "devservice/script.hpp"
#include "zarn-tools/base/error.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zarn::devservice {

struct TlsFiles {
  std::string cert_file;  // PEM chain of the server
  std::string key_file;   // PEM private key
};

// A real model service that speaks the same messages API; the stand-in
// hands it every unscripted POST /v1/messages.
struct Forward {
  std::string url;                   // origin with optional path prefix, e.g. "https://host"
  std::string key;                   // sent as "x-api-key"; never logged
  std::optional<std::string> model;  // replaces the request's "model" when set
};

// From ZARN_DEVSERVICE_FORWARD_URL, ZARN_DEVSERVICE_FORWARD_KEY and
// ZARN_DEVSERVICE_FORWARD_MODEL; nothing when no URL is set.
std::optional<Forward> forward_from_environment();

struct Options {
  std::string host = "127.0.0.1";  // loopback only
  int port = 0;                    // 0: any free port
  std::optional<TlsFiles> tls;
  // When set, only this bearer token is accepted; otherwise any non-empty one.
  std::optional<std::string> accepted_token;
  bool log = false;  // one line per request on standard error (never headers)
  AccountOptions accounts;
  std::optional<Forward> forward;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Built, then given extra routes, then started. Stopping (or destruction)
// ends stalls and delays at once, so a test never waits on a stalled handler.
class DevService {
 public:
  explicit DevService(Options options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Where later endpoints (sign-in, account, image policy, updates, notices)
  // plug in. Scripted replies for the path take precedence over the handler.
  // Only before start().
  void add_route(const std::string& method, const std::string& path, Handler handler);

  Result<void> start();
  void stop();

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}" or https
  Script& script() { return script_; }
  Accounts& accounts() { return *accounts_; }
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count(const std::string& path) const;

  // The update manifest at GET /downloads/latest.json (none: 204, no
  // update), the packages under /downloads/{name}, and the notice feed at
  // GET /notices.json (by default a valid feed without notices). Any thread.
  void set_update_manifest(std::optional<std::string> body);
  void put_package(const std::string& name, std::string bytes);
  void set_notice_feed(std::string body);

  // Sleeps up to `duration`; false when the service is stopping.
  bool pause(std::chrono::milliseconds duration);

 private:
  void dispatch(const std::string& path, const Handler& fallback, const httplib::Request& req,
                httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res) const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Script script_;
  std::unique_ptr<Accounts> accounts_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::optional<std::string> update_manifest_;
  std::map<std::string, std::string> packages_;
  std::string notice_feed_ = R"({"version":1,"notices":[]})";
};

}  // namespace zarn::devservice
