/*
 * Keeps the sign-in between runs in two halves: the e-mail in a small JSON record, the refresh
 * token in the keyring through libsecret. init probes the keyring and installs either a FileStore
 * or a store that keeps nothing, and shared hands out the installed store. A save goes to the
 * keyring first and to the file last; a load reads the file first and then settles where the token
 * is. One mutex guards the choice of store, not the work done on it.
 */
#include "app/account/credstore.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "zarn-tools/base/json.hpp"

namespace zarn::credstore {
namespace {

// The sign-in still works without the keyring, only it is not kept; the
// service's own words say why (a dismissed prompt, a locked keyring, a
// service that did not answer in time).
void warn(std::string_view what, GError* error) {
  std::cerr << "[warn] " << what << ": " << (error ? error->message : "no reason given") << "\n";
}

const SecretSchema* schema() {
  // Static, because callers get a pointer to it. Store, lookup and clear must pass the same two
  // attributes, since with this flag items are matched by attributes and not by the schema name.
  static const SecretSchema s = {"com.jorvanek.zarn.RefreshToken",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}
constexpr const char* kService = "com.jorvanek.zarn";
constexpr const char* kAccount = "refresh-token";

class LibsecretBackend final : public SecretBackend {
 public:
  bool store(const std::string& token) override {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Zarn sign-in", token.c_str(), nullptr, &error,
        "service", kService, "account", kAccount, nullptr);
    if (!ok || error) warn("Could not keep the sign-in in the keyring", error);
    if (error) g_error_free(error);
    return ok && error == nullptr;
  }
  std::optional<std::string> lookup() override {
    GError* error = nullptr;
    // The returned string belongs to this function and must go back through secret_password_free,
    // so it is copied into a std::string first.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService,
                                               "account", kAccount, nullptr);
    if (error) {
      g_error_free(error);
      if (value) secret_password_free(value);
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }
  bool remove() override {
    GError* error = nullptr;
    // The boolean result is ignored on purpose: it is also false when there was nothing to remove.
    // Only error tells a real failure apart.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", kAccount,
                               nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return true;
  }
};

// The mutex guards both other fields. initialised is separate from store because a ScopedStore may
// install a null store and still count as set up.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> store;
  bool initialised = false;
};
Shared& shared_cell() {
  static Shared s;
  return s;
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  // create_directories applies the umask, so the mode is set afterwards. Only the last folder gets
  // 0700; a folder that already existed keeps the mode it had.
  if (!ec) ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::unique_ptr<SecretBackend> libsecret_backend() { return std::make_unique<LibsecretBackend>(); }

bool secret_service_answers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    // GLib would otherwise try to launch a bus through X11.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus, which must be a
    // socket; a plain file of that name does not count.
    if (::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return false;
  }
  // A lookup is a round trip to the service: a bus without a Secret Service
  // fails here, a missing item does not.
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService,
                                             "account", kAccount, nullptr);
  if (value) secret_password_free(value);
  if (error) {
    warn("No keyring answers; the sign-in will not be kept", error);
    g_error_free(error);
    return false;
  }
  return true;
}

// Writes the record to a temporary file beside the target and renames it over the target, so a
// reader sees the old record or the new one, never half of one.
bool FileStore::write_file(const std::string& email) {
  json::Ordered record = json::Ordered::object();
  record["version"] = 1;
  record["email"] = email;
  // The token is null in each record written here; load takes null as a sign to ask the keyring.
  record["refresh_token"] = nullptr;
  const std::string text = record.dump();

  std::error_code ec;
  const auto dir = file_.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  const std::string tmp = file_.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto give_up = [&] {
    ::unlink(tmp.c_str());
    return false;
  };
  if (fd < 0) return give_up();
  // An existing temporary file keeps its mode through O_CREAT; set it again.
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  // write may take fewer bytes than offered. If it takes 30 of a 50-byte record, the next round
  // starts at byte 30 with 20 left; a call interrupted by a signal is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return give_up();
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return give_up();
  }
  if (::close(fd) != 0) return give_up();
  if (::rename(tmp.c_str(), file_.c_str()) != 0) return give_up();
  return true;
}

std::optional<Stored> FileStore::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // With exceptions turned off, malformed text comes back as a discarded value and ends up as no
  // record.
  auto parsed = json::Value::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto version = parsed.find("version");
  auto email = parsed.find("email");
  // The type is checked before the value is read. A version of 2, -1, 1.0 or "1" makes the whole
  // record count as absent.
  if (version == parsed.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != 1)
    return std::nullopt;
  if (email == parsed.end() || !email->is_string()) return std::nullopt;
  Stored out{email->get<std::string>(), std::nullopt};
  auto token = parsed.find("refresh_token");
  if (token != parsed.end() && !token->is_null() && !token->is_string()) return std::nullopt;
  if (token != parsed.end() && token->is_string()) {
    // A file from before the token moved to the Secret Service: move it
    // there and take it out of the file. When the move fails the file stays
    // as it is and the next load tries again.
    out.refresh_token = token->get<std::string>();
    // The order matters: the file loses its copy only once the keyring has accepted the token. The
    // rewrite builds a fresh record, so other keys of the old file are dropped. The caller gets
    // the token whether or not the move worked.
    if (secrets_->store(*out.refresh_token)) (void)write_file(out.email);
    return out;
  }
  // A missing or unreadable item leaves the token empty but still returns the e-mail, so a record
  // without a token is a normal result.
  out.refresh_token = secrets_->lookup();
  return out;
}

// A record without a token removes the keyring item instead of leaving an older one behind. If the
// keyring step fails, the file is not touched.
bool FileStore::save(const Stored& record) {
  if (record.refresh_token) {
    if (!secrets_->store(*record.refresh_token)) return false;
  } else if (!secrets_->remove()) {
    return false;
  }
  return write_file(record.email);
}

void FileStore::clear() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  (void)secrets_->remove();
}

void init(const std::filesystem::path& app_data_dir) {
  auto& cell = shared_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.initialised) return;
  }
  make_private_dir(app_data_dir);
  std::shared_ptr<CredentialStore> store;
  if (secret_service_answers()) {
    store = std::make_shared<FileStore>(app_data_dir / kRecordFile, libsecret_backend());
  } else {
    store = std::make_shared<Unavailable>();
  }
  std::lock_guard lock(cell.mutex);
  // The lock is not held while the keyring is probed, as that may block. Another caller may have
  // finished meanwhile, so the flag is checked again and the first store wins.
  if (cell.initialised) return;
  cell.store = std::move(store);
  cell.initialised = true;
}

std::shared_ptr<CredentialStore> shared() {
  auto& cell = shared_cell();
  std::lock_guard lock(cell.mutex);
  // The caller gets its own reference, so a store in use stays alive even if a ScopedStore swaps
  // it out.
  if (cell.store) return cell.store;
  static const auto unavailable = std::make_shared<Unavailable>();
  return unavailable;
}

ScopedStore::ScopedStore(std::shared_ptr<CredentialStore> store) {
  auto& cell = shared_cell();
  std::lock_guard lock(cell.mutex);
  previous_ = std::exchange(cell.store, std::move(store));
  // Marking the cell as initialised makes init return early while the replacement is in place.
  // Nested scopes must end in reverse order, as each one puts back what it found.
  previous_initialised_ = std::exchange(cell.initialised, true);
}

ScopedStore::~ScopedStore() {
  auto& cell = shared_cell();
  std::lock_guard lock(cell.mutex);
  cell.store = std::move(previous_);
  cell.initialised = previous_initialised_;
}

}  // namespace zarn::credstore
