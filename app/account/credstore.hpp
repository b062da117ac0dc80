// The sign-in record between runs: the e-mail of the last signed-in user in
// "session-cloud.json" and the refresh token in the desktop's Secret Service
// (libsecret), never in a plain file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarn::credstore {

struct Stored {
  std::string email;
  std::optional<std::string> refresh_token;
  bool operator==(const Stored&) const = default;
};

// Operations are synchronous and take no lock of their own.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<Stored> load() = 0;
  // True when the whole record was written.
  virtual bool save(const Stored& record) = 0;
  // Removes the record, ignoring every error.
  virtual void clear() = 0;
};

// Where the refresh token lives: one secret item of the application.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual bool store(const std::string& token) = 0;  // add or replace
  // Nothing when there is no item or it cannot be read.
  virtual std::optional<std::string> lookup() = 0;
  // True when the item is gone afterwards (a missing item included).
  virtual bool remove() = 0;
};

// The Secret Service item {"service": "com.jorvanek.zarn", "account":
// "refresh-token"} in the default collection.
std::unique_ptr<SecretBackend> libsecret_backend();
// Whether a Secret Service answers on the session bus now. Never starts a
// bus of its own: with no session bus address and no bus socket in the
// runtime folder it answers false at once.
bool secret_service_answers();

class FileStore final : public CredentialStore {
 public:
  FileStore(std::filesystem::path file, std::unique_ptr<SecretBackend> secrets)
      : file_(std::move(file)), secrets_(std::move(secrets)) {}
  std::optional<Stored> load() override;
  bool save(const Stored& record) override;
  void clear() override;
  const std::filesystem::path& file() const { return file_; }

 private:
  bool write_file(const std::string& email);
  std::filesystem::path file_;
  std::unique_ptr<SecretBackend> secrets_;
};

// Keeps nothing: the user stays signed in for this run only.
class Unavailable final : public CredentialStore {
 public:
  std::optional<Stored> load() override { return std::nullopt; }
  bool save(const Stored&) override { return false; }
  void clear() override {}
};

inline constexpr const char* kRecordFile = "session-cloud.json";

// Start-up, once: creates the folder (0700) and sets the shared store: a
// FileStore for "session-cloud.json" in it when a Secret Service answers,
// the Unavailable store otherwise. Later calls keep the first store.
void init(const std::filesystem::path& app_data_dir);

// The shared store at the moment of use; Unavailable before init.
std::shared_ptr<CredentialStore> shared();

// Tests: puts a store in place of the shared one until destroyed.
class ScopedStore {
 public:
  explicit ScopedStore(std::shared_ptr<CredentialStore> store);
  ~ScopedStore();
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  std::shared_ptr<CredentialStore> previous_;
  bool previous_initialised_;
};

}  // namespace zarn::credstore
