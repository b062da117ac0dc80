/*
 * Checks the built-in source for an update, vets what it offers and installs it on request.
 * `check` claims the service under the state mutex, does its network work with the mutex released,
 * then stores the find under a fresh check id. `install` takes that find by id and revision,
 * downloads the package and hands it to the updater component. The state mutex guards the pending
 * update, the running check and the installing flag, and failures reach the caller as short codes.
 */
#include "app/updates/updater.hpp"

#include <curl/curl.h>

#include <limits>

#include <fmt/format.h>

#include "app/change_safety/trash_backend.hpp"
#include "app/journal/journal.hpp"
#include "app/updates/move_to_applications.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::updater {
namespace {

using shell::updater::CheckError;
using shell::updater::FoundUpdate;

constexpr std::chrono::seconds kCheckTimeout{20};
constexpr std::chrono::seconds kDownloadTimeout{900};

std::string_view mode_name(UpdateMode mode) {
  return mode == UpdateMode::Custom ? "custom" : "default";
}

// Accepts a bare word or an object with one key whose value is null, so "custom" and {"custom":
// null} mean the same. The size is tested first because `begin()` may not be read on an empty
// object.
std::expected<UpdateMode, std::string> read_mode(const json::Value& v) {
  std::string word;
  if (v.is_object()) {
    if (v.size() != 1 || !v.begin()->is_null())
      return std::unexpected("invalid type: map, expected `default` or `custom`");
    word = v.begin().key();
  } else if (v.is_string()) {
    word = v.get<std::string>();
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected `default` or `custom`", json::type_name(v)));
  }
  if (word == "default") return UpdateMode::Default;
  if (word == "custom") return UpdateMode::Custom;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `default` or `custom`", word));
}

// Three outcomes: a missing key and a null both give an empty optional, a string gives its text,
// and another type gives an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                     const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string", json::type_name(*it)));
  return it->get<std::string>();
}

struct UrlParts {
  std::string scheme, host, path;
  std::optional<std::string> port;
  bool user = false, password = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  // Frees the URL handle on each return below, including the early one for text that does not
  // parse.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  // With flags of 0 libcurl does not guess a scheme, so text such as "zarn.app/x" is refused.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  // libcurl allocates the text it returns, so it is copied and then released with `curl_free`. A
  // part the URL does not have comes back as nothing.
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s = out;
    curl_free(out);
    return s;
  };
  parts.scheme = get(CURLUPART_SCHEME).value_or("");
  parts.host = get(CURLUPART_HOST).value_or("");
  // Host names ignore case, so lowering the ASCII letters lets callers compare hosts with plain
  // equality.
  for (auto& c : parts.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  parts.path = get(CURLUPART_PATH).value_or("");
  parts.port = get(CURLUPART_PORT);
  if (parts.port && parts.scheme == "https" && *parts.port == "443") parts.port.reset();
  parts.user = get(CURLUPART_USER).has_value();
  parts.password = get(CURLUPART_PASSWORD).has_value();
  return parts;
}

// Holds the journal mutex for a scope and does nothing when there is no journal. `save` and
// `check` take it after the state mutex; code that needs both must keep that order, or two threads
// could deadlock.
class JournalLock {
 public:
  explicit JournalLock(app::Journal* db) : db_(db) {
    if (db_) db_->mutex.lock();
  }
  ~JournalLock() {
    if (db_) db_->mutex.unlock();
  }

 private:
  app::Journal* db_;
};

}  // namespace

// Takes a draft by position or by name. ["default", null, "k"] gives the default mode, no endpoint
// and the key "k"; the object form needs `mode` and may leave out the others. Unknown object keys
// are ignored, but an array must have exactly three elements.
std::expected<UpdateDraft, std::string> parse_draft(const json::Value& value) {
  UpdateDraft draft;
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct UpdateSettingsDraft with 3 elements", value.size()));
    auto mode = read_mode(value[0]);
    if (!mode) return std::unexpected(mode.error());
    draft.mode = *mode;
    for (int i : {1, 2}) {
      if (value[i].is_null()) continue;
      if (!value[i].is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", json::type_name(value[i])));
      (i == 1 ? draft.endpoint : draft.public_key) = value[i].get<std::string>();
    }
    return draft;
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct UpdateSettingsDraft",
                                       json::type_name(value)));
  auto mode = value.find("mode");
  if (mode == value.end()) return std::unexpected("missing field `mode`");
  auto m = read_mode(*mode);
  if (!m) return std::unexpected(m.error());
  draft.mode = *m;
  auto endpoint = optional_text(value, "endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  draft.endpoint = *endpoint;
  auto key = optional_text(value, "publicKey");
  if (!key) return std::unexpected(key.error());
  draft.public_key = *key;
  return draft;
}

