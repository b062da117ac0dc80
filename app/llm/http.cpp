/*
 * Sends one blocking HTTP POST at a time through libcurl and reports a reply, a structured
 * transport error or a cancellation. The client keeps one multi handle for its whole life, guarded
 * by a mutex, and each post attaches a fresh easy handle to it. While the transfer runs, callbacks
 * collect status, headers and body in a local Exchange. On failure that record tells whether the
 * headers had already arrived, which decides between an error and a reply with a broken body. Curl
 * codes, errno values and TLS results are translated into a chain of sources for later
 * classification.
 */
#include "app/llm/http.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::agent::llm_client::http {
namespace {

// Indexed by the numeric value of IoKind, so the order here must follow the enum exactly. A new
// kind needs its name at the same position and a larger array size; an entry left out would shift
// every later name.
constexpr std::array<std::string_view, 44> kIoNames = {"NotFound",
                                                       "PermissionDenied",
                                                       "ConnectionRefused",
                                                       "ConnectionReset",
                                                       "HostUnreachable",
                                                       "NetworkUnreachable",
                                                       "ConnectionAborted",
                                                       "NotConnected",
                                                       "AddrInUse",
                                                       "AddrNotAvailable",
                                                       "NetworkDown",
                                                       "BrokenPipe",
                                                       "AlreadyExists",
                                                       "WouldBlock",
                                                       "NotADirectory",
                                                       "IsADirectory",
                                                       "DirectoryNotEmpty",
                                                       "ReadOnlyFilesystem",
                                                       "FilesystemLoop",
                                                       "StaleNetworkFileHandle",
                                                       "InvalidInput",
                                                       "InvalidData",
                                                       "TimedOut",
                                                       "WriteZero",
                                                       "StorageFull",
                                                       "NotSeekable",
                                                       "QuotaExceeded",
                                                       "FileTooLarge",
                                                       "ResourceBusy",
                                                       "ExecutableFileBusy",
                                                       "Deadlock",
                                                       "CrossesDevices",
                                                       "TooManyLinks",
                                                       "InvalidFilename",
                                                       "ArgumentListTooLong",
                                                       "Interrupted",
                                                       "Unsupported",
                                                       "UnexpectedEof",
                                                       "OutOfMemory",
                                                       "InProgress",
                                                       "TooManyOpenFiles",
                                                       "InputOutputError",
                                                       "Other",
                                                       "Uncategorized"};

// What the callbacks have received so far for one transfer. It lives on the stack of post, and
// curl holds raw pointers to it until the easy handle is detached.
struct Exchange {
  std::string body;
  Headers headers;
  // Set once the blank line after a final status has been seen; from then on a failure counts as
  // one of the body.
  bool headers_done = false;
  long status = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.append(data, size * count);
  // curl takes any other count as a write error and aborts the transfer, so the full size must be
  // returned.
  return size * count;
}

// curl calls this once per header line, including the status line and the closing blank line. The
// data is not NUL-terminated, hence the view with an explicit length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): start over.
    ex->headers = Headers{};
    ex->headers_done = false;
    auto sp = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 200 OK" gives 200. A line
    // without a space gives 0.
    ex->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    // The blank line that ends an interim 1xx reply must not count, because the real headers are
    // still to come.
    if (ex->status >= 200) ex->headers_done = true;
    return line.size();
  }
  if (auto field = tools::text::header_field(line))
    ex->headers.add(std::move(field->name), std::move(field->value));
  return line.size();
}

