/*
 * Undoes a change in three calls that pass plain values along: recover_prepare looks the change up
 * and copies out its plan, execute_plan carries the plan out on files or settings, and
 * recover_finish writes the resulting Outcome to the journal. The middle call takes no journal
 * handle, so its slow work can run without the journal lock. It checks the paths of a plan before
 * anything is moved or written. Two process-wide cells are shared: the confirm time and the
 * installed settings access.
 */
#include "app/change_safety/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/trash_backend.hpp"
#include "app/journal/changes.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::safety::recovery {
namespace fs = std::filesystem;
using message::RecoveryMessage;
using message::refuse;
using message::refuse_with;
using tools::RecoveryPlan;

namespace {

SetOnce<std::uint32_t>& confirm_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}

struct AccessSlot {
  std::mutex mutex;
  std::optional<SettingsAccess> access;
};

AccessSlot& access_slot() {
  static AccessSlot slot;
  return slot;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// lstat does not follow a final link, so a dangling link still counts as something at the path. A
// failing lstat, whatever its reason, counts as nothing there.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string text_of(const fs::path& p) { return tools::text::from_utf8_lossy(p.native()); }

Result<void> check_path(const std::string& path) {
  if (auto label = tools::sensitive::protected_change_target(path))
    return std::unexpected(refuse_with("protected_path", "label", *label));
  if (!fs::path(path).is_absolute())
    return std::unexpected(refuse_with("path_not_absolute", "path", path));
  return {};
}

// Contents are not compared: equal size, modification time and kind count as unchanged.
bool same_fingerprint(const tools::FileFingerprint& a, const tools::FileFingerprint& b) {
  return a.size == b.size && a.mtime_unix == b.mtime_unix && a.is_dir == b.is_dir;
}

bool has_recycle_component(const fs::path& path) {
  for (const auto& part : path)
    if (lower(text_of(part)) == "$recycle.bin") return true;
  return false;
}

// The path without trailing separators: records of folders written with a
// trailing "/" would otherwise take the folder itself for its parent.
fs::path without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // /a/b/ becomes /a/b, whose parent_path() is /a instead of /a/b. The size test in the loop keeps
  // a lone / from becoming empty.
  return fs::path(std::move(text));
}

// The order matters: item present, item unchanged, destination free, destination folder there,
// then the move. A refusal at any of those checks leaves both places untouched. The Trash's own
// record of the item goes last, once the item is confirmed at its old place.
Result<Outcome> move_back(const RecoveryPlan::MoveBack& plan) {
  const fs::path current(plan.current_path);
  const fs::path original = without_trailing_slash(plan.original_path);
  const bool trashed = in_trash(current);
  const std::string shown = trashed ? plan.original_path : plan.current_path;
  auto fp = tools::FileFingerprint::of(current);
  if (!fp) {
    // in_trash is also true below $Recycle.Bin, so this narrower test has to come first; after the
    // next one it would never be reached.
    if (has_recycle_component(current))
      return std::unexpected(refuse_with("item_missing_recycle_bin", "path", shown));
    if (trashed) return std::unexpected(refuse_with("item_missing_trash", "path", shown));
    return std::unexpected(refuse_with("item_missing", "path", shown));
  }
  if (!same_fingerprint(*fp, plan.expected))
    return std::unexpected(refuse_with("item_changed", "path", shown));
  if (lexists(original)) {
    return std::unexpected(refuse_with(
        is_cache_location(plan.original_path) ? "destination_rebuilt" : "destination_occupied",
        "path", plan.original_path));
  }
  // Opening the folder for listing proves that it exists and is a directory; an error of another
  // kind, such as denied access, is answered with folder_missing too. The outer condition skips
  // paths such as / that have no separate parent.
  if (original.has_relative_path() && original.parent_path() != original) {
    std::error_code ec;
    fs::directory_iterator probe(original.parent_path(), ec);
    if (ec) return std::unexpected(refuse_with("folder_missing", "path", original.parent_path()));
  }
  const auto recycle_record = recycle_bin_record(current);
  const auto info_record = trash_info_record(current);
  if (auto moved = quarantine::move_path(current, original); !moved)
    return std::unexpected(moved.error());
  if (auto ok = confirm_present(original, restore_confirm_seconds()); !ok)
    return std::unexpected(ok.error());
  // The item is already back, so a record that cannot be deleted must not turn the result into a
  // failure.
  std::error_code ignored;
  if (recycle_record) fs::remove(*recycle_record, ignored);
  if (info_record) fs::remove(*info_record, ignored);
  Outcome out;
  out.message = RecoveryMessage::make("moved_back").with("path", plan.original_path);
  out.target = target_for(original, fp->is_dir);
  out.before =
      trashed ? json::Value{{"location", "trash"}} : json::Value{{"path", plan.current_path}};
  out.after = json::Value{{"path", plan.original_path}};
  out.action = tools::ChangeAction::Moved;
  return out;
}

