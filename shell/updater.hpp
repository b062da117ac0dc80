// The shell's self-update component: a checker built from the application's
// update configuration (manifest endpoint, verification key), the download of
// a found package with progress and its minisign check, and the install that
// unpacks the package in place of the installed copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/http_get.hpp"
#include "shell/minisign.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::shell::updater {

// The context's "updater" section: {"endpoints": [url], "pubkey": text}.
struct Config {
  std::vector<std::string> endpoints;
  std::string pubkey;
  static Result<Config> from_json(const json::Value& section);
};

// The manifest keys this computer's package is looked up under, in order:
// "{os}-{arch}" of the running system ("linux-x86_64" here).
std::vector<std::string> platform_keys();

// What the adjustment hook may change of the component's HTTP client; it is
// applied to the manifest request and to the package download.
struct ClientOptions {
  bool https_only = false;
  std::string ca_file;  // an extra trust anchor, for tests only
};

struct Release {
  std::string version;  // without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the manifest wrote it
};

// The largest package the download accepts. The whole package is held in
// memory until its signature is checked, and a body is read before anything
// about it can be trusted: a server that keeps sending must not exhaust the
// memory. A bundle of this application packs to a few dozen MiB, so the cap
// leaves room for years of growth.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

// Everything the download needs; the time-out and the size cap may be
// replaced before it.
struct FoundUpdate {
  std::string current_version;
  Release release;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> date;
  std::string target;  // the platform key the package was found under
  std::string download_url;
  std::string signature;
  std::chrono::seconds timeout{20};
  std::uint64_t max_bytes = kMaxPackageBytes;
  std::string pubkey;
  ClientOptions client;
};

struct NoUpdate {};

struct CheckError {
  enum class Kind {
    InvalidVersion,   // the release version is not a semantic version
    InvalidManifest,  // fields or types (also pub_date, url, signature missing)
    InvalidUrl,       // a URL in the manifest does not parse
    NoPlatform,       // no package under this computer's keys
    BodyDecode,       // the reply is not JSON
    Http,             // connection, TLS, time-out, redirect, non-https URL
    Status,           // a reply status other than success
    Other,
  };
  Kind kind;
  std::string detail;
};

using CheckOutcome = std::variant<NoUpdate, FoundUpdate, CheckError>;

// Answers whether to offer `release` to an application at `current`.
using VersionComparator = std::function<bool(std::string_view current, const Release& release)>;

class Checker {
 public:
  // Blocking: one GET of the endpoint within the time-out.
  CheckOutcome check() const;

 private:
  friend class CheckerBuilder;
  std::string endpoint_;
  std::string pubkey_;
  std::string current_version_;
  std::chrono::seconds timeout_{30};
  ClientOptions client_;
  VersionComparator comparator_;
};

class CheckerBuilder {
 public:
  CheckerBuilder(Config config, std::string current_version)
      : config_(std::move(config)), current_version_(std::move(current_version)) {}
  // Refuses an empty list or a URL that does not parse.
  Result<void> endpoints(std::vector<std::string> urls);
  void pubkey(std::string text) { config_.pubkey = std::move(text); }
  void timeout(std::chrono::seconds t) { timeout_ = t; }
  void adjust_client(std::function<void(ClientOptions&)> hook) {
    hooks_.push_back(std::move(hook));
  }
  void version_comparator(VersionComparator c) { comparator_ = std::move(c); }
  // Fails without an endpoint or with a key that cannot be read.
  Result<Checker> build() const;

 private:
  Config config_;
  std::string current_version_;
  std::chrono::seconds timeout_{30};
  std::vector<std::function<void(ClientOptions&)>> hooks_;
  VersionComparator comparator_;
};

// Reads a manifest reply body into a found update or a check error; the
// release is offered only when `comparator` says so (default: newer).
CheckOutcome read_manifest(std::string_view body, std::string_view current_version,
                           const VersionComparator& comparator);

struct DownloadError {
  std::optional<minisign::Refusal> signature;  // set for the signature kinds
  std::string detail;
};

// The package bytes, once complete and verified against the update's key. A
// body (or an announced length) above the update's size cap is abandoned as
// soon as it shows.
std::expected<std::string, DownloadError> download(
    const FoundUpdate& update,
    const std::function<void(std::size_t length, std::optional<std::uint64_t> total)>& on_chunk);

// Moves a path to the user's Trash; answers an error text when it cannot.
using TrashFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Seams for the install's file steps, so tests can make one of them fail or
// look between them; an empty member does the real thing. Each answers 0, or
// -1 with errno set.
struct InstallFs {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE); EINVAL,
  // ENOSYS or EOPNOTSUPP where the file system cannot.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // Writes one file or folder through to the disk (fsync).
  std::function<int(const std::filesystem::path& path)> sync;
};

// Puts the folder `fresh` at `installed`, whose current copy must survive
// any failure: in one atomic exchange where the file system has it, else by
// renaming the current copy to `aside`, the new one into place, and the
// current one back when that fails. Then the containing folder is synced.
// Answers where the replaced copy now lies (`fresh` after an exchange,
// `aside` otherwise), for the caller to put in the Trash.
Result<std::filesystem::path> swap_into_place(const std::filesystem::path& fresh,
                                              const std::filesystem::path& installed,
                                              const std::filesystem::path& aside,
                                              const InstallFs& fs = {});

struct InstallTarget {
  std::filesystem::path installed;  // the installed copy (a folder)
  // The executable's path inside it; the new copy must hold it.
  std::filesystem::path executable_relative;
};

// Unpacks `package` (a gzip tar holding one top-level folder) beside the
// installed copy, refuses symbolic links that lead out of that folder and an
// executable that is a link, writes the unpacked tree through to the disk,
// swaps it into place (swap_into_place) and only then moves the old copy to
// the Trash. A failure before the new copy is in place removes what was
// unpacked and leaves (or puts back) the installed copy; a Trash failure
// after it only warns and leaves the old copy beside the new one.
Result<void> install(const InstallTarget& target, std::string_view package, const TrashFn& trash,
                     const InstallFs& fs = {});

// The component the updater plug-in holds: configuration, version and where
// the installed copy lies.
class Updater {
 public:
  Updater(Config config, std::string current_version, std::optional<InstallTarget> target,
          TrashFn trash)
      : config_(std::move(config)),
        version_(std::move(current_version)),
        target_(std::move(target)),
        trash_(std::move(trash)) {}
  CheckerBuilder builder() const { return CheckerBuilder(config_, version_); }
  const Config& config() const { return config_; }
  // Fails when the application does not run from an installed copy.
  Result<void> install(std::string_view package) const;

 private:
  Config config_;
  std::string version_;
  std::optional<InstallTarget> target_;
  TrashFn trash_;
};

}  // namespace zarn::shell::updater