// The structured description of a TLS failure, named as the turn error's
// TLS reasons name them, so the same failure yields the same reason whatever
// the TLS library's own wording.
std::string tls_description(CURLcode code, long verify_result, std::string_view message) {
  const std::string m = tools::text::ascii_lower(message);
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // OpenSSL's verify result is exact, so it is asked first; the message text only serves for
    // results not listed here.
    switch (verify_result) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "InvalidCertificate(Expired)";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "InvalidCertificate(NotValidYet)";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "InvalidCertificate(NotValidForName)";
      case X509_V_ERR_CERT_REVOKED:
        return "InvalidCertificate(Revoked)";
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "InvalidCertificate(BadSignature)";
      default:
        break;
    }
    if (m.find("subject name") != std::string::npos ||
        m.find("does not match") != std::string::npos)
      return "InvalidCertificate(NotValidForName)";
    return "InvalidCertificate(UnknownIssuer)";
  }
  // From here on only the wording is left to go by. The tests run from specific to general and
  // their order matters: "alert handshake failure" would also match the plain "alert" test, and
  // "bad certificate" the plain "certificate" test.
  if (m.find("wrong version number") != std::string::npos ||
      m.find("packet length too long") != std::string::npos)
    return "InvalidMessage(InvalidContentType)";
  if (m.find("protocol version") != std::string::npos ||
      m.find("unsupported protocol") != std::string::npos)
    return "PeerIncompatible(ProtocolVersion)";
  if (m.find("handshake failure") != std::string::npos) return "AlertReceived(HandshakeFailure)";
  if (m.find("unknown ca") != std::string::npos) return "AlertReceived(UnknownCA)";
  if (m.find("bad certificate") != std::string::npos) return "AlertReceived(BadCertificate)";
  if (m.find("alert") != std::string::npos) return "AlertReceived";
  if (m.find("certificate") != std::string::npos) return "InvalidCertificate(Other)";
  return "PeerMisbehaved";
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Builds the error from the outside in: text is the general statement and each entry in sources is
// a step closer to the cause. Cases that do not set kind keep the default of TransportError.
// errbuf may be null or empty, in which case curl's fixed text for the code is used.
TransportError describe(CURLcode code, long os_errno, long verify_result, const char* errbuf,
                        const Exchange& ex, std::string_view scheme) {
  TransportError e;
  e.url_scheme = std::string(scheme);
  std::string message = errbuf && *errbuf ? std::string(errbuf) : curl_easy_strerror(code);
  // curl names the host and sometimes the address in its messages; the
  // texts here end up only in classification, never in the shown detail.
  const bool after_headers = ex.headers_done;
  // Appends the operating system's reason as the innermost source. Zero means that no errno was
  // recorded, and then nothing is added. On Linux 111 gives the debug text Os { code: 111, kind:
  // ConnectionRefused, message: "Connection refused" }.
  auto add_io = [&](int number) {
    if (number == 0) return;
    SourceError io;
    io.text = std::strerror(number);
    io.io = io_kind_from_errno(number);
    io.debug = fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", number,
                           io_kind_name(*io.io), io.text);
    e.sources.push_back(std::move(io));
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.timeout = true;
      // The same time-out is a request failure before the headers are complete and a body failure
      // afterwards.
      e.kind = after_headers ? ErrorKind::Body : ErrorKind::Request;
      e.text = after_headers ? "error decoding response body" : "error sending request";
      e.sources.push_back({"operation timed out", "TimedOut", std::nullopt});
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      e.connect = true;
      e.text = "error sending request";
      e.sources.push_back({"client error (Connect)", "Connect", std::nullopt});
      e.sources.push_back({"dns error: " + message, "ResolveError", std::nullopt});
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    // Both proxy failures count as connect errors, but their source says "proxy error", so they
    // can be told apart from a failure to reach the server itself.
    case CURLE_PROXY:
      e.connect = true;
      e.text = "error sending request";
      e.sources.push_back({"proxy error: " + message, "Proxy", std::nullopt});
      break;
    case CURLE_COULDNT_CONNECT:
      e.connect = true;
      e.text = "error sending request";
      e.sources.push_back({"client error (Connect)", "Connect", std::nullopt});
      e.sources.push_back({message, "ConnectError", std::nullopt});
      add_io(static_cast<int>(os_errno));
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // The request could not be built from its URL. A scheme outside http and https also ends
      // here, as post allows only those two.
      e.kind = ErrorKind::Builder;
      e.text = "builder error";
      e.sources.push_back({message, "Builder", std::nullopt});
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = ErrorKind::Decode;
      e.text = "error decoding response body";
      e.sources.push_back({message, "Decode", std::nullopt});
      break;
    case CURLE_GOT_NOTHING:
      e.text = "error sending request";
      e.sources.push_back(
          {"connection closed before message completed", "IncompleteMessage", std::nullopt});
      break;
    case CURLE_PARTIAL_FILE:
      e.kind = ErrorKind::Body;
      e.text = "error decoding response body";
      e.sources.push_back(
          {"end of file before message length reached", "IncompleteMessage", std::nullopt});
      break;
    default:
      // A TLS failure once the headers are in is no longer a connect problem; it skips this block
      // and is reported as a body failure below.
      if (is_tls_code(code) && !after_headers) {
        e.connect = true;
        e.text = "error sending request";
        e.sources.push_back({"client error (Connect)", "Connect", std::nullopt});
        if (os_errno != 0 && code == CURLE_SSL_CONNECT_ERROR) {
          // The peer dropped the connection during the handshake: an I/O
          // failure, not a verdict on the certificate.
          add_io(static_cast<int>(os_errno));
        } else {
          // The message keeps curl's wording, while the debug text carries the stable reason, for
          // example Custom { kind: InvalidData, error: InvalidCertificate(Expired) }.
          auto reason = tls_description(code, verify_result, message);
          e.sources.push_back({message,
                               fmt::format("Custom {{ kind: InvalidData, error: {} }}", reason),
                               IoKind::InvalidData});
        }
        break;
      }
      e.kind = after_headers ? ErrorKind::Body : ErrorKind::Request;
      e.text = after_headers ? "error decoding response body" : "error sending request";
      // The number keeps codes without a case of their own apart: a receive error shows as
      // Curl(56).
      e.sources.push_back({message, fmt::format("Curl({})", static_cast<int>(code)), std::nullopt});
      // The errno is added only for send and receive errors, which come from the socket.
      if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) add_io(static_cast<int>(os_errno));
      break;
  }
  // Built last because it repeats the text chosen in the switch.
  e.debug = fmt::format("HttpError {{ kind: \"{}\" }}", e.text);
  return e;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared by all clients in the process, so that curl's global set-up runs once however many are