json::Ordered response(const ResolvedSource& source, const ResolvedSource& built_in) {
  json::Ordered out = json::Ordered::object();
  out["mode"] = mode_name(source.mode);
  out["endpoint"] = source.endpoint;
  out["publicKey"] = source.public_key;
  out["revision"] = 0;
  out["defaultEndpoint"] = built_in.endpoint;
  out["defaultPublicKey"] = built_in.public_key;
  return out;
}

// In default mode the endpoint and key in the draft are ignored: the answer is the built-in source
// as a whole.
std::expected<ResolvedSource, Code> resolve_draft(const UpdateDraft& draft,
                                                  const ResolvedSource& built_in) {
  // A custom source would let anyone who can write the settings choose which
  // packages get installed; only the built-in source is used.
  if (draft.mode == UpdateMode::Custom) return std::unexpected("custom_source_disabled");
  return built_in;
}

// Accepts a package URL that shares host and port with the built-in endpoint, uses https and names
// an .app.tar.gz under /downloads/. Each failed test gives the same code, so the caller cannot
// tell which rule was broken.
std::expected<void, Code> validate_artifact_url(std::string_view url,
                                                std::string_view built_in_endpoint) {
  const auto bad = std::unexpected(Code("manifest_incompatible"));
  auto parts = split_url(url);
  auto service = split_url(built_in_endpoint);
  if (!parts || !service) return bad;
  if (parts->scheme != "https") return bad;
  if (parts->host.empty()) return bad;
  if (parts->user || parts->password || url.find('@') != std::string_view::npos) return bad;
  if (url.find('#') != std::string_view::npos) return bad;
  if (parts->host != service->host) return bad;
  if (parts->port != service->port) return bad;
  // Searching the raw text also catches a bare trailing "?", where the query is empty.
  if (url.find('?') != std::string_view::npos) return bad;
  const std::string& path = parts->path;
  if (path.size() < 11 || !path.starts_with("/downloads/") || !path.ends_with(".app.tar.gz"))
    return bad;
  return {};
}

// Separates an answer that arrived but cannot be used from a check that did not get a usable
// reply. The switch has no default, so a compiler that warns on unhandled values can point out a
// new kind.
Code classify_check_error(const CheckError& error) {
  using K = CheckError::Kind;
  switch (error.kind) {
    case K::InvalidVersion:
    case K::InvalidManifest:
    case K::InvalidUrl:
    case K::NoPlatform:
    case K::BodyDecode:
      return "manifest_incompatible";
    case K::Http:
    case K::Status:
    case K::Other:
      break;
  }
  return "check_failed";
}

// Adapts the trash backend to the function type the updater takes, turning its error into text.
shell::updater::TrashFn native_trash() {
  return [](const std::filesystem::path& path) -> std::expected<void, std::string> {
    auto done = trash_tool::native_backend()->trash(path);
    if (!done) return std::unexpected(done.error().debug_text());
    return {};
  };
}

UpdateService::UpdateService(std::shared_ptr<app::Journal> db,
                             std::shared_ptr<const shell::updater::Updater> component,
                             ServiceOptions options)
    : db_(std::move(db)), component_(std::move(component)), options_(std::move(options)) {
  // Reads through the member, because the parameter of similar name has already been moved from.
  // Of the configured endpoints the first is used.
  const auto& config = component_->config();
  built_in_.endpoint = config.endpoints.empty() ? std::string() : config.endpoints.front();
  built_in_.public_key = config.pubkey;
  // Callers may supply their own probes; the real ones fill in just where none was given.
  if (!options_.executable) options_.executable = move_to_applications::current_executable;
  if (!options_.read_only_probe)
    options_.read_only_probe = move_to_applications::on_read_only_volume;
}

// Takes the journal lock itself, despite its name. `save` and `check` hold that lock already and
// call `response` directly.
json::Ordered UpdateService::load_settings_locked() {
  JournalLock lock(db_.get());
  // The settings are constants: nothing is read from the journal.
  return response(built_in_, built_in_);
}

