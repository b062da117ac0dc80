// The HTTP transport of the service client: one libcurl multi handle per
// client (its connection pool), every exchange raced against a cancel flag,
// and every failure described by the facts the turn error needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::agent::llm_client::http {

// Kinds of system I/O errors, in the order their names are listed for the
// turn error's "io={kind}" detail.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized
};
std::string_view io_kind_name(IoKind kind);
// The platform's usual correspondence of error numbers to kinds.
IoKind io_kind_from_errno(int error_number);

// What stage of an exchange failed. Builder, Status and Upgrade have no name
// in the turn error's detail.
enum class ErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

// One error of the cause chain under a transport failure.
struct SourceError {
  std::string text;          // the message
  std::string debug;         // a structured description (names TLS reasons)
  std::optional<IoKind> io;  // set when this is a system I/O error
};

// A failure without a (complete) HTTP reply. Texts never hold header values.
struct TransportError {
  bool timeout = false;
  bool connect = false;  // no connection was established
  ErrorKind kind = ErrorKind::Request;
  std::string url_scheme;  // "https", "http", ...
  std::string text;
  std::string debug;
  std::vector<SourceError> sources;  // outermost first, not this error itself

  // "error sending request: cause: cause" (for contexts that show text).
  std::string display() const;
};

// Response headers with lower-case names, in arrival order.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of a header, by lower-case name.
  std::optional<std::string_view> get(std::string_view lower_name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // kept out of every log and debug output
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::string body;  // POST body
};

struct Reply {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // Set when the headers arrived but reading the body failed (the connection
  // broke or the whole-request time-out ran out while reading).
  std::optional<TransportError> body_error;
};

struct Cancelled {};

using Outcome = std::variant<Reply, TransportError, Cancelled>;

struct Config {
  std::string user_agent;
  // Whole-request time-out; 0 makes every request fail at once with a time-out.
  std::uint64_t timeout_ms = 620'000;
  long keepalive_idle_seconds = 30;
  // Extra trust anchor, for tests against a server with a test CA. Empty in
  // the application: the system's trust store alone decides.
  std::string ca_file;
};

// Shared by the copies of an LLM client and between threads; exchanges on one
// client run one at a time.
class Client {
 public:
  // Nothing when curl cannot be set up.
  static std::shared_ptr<Client> create(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a POST and reads the whole reply. When `cancel` is given it is
  // tested at least every 25 ms; once set, the exchange is stopped where it
  // stands (the connection is dropped, nothing more is read).
  Outcome post(const Request& request, const std::atomic<bool>* cancel) const;

  const Config& config() const { return config_; }

 private:
  explicit Client(Config config);
  Config config_;
  struct Multi;
  std::unique_ptr<Multi> multi_;
  mutable std::mutex mutex_;
};

}  // namespace zarn::agent::llm_client::http
