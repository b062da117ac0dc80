/*
 * Ties attachment work to one sign-in and keeps the account's folder in order. AccountScope
 * records the account id and the generation at the start, and verify compares both again at the
 * end. Retention and draft clean-up share one bounded walk that skips folders in the in-use set
 * and deletes by age. The rest adds up referenced folders against the quota, removes a deleted
 * session's images once the journal no longer refers to them, and builds history lists with
 * placeholders for images that cannot be shown.
 */
#include "app/attachments/scope.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "app/attachments/account_link.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/sessions.hpp"

namespace zarn::commands::attachments {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccountChanged = "attachment_account_changed";

// Clamps where the plain difference would overflow: 0 minus the smallest value gives the largest,
// and the smallest value minus 1 stays the smallest. A wrapped result could change sign and make a
// young folder look old.
std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Tells just whether stat succeeds, which callers use as "there is nothing here yet". A folder
// that exists but cannot be listed passes and fails later, at the directory iterator.
bool root_readable(const fs::path& root) {
  struct stat st;
  return ::stat(root.c_str(), &st) == 0;
}

// A name that is not valid UTF-8 never loads: no canonical id is such text.
std::string name_of(const fs::directory_entry& entry) { return entry.path().filename().string(); }

// Sweep goes by age alone, with the caller's limit; Drafts spares referenced images and uses the
// fixed one-day limit.
enum class Walk { Sweep, Drafts };

// `referenced` must not be null for Drafts, which reads it without a check; Sweep passes null. A
// missing root is a success with nothing to do.
Coded<void> walk_root(const fs::path& root, Walk kind, std::int64_t retention_ms,
                      std::int64_t now_ms, const std::set<std::string>* referenced) {
  if (!root_readable(root)) return {};
  auto& active = active_files();
  // Held for the whole walk, so no folder can be marked as in use between the check and its
  // deletion.
  std::lock_guard lock(active.mutex);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return io_error();
  std::size_t seen = 0;
  // Skipped entries count towards the limit too, so it bounds the work done and not the number of
  // deletions.
  for (; it != fs::directory_iterator() && seen < kSweepEntries; it.increment(ec), ++seen) {
    if (ec) return io_error();
    const fs::directory_entry& entry = *it;
    std::string name = name_of(entry);
    if (kind == Walk::Drafts && referenced->contains(name)) continue;
    if (active.folders.contains(entry.path())) continue;
    auto record = load(root, name);
    if (!record) continue;
    std::int64_t created = record->created_at;
    if (kind == Walk::Sweep) {
      // Without a positive creation time the age is unknown and the sweep keeps the folder. An age
      // equal to the retention is kept as well.
      if (created > 0 && sub_saturating(now_ms, created) > retention_ms) {
        // A folder that cannot be deleted does not stop the walk; a later walk may try it again.
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
      continue;
    }
    // Drafts without a creation time are aged by the folder's own modification time instead. 12 s
    // and 345,678,901 ns become 12,345 ms, and a time before 1970 counts as 0.
    if (created <= 0) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) != 0) return io_error();
      std::int64_t ms =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      created = ms < 0 ? 0 : ms;
    }
    if (sub_saturating(now_ms, created) > kDraftAgeMs) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop, which is
  // why the error is looked at once more here.
  if (ec) return io_error();
  return {};
}

}  // namespace

// Wall-clock time, because it is compared with times stored by earlier runs. If the clock was set
// back, ages come out negative and nothing is deleted for them.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Coded<AccountScope> AccountScope::current(const fs::path& data_root) {
  auto link = account_link();
  // Read before the id: if the sign-in changes between the two calls, the scope carries the old
  // generation and verify refuses it.
  std::uint64_t generation = link->generation();
  auto id = link->current_account_id();
  if (!id) return std::unexpected(id.error());
  return AccountScope{data_root / "attachments" / *id, *id, generation};
}

// The generation is compared on both sides of the ask, because the sign-in may change while the id
// is fetched. Since it comes first, a sign-out is reported as a changed account and not as a
// missing login.
Coded<void> AccountScope::verify() const {
  auto link = account_link();
  if (link->generation() != generation) return std::unexpected(std::string(kAccountChanged));
  auto id = link->current_account_id();
  if (!id) return std::unexpected(id.error());
  if (*id != account_id) return std::unexpected(std::string(kAccountChanged));
  if (link->generation() != generation) return std::unexpected(std::string(kAccountChanged));
  return {};
}