json::Ordered UpdateService::get() { return load_settings_locked(); }

// Stores nothing: it resolves the draft and echoes the resulting settings. It is refused with
// "busy" during an install, but not during a check.
std::expected<json::Ordered, Code> UpdateService::save(const UpdateDraft& draft) {
  std::lock_guard state(state_mutex_);
  if (installing_) return std::unexpected("busy");
  JournalLock lock(db_.get());
  auto resolved = resolve_draft(draft, built_in_);
  if (!resolved) return std::unexpected(resolved.error());
  // The revision is always 0, so a save never makes a check or update stale.
  return response(*resolved, built_in_);
}

std::expected<shell::updater::Checker, Code> UpdateService::build_updater(
    const ResolvedSource& source, bool test) const {
  // Tested before the builder is touched, so an unusable endpoint reports "invalid_url" while
  // other set-up failures report "check_failed".
  if (!split_url(source.endpoint)) return std::unexpected("invalid_url");
  auto builder = component_->builder();
  if (!builder.endpoints({source.endpoint})) return std::unexpected("check_failed");
  builder.pubkey(source.public_key);
  builder.timeout(kCheckTimeout);
  // Copied into a local so that the callback owns its text and does not depend on this service
  // still existing.
  const std::string ca_file = options_.ca_file;
  builder.adjust_client([ca_file](shell::updater::ClientOptions& client) {
    client.https_only = true;
    client.ca_file = ca_file;
  });
  // A test must report whatever release the source offers, even one that is not newer than the
  // running app, so each version is treated as an update.
  if (test) builder.version_comparator([](std::string_view, const auto&) { return true; });
  auto checker = builder.build();
  if (!checker) return std::unexpected("check_failed");
  return *checker;
}