Result<Outcome> set_value(const RecoveryPlan::SetValue& plan, SettingBackend& settings) {
  static constexpr std::array<std::string_view, 8> kDomains = {
      "dns",       "launchd",   "defaults",      "registry",
      "time_zone", "time_sync", "printer_state", "service_startup"};
  // The match is exact and case-sensitive: dns passes, DNS is refused before the back end is
  // asked.
  if (std::find(kDomains.begin(), kDomains.end(), plan.domain) == kDomains.end())
    return std::unexpected(refuse_with("unknown_domain", "domain", plan.domain));
  auto current = settings.read(plan.domain, plan.key);
  if (!current) return std::unexpected(current.error());
  // json::equal tells 1 from 1.0, so a value that came back with another number type also counts
  // as changed.
  if (!json::equal(*current, plan.expected)) return std::unexpected(refuse("setting_changed"));
  if (auto w = settings.write(plan.domain, plan.key, plan.previous); !w)
    return std::unexpected(w.error());
  Outcome out;
  out.message = RecoveryMessage::make("restored_setting").with("key", plan.key);
  out.target = tools::ChangeTarget{tools::ChangeTarget::Setting{plan.domain, plan.key}};
  out.before = plan.expected;
  out.after = plan.previous;
  out.action = tools::ChangeAction::Set;
  return out;
}

}  // namespace

std::expected<void, std::string> init_settings() {
  auto value = env::read_setting(env::environment, kRestoreConfirmSetting);
  if (!value) return std::unexpected(value.error());
  confirm_cell().set(*value);
  return {};
}

std::uint32_t restore_confirm_seconds() {
  return confirm_cell().get_or_init([] { return env::read_or_default(kRestoreConfirmSetting); });
}

// The first installation wins and later ones are dropped without an error. The lock spans both the
// test and the assignment, so two callers cannot both find the slot empty.
void install_settings_access(SettingsAccess access) {
  std::lock_guard lock(access_slot().mutex);
  if (!access_slot().access) access_slot().access = std::move(access);
}

namespace {
Error cannot_restore(std::string_view domain) {
  return Error{fmt::format("Zarn cannot restore settings of type '{}' on this system.", domain)};
}
// Hands out a copy, so the callbacks run after the lock is released: a slow settings call does not
// hold up other users of the slot, and one that reaches the slot again does not deadlock.
std::optional<SettingsAccess> installed_access() {
  std::lock_guard lock(access_slot().mutex);
  return access_slot().access;
}
}  // namespace

Result<json::Value> NativeBackend::read(std::string_view domain, std::string_view key) {
  auto access = installed_access();
  if (!access || !access->read) return std::unexpected(cannot_restore(domain));
  return access->read(domain, key);
}

Result<void> NativeBackend::write(std::string_view domain, std::string_view key,
                                  const json::Value& value) {
  auto access = installed_access();
  if (!access || !access->write) return std::unexpected(cannot_restore(domain));
  return access->write(domain, key, value);
}

// The first failing check decides the answer, so a restored change asked for from another session
// yields wrong_session, not already_restored. The result holds its own copies of plan and
// description and stays valid after the journal lock is released.
Result<Prepared> recover_prepare(journal::Db& db, std::string_view session_id,
                                 std::string_view change_id) {
  auto change = journal::changes::get_change(db, change_id);
  if (!change) return std::unexpected(change.error());
  if (!*change) return std::unexpected(refuse("change_not_found"));
  const auto& entry = **change;
  if (entry.session_id != session_id) return std::unexpected(refuse("wrong_session"));
  if (entry.recovered_at) return std::unexpected(refuse("already_restored"));
  const auto* automatic = std::get_if<tools::Recovery::Auto>(&entry.recovery.value);
  if (automatic == nullptr) return std::unexpected(refuse("not_auto_recoverable"));
  return Prepared{automatic->plan, entry.description};
}

