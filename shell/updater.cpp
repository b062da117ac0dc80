/*
 * Finds, fetches and installs a new release of the application. A builder checks the settings and
 * makes a Checker, whose check asks the endpoint for a manifest and has read_manifest turn it into
 * an offer, no update or a typed error. An offer carries the key, timeout and client settings
 * along, so download can fetch the package and check its signature without the Checker. install
 * then unpacks those bytes beside the installed copy, tests the result, writes it to the disk and
 * only then swaps the two folders.
 */
#include "shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/semver.hpp"
#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::shell::updater {
namespace fs = std::filesystem;
namespace {

bool url_parses(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

CheckError manifest_error(CheckError::Kind kind, std::string detail) {
  return CheckError{kind, std::move(detail)};
}

// A key whose value is null counts as absent, as the manifest's writers do.
const json::Value* field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// An empty endpoint list and a malformed key get through here; CheckerBuilder::build refuses both.
Result<Config> Config::from_json(const json::Value& section) {
  if (!section.is_object()) return fail("the updater configuration is not an object");
  Config c;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array())
    return fail("the updater configuration has no endpoint list");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return fail("an updater endpoint is not a text");
    c.endpoints.push_back(e.get<std::string>());
  }
  auto key = section.find("pubkey");
  if (key == section.end() || !key->is_string())
    return fail("the updater configuration has no verification key");
  c.pubkey = key->get<std::string>();
  return c;
}

// The keys under which a manifest may list this machine's package, best first, for example
// "linux-x86_64". The list is never empty, and read_manifest relies on that when it calls front().
std::vector<std::string> platform_keys() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "amd64") arch = "x86_64";
  return {"linux-" + arch};
}

// Checks the whole manifest before it compares versions, so a malformed one is an error even when
// its version is not newer than the current one.
CheckOutcome read_manifest(std::string_view body, std::string_view current_version,
                           const VersionComparator& comparator) {
  using K = CheckError::Kind;
  auto parsed = json::parse(body, json::Duplicates::LastWins);
  if (!parsed) return manifest_error(K::BodyDecode, parsed.error().text());
  const json::Value& m = *parsed;
  if (!m.is_object()) return manifest_error(K::InvalidManifest, "the manifest is not an object");

  const json::Value* version = field(m, "version");
  // "name" stands in only when "version" is absent or null; a "version" of another type is an
  // error.
  if (version == nullptr) version = field(m, "name");
  if (version == nullptr || !version->is_string())
    return manifest_error(K::InvalidManifest, "the `version` field was not set");
  // A view into the parsed document, which lives until the function returns. Leading "v"s are cut
  // first because the semver check comes after: "v1.4.0" is read as "1.4.0".
  std::string_view v = version->get_ref<const std::string&>();
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!is_semver(v)) return manifest_error(K::InvalidVersion, "the version is not semantic");

  FoundUpdate found;
  found.current_version = current_version;
  found.release.version = v;
  if (const auto* notes = field(m, "notes")) {
    if (!notes->is_string()) return manifest_error(K::InvalidManifest, "`notes` is not a text");
    found.release.notes = notes->get<std::string>();
  }
  if (const auto* date = field(m, "pub_date")) {
    if (!date->is_string()) return manifest_error(K::InvalidManifest, "`pub_date` is not a text");
    auto when = rfc3339::parse(date->get_ref<const std::string&>());
    if (!when) {
      return manifest_error(K::InvalidManifest,
                            "invalid value for `pub_date`: " + when.error().text());
    }
    // The date is kept twice: as the manifest wrote it, and parsed.
    found.release.pub_date = date->get<std::string>();
    found.date = *when;
  }

  // The package fields sit either in an entry under "platforms" or, without that object, in the
  // manifest itself. Once "platforms" is there, a missing entry is an error, even if the top level
  // has a "url".
  const json::Value* package = nullptr;
  if (const auto* platforms = field(m, "platforms")) {
    if (!platforms->is_object())
      return manifest_error(K::InvalidManifest, "`platforms` is not an object");
    for (const auto& key : platform_keys()) {
      // Looked up with find rather than field, so an entry that is null counts as found and is
      // refused below as not being an object.
      auto it = platforms->find(key);
      if (it != platforms->end()) {
        package = &*it;
        found.target = key;
        break;
      }
    }
    if (package == nullptr)
      return manifest_error(K::NoPlatform, "no package for " + platform_keys().front());
    if (!package->is_object())
      return manifest_error(K::InvalidManifest, "a platform entry is not an object");
  } else {
    package = &m;
    found.target = platform_keys().front();
  }
  const auto* url = field(*package, "url");
  if (url == nullptr)
    return manifest_error(K::InvalidManifest,
                          "the `url` field was not set on the updater response");
  const auto* signature = field(*package, "signature");
  if (signature == nullptr) {
    return manifest_error(K::InvalidManifest,
                          "the `signature` field was not set on the updater response");
  }
  if (!url->is_string() || !signature->is_string())
    return manifest_error(K::InvalidManifest, "`url` and `signature` must be texts");
  found.download_url = url->get<std::string>();
  if (!url_parses(found.download_url))
    return manifest_error(K::InvalidUrl, "the package URL does not parse");
  found.signature = signature->get<std::string>();

  // A comparator decides alone and may also offer an older release. Without one, only a strictly
  // greater version is offered: 1.4.0 over 1.4.0 gives NoUpdate, and so does a pair for which the
  // comparison yields no order.
  bool offer = false;
  if (comparator) {
    offer = comparator(current_version, found.release);
  } else {
    auto order = compare_versions(found.release.version, current_version);
    offer = order && *order == std::strong_ordering::greater;
  }
  if (!offer) return NoUpdate{};
  return found;
}

