/*
 * Stores pictures for the signed-in account and serves their descriptors and previews back. An
 * operation takes an AccountScope, works inside that account's root, and verifies the scope before
 * it reports success, so a changed sign-in ends in an error instead of a result. Import and
 * discard also hold gate() throughout; get and preview do without it. Import, get and preview
 * enter the folder in the shared active_files() set, which makes the upkeep walks pass over it,
 * and a successful discard takes it out again. The journal decides whether a session exists and
 * whether an image is still referenced.
 */
#include "app/attachments/import.hpp"

#include <system_error>

#include "app/attachments/account_link.hpp"
#include "app/attachments/scope.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/messages.hpp"
#include "zarn-tools/base/digest.hpp"

namespace zarn::commands::attachments {
namespace fs = std::filesystem;

namespace {

// EXISTS yields one row whether or not the session is there, so a missing row counts as a failed
// query and not as "no". That keeps "io_error" apart from the caller's "session_not_found".
Coded<bool> session_exists(app::LocalData& state, std::string_view session_id) {
  std::lock_guard lock(state.db->mutex);
  auto* db = journal_db(*state.db);
  if (db == nullptr) return io_error();
  auto stmt = db->prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1)");
  if (!stmt || !stmt->bind(1, session_id)) return io_error();
  auto row = stmt->step();
  if (!row || !*row) return io_error();
  auto value = stmt->int64(0);
  if (!value) return io_error();
  return *value != 0;
}

// Passing nullopt asks for the references of the whole journal, not of one session. The set is a
// snapshot: the journal lock is released on return, so the folder walk that uses the set does not
// hold up the journal.
Coded<std::set<std::string>> all_referenced(app::LocalData& state) {
  std::lock_guard lock(state.db->mutex);
  auto* db = journal_db(*state.db);
  if (db == nullptr) return io_error();
  auto ids = safety::journal::messages::referenced_images(*db, std::nullopt);
  if (!ids) return io_error();
  return std::move(*ids);
}

// The walks look folders up by their exact path, so the path must be built from the same root as
// theirs. Marking a folder twice changes nothing.
Coded<void> mark_active(const fs::path& folder) {
  auto& active = active_files();
  std::lock_guard lock(active.mutex);
  active.folders.insert(folder);
  return {};
}

}  // namespace

safety::journal::Db* journal_db(app::Journal& journal) {
  // A null handle gives null as well, since dynamic_cast of a null pointer is null.
  auto* connection = dynamic_cast<safety::journal::Connection*>(journal.connection.get());
  return connection == nullptr ? nullptr : &connection->db();
}