Result<Outcome> execute_plan(const fs::path& root, const RecoveryPlan& plan,
                             SettingBackend& settings) {
  // The paths are collected and checked before a branch below acts, so a bad second path cannot
  // stop a move half way. Current comes before original, which decides whose refusal is reported.
  // A SetValue plan has no paths and passes straight through.
  std::vector<std::string> paths;
  if (const auto* p = std::get_if<RecoveryPlan::MoveBack>(&plan.value)) {
    paths = {p->current_path, p->original_path};
  } else if (const auto* p = std::get_if<RecoveryPlan::RemoveCreated>(&plan.value)) {
    paths = {p->path};
  } else if (const auto* p = std::get_if<RecoveryPlan::RestoreQuarantined>(&plan.value)) {
    paths = {p->original_path};
  } else if (const auto* p = std::get_if<RecoveryPlan::RestoreFile>(&plan.value)) {
    paths = {p->original_path};
  }
  for (const auto& path : paths)
    if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());

  if (const auto* p = std::get_if<RecoveryPlan::MoveBack>(&plan.value)) return move_back(*p);

  if (const auto* p = std::get_if<RecoveryPlan::RestoreQuarantined>(&plan.value)) {
    if (auto ok = quarantine::restore_in(root, p->quarantine_id, p->original_path); !ok)
      return std::unexpected(ok.error());
    if (auto ok = confirm_present(p->original_path, restore_confirm_seconds()); !ok)
      return std::unexpected(ok.error());
    Outcome out;
    out.message = RecoveryMessage::make("restored").with("path", p->original_path);
    out.target = tools::ChangeTarget{tools::ChangeTarget::File{p->original_path}};
    out.before = json::Value{{"location", "Zarn's saved copies"}};
    out.after = json::Value{{"path", p->original_path}};
    out.action = tools::ChangeAction::Moved;
    return out;
  }

  if (const auto* p = std::get_if<RecoveryPlan::RestoreFile>(&plan.value)) {
    // Unlike the branch above, this one replaces an existing file. The recorded fingerprint goes
    // along so that a file edited since is refused with file_changed_overwrite.
    if (auto ok =
            quarantine::restore_over_in(root, p->quarantine_id, p->original_path, p->expected);
        !ok)
      return std::unexpected(ok.error());
    if (auto ok = confirm_present(p->original_path, restore_confirm_seconds()); !ok)
      return std::unexpected(ok.error());
    Outcome out;
    out.message = RecoveryMessage::make("restored_file").with("path", p->original_path);
    out.target = tools::ChangeTarget{tools::ChangeTarget::File{p->original_path}};
    out.before = json::Value{{"size", p->expected.size}};
    out.after = json::Value{{"path", p->original_path}, {"restored", true}};
    out.action = tools::ChangeAction::Written;
    return out;
  }

  if (const auto* p = std::get_if<RecoveryPlan::RemoveCreated>(&plan.value)) {
    auto fp = tools::FileFingerprint::of(p->path);
    if (!fp) return std::unexpected(refuse_with("file_missing", "path", p->path));
    if (!same_fingerprint(*fp, p->expected)) return std::unexpected(refuse("file_changed_remove"));
    // The file is moved into the saved copies and not deleted, so its contents survive the undo.
    if (auto taken = quarantine::take_in(root, p->path); !taken)
      return std::unexpected(wrap(taken.error(), "Failed to remove the file Zarn created"));
    Outcome out;
    out.message = RecoveryMessage::make("removed_created").with("path", p->path);
    out.target = target_for(p->path, fp->is_dir);
    out.before = json::Value{{"path", p->path}};
    out.after = nullptr;
    out.action = tools::ChangeAction::Deleted;
    return out;
  }

  // SetValue is the one kind left at this point. std::get throws std::bad_variant_access for
  // another, so a new plan kind needs its own branch above, and its paths in the check list.
  return set_value(std::get<RecoveryPlan::SetValue>(plan.value), settings);
}