// The list is replaced only after every URL has parsed; a failure leaves the earlier endpoints as
// they were.
Result<void> CheckerBuilder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return fail("no update endpoint");
  for (const auto& u : urls)
    if (!url_parses(u)) return fail(fmt::format("the update endpoint {} is not a URL", u));
  config_.endpoints = std::move(urls);
  return {};
}

// Only the first endpoint is taken over into the Checker.
Result<Checker> CheckerBuilder::build() const {
  if (config_.endpoints.empty()) return fail("no update endpoint");
  // The parsed key is dropped and the text kept. Parsing it here reports a bad key before any
  // request is made; download parses it again.
  if (auto key = minisign::parse_public_key(config_.pubkey); !key)
    return std::unexpected(key.error());
  Checker c;
  c.endpoint_ = config_.endpoints.front();
  c.pubkey_ = config_.pubkey;
  c.current_version_ = current_version_;
  c.timeout_ = timeout_;
  // The hooks run in list order on the same client settings, so a later hook can override an
  // earlier one.
  for (const auto& hook : hooks_) hook(c.client_);
  c.comparator_ = comparator_;
  return c;
}

CheckOutcome Checker::check() const {
  using K = CheckError::Kind;
  GetOptions options;
  // Seconds to milliseconds: a count of 30 becomes 30000.
  options.timeout_ms = static_cast<std::uint64_t>(timeout_.count()) * 1000;
  options.follow_redirects = true;
  options.https_only = client_.https_only;
  options.ca_file = client_.ca_file;
  options.accept = "application/json";
  auto reply = http_get(endpoint_, options);
  if (!reply) return CheckError{K::Http, reply.error().text};
  // Must come before the range test: 204 lies within 200 to 299, but it has no body, and
  // read_manifest would report a decoding error.
  if (reply->status == 204) return NoUpdate{};
  if (reply->status < 200 || reply->status > 299)
    return CheckError{K::Status, fmt::format("the manifest request answered {}", reply->status)};
  auto outcome = read_manifest(reply->body, current_version_, comparator_);
  // read_manifest knows nothing of the connection, so what download needs later is filled in here.
  if (auto* found = std::get_if<FoundUpdate>(&outcome)) {
    found->timeout = timeout_;
    found->pubkey = pubkey_;
    found->client = client_;
  }
  return outcome;
}

