/*
 * Serves a small HTTP or HTTPS service on loopback and remembers the requests it handles. Every
 * route goes through add_route, which wraps its handler in dispatch: the request is recorded, the
 * script is asked for a reply, and the handler runs only if there is none. The messages handler
 * then forwards to a real service or answers through the responder. Handlers run on server
 * threads, so the recorded requests, manifest, packages, notice feed and stopping flag share one
 * mutex. Routes must exist before start(); stop() wakes waiting handlers, then joins the serving
 * thread.
 */
#include "devservice/service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devservice/image_tokens.hpp"
#include "devservice/responder.hpp"

namespace zarn::devservice {
namespace {

// Changes ASCII letters only, whatever the locale: "X-Api-Key" becomes "x-api-key".
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

void send_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The image policy the app accepts: version "zarn-images-v2", inline images.
// Its bounds of one image are those by which the estimate counts an image.
const std::string& model_capabilities() {
  // Doubled braces print as single ones; the two lone pairs take the edge and pixel bounds, in
  // that order.
  static const std::string policy = fmt::format(
      R"({{"policyVersion":"zarn-images-v2","images":{{"enabled":true,"transport":"inline",)"
      R"("mediaTypes":["image/png","image/jpeg"],"maxPerMessage":3,"maxPerRequest":6,)"
      R"("maxBytes":2097152,"maxTotalBytes":6291456,"maxRequestBytes":16777216,"maxEdge":{},)"
      R"("maxPixels":{},"recentMessages":2}}}})",
      image_tokens::kMaxEdge, image_tokens::kMaxPixels);
  return policy;
}

// Posts the body to the real service and copies its answer back; a
// transport failure is a 502 with a service error the app understands.
void forward_messages(const Forward& forward, std::string body, httplib::Response& res) {
  std::string origin = forward.url;
  std::string prefix;
  if (auto scheme = origin.find("://"); scheme != std::string::npos) {
    // Skipping the three characters of "://" keeps the scheme's own slashes from matching.
    if (auto slash = origin.find('/', scheme + 3); slash != std::string::npos) {
      prefix = origin.substr(slash);
      origin.resize(slash);
    }
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (forward.model) {
    // A body that is no JSON object passes on unchanged, for the real service to judge.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
      parsed["model"] = *forward.model;
      body = parsed.dump();
    }
  }
  httplib::Client client(origin);
  client.set_read_timeout(600, 0);
  // The incoming headers are not copied, so the app's bearer token is not sent on.
  httplib::Headers headers{{"x-api-key", forward.key}, {"anthropic-version", "2023-06-01"}};
  auto answer = client.Post(prefix + "/v1/messages", headers, body, "application/json");
  // Empty only when no HTTP answer arrived; an error status such as 429 is an answer and is copied
  // below.
  if (!answer) {
    send_json(res, 502,
              R"({"error":{"type":"gateway_unavailable","message":"forwarding failed"}})");
    return;
  }
  res.status = answer->status;
  // The app reads how long a busy service asks it to wait.
  if (answer->has_header("retry-after"))
    res.set_header("retry-after", answer->get_header_value("retry-after"));
  res.set_content(answer->body, "application/json");
}

}  // namespace

std::optional<Forward> forward_from_environment() {
  const char* url = std::getenv("ZARN_DEVSERVICE_FORWARD_URL");
  // An empty URL counts as unset. An empty model does too, which leaves the request's own model in
  // place.
  if (url == nullptr || *url == '\0') return std::nullopt;
  Forward forward{url, "", std::nullopt};
  if (const char* key = std::getenv("ZARN_DEVSERVICE_FORWARD_KEY")) forward.key = key;
  if (const char* model = std::getenv("ZARN_DEVSERVICE_FORWARD_MODEL"); model && *model)
    forward.model = model;
  return forward;
}

// options_ is declared before accounts_, so the accounts are built from the member already filled,
// not from the moved-from parameter.
DevService::DevService(Options options)
    : options_(std::move(options)), accounts_(std::make_unique<Accounts>(options_.accounts)) {
  if (options_.tls) {
    // A certificate that fails to load is not reported here; start() finds out through is_valid().
    server_ = std::make_unique<httplib::SSLServer>(options_.tls->cert_file.c_str(),
                                                   options_.tls->key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Headers and body go out as separate writes; without this the body waits
  // for the client's delayed acknowledgement (tens of milliseconds a reply).
  server_->set_tcp_nodelay(true);

  add_route("POST", "/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    // Forwarding comes before parsing, so the real service also gets bodies that the local path
    // would refuse.
    if (options_.forward) {
      forward_messages(*options_.forward, req.body, res);
      return;
    }
    // With exceptions off, bad JSON yields a discarded value; valid JSON that is no object, such
    // as [], gets the same 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      send_json(res, 400, R"({"error":{"type":"invalid_request","message":"body is not JSON"}})");
      return;
    }
    try {
      send_json(res, 200, responder::reply_to(body).dump());
    } catch (const nlohmann::json::exception&) {
      send_json(res, 400, R"({"error":{"type":"invalid_request","message":"unexpected body"}})");
    }
  });
  add_route(
      "POST", "/v1/context/estimate", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        // Counts from the raw body, and locally even when messages are forwarded.
        send_json(res, 200, responder::estimate_for(responder::input_tokens(req.body)).dump());
      });
  // The release channel and the notice feed, public like the real ones.
  add_route("GET", "/downloads/latest.json",
            [this](const httplib::Request&, httplib::Response& res) {
              std::lock_guard lock(mutex_);
              if (!update_manifest_) {
                res.status = 204;
                return;
              }
              send_json(res, 200, *update_manifest_);
            });
  // Routes are tried in the order they were added. This pattern also matches latest.json, so it
  // must come after that route.
  add_route("GET", R"(/downloads/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(mutex_);
              auto it = packages_.find(req.matches[1]);
              if (it == packages_.end()) {
                res.status = 404;
                return;
              }
              res.status = 200;
              res.set_content(it->second, "application/octet-stream");
            });
  add_route("GET", "/notices.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    send_json(res, 200, notice_feed_);
  });
  // Needs server_ to exist already, since add_route registers on it.
  accounts_->install(*this);
  add_route("GET", "/v1/model-capabilities",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (!authorized(req, res)) return;
              send_json(res, 200, model_capabilities());
            });
}