Result<message::RecoveryMessage> recover_finish(journal::Db& db, std::string_view session_id,
                                                std::string_view change_id,
                                                std::string_view description,
                                                const Outcome& outcome) {
  // The early returns below leave before commit, and the transaction then rolls back, so a failed
  // record_change also takes back the mark.
  auto tx = journal::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto marked = journal::changes::mark_recovered(db, change_id, outcome.message.to_json());
      !marked)
    return std::unexpected(marked.error());
  tools::ChangeRecord record;
  record.description = fmt::format("Restored: {}", description);
  record.target = outcome.target;
  record.action = outcome.action;
  record.before = outcome.before;
  record.after = outcome.after;
  // With this value recover_prepare answers not_auto_recoverable for the undo row, which prevents
  // an undo of an undo.
  record.recovery = tools::Recovery::none("restored_earlier");
  if (auto id = journal::changes::record_change(db, session_id, "recovery", record); !id)
    return std::unexpected(id.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return outcome.message;
}

Result<void> confirm_present(const fs::path& path, std::uint32_t seconds) {
  const auto start = std::chrono::steady_clock::now();
  // The path is tested before the clock, so even 0 seconds gives one look. Elapsed time is cut to
  // whole seconds: with a limit of 1, 0.99 s counts as 0 and polling goes on.
  while (!lexists(path)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= static_cast<std::int64_t>(seconds))
      return std::unexpected(refuse_with("restore_unconfirmed", "path", path));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (path.has_relative_path() && path.parent_path() != path) {
    // A new directory entry is sure to survive a crash only once the directory itself is flushed.
    // Failure to open or flush is ignored, since the item has already been seen.
    int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

bool in_trash(const fs::path& path) {
  for (const auto& part : path) {
    const std::string name = lower(text_of(part));
    if (name == ".trash" || name == ".trashes" || name == "$recycle.bin" ||
        name.rfind(".trash-", 0) == 0)
      return true;
  }
  // The home Trash of this desktop sits under the user data folder.
  const fs::path trash = trash_tool::home_trash_dir();
  auto a = path.lexically_normal();
  auto it = a.begin();
  // The home Trash must be a component-wise prefix: with /u/Trash, /u/Trash/files/a matches and
  // /u/Trash2/a does not. Empty parts come from a trailing slash and are skipped.
  for (const auto& part : trash.lexically_normal()) {
    if (part.empty()) continue;
    if (it == a.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// Backslashes become slashes first so one set of patterns serves both path styles. The closing
// slash in each pattern requires something below the folder: /Users/ann/Library/Caches itself is
// not a match.
bool is_cache_location(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = lower(std::move(p));
  return p.find("/library/caches/") != std::string::npos ||
         p.find("/appdata/local/") != std::string::npos ||
         p.find("/windows/temp/") != std::string::npos;
}

std::optional<fs::path> recycle_bin_record(const fs::path& path) {
  if (!tools::text::is_valid_utf8(path.native())) return std::nullopt;
  const std::string name = path.filename().string();
  if (name.size() < 2 || name[0] != '$' || (name[1] != 'r' && name[1] != 'R')) return std::nullopt;
  const std::string grand = path.parent_path().parent_path().filename().string();
  if (grand.size() != 12 || lower(grand) != "$recycle.bin") return std::nullopt;
  return path.parent_path() / ("$I" + name.substr(2));
}

// The suffix is added to the full file name, so files/a.txt maps to info/a.txt.trashinfo. The
// parent folder has to be named files, in exactly this case; otherwise the answer is nullopt.
std::optional<fs::path> trash_info_record(const fs::path& path) {
  const fs::path files = path.parent_path();
  if (files.filename() != "files" || !in_trash(path)) return std::nullopt;
  return files.parent_path() / "info" / (path.filename().string() + ".trashinfo");
}

tools::ChangeTarget target_for(const fs::path& path, bool is_dir) {
  const std::string text = text_of(path);
  if (is_dir) return tools::ChangeTarget{tools::ChangeTarget::Dir{text}};
  return tools::ChangeTarget{tools::ChangeTarget::File{text}};
}

}  // namespace zarn::safety::recovery