// Returns the body only after its signature has been verified. on_chunk is handed to the transfer,
// which ends before that check, so its calls say nothing about whether the package will be
// accepted. The refusal in the error is set only when verification fails; key, transfer and status
// errors leave it empty.
std::expected<std::string, DownloadError> download(
    const FoundUpdate& update,
    const std::function<void(std::size_t length, std::optional<std::uint64_t> total)>& on_chunk) {
  // Parsed before the request, so a bad key costs no transfer.
  auto key = minisign::parse_public_key(update.pubkey);
  if (!key) return std::unexpected(DownloadError{std::nullopt, key.error().text()});
  GetOptions options;
  options.timeout_ms = static_cast<std::uint64_t>(update.timeout.count()) * 1000;
  options.follow_redirects = true;
  options.https_only = update.client.https_only;
  options.ca_file = update.client.ca_file;
  options.accept = "application/octet-stream";
  options.max_bytes = update.max_bytes;
  options.on_chunk = on_chunk;
  auto reply = http_get(update.download_url, options);
  if (!reply) return std::unexpected(DownloadError{std::nullopt, reply.error().text});
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        DownloadError{std::nullopt, fmt::format("the download answered {}", reply->status)});
  }
  if (auto ok = minisign::verify(*key, update.signature, reply->body); !ok)
    return std::unexpected(DownloadError{ok.error().refusal, ok.error().detail});
  // The body is a member of reply and not a local of its own, so without the move it would be
  // copied.
  return std::move(reply->body);
}

namespace {

// These deleters free the libarchive handles on every early return of unpack.
struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Refuses absolute names and any component that is exactly "..". For "a/../b" the components are
// "a", then "..", which ends it; "a..b" passes as one component. The name must not be empty,
// because front() is read first; both calls in unpack see to that.
bool safe_relative(std::string_view name) {
  if (name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether the link `name` -> `target` of the archive, read as written,
// stays inside the top-level folder `top`. Links through other links are
// checked on the unpacked tree (links_stay_inside).
bool link_stays_inside(std::string_view name, std::string_view target, const std::string& top) {
  // Absolute targets go first: joining a path with an absolute one would drop the left side.
  if (target.empty() || target.front() == '/') return false;
  // A link's target counts from the folder that holds the link. With top "Zarn.app", the link
  // "Zarn.app/lib/a" to "../b" gives "Zarn.app/b" and stays; to "../../b" it gives "b" and is
  // refused.
  const fs::path resolved =
      (fs::path(std::string(name)).parent_path() / std::string(target)).lexically_normal();
  auto it = resolved.begin();
  return it != resolved.end() && *it == top;
}

// Unpacks the archive into `into` (an empty folder) and answers the one
// top-level folder it held.
Result<fs::path> unpack(std::string_view package, const fs::path& into) {
  // A failure can leave part of the tree under `into`; removing it is left to the caller.
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("libarchive could not be set up");
  // Only tar, plain or gzip-compressed, is enabled; libarchive reports other formats as
  // unrecognised.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are placed under `into` by absolute paths, so the archive's own
  // names are checked here (relative, no ".."); libarchive still refuses to
  // write through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(fmt::format("the package is not an archive: {}", archive_error_string(in.get())));
  std::optional<std::string> top;
  std::size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only harder results stop the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(fmt::format("the package cannot be read: {}", archive_error_string(in.get())));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // An entry for the archive's root, "./", is empty by now and is skipped without counting as a
    // top-level item.
    if (name.empty()) continue;
    if (!safe_relative(name))
      return fail(fmt::format("the package holds an unsafe path: {}", name));
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(fmt::format("the package holds an entry of an unexpected kind: {}", name));
    // For a name without a slash, find gives npos and the whole name is taken.
    const std::string first = name.substr(0, name.find('/'));
    if (top && *top != first) return fail("the package holds more than one top-level item");
    top = first;
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(name, link, first))
        return fail(fmt::format("the package holds a link that leads out of it: {}", name));
    }
    // From here on the entry carries its absolute place on the disk, while `name` keeps the
    // archive's spelling for the messages.
    archive_entry_set_pathname(entry, (into / name).c_str());
    // A hard link names another entry counted from the archive's root, not from its own folder, so
    // the target gets the same check and the same prefix as a name.
    if (const char* link = archive_entry_hardlink(entry)) {
      std::string target = link;
      while (target.starts_with("./")) target.erase(0, 2);
      if (target.empty() || !safe_relative(target))
        return fail(fmt::format("the package holds an unsafe link: {}", name));
      archive_entry_set_hardlink(entry, (into / target).c_str());
    }
    rc = archive_write_header(out.get(), entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.get())));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Each block brings its own offset, so the gaps of a sparse file stay gaps. A normal end is
    // ARCHIVE_EOF; anything else after the loop is a read error.
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.get())));
    }
    if (rc != ARCHIVE_EOF)
      return fail(fmt::format("the package cannot be read: {}", archive_error_string(in.get())));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.get())));
    ++entries;
  }
  // libarchive sets the times and permissions of folders only on closing. Closing here and not
  // just in the deleter lets a failure be reported.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(fmt::format("cannot finish unpacking: {}", archive_error_string(out.get())));
  if (!top || entries == 0) return fail("the package is empty");
  std::error_code ec;
  // is_directory follows links, so a top-level link to a folder would pass it; the second test
  // catches that.
  if (!fs::is_directory(into / *top, ec) || fs::is_symlink(into / *top, ec))
    return fail("the package's top-level item is not a folder");
  return into / *top;
}

