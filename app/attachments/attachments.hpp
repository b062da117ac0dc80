// Image attachments on disk: the checks, normalisation and storage of one
// picture as a private folder of the account, and the readers of that folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::attachments {

// Every failure of this subsystem is one bare snake_case code.
template <class T>
using Coded = std::expected<T, std::string>;

inline constexpr std::uint64_t kMaxSourceBytes = 20971520;
inline constexpr std::uint32_t kMaxSourceSide = 16384;
inline constexpr std::uint64_t kMaxSourcePixels = 32000000;
inline constexpr std::uint64_t kHeaderAllocBytes = 536870912;  // header probe, thumbnail
inline constexpr std::uint64_t kDecodeAllocBytes = 268435456;  // main decode
inline constexpr std::uint64_t kMaxPreparedBytes = 2097152;
inline constexpr std::uint32_t kMaxPreparedEdge = 2560;
inline constexpr std::uint64_t kMaxPreparedPixels = 4000000;
inline constexpr std::uint32_t kThumbnailBox = 256;
inline constexpr std::uint64_t kSessionQuotaBytes = 104857600;
inline constexpr std::uint64_t kAccountQuotaBytes = 524288000;

inline constexpr env::SettingSpec kJpegQualitySetting{"ZARN_IMAGE_JPEG_QUALITY", 90, 1, 100};
inline constexpr env::SettingSpec kRetentionDaysSetting{"ZARN_IMAGE_RETENTION_DAYS", 30, 1, 3650};

// The content of "metadata.json"; a snapshot written once by `persist`.
struct Record {
  std::string id;
  std::string session_id;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_size = 0;
  std::optional<std::string> filename;
  std::string sha256;
  std::int64_t created_at = 0;  // ms since the Unix epoch

  json::Ordered to_json() const;  // keys in file order
  // Object (every key but filename required, unknown keys ignored, repeated
  // keys refused) or an array of the nine values in order.
  static std::optional<Record> from_json_text(std::string_view text);
};

// What the window receives for one attachment.
struct ImageAttachment {
  std::string id;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_size = 0;
  std::optional<std::string> filename;
  std::string thumbnail_data_url;

  json::Ordered to_json() const;
};

// Start-up: quality then retention; the first invalid value's message alone.
std::expected<void, std::string> init_settings();
std::uint8_t jpeg_quality();
std::int64_t retention_ms();

// The attachment lock: imports, discards, turn preparations, session-image
// deletions and account purges take it before the sign-in and journal locks
// and never run side by side. Nobody waits for it holding the Orchestrator
// lock: a token refresh under it installs the new token under that lock.
std::mutex& gate();
// The gate for work that may wait behind a whole import (the purge of a
// deleted account's files); counted while it waits, so a test can tell.
std::unique_lock<std::mutex> wait_for_gate();
std::size_t gate_waiters();

// Folders the window holds during this run; the sweeps leave them alone.
struct ActiveFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> folders;
};
ActiveFiles& active_files();

// Checks, normalises and writes one attachment folder under `account_dir`.
// Blocking: CPU and disk bound. Nothing is written when a check refuses.
Coded<Record> persist(const std::filesystem::path& account_dir, std::string_view session_id,
                      std::string_view bytes, const std::optional<std::string>& filename);

// The only way from an id to a folder: only the canonical lower-case
// hyphenated UUID text names one. Touches nothing on disk.
Coded<std::filesystem::path> attachment_dir(const std::filesystem::path& account_dir,
                                            std::string_view id);
Coded<Record> load(const std::filesystem::path& account_dir, std::string_view id);
Coded<ImageAttachment> descriptor(const std::filesystem::path& account_dir, const Record& record);

// Regular files directly inside the folder, saturating; links and
// sub-folders are not counted.
Coded<std::uint64_t> directory_bytes(const std::filesystem::path& folder);

std::string sha256_hex(std::string_view bytes);
// Copies without metadata, or nothing when the stream cannot be walked.
std::optional<std::string> strip_jpeg(std::string_view bytes);
std::optional<std::string> strip_png(std::string_view bytes);
// Control characters dropped, cut after 255 characters.
std::string clean_filename(std::string_view name);

Coded<void> private_dir(const std::filesystem::path& path);
Coded<void> private_write(const std::filesystem::path& path, std::string_view bytes);

inline constexpr std::string_view kStorageFailed = "attachment_storage_failed";
inline constexpr std::string_view kNotFound = "attachment_not_found";
// The one mapping of every storage failure; the cause is dropped on purpose
// so no file-system or database detail crosses the IPC boundary.
inline std::unexpected<std::string> io_error() {
  return std::unexpected(std::string(kStorageFailed));
}

}  // namespace zarn::commands::attachments