Coded<ImageAttachment> import_bytes(app::LocalData& state, std::string_view session_id,
                                    std::string_view bytes,
                                    const std::optional<std::string>& filename) {
  std::lock_guard held(gate());
  // Taken after the gate, so a sign-in change during the wait for it is already reflected in the
  // scope.
  auto scope = AccountScope::current(state.data_root);
  if (!scope) return std::unexpected(scope.error());
  auto exists = session_exists(state, session_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected("session_not_found");
  // A failed query must stop the import here: the draft clean-up deletes old folders missing from
  // this set, so going on with an empty one would delete pictures that messages still use.
  auto referenced = all_referenced(state);
  if (!referenced) return std::unexpected(referenced.error());
  if (auto r = cleanup_drafts(scope->root, *referenced); !r) return std::unexpected(r.error());
  // Retention looks at age alone, so unlike the draft clean-up it can remove an image that a
  // message references.
  if (auto r = sweep_expired(scope->root, retention_ms(), unix_now_ms()); !r)
    return std::unexpected(r.error());
  auto record = persist(scope->root, session_id, bytes, filename);
  if (!record) return std::unexpected(record.error());
  // A sign-in change while the image was stored leaves it as a draft of the
  // old account, for the draft clean-up.
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  // Marked after the verify, so a folder left behind by a failed verify is not held and can age
  // out as a draft.
  auto dir = attachment_dir(scope->root, record->id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = mark_active(*dir); !r) return std::unexpected(r.error());
  return descriptor(scope->root, *record);
}

Coded<ImageAttachment> import_image_attachment(app::LocalData& state, std::string_view session_id,
                                               std::string_view data_base64,
                                               const std::optional<std::string>& filename) {
  // Checked before decoding, so oversized text costs no decoding work. The limit is 6,990,507
  // groups of four characters; without padding they decode to 20,971,521 bytes, one more than 20
  // MiB, so this check alone does not hold the bytes to exactly 20 MiB.
  if (data_base64.size() > kMaxBase64Chars) return std::unexpected("source_too_large");
  auto bytes = digest::base64_decode(data_base64);
  if (!bytes) return std::unexpected("invalid_image_data");
  return import_bytes(state, session_id, *bytes, filename);
}

Coded<ImageAttachment> get_image_attachment(app::LocalData& state, std::string_view id) {
  auto scope = AccountScope::current(state.data_root);
  if (!scope) return std::unexpected(scope.error());
  auto record = load(scope->root, id);
  if (!record) return std::unexpected(record.error());
  auto made = descriptor(scope->root, *record);
  if (!made) return std::unexpected(made.error());
  auto dir = attachment_dir(scope->root, id);
  if (!dir) return std::unexpected(dir.error());
  // From here the draft and retention walks leave the folder alone while the picture is in use.
  if (auto r = mark_active(*dir); !r) return std::unexpected(r.error());
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  return made;
}

Coded<std::string> preview_image_attachment(app::LocalData& state, std::string_view id) {
  auto scope = AccountScope::current(state.data_root);
  if (!scope) return std::unexpected(scope.error());
  auto record = load(scope->root, id);
  if (!record) return std::unexpected(record.error());
  auto dir = attachment_dir(scope->root, id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = mark_active(*dir); !r) return std::unexpected(r.error());
  std::error_code ec;
  // The size is capped before the buffer is allocated, so a huge file cannot claim the memory
  // first.
  auto size = fs::file_size(*dir / "prepared", ec);
  if (ec || size > kMaxPreparedBytes) return io_error();
  std::string bytes(size, '\0');
  {
    FILE* f = std::fopen((*dir / "prepared").c_str(), "rb");
    if (f == nullptr) return io_error();
    // The file may change between the size query and this read. If it shrank, the count falls
    // short; if it grew from 100 to 101 bytes, fread fills 100 and fgetc still finds one. Both end
    // in an error instead of a cut-off picture.
    std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    bool more = std::fgetc(f) != EOF;
    std::fclose(f);
    if (got != bytes.size() || more) return io_error();
  }
  // Checked after the read, so bytes read under one sign-in are not returned under another.
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  return "data:" + record->mime + ";base64," + digest::base64_encode(bytes);
}

Coded<void> discard_image_attachment(app::LocalData& state, std::string_view id) {
  std::lock_guard held(gate());
  auto scope = AccountScope::current(state.data_root);
  if (!scope) return std::unexpected(scope.error());
  if (auto record = load(scope->root, id); !record) return std::unexpected(record.error());
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  {
    // Held over both the reference check and the deletion, so a writer that takes this lock cannot
    // add a reference in between.
    std::lock_guard lock(state.db->mutex);
    auto* db = journal_db(*state.db);
    if (db == nullptr) return io_error();
    auto stmt = db->prepare("SELECT file FROM pragma_database_list WHERE name='main'");
    if (!stmt) return io_error();
    auto row = stmt->step();
    if (!row || !*row) return io_error();
    auto file = stmt->text(0);
    if (!file) return io_error();
    // The open journal must be this account's own file: an in-memory journal
    // (no name) or the start-up "journal.db" belongs to nobody.
    std::string expected = "subscription-" + scope->account_id + ".db";
    // The generation is compared again because the sign-in may have changed during the wait for
    // the journal lock. For account "acct1" the file name must be "subscription-acct1.db".
    if (account_link()->generation() != scope->generation ||
        fs::path(*file).filename().string() != expected || file->empty())
      return std::unexpected("attachment_account_changed");
    if (auto r = discard_unlinked(*db, scope->root, id); !r) return r;
  }
  auto dir = attachment_dir(scope->root, id);
  if (!dir) return std::unexpected(dir.error());
  // The hold is dropped once the folder is gone; a refused discard returns earlier and keeps it.
  auto& active = active_files();
  std::lock_guard lock(active.mutex);
  active.folders.erase(*dir);
  return {};
}

// The reference check comes first, so a referenced image answers "attachment_in_use" even if its
// folder no longer loads. A failed removal is reported and may leave part of the folder behind.
Coded<void> discard_unlinked(safety::journal::Db& db, const fs::path& account_dir,
                             std::string_view id) {
  auto referenced = safety::journal::messages::referenced_images(db, std::nullopt);
  if (!referenced) return io_error();
  if (referenced->contains(std::string(id))) return std::unexpected("attachment_in_use");
  if (auto record = load(account_dir, id); !record) return std::unexpected(record.error());
  auto dir = attachment_dir(account_dir, id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return io_error();
  return {};
}

}  // namespace zarn::commands::attachments