// Compares whole components, not characters: "/a/bc" is not within "/a/b", though its text begins
// the same way. The root counts as within itself.
bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Every link of the unpacked tree, followed through the file system as the
// app would follow it, must end inside the tree.
Result<void> links_stay_inside(const fs::path& tree) {
  std::error_code ec;
  // The links are resolved to canonical paths below, so the root must be canonical too; otherwise
  // a link in the path above the tree would make every comparison fail.
  const fs::path root = fs::canonical(tree, ec);
  if (ec) return fail(fmt::format("cannot read the unpacked package: {}", ec.message()));
  // The iterator does not descend through links to folders, so it visits the link itself and
  // cannot run in a circle.
  for (auto it = fs::recursive_directory_iterator(tree, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !within(resolved, root)) {
      return fail(fmt::format("the package holds a link that leads out of it: {}",
                              it->path().lexically_relative(tree.parent_path()).string()));
    }
  }
  if (ec) return fail(fmt::format("cannot read the unpacked package: {}", ec.message()));
  return {};
}

int plain_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

// Swaps two existing paths in one step, so the installed path always holds one complete copy.
int exchange_paths(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

int fsync_path(const fs::path& path) {
  // fsync works on a read-only descriptor, which also lets folders be opened. O_NOFOLLOW makes a
  // link fail instead of syncing its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  // close may change errno, which the callers print.
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// Writes every file and folder of the unpacked tree through to the disk, so
// that after a power cut the swapped-in copy is never a set of empty files.
Result<void> sync_tree(const fs::path& tree, const std::function<int(const fs::path&)>& sync) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a link is seen as one and skipped; fsync_path could
    // not open it.
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    if (sync(it->path()) != 0) {
      return fail(fmt::format("cannot write {} to the disk: {}", it->path().string(),
                              std::strerror(errno)));
    }
  }
  if (ec) return fail(fmt::format("cannot read the unpacked package: {}", ec.message()));
  // The iterator does not yield the tree's own folder, so it is synced separately.
  if (sync(tree) != 0)
    return fail(
        fmt::format("cannot write {} to the disk: {}", tree.string(), std::strerror(errno)));
  return {};
}

}  // namespace

// Answers where the previous copy now lies: at `fresh` after an exchange, at `aside` after the two
// renames. Empty members of fs_ops fall back to the system calls.
Result<fs::path> swap_into_place(const fs::path& fresh, const fs::path& installed,
                                 const fs::path& aside, const InstallFs& fs_ops) {
  auto rename = fs_ops.rename ? fs_ops.rename : plain_rename;
  auto exchange = fs_ops.exchange ? fs_ops.exchange : exchange_paths;
  auto sync = fs_ops.sync ? fs_ops.sync : fsync_path;
  fs::path old;
  if (exchange(fresh, installed) == 0) {
    old = fresh;
  } else {
    const int err = errno;
    // These three codes mean that the kernel or file system lacks the exchange, and lead to the
    // renames. With any other error nothing has moved, and the swap is given up.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
      return fail(fmt::format("cannot swap the new copy into place: {}", std::strerror(err)));
    // No atomic exchange on this file system: the installed path is empty
    // between the two renames.
    std::error_code ec;
    // A folder cannot be renamed onto one that is not empty.
    fs::remove_all(aside, ec);
    if (rename(installed, aside) != 0)
      return fail(fmt::format("cannot move the installed copy aside: {}", std::strerror(errno)));
    if (rename(fresh, installed) != 0) {
      // Saved because putting the old copy back may overwrite errno.
      const int failed = errno;
      // Put the working copy back before anything else.
      if (rename(aside, installed) != 0)
        std::fprintf(stderr, "[warn] update: the previous copy stays at %s\n", aside.c_str());
      return fail(fmt::format("cannot move the new copy into place: {}", std::strerror(failed)));
    }
    old = aside;
  }
  // The swap changes entries of the parent folder, so that folder is synced as well. By now the
  // new copy is in place, so a failure is only a warning.
  if (sync(installed.parent_path()) != 0) {
    std::fprintf(stderr, "[warn] update: %s could not be written to the disk: %s\n",
                 installed.parent_path().c_str(), std::strerror(errno));
  }
  return old;
}