// created.
std::once_flag g_curl_init;

}  // namespace

std::string_view io_kind_name(IoKind kind) { return kIoNames[static_cast<std::size_t>(kind)]; }

// Several errno values may share a kind, as EPERM and EACCES do. A value without a case becomes
// Uncategorized, so callers get a kind for any number.
IoKind io_kind_from_errno(int n) {
  switch (n) {
    case ENOENT:
      return IoKind::NotFound;
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, where a second label for it would not compile.
    case EAGAIN:
      return IoKind::WouldBlock;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case ESTALE:
      return IoKind::StaleNetworkFileHandle;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ENOSPC:
      return IoKind::StorageFull;
    case ESPIPE:
      return IoKind::NotSeekable;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EFBIG:
      return IoKind::FileTooLarge;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case EDEADLK:
      return IoKind::Deadlock;
    case EXDEV:
      return IoKind::CrossesDevices;
    case EMLINK:
      return IoKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    case E2BIG:
      return IoKind::ArgumentListTooLong;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
      return IoKind::Unsupported;
    case ENOMEM:
      return IoKind::OutOfMemory;
    case EINPROGRESS:
      return IoKind::InProgress;
    case EMFILE:
      return IoKind::TooManyOpenFiles;
    case EIO:
      return IoKind::InputOutputError;
    default:
      return IoKind::Uncategorized;
  }
}

// Joins the whole chain with ": ", outermost first, for example "error sending request: client
// error (Connect): dns error: ...". The result can contain a host name, since the sources hold
// curl's messages.
std::string TransportError::display() const {
  std::string out = text;
  for (const auto& s : sources) {
    out.append(": ");
    out.append(s.text);
  }
  return out;
}