Coded<void> sweep_expired(const fs::path& root, std::int64_t retention_ms, std::int64_t now_ms) {
  return walk_root(root, Walk::Sweep, retention_ms, now_ms, nullptr);
}

Coded<void> cleanup_drafts(const fs::path& root, const std::set<std::string>& referenced) {
  return walk_root(root, Walk::Drafts, 0, unix_now_ms(), &referenced);
}

// Folders without a metadata file count as 0, while a malformed id is an error. A total exactly at
// the quota passes.
Coded<void> check_referenced_quota(const fs::path& root, const std::set<std::string>& ids) {
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    auto dir = attachment_dir(root, id);
    if (!dir) return std::unexpected(dir.error());
    struct stat st;
    if (::stat((*dir / "metadata.json").c_str(), &st) != 0) continue;
    auto bytes = directory_bytes(*dir);
    if (!bytes) return std::unexpected(bytes.error());
    // Stays at the maximum instead of wrapping to a small number, which would slip under the
    // quota.
    total = total > std::numeric_limits<std::uint64_t>::max() - *bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : total + *bytes;
  }
  if (total > kSessionQuotaBytes) return std::unexpected("attachment_session_quota");
  return {};
}

// Adds to the given ids the folders whose metadata names this session, which brings in drafts that
// were never sent. Unlike the upkeep walks it has no limit on entries.
Coded<std::set<std::string>> collect_chat_images(const fs::path& root, std::string_view session_id,
                                                 std::set<std::string> ids) {
  if (!root_readable(root)) return ids;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return io_error();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error();
    // Just the error matters: an entry whose status cannot be read fails the collection.
    auto status = it->symlink_status(ec);
    if (ec) return io_error();
    (void)status;
    std::string name = it->path().filename().string();
    auto record = load(root, name);
    if (record && record->session_id == session_id) ids.insert(name);
  }
  if (ec) return io_error();
  return ids;
}

Coded<void> delete_session_images(safety::journal::Db& db, const fs::path& root,
                                  std::string_view session_id, std::set<std::string> ids) {
  // The session goes first. Asked before that, the journal would still list the session's own
  // messages as references and none of their images would be removed.
  if (!safety::journal::sessions::delete_session(db, session_id)) return io_error();
  auto remaining = safety::journal::messages::referenced_images(db, std::nullopt);
  if (!remaining) return io_error();
  for (const auto& id : ids) {
    if (remaining->contains(id)) continue;
    if (!load(root, id)) continue;
    auto dir = attachment_dir(root, id);
    if (!dir) continue;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return io_error();
    // Folders in use are deleted here as well, so their entry in the set has to go with them.
    auto& active = active_files();
    std::lock_guard lock(active.mutex);
    active.folders.erase(*dir);
  }
  return {};
}

ImageAttachment unavailable_placeholder(std::string_view id) {
  return ImageAttachment{std::string(id), "image/png", 0, 0, 0, "Image unavailable", ""};
}

// Gives one result per id, in the order asked for, and has no error of its own. Both "original"
// and "prepared" must be regular files, otherwise the id gets the placeholder.
std::vector<ImageAttachment> descriptors_in(const fs::path& root,
                                            const std::vector<std::string>& ids) {
  std::vector<ImageAttachment> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = load(root, id);
    auto dir = attachment_dir(root, id);
    std::optional<ImageAttachment> made;
    if (record && dir) {
      std::error_code ec;
      if (fs::is_regular_file(*dir / "original", ec) &&
          fs::is_regular_file(*dir / "prepared", ec)) {
        auto d = descriptor(root, *record);
        if (d) made = std::move(*d);
      }
    }
    out.push_back(made ? std::move(*made) : unavailable_placeholder(id));
  }
  return out;
}

Coded<std::vector<ImageAttachment>> history_descriptors(const fs::path& data_root,
                                                        const std::vector<std::string>& ids) {
  auto scope = AccountScope::current(data_root);
  if (!scope) return std::unexpected(scope.error());
  auto out = descriptors_in(scope->root, ids);
  // Checked after the list is built, so images read under one sign-in are not shown under another.
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  return out;
}

}  // namespace zarn::commands::attachments