// Runs in three steps: claim under the lock, fetch and vet without it, then publish under the lock
// if the claim still stands. A slow server therefore does not block `save` or make other callers
// wait on the mutex; a second check or an install gets "busy" at once.
std::expected<json::Ordered, Code> UpdateService::check() {
  std::uint64_t sequence = 0, revision = 0;
  ResolvedSource source;
  {
    std::lock_guard state(state_mutex_);
    if (installing_ || active_check_) return std::unexpected("busy");
    JournalLock lock(db_.get());
    auto settings = response(built_in_, built_in_);
    source = built_in_;
    revision = settings["revision"].get<std::uint64_t>();
    // Refuses at the largest value instead of wrapping to 0, so a sequence number is not handed
    // out twice.
    if (last_sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected("busy");
    sequence = ++last_sequence_;
    active_check_ = ActiveCheck{sequence, revision};
    // The earlier find is dropped as soon as a new check starts, so its check id no longer
    // installs even if this check fails.
    pending_.reset();
  }

  std::optional<Code> failure;
  std::optional<FoundUpdate> found;
  if (auto checker = build_updater(source, false); !checker) {
    failure = checker.error();
  } else {
    auto outcome = checker->check();
    if (auto* error = std::get_if<CheckError>(&outcome)) {
      failure = classify_check_error(*error);
    } else if (auto* update = std::get_if<FoundUpdate>(&outcome)) {
      // Vetted before it is offered, so an update whose package URL breaks the rules is reported
      // as a failure and does not become pending.
      if (validate_artifact_url(update->download_url, built_in_.endpoint)) {
        found = std::move(*update);
      } else {
        failure = "manifest_incompatible";
      }
    }
  }

  std::lock_guard state(state_mutex_);
  // The lock was released during the fetch, so the claim is compared again before anything is
  // published.
  if (!active_check_ || active_check_->sequence != sequence ||
      active_check_->source_revision != revision) {
    return std::unexpected("stale_check");
  }
  // Cleared before the failure is returned; otherwise a failed check would leave later checks and
  // installs answering "busy".
  active_check_.reset();
  if (failure) return std::unexpected(*failure);
  json::Ordered out = json::Ordered::object();
  if (!found) {
    out["status"] = "upToDate";
    out["sourceRevision"] = revision;
    out["checkId"] = nullptr;
    out["version"] = nullptr;
    out["notes"] = nullptr;
    out["date"] = nullptr;
    return out;
  }
  const std::string check_id = uuid::new_v4();
  out["status"] = "available";
  out["sourceRevision"] = revision;
  out["checkId"] = check_id;
  out["version"] = found->release.version;
  out["notes"] = found->release.notes ? json::Ordered(*found->release.notes) : json::Ordered();
  out["date"] = found->date ? json::Ordered(rfc3339::format(*found->date)) : json::Ordered();
  // Moved from last, because the fields above are read out of `found`. The id stored here is the
  // one `install` must be given.
  pending_ = Pending{std::move(*found), check_id, revision};
  return out;
}

// Works without the state mutex and leaves the pending update alone, so it can run beside a check.
// No package is downloaded, hence "notVerified"; version and target stay null when no update is
// found.
std::expected<json::Ordered, Code> UpdateService::test_source(const UpdateDraft& draft) {
  auto source = resolve_draft(draft, built_in_);
  if (!source) return std::unexpected(source.error());
  auto checker = build_updater(*source, true);
  if (!checker) return std::unexpected(checker.error());
  auto outcome = checker->check();
  if (auto* error = std::get_if<CheckError>(&outcome))
    return std::unexpected(classify_check_error(*error));
  json::Ordered out = json::Ordered::object();
  out["version"] = nullptr;
  out["target"] = nullptr;
  if (auto* update = std::get_if<FoundUpdate>(&outcome)) {
    if (!validate_artifact_url(update->download_url, built_in_.endpoint))
      return std::unexpected("manifest_incompatible");
    out["version"] = update->release.version;
    out["target"] = update->target;
  }
  out["signatureStatus"] = "notVerified";
  return out;
}

std::expected<void, Code> UpdateService::install(std::string_view check_id,
                                                 std::uint64_t source_revision,
                                                 const Progress& progress) {
  // Comes before the pending update is taken, so a refusal here leaves it in place for another try
  // with the same id.
  if (auto exe = options_.executable()) {
    if (move_to_applications::install_location_blocked(*exe, options_.read_only_probe))
      return std::unexpected("install_location");
  }
  FoundUpdate update;
  {
    std::lock_guard state(state_mutex_);
    if (installing_ || active_check_) return std::unexpected("busy");
    if (!pending_ || pending_->check_id != check_id ||
        pending_->source_revision != source_revision) {
      return std::unexpected("stale_check");
    }
    // Taking the update makes it single use: if the download or install then fails, a new check is
    // needed. The flag is set under the same lock, so two callers cannot both get this far.
    update = std::move(pending_->update);
    pending_.reset();
    installing_ = true;
  }
  // Whatever way the install ends, a throw included, the updater is free
  // again afterwards.
  struct Done {
    UpdateService* service;
    ~Done() {
      // Locks again here, which works because the block above has already released the mutex. The
      // guard is destroyed after `install_with` returns.
      std::lock_guard state(service->state_mutex_);
      service->installing_ = false;
    }
  } done{this};
  return install_with(std::move(update), progress);
}

std::expected<void, Code> UpdateService::install_with(FoundUpdate update,
                                                      const Progress& progress) {
  // Progress is optional; with an empty callback the messages are dropped.
  auto send = [&](json::Ordered message) {
    if (progress) progress(message);
  };
  // Replaces the time limit for the download: 900 seconds, against 20 for a check.
  update.timeout = kDownloadTimeout;
  update.max_bytes = options_.max_package_bytes;
  send(json::Ordered{{"event", "downloading"}, {"downloaded", 0}});
  std::uint64_t downloaded = 0;
  auto package =
      shell::updater::download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Adds without overflow: with 5 left before the maximum and a chunk of 10, the count stops
        // at the maximum instead of wrapping to a small number.
        downloaded = length > max - downloaded ? max : downloaded + length;
        json::Ordered message{{"event", "downloading"}, {"downloaded", downloaded}};
        // The key is left out when the size is unknown, so a receiver must cope without it.
        if (total) message["total"] = *total;
        send(message);
      });
  if (!package) {
    std::fprintf(stderr, "[updater] download refused: %s\n", package.error().detail.c_str());
    // The detail goes to stderr while the caller gets a code, with a signature failure kept apart
    // from an ordinary failed download.
    return std::unexpected(package.error().signature ? "signature_invalid" : "download_failed");
  }
  send(json::Ordered{{"event", "installing"}});
  // Reached once the download has returned a package, so a refused download sends no "installing"
  // event.
  if (auto installed = component_->install(*package); !installed) {
    std::fprintf(stderr, "[updater] install failed: %s\n", installed.error().text().c_str());
    return std::unexpected("install_failed");
  }
  return {};
}

}  // namespace zarn::updater