Result<void> install(const InstallTarget& target, std::string_view package, const TrashFn& trash,
                     const InstallFs& fs_ops) {
  auto rename = fs_ops.rename ? fs_ops.rename : plain_rename;
  auto sync = fs_ops.sync ? fs_ops.sync : fsync_path;
  const fs::path installed = target.installed;
  const fs::path folder = installed.parent_path();
  const std::string name = installed.filename().string();
  // A bare "Zarn.app" has no parent, and "/opt/Zarn.app/" with its trailing slash has an empty
  // file name; both are refused.
  if (folder.empty() || name.empty()) return fail("the installed copy has no folder");
  std::error_code ec;
  if (!fs::is_directory(installed, ec)) return fail("the installed copy is not a folder");
  const std::string pid = std::to_string(::getpid());
  // Beside the installed copy, because rename does not work across file systems. For
  // "/opt/Zarn.app" and process 42 this is "/opt/.Zarn.app.update-42".
  const fs::path staging = folder / ("." + name + ".update-" + pid);
  const fs::path aside = folder / ("." + name + ".old-" + pid);
  auto discard = [&] { fs::remove_all(staging, ec); };

  fs::remove_all(staging, ec);  // a remainder of an interrupted attempt
  // create_directory also answers false when the folder is still there, so unpack starts in a new,
  // empty one.
  if (!fs::create_directory(staging, ec))
    return fail(fmt::format("cannot create {}: {}", staging.string(), ec.message()));
  auto unpacked = unpack(package, staging);
  if (!unpacked) {
    discard();
    return std::unexpected(unpacked.error());
  }
  // unpack judged each link by its text alone; a chain of links can only be followed now that the
  // whole tree exists.
  if (auto inside = links_stay_inside(*unpacked); !inside) {
    discard();
    return std::unexpected(inside.error());
  }
  // An empty path skips this check.
  if (!target.executable_relative.empty()) {
    // Not followed: a link would make the check speak of another file.
    const fs::path exe = *unpacked / target.executable_relative;
    if (fs::symlink_status(exe, ec).type() != fs::file_type::regular ||
        ::access(exe.c_str(), X_OK) != 0) {
      discard();
      return fail(
          fmt::format("the package has no executable {}", target.executable_relative.string()));
    }
  }
  // Must come before the swap, so that the installed path never leads to data that is not yet on
  // the disk.
  if (auto synced = sync_tree(*unpacked, sync); !synced) {
    discard();
    return std::unexpected(synced.error());
  }

  // Cleared even when the exchange works, since the old copy may have to move there below.
  fs::remove_all(aside, ec);
  auto old = swap_into_place(*unpacked, installed, aside, fs_ops);
  if (!old) {
    discard();
    return std::unexpected(old.error());
  }
  // The new copy is installed by now, so trouble with the old one only gives a warning and the
  // result stays a success.
  std::optional<std::string> kept;
  if (!trash) {
    kept = "no Trash";
  } else if (auto trashed = trash(*old); !trashed) {
    kept = trashed.error();
  }
  if (kept) {
    // An exchange left the old copy inside the staging folder, which goes
    // next: it moves beside the new copy first.
    fs::path stays = *old;
    // After the two renames the old copy is already at `aside`; only after an exchange must it be
    // moved.
    if (*old == aside || rename(*old, aside) == 0) stays = aside;
    std::fprintf(stderr,
                 "[warn] update: the previous copy could not go to the Trash (%s); "
                 "it stays at %s\n",
                 kept->c_str(), stays.c_str());
    // The old copy could not be moved out of the staging folder, so discarding that folder would
    // delete it.
    if (stays != aside) return {};
  }
  discard();
  return {};
}

// The qualified name is needed: inside the class, plain `install` finds this method and not the
// free function.
Result<void> Updater::install(std::string_view package) const {
  if (!target_) return fail("the application does not run from an installed copy");
  return updater::install(*target_, package, trash_);
}

}  // namespace zarn::shell::updater
