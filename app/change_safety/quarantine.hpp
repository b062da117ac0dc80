// The store of saved copies that makes file changes undoable: one folder per
// entry ("item" and "meta.json") under a private root, put back on undo and
// pruned at start-up. Refusals carry a RecoveryMessage (message.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::safety::quarantine {

enum class QuarantineMode { Moved, Copied };
std::string_view to_string(QuarantineMode mode);

struct QuarantineEntry {
  std::string id;
  std::string original_path;  // as given, invalid UTF-8 replaced
  std::uint64_t size_bytes = 0;
  bool is_dir = false;
  std::string created_at;  // RFC 3339, "+00:00"
  QuarantineMode mode = QuarantineMode::Copied;

  // The six keys in order, two-space indent.
  std::string to_json_text() const;
  // All six keys with their types; unknown keys ignored.
  static Result<QuarantineEntry> from_json_text(std::string_view text);
};

// Process-wide root: the first init wins. Before init, root() is the system
// temporary folder joined with "zarn-quarantine".
void init(std::filesystem::path root);
std::filesystem::path root();

// Every operation below is blocking file work on the calling thread. No lock:
// each entry has a fresh random id; two restores of one entry are kept apart
// by the session's exclusive hold, not here.

Result<void> ensure_root(const std::filesystem::path& root);
Result<void> parse_id(std::string_view id);
Result<std::filesystem::path> entry_dir(const std::filesystem::path& root, std::string_view id);
Result<std::filesystem::path> item_path(const std::filesystem::path& root, std::string_view id);

// Checks the path (absolute, not protected, present) and makes the empty
// entry folder; the metadata is written by the caller.
Result<std::pair<QuarantineEntry, std::filesystem::path>> new_entry(
    const std::filesystem::path& root, const std::filesystem::path& original, QuarantineMode mode);

// rename(2)-shaped: 0 or -1 with errno set. A seam so tests can make the
// rename fail as it does across file systems.
using Renamer = std::function<int(const char* from, const char* to)>;

// Moves the item at `path` into a new entry of mode "moved". On failure the
// item is put back when its place is empty; a copy that could not be put back
// stays in the entry and the error names where it is.
Result<QuarantineEntry> take_in(const std::filesystem::path& root,
                                const std::filesystem::path& path);
// As take_in, with the rename seam of move_path (used for both directions).
Result<QuarantineEntry> take_in(const std::filesystem::path& root,
                                const std::filesystem::path& path, const Renamer& rename);

// Puts a saved item back where nothing is, then removes its entry.
Result<void> restore_in(const std::filesystem::path& root, std::string_view id,
                        const std::filesystem::path& original);
// Writes a saved file back over the file a tool wrote, only while that file
// still has the expected fingerprint; the entry is kept. A file that only
// grew past the saved copy (a line appended) is cut back to it in place,
// which needs no free space on a disk the addition filled; any other is
// replaced by a staged copy.
Result<void> restore_over_in(const std::filesystem::path& root, std::string_view id,
                             const std::filesystem::path& original,
                             const tools::FileFingerprint& expected);

// A rename, else a copy and the removal of the source. A failed copy leaves
// nothing at `to`; when only the removal fails, the copy stays.
Result<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to,
                       const Renamer& rename);
// Folders as trees (permissions applied after filling), links as links.
Result<void> copy_recursive(const std::filesystem::path& from, const std::filesystem::path& to);
// Logical bytes of a file, link or tree (links not followed); 0 when unreadable.
std::uint64_t path_size(const std::filesystem::path& path);

Result<QuarantineEntry> read_meta(const std::filesystem::path& root, std::string_view id);
Result<void> write_meta(const std::filesystem::path& entry_folder, const QuarantineEntry& entry);

// The single-file entries the Windows administrator route carries across.
struct ExportedEntry {
  std::string meta_json;
  std::string item_bytes;
};
inline constexpr std::uint64_t kMaxExportBytes = 4u * 1024 * 1024;
Result<ExportedEntry> export_entry(const std::filesystem::path& root, std::string_view id);
Result<void> import_entry(const std::filesystem::path& root, std::string_view id,
                          std::string_view meta_json, std::string_view item_bytes,
                          std::string_view original_path);

struct PruneReport {
  std::uint64_t removed = 0;
  std::uint64_t bytes = 0;
};
// Removes entries older than `max_age`, then the oldest while the total is
// over `max_bytes`. Reports no error: what cannot be read or removed is kept.
PruneReport prune(const std::filesystem::path& root, std::chrono::nanoseconds max_age,
                  std::uint64_t max_bytes);

inline constexpr std::chrono::seconds kPruneMaxAge{2'592'000};  // 30 days
inline constexpr std::uint64_t kPruneMaxBytes = 2'147'483'648;  // 2 GiB

// Two paths name the same place component by component: repeated and
// trailing separators and "." do not matter, letter case does.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zarn::safety::quarantine