// Destroying a joinable std::thread ends the process, and the serving thread uses members of this
// object.
DevService::~DevService() { stop(); }

void DevService::set_update_manifest(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  update_manifest_ = std::move(body);
}

void DevService::put_package(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  packages_[name] = std::move(bytes);
}

void DevService::set_notice_feed(std::string body) {
  std::lock_guard lock(mutex_);
  notice_feed_ = std::move(body);
}

// The closure owns copies of path and handler, so they outlive this call. Any method other than
// the three named registers as POST.
void DevService::add_route(const std::string& method, const std::string& path, Handler handler) {
  auto route = [this, path, handler = std::move(handler)](const httplib::Request& req,
                                                          httplib::Response& res) {
    dispatch(path, handler, req, res);
  };
  if (method == "GET") {
    server_->Get(path, route);
  } else if (method == "DELETE") {
    server_->Delete(path, route);
  } else if (method == "PUT") {
    server_->Put(path, route);
  } else {
    server_->Post(path, route);
  }
}

// Binds on the caller's thread, so a bind failure is returned from here and port_ is set before
// serving begins.
Result<void> DevService::start() {
  if (!is_loopback(options_.host))
    return fail(
        fmt::format("the stand-in service listens on loopback only, not {}", options_.host));
  if (!server_->is_valid()) return fail("the TLS certificate or key could not be loaded");
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return fail("could not bind a loopback port");
  } else {
    if (!server_->bind_to_port(options_.host, options_.port))
      return fail(fmt::format("could not bind {}:{}", options_.host, options_.port));
    port_ = options_.port;
  }
  // Ends the wait below if listening fails at once. It is shared because the thread may write it
  // long after start() has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    ended->store(true);
  });
  // stop() only reaches a server that is already accepting; wait for that so
  // an immediate stop cannot leave the accept loop running.
  while (!server_->is_running() && !ended->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// The flag is set under the lock so that a handler about to wait cannot miss the wake-up. Waking
// comes before the join, which would otherwise hang on a stalled handler. A second call finds
// nothing to join.
void DevService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Meaningful only after start() has succeeded; until then the port is 0.
std::string DevService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

std::vector<RecordedRequest> DevService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the path as requested, so a package counts under its own name and not under the route's
// pattern.
std::size_t DevService::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) ++n;
  return n;
}

