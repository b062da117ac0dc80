// The updater's managed state and its operations: the fixed update source
// and its settings records, checking for an update, testing a source, and
// downloading, verifying and installing a found update with progress.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::app {
struct Journal;
}

namespace zarn::updater {

// The built-in source: the manifest on the service host and the public half
// of the release signing key (the base64 of a minisign public-key file).
inline constexpr std::string_view kDefaultEndpoint = "https://api.zarn.app/downloads/latest.json";
inline constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDE2QURFMEEwRjlDODFERgpSV1RmZ1p3UEN0NX"
    "EwUnFGT2JOU0xmMmtMOUEyS2YxR24vVk41NEpuVzFYZ2NrTDRXWGlZTW5nMgo=";

enum class UpdateMode { Default, Custom };

// The settings argument of save_update_settings and test_update_source.
struct UpdateDraft {
  UpdateMode mode = UpdateMode::Default;
  std::optional<std::string> endpoint;
  std::optional<std::string> public_key;
};
// {"mode": "default"|"custom"|{"custom": null}, "endpoint"?, "publicKey"?};
// the error is the reason the IPC layer reports for the argument.
std::expected<UpdateDraft, std::string> parse_draft(const json::Value& value);

struct ResolvedSource {
  std::string endpoint;
  std::string public_key;
  UpdateMode mode = UpdateMode::Default;
};

// Every failure of the updater is one of these bare codes.
using Code = std::string;

// {"mode", "endpoint", "publicKey", "revision", "defaultEndpoint",
// "defaultPublicKey"}, revision always 0.
json::Ordered response(const ResolvedSource& source, const ResolvedSource& built_in);
std::expected<ResolvedSource, Code> resolve_draft(const UpdateDraft& draft,
                                                  const ResolvedSource& built_in);

// The download URL must be https on the service's own host and port (that
// of the built-in endpoint), without user, fragment or query, under
// "/downloads/" and ending ".app.tar.gz"; else "manifest_incompatible".
std::expected<void, Code> validate_artifact_url(std::string_view url,
                                                std::string_view built_in_endpoint);

// "manifest_incompatible" for failures that point at the manifest, else
// "check_failed".
Code classify_check_error(const shell::updater::CheckError& error);

// The freedesktop Trash, for the install's old copy.
shell::updater::TrashFn native_trash();

struct ServiceOptions {
  // An extra trust anchor for the update client (tests only).
  std::string ca_file;
  // The running executable; nothing when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Whether a path lies on a read-only volume.
  std::function<bool(const std::filesystem::path&)> read_only_probe;
  // The size cap of a package download (tests lower it).
  std::uint64_t max_package_bytes = shell::updater::kMaxPackageBytes;
};

// {"event": "downloading"|"installing", "downloaded"?, "total"?}.
using Progress = std::function<void(const json::Ordered& message)>;

// Lives from the end of start-up to the exit. Every operation may be called
// from any thread; none holds a lock across the network or the install.
class UpdateService {
 public:
  UpdateService(std::shared_ptr<app::Journal> db,
                std::shared_ptr<const shell::updater::Updater> component,
                ServiceOptions options = {});

  json::Ordered get();
  std::expected<json::Ordered, Code> save(const UpdateDraft& draft);
  std::expected<json::Ordered, Code> check();
  std::expected<json::Ordered, Code> test_source(const UpdateDraft& draft);
  std::expected<void, Code> install(std::string_view check_id, std::uint64_t source_revision,
                                    const Progress& progress);

  const ResolvedSource& built_in() const { return built_in_; }

 private:
  struct Pending {
    shell::updater::FoundUpdate update;
    std::string check_id;
    std::uint64_t source_revision = 0;
  };
  struct ActiveCheck {
    std::uint64_t sequence = 0;
    std::uint64_t source_revision = 0;
  };

  std::expected<shell::updater::Checker, Code> build_updater(const ResolvedSource& source,
                                                             bool test) const;
  json::Ordered load_settings_locked();
  std::expected<void, Code> install_with(shell::updater::FoundUpdate update,
                                         const Progress& progress);

  std::shared_ptr<app::Journal> db_;
  std::shared_ptr<const shell::updater::Updater> component_;
  ServiceOptions options_;
  ResolvedSource built_in_;

  std::mutex state_mutex_;
  std::optional<ActiveCheck> active_check_;
  std::optional<Pending> pending_;
  std::uint64_t last_sequence_ = 0;
  bool installing_ = false;
};

}  // namespace zarn::updater