// Repeated names are kept side by side in order of arrival; nothing is merged or replaced.
void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// Returns the first match by exact comparison, so the stored name must be in lower case to be
// found. The view points into this object and ends with it or with its next change.
std::optional<std::string_view> Headers::get(std::string_view lower_name) const {
  for (const auto& [k, v] : items_)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

// Owns the multi handle. The null check covers a client whose handle could not be created.
struct Client::Multi {
  CURLM* handle = nullptr;
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

Client::Client(Config config) : config_(std::move(config)), multi_(std::make_unique<Multi>()) {}
// Defined here because unique_ptr needs the complete Multi to destroy it.
Client::~Client() = default;

// The global set-up must come before the first handle. The constructor leaves the handle null and
// it is filled in here, so a client from elsewhere could not post. Returns null when curl gives no
// handle.
std::shared_ptr<Client> Client::create(Config config) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<Client> client(new Client(std::move(config)));
  client->multi_->handle = curl_multi_init();
  if (client->multi_->handle == nullptr) return nullptr;
  return client;
}

// Blocks until the transfer ends, fails or is cancelled. cancel may be null, which means that the
// call cannot be cancelled; otherwise it must stay alive until the return. An HTTP error status is
// still a reply here, not a transport error.
Outcome Client::post(const Request& request, const std::atomic<bool>* cancel) const {
  auto cancelled = [&] { return cancel && cancel->load(); };
  const auto scheme_end = request.url.find("://");
  const std::string scheme = tools::text::ascii_lower(
      scheme_end == std::string::npos ? "" : request.url.substr(0, scheme_end));
  // Handled apart because curl reads a time-out of 0 as no limit at all.
  if (config_.timeout_ms == 0) {
    // A zero time-out runs out before anything is sent.
    Exchange none;
    return describe(CURLE_OPERATION_TIMEDOUT, 0, 0, nullptr, none, scheme);
  }

  // A line break in a value (a token or id from outside) would end the
  // header and start another one of the sender's choosing; a NUL would cut
  // the value short without a word. Such a request is never sent.
  for (const auto& h : request.headers) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
    if (h.name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
        h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
      continue;
    TransportError e;
    e.kind = ErrorKind::Builder;
    e.text = "builder error";
    e.url_scheme = scheme;
    e.sources.push_back({"invalid HTTP header value", "InvalidHeaderValue", std::nullopt});
    return e;
  }

  // A multi handle must not be used by two threads at once, so posts on one client run one after
  // another. Keeping the handle between them lets curl reuse open connections.
  std::lock_guard lock(mutex_);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    TransportError e;
    e.kind = ErrorKind::Builder;
    e.text = "builder error";
    e.url_scheme = scheme;
    return e;
  }
  CURL* c = easy.get();
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // curl would otherwise announce large bodies with Expect: 100-continue and
  // wait for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  // Ownership is taken only now, when the list is complete. curl does not copy it, so it has to
  // live until the transfer is over.
  headers.reset(list);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so request.body must not change during the call. The
  // separate size lets the body contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent.c_str());
  // A redirect comes back as an ordinary 3xx reply, so the headers and body are not sent on to
  // another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, config_.keepalive_idle_seconds);
  // Beyond what a long fits, the time-out cannot run out in practice.
  const std::uint64_t cap = static_cast<std::uint64_t>(LONG_MAX);
  // Zero switches curl's limit off, which is how a value above LONG_MAX is expressed. The real
  // zero was dealt with at the top.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(config_.timeout_ms > cap ? 0 : config_.timeout_ms));
  // Keeps curl from using signals for its time-outs, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);  // the authorization header must never be printed
  // The buffer starts out zeroed, so an empty one means that curl left no message and describe
  // falls back to the fixed text.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (!config_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_file.c_str());

  CURLM* multi = multi_->handle;
  if (cancelled()) return Cancelled{};
  curl_multi_add_handle(multi, c);
  // Declared after the easy handle and therefore destroyed before it, on every return path. curl
  // wants a handle taken out of its multi before it is cleaned up.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi, c};

  CURLcode result = CURLE_OK;
  // Each round lets curl do what it can without blocking, collects finished transfers and then
  // waits for activity.
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        // Copied at once, because the message is owned by curl and does not outlast the handle's
        // removal.
        result = msg->data.result;
        done = true;
      }
    }
    // Comes before the cancel test, so a transfer that has already finished is reported even if
    // cancellation was asked for meanwhile.
    if (done) break;
    // Cancellation is only noticed between polls, so poll for at most 25 ms.
    if (cancelled()) return Cancelled{};
    curl_multi_poll(multi, nullptr, 0, 25, nullptr);
    if (cancelled()) return Cancelled{};
  }

  if (result != CURLE_OK) {
    long os_errno = 0, verify = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
    // Must run before the moves below and while the easy handle still exists, since it reads the
    // record and curl's error buffer.
    auto error = describe(result, os_errno, verify, errbuf, ex, scheme);
    // The status and headers are already known, so they are handed over with the part of the body
    // received; body_error tells the caller that the rest is missing.
    if (ex.headers_done) {
      Reply reply;
      reply.status = static_cast<std::uint16_t>(ex.status);
      reply.headers = std::move(ex.headers);
      reply.body = std::move(ex.body);
      reply.body_error = std::move(error);
      return reply;
    }
    return error;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  Reply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.headers = std::move(ex.headers);
  reply.body = std::move(ex.body);
  return reply;
}

}  // namespace zarn::agent::llm_client::http