bool DevService::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: true if stopping, false once the time has passed,
  // hence the negation. The mutex is free during the wait, so other requests go on.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

// Sends the 401 itself, so a caller only has to return on false.
bool DevService::authorized(const httplib::Request& req, httplib::Response& res) const {
  const auto auth = req.get_header_value("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The strict size comparison refuses "Bearer " with nothing after it. The prefix is
  // case-sensitive.
  bool ok = auth.size() > kBearer.size() && std::string_view(auth).starts_with(kBearer);
  if (ok && options_.accepted_token) ok = auth.substr(kBearer.size()) == *options_.accepted_token;
  if (!ok) send_json(res, 401, R"({"error":{"type":"login_required"}})");
  return ok;
}

void DevService::dispatch(const std::string& path, const Handler& fallback,
                          const httplib::Request& req, httplib::Response& res) {
  {
    // Recorded before any reply, so stalled and unauthorized requests count too.
    RecordedRequest r{req.method, req.path, {}, req.body};
    // emplace does not overwrite, so a repeated header keeps its first value.
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  // Looked up by the route's registered path, which for packages is the pattern itself. A scripted
  // reply skips the token check, which lives in the handlers.
  auto scripted = script_.take(path);
  if (!scripted) {
    fallback(req, res);
  } else {
    if (scripted->stall) {
      std::unique_lock lock(mutex_);
      // No timeout: only stop() ends a stall.
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (scripted->delay.count() > 0 && !pause(scripted->delay)) return;
    // A future cannot be woken through wake_, so it is polled, and a stop is noticed after about
    // 10 ms.
    if (scripted->release.valid()) {
      while (scripted->release.wait_for(std::chrono::milliseconds(10)) !=
             std::future_status::ready) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
    }
    res.status = scripted->status;
    for (const auto& [name, value] : scripted->headers) res.set_header(name, value);
    if (scripted->cut_body) {
      // The provider runs after dispatch has returned, so it shares ownership of its own copy of
      // the body.
      auto body = std::make_shared<std::string>(scripted->body);
      // Promises more than it sends: a 10-byte body announces 21, so the client sees a cut reply.
      // The extra 1 keeps this true for an empty body.
      res.set_content_provider(body->size() * 2 + 1, scripted->content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body->size())
                                   sink.write(body->data() + offset, body->size() - offset);
                                 return offset < body->size();  // then drop the connection
                               });
    } else if (scripted->chunked) {
      auto body = std::make_shared<std::string>(scripted->body);
      res.set_chunked_content_provider(
          scripted->content_type, [body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            // The offset counts bytes already sent: a 40000-byte body goes out as 16384, 16384 and
            // 7232.
            const size_t n = std::min<size_t>(16 * 1024, body->size() - offset);
            return sink.write(body->data() + offset, n);
          });
    } else {
      res.set_content(scripted->body, scripted->content_type);
    }
  }
  // Stalls, and waits ended by stopping, return earlier and leave no line.
  if (options_.log)
    std::fprintf(stderr, "[devservice] %s %s %d\n", req.method.c_str(), req.path.c_str(),
                 res.status);
}

}  // namespace zarn::devservice
