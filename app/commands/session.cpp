/*
 * Runs the chat-session commands: creating, listing, reading, exporting, summarising, continuing
 * and deleting conversations. A live conversation sits in the Orchestrator, while its lasting row,
 * messages and changes sit in the journal, each behind its own mutex. Where the two locks are
 * nested, the Orchestrator's comes first and the journal's second; the reverse order could
 * deadlock. Commands that touch images also go through an AccountAccess, and check that the
 * account is still the same one before they use or return what they found. Each command returns an
 * Outcome, which to_answer hands to the dispatcher.
 */
#include "app/commands/session.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "app/account/auth.hpp"
#include "app/account/token_supply.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/agent/turn_entry.hpp"
#include "app/attachments/attachments.hpp"
#include "app/attachments/scope.hpp"
#include "app/commands/safety.hpp"
#include "app/commands/session_briefs.hpp"
#include "app/config/identity.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/sessions.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::commands::session {
namespace {

namespace journal = ::zarn::safety::journal;
namespace tn = tools::text_norm;
using agent::orchestrator::Orchestrator;

// Limit passed to fit_to_bytes for the summary transcript; the three dots that mark a cut are
// added on top of it.
constexpr std::size_t kSummaryTranscriptBytes = 2000;
// Limit for the recovery section alone. It is applied apart from kBriefMaxBytes, so a seed that
// has both parts can be longer than either limit.
constexpr std::size_t kRecoverySectionBytes = 6200;
constexpr std::uint64_t kHandoffRefs = 8;
// The error text in get_tool_result_excerpt spells this number out, so the two have to change
// together.
constexpr std::uint64_t kMaxExcerptChars = 6000;

// The caller must hold state.orchestrator->mutex for as long as it uses the reference or a session
// pointer obtained through it.
Orchestrator& orchestrator_of(app::AppState& state) { return *state.orchestrator->orchestrator; }

json::Ordered session_info(std::string_view id, std::string_view created_at,
                           std::uint64_t message_count) {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["created_at"] = created_at;
  out["message_count"] = message_count;
  return out;
}

// Asks SQLite which file backs the open journal, since that file's name tells which account the
// journal belongs to. A missing row and a NULL file both become an empty string, as for an
// in-memory journal, and account_id_of_path then finds no account in it.
Result<std::string> main_database_file(journal::Db& db) {
  auto stmt = db.prepare("SELECT file FROM pragma_database_list WHERE name='main'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  auto file = stmt->optional_text(0);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->value_or("");
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Answer to_answer(const Outcome& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::value(*outcome);
}

json::Ordered record_json(const journal::SessionRecord& r) { return journal::to_json(r); }

}  // namespace

// --- NoAccount ---

AccountAccess::Coded<AccountAccess::Scope> NoAccount::current_scope(app::AppState&) {
  // Because of this failure, a chat whose messages carry images can be neither read nor deleted
  // through the commands below. Chats without images never ask for a scope, so they still work.
  return std::unexpected("login_required");
}

AccountAccess::Coded<void> NoAccount::verify(const Scope&, app::AppState&) {
  return std::unexpected("login_required");
}

// Looks in no folder: the ids referenced by the journal are the whole answer.
AccountAccess::Coded<std::set<std::string>> NoAccount::collect_chat_images(
    const std::filesystem::path&, std::string_view, std::set<std::string> ids) {
  return ids;
}

// Removes the chat from the journal only; the folder and the image ids are ignored.
AccountAccess::Coded<void> NoAccount::delete_session_images(journal::Db& db,
                                                            const std::filesystem::path&,
                                                            std::string_view session_id,
                                                            const std::set<std::string>&) {
  if (!journal::sessions::delete_session(db, session_id)) {
    return std::unexpected("attachment_storage_failed");
  }
  return {};
}

// Gives one placeholder for each id, in the same order, so the result still lines up with the
// message's list of images.
json::Value NoAccount::history_descriptors(const std::vector<std::string>& ids, const Scope&) {
  json::Value out = json::Value::array();
  for (const auto& id : ids) {
    out.push_back({{"id", id},
                   {"mime", "image/png"},
                   {"width", 0},
                   {"height", 0},
                   {"byteSize", 0},
                   {"filename", "Image unavailable"},
                   {"thumbnailDataUrl", ""}});
  }
  return out;
}

// --- SignInAccount ---

std::uint64_t SignInAccount::sign_in_generation() const { return auth::generation().load(); }

AccountAccess::Coded<AccountAccess::Scope> SignInAccount::current_scope(app::AppState& state) {
  // Read before the account id on purpose. If the sign-in changes between the two reads, the scope
  // carries the older generation and verify rejects it; read afterwards, the new generation could
  // be paired with the old account.
  const std::uint64_t generation = sign_in_generation();
  auto id = subscription::current_account_id(state);
  if (!id) return std::unexpected(id.error());
  return Scope{state.data_root / "attachments" / *id, *id, generation};
}

AccountAccess::Coded<void> SignInAccount::verify(const Scope& scope, app::AppState& state) {
  if (sign_in_generation() != scope.generation)
    return std::unexpected("attachment_account_changed");
  auto id = subscription::current_account_id(state);
  if (!id) return std::unexpected(id.error());
  // The generation is compared a second time because the sign-in can change while the account id
  // is being looked up. The first check only saves that lookup when the scope is already stale.
  if (*id != scope.account_id || sign_in_generation() != scope.generation) {
    return std::unexpected("attachment_account_changed");
  }
  return {};
}

std::mutex& SignInAccount::attachment_gate() { return attachments::gate(); }

AccountAccess::Coded<std::set<std::string>> SignInAccount::collect_chat_images(
    const std::filesystem::path& folder, std::string_view session_id, std::set<std::string> ids) {
  return attachments::collect_chat_images(folder, session_id, std::move(ids));
}

AccountAccess::Coded<void> SignInAccount::delete_session_images(journal::Db& db,
                                                                const std::filesystem::path& folder,
                                                                std::string_view session_id,
                                                                const std::set<std::string>& ids) {
  return attachments::delete_session_images(db, folder, session_id, ids);
}

json::Value SignInAccount::history_descriptors(const std::vector<std::string>& ids,
                                               const Scope& scope) {
  json::Value out = json::Value::array();
  for (const auto& d : attachments::descriptors_in(scope.folder, ids))
    out.push_back(json::sorted(d.to_json()));
  return out;
}

// --- Creation and lookup ---

Outcome create_session(app::AppState& state) {
  std::lock_guard lock(state.orchestrator->mutex);
  auto& o = orchestrator_of(state);
  const std::string id = o.create_session();
  const auto* session = o.get_session(id);
  if (session == nullptr) return std::unexpected("Failed to retrieve newly created session");
  const std::string created_at = rfc3339::format(session->created_at);
  // Declared outside the block so that the journal lock is released before the result is examined
  // and the conversation is taken back.
  Result<void> stored;
  {
    std::lock_guard db_lock(state.db->mutex);
    stored = journal::sessions::create_session_record(journal::db_of(*state.db), id, created_at);
  }
  if (!stored) {
    // A conversation without its row could never be admitted or found again:
    // take it back and say so instead of answering success.
    std::cerr << "[warn] Failed to persist session record: " << stored.error().text() << '\n';
    o.end_session(id);
    return std::unexpected("Failed to persist session record: " + stored.error().context);
  }
  return session_info(id, created_at, 0);
}

// Finds only conversations that are live in the Orchestrator; one that exists just as a journal
// row is reported as not found. The message count, however, comes from the journal.
Outcome get_session(app::AppState& state, std::string_view session_id) {
  std::lock_guard lock(state.orchestrator->mutex);
  const auto* session = orchestrator_of(state).get_session(session_id);
  if (session == nullptr) return std::unexpected(fmt::format("Session not found: {}", session_id));
  const std::string id = session->id;
  const std::string created_at = rfc3339::format(session->created_at);
  std::lock_guard db_lock(state.db->mutex);
  auto count = journal::messages::count_session_messages(journal::db_of(*state.db), session_id);
  if (!count) return std::unexpected(count.error().context);
  // The count is signed, so it is clamped before the cast: -1 would otherwise turn into
  // 18446744073709551615.
  return session_info(id, created_at, static_cast<std::uint64_t>(std::max(*count, 0)));
}

// --- History list ---

Outcome list_sessions(app::AppState& state) {
  std::lock_guard lock(state.db->mutex);
  auto records = journal::sessions::list_sessions(journal::db_of(*state.db));
  if (!records) return std::unexpected("Failed to list sessions: " + records.error().context);
  json::Ordered out = json::Ordered::array();
  for (const auto& r : *records) out.push_back(record_json(r));
  return out;
}

Outcome rename_session(app::AppState& state, std::string_view session_id, std::string_view title) {
  std::lock_guard lock(state.db->mutex);
  auto done = journal::sessions::rename_session_title(journal::db_of(*state.db), session_id, title);
  if (!done) return std::unexpected("Failed to rename session: " + done.error().context);
  return json::Ordered(nullptr);
}

Outcome mark_resolved(app::AppState& state, std::string_view session_id, bool resolved) {
  std::lock_guard lock(state.db->mutex);
  auto done =
      journal::sessions::mark_session_resolved(journal::db_of(*state.db), session_id, resolved);
  if (!done) return std::unexpected("Failed to mark session: " + done.error().context);
  return json::Ordered(nullptr);
}

// Counts the messages, ends the live conversation, then closes its row with that count. The
// Orchestrator lock is held throughout, while the journal lock is taken twice for short steps. The
// answer is true if a live conversation was ended, and false, with the row untouched, if there was
// none.
Outcome end_session(app::AppState& state, std::string_view session_id) {
  std::lock_guard lock(state.orchestrator->mutex);
  std::int32_t count = 0;
  {
    std::lock_guard db_lock(state.db->mutex);
    auto counted = journal::messages::count_session_messages(journal::db_of(*state.db), session_id);
    // Returning here leaves the conversation live, so the caller can try again. Once it has ended,
    // a failed write is only logged, because the live part is already gone.
    if (!counted) return std::unexpected(counted.error().context);
    count = *counted;
  }
  const bool existed = orchestrator_of(state).end_session(session_id);
  if (existed) {
    std::lock_guard db_lock(state.db->mutex);
    auto stored = journal::sessions::end_session_record(journal::db_of(*state.db), session_id,
                                                        rfc3339::now_text(), count);
    if (!stored)
      std::cerr << "[warn] Failed to persist session end: " << stored.error().text() << '\n';
  }
  return json::Ordered(existed);
}

// Accepts only a file name made of the prefix, a UUID and the suffix, and returns the UUID in its
// hyphenated form. Any other name gives nullopt, which callers read as a journal that belongs to
// no account.
std::optional<std::string> account_id_of_path(std::string_view path) {
  const std::string name = last_component(path);
  constexpr std::string_view kPrefix = "subscription-", kSuffix = ".db";
  // The prefix has 13 characters and the suffix 3, so 16 is the least length at which they do not
  // overlap. It also keeps the subtraction below from wrapping: a name of 16 leaves 0 characters
  // for the UUID, and one of 52 leaves 36.
  if (!tools::text::is_valid_utf8(name) || name.size() < 16 || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  auto bytes = uuid::parse(
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  if (!bytes) return std::nullopt;
  return uuid::hyphenated(*bytes);
}

// Works in two passes. The first, under the journal lock, finds the chat's images and deletes the
// chat at once if there are none. Otherwise the lock is dropped to get the account scope, then
// taken again, and everything learned before is checked anew before the deletion. The image gate
// is held across both passes.
std::expected<void, std::string> delete_chat(app::AppState& state, AccountAccess& account,
                                             std::string_view session_id) {
  std::lock_guard gate(account.attachment_gate());
  // Taken before the journal is read, so that a change of sign-in at any later point shows up as a
  // different generation.
  const std::uint64_t g0 = account.sign_in_generation();
  std::set<std::string> images;
  std::optional<std::string> account_id;
  {
    std::lock_guard lock(state.db->mutex);
    auto& db = journal::db_of(*state.db);
    auto file = main_database_file(db);
    if (!file) return std::unexpected("attachment_storage_failed");
    account_id = account_id_of_path(*file);
    auto refs = journal::messages::referenced_images(db, std::string(session_id));
    if (!refs) return std::unexpected("attachment_storage_failed");
    // With an account known from the file name, its folder is searched as well as the journal;
    // without one, only the journal's references count.
    if (account_id) {
      auto collected = account.collect_chat_images(state.data_root / "attachments" / *account_id,
                                                   session_id, std::move(*refs));
      if (!collected) return std::unexpected(collected.error());
      images = std::move(*collected);
    } else {
      images = std::move(*refs);
    }
    // Nothing here depends on the account, so a chat without images can be deleted while signed
    // out.
    if (images.empty()) {
      if (!journal::sessions::delete_session(db, session_id)) {
        return std::unexpected("attachment_storage_failed");
      }
      return {};
    }
  }
  // Runs without the journal lock: getting the scope may take the Orchestrator lock, which other
  // commands hold while they wait for the journal.
  auto scope = account.current_scope(state);
  if (!scope) return std::unexpected(scope.error());
  if (auto verified = account.verify(*scope, state); !verified) {
    return std::unexpected(verified.error());
  }
  // The journal read in the first pass must belong to the account now signed in, under the same
  // sign-in. Otherwise images found for one account would be looked up in another account's
  // folder.
  if (!account_id || *account_id != scope->account_id || g0 != scope->generation) {
    return std::unexpected("attachment_account_changed");
  }
  std::lock_guard lock(state.db->mutex);
  auto& db = journal::db_of(*state.db);
  // The open journal may have been switched while the lock was free, so its file name is read
  // again and compared with the scope's account.
  auto file = main_database_file(db);
  if (!file) return std::unexpected("attachment_storage_failed");
  if (account.sign_in_generation() != scope->generation ||
      last_component(*file) != "subscription-" + scope->account_id + ".db") {
    return std::unexpected("attachment_account_changed");
  }
  // Collected again because images may have changed between the passes. The earlier set is passed
  // in as the starting point.
  auto collected = account.collect_chat_images(scope->folder, session_id, std::move(images));
  if (!collected) return std::unexpected(collected.error());
  return account.delete_session_images(db, scope->folder, session_id, *collected);
}

Outcome delete_session(app::AppState& state, AccountAccess& account, std::string_view session_id) {
  // The chat's own busy hold keeps its new turns out; its turns in flight
  // (running, or waiting for their turn) are stopped and waited for, and no
  // other chat's work is touched. Nothing is locked while they end.
  std::optional<commands::safety::ProcessingGuard> hold;
  // Without a busy_sessions registry there is nothing to wait on, and the deletion goes straight
  // ahead.
  if (state.busy_sessions) {
    hold.emplace(commands::safety::ProcessingGuard::wait_exclusive(
        state.busy_sessions, session_id, [&] { agent::stop_session_work(state, session_id); }));
  }
  // Clears the stop request on every return, failed ones included, so that it does not outlive
  // this command. It is declared after hold and so destroyed before it: the request is gone by the
  // time new turns are let in.
  struct ForgetStop {
    std::string_view id;
    ~ForgetStop() { agent::TurnEntry::instance().forget_stop(id); }
  } forget{session_id};
  // One lock order with image import and preparation: the image gate, then
  // the journal; the Orchestrator lock only once both are released. Taking
  // the account scope may refresh the token, which takes the Orchestrator
  // lock itself.
  if (auto deleted = delete_chat(state, account, session_id); !deleted) {
    return std::unexpected(deleted.error());
  }
  std::lock_guard lock(state.orchestrator->mutex);
  // Done last, so a failed deletion leaves the live conversation in place. The result is ignored
  // because a chat from the history list need not be live.
  orchestrator_of(state).end_session(session_id);
  return json::Ordered(nullptr);
}

// --- Stored messages ---

std::expected<std::vector<json::Value>, std::string> serialize_session_messages(
    const std::vector<journal::MessageRecord>& records,
    const std::optional<std::string>& parent_session_id,
    const std::optional<std::string>& model_state) {
  // Set only when the first stored message is provably the handoff text that continue_session
  // wrote: there is a parent, the model state opens with a user text that starts with
  // kHandoffMarker, and the first record holds that same text. A model state that cannot be read
  // just leaves the mark off; the messages are still returned.
  bool seed = false;
  if (parent_session_id && !parent_session_id->empty() && model_state) {
    auto messages = agent::llm_client::read_messages(*model_state);
    if (messages && !messages->empty()) {
      const auto& first = messages->front();
      // Null when the content is not plain text, in which case the message cannot be a handoff.
      const auto* text = std::get_if<std::string>(&first.content);
      seed = first.role == "user" && text != nullptr && text->size() >= kHandoffMarker.size() &&
             std::string_view(*text).substr(0, kHandoffMarker.size()) == kHandoffMarker &&
             !records.empty() && records.front().role == "user" &&
             !records.front().action_confirmation && records.front().content == *text;
    }
  }
  std::vector<json::Value> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    json::Value object = json::sorted(journal::to_json(records[i]));
    if (i == 0 && seed) object["context_handoff"] = true;
    out.push_back(std::move(object));
  }
  return out;
}

// Reads everything under one journal lock, then adds image details without it, and at the end
// confirms that neither the journal file nor the sign-in changed. Messages without images skip the
// account steps, so such a chat can be read while signed out.
Outcome get_session_messages(app::AppState& state, AccountAccess& account,
                             std::string_view session_id) {
  const std::uint64_t g0 = account.sign_in_generation();
  std::string file;
  std::vector<journal::MessageRecord> records;
  std::vector<json::Value> values;
  {
    std::lock_guard lock(state.db->mutex);
    auto& db = journal::db_of(*state.db);
    auto main_file = main_database_file(db);
    if (!main_file) return std::unexpected("profile_unavailable");
    file = std::move(*main_file);
    auto context = journal::sessions::get_context_state(db, session_id);
    if (!context) {
      return std::unexpected("Failed to load session context metadata: " + context.error().context);
    }
    std::optional<std::string> parent = context->parent_session_id;
    if (parent) {
      auto row = journal::sessions::get_session(db, *parent);
      if (!row) return std::unexpected("Failed to verify session parent: " + row.error().context);
      // A parent whose row is gone counts as no parent, so the first message is then not marked as
      // a handoff.
      if (!*row) parent.reset();
    }
    auto stored = journal::messages::get_messages(db, session_id);
    if (!stored) return std::unexpected("Failed to load messages: " + stored.error().context);
    records = std::move(*stored);
    auto serialized = serialize_session_messages(records, parent, context->model_state);
    if (!serialized) return std::unexpected(serialized.error());
    values = std::move(*serialized);
  }
  bool had_images = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].image_attachment_ids.empty()) continue;
    had_images = true;
    // Called after the journal lock is released, because getting a scope may take the Orchestrator
    // lock. The scope is verified only after the descriptors are read, so that a change of account
    // during the read is caught too.
    auto scope = account.current_scope(state);
    if (!scope) return std::unexpected(scope.error());
    auto descriptors = account.history_descriptors(records[i].image_attachment_ids, *scope);
    if (auto verified = account.verify(*scope, state); !verified) {
      return std::unexpected(verified.error());
    }
    // The index fits both lists because serialize_session_messages produces one value for each
    // record, in the same order.
    values[i]["imageAttachments"] = std::move(descriptors);
  }
  // Each verify covers only its own scope. This last check compares with the start, so messages
  // read from one account's journal are not returned with images from another's.
  if (had_images) {
    std::lock_guard lock(state.db->mutex);
    auto again = main_database_file(journal::db_of(*state.db));
    if (!again) return std::unexpected("profile_unavailable");
    if (*again != file || account.sign_in_generation() != g0) {
      return std::unexpected("attachment_account_changed");
    }
  }
  json::Ordered out = json::Ordered::array();
  for (auto& v : values) out.push_back(json::Ordered(std::move(v)));
  return out;
}

// --- Export, excerpts, summary, context ---

Outcome export_session(app::AppState& state, std::string_view session_id) {
  // Held for the whole export, so the title, messages and changes come from the same state of the
  // journal.
  std::lock_guard lock(state.db->mutex);
  auto& db = journal::db_of(*state.db);
  auto sessions = journal::sessions::list_sessions(db);
  if (!sessions) return std::unexpected("Failed to list sessions: " + sessions.error().context);
  // These defaults stay when the id is not in the list; the export then goes on and does not fail.
  // A listed session without a title gets the same heading.
  std::string title = "Untitled Session";
  std::string date = "Unknown";
  for (const auto& s : *sessions) {
    if (s.id == session_id) {
      title = s.title.value_or("Untitled Session");
      date = s.created_at;
      break;
    }
  }
  auto messages = journal::messages::get_messages(db, session_id);
  if (!messages) return std::unexpected("Failed to load messages: " + messages.error().context);
  auto changes = journal::changes::get_changes(db, session_id);
  if (!changes) return std::unexpected("Failed to load changes: " + changes.error().context);
  std::string doc = fmt::format("# {}\n\n**Date:** {}\n\n---\n\n## Conversation\n\n", title, date);
  for (const auto& m : *messages) {
    // A role not named below keeps its stored name as the label.
    std::string_view label = m.role;
    if (m.role == "user") {
      label = "**You**";
    } else if (m.role == "assistant") {
      label = "**Zarn**";
    } else if (m.role == "system") {
      label = "*System*";
    }
    doc += fmt::format("{}: {}\n\n", label, m.content);
  }
  if (!changes->empty()) {
    doc += "---\n\n## Changes Made\n\n";
    for (const auto& c : *changes) doc += fmt::format("- **{}**: {}\n", c.tool_name, c.description);
    doc += "\n";
  }
  doc += fmt::format("---\n\n*Exported from Zarn v{}*\n", context::kVersion);
  return json::Ordered(std::move(doc));
}

Outcome get_tool_result_excerpt(app::AppState& state, std::string_view session_id,
                                std::string_view result_id, std::uint64_t offset,
                                std::uint64_t max_chars) {
  // Checked before the journal is touched: 0 and 6001 are refused, 1 and 6000 pass.
  if (max_chars == 0 || max_chars > kMaxExcerptChars) {
    return std::unexpected("maxChars must be from 1 to 6000");
  }
  Result<std::optional<journal::messages::ToolResultExcerpt>> read;
  {
    std::lock_guard lock(state.db->mutex);
    read = journal::messages::read_tool_result(journal::db_of(*state.db), session_id, result_id,
                                               offset, max_chars);
  }
  if (!read) return std::unexpected("tool_result_unavailable");
  // A failed read and an absent result have separate codes, so the caller can tell a journal
  // problem from an unknown id.
  if (!*read) return std::unexpected("tool_result_not_found");
  json::Ordered out = json::Ordered::object();
  out["resultId"] = result_id;
  out["toolName"] = (*read)->tool_name;
  out["offset"] = offset;
  out["totalChars"] = (*read)->total_chars;
  out["excerpt"] = (*read)->excerpt;
  return out;
}

// The journal lock is released before the Orchestrator lock is taken. Nesting them here would
// reverse the order used by the other commands, and would block the journal during the model
// request.
Outcome get_session_summary(app::AppState& state, std::string_view session_id) {
  std::vector<journal::MessageRecord> messages;
  {
    std::lock_guard lock(state.db->mutex);
    auto read = journal::messages::get_messages(journal::db_of(*state.db), session_id);
    if (!read) return std::unexpected("Failed to load messages: " + read.error().context);
    messages = std::move(*read);
  }
  // Answers without a model request when there is nothing to summarise.
  if (messages.empty()) return json::Ordered("No messages in this session.");
  std::string transcript;
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (!transcript.empty()) transcript += '\n';
    transcript += fmt::format("{}: {}", m.role, m.content);
  }
  // The cut keeps the start of the conversation, so in a long chat the latest messages do not
  // reach the summary.
  if (transcript.size() > kSummaryTranscriptBytes) {
    transcript = fit_to_bytes(transcript, kSummaryTranscriptBytes) + "...";
  }
  // Held across the request: no turn starts while the summary is written.
  std::lock_guard lock(state.orchestrator->mutex);
  auto summary = orchestrator_of(state).llm().generate_session_summary(transcript);
  if (!summary) return std::unexpected("Failed to generate summary: " + summary.error().text());
  return json::Ordered(std::move(*summary));
}

Outcome get_context_status(app::AppState& state, std::string_view session_id) {
  std::lock_guard lock(state.db->mutex);
  auto context = journal::sessions::get_context_state(journal::db_of(*state.db), session_id);
  if (!context) return std::unexpected("context_status_unavailable");
  // No snapshot yet is a normal state and answers null; a snapshot that cannot be parsed is an
  // error.
  if (!context->context_snapshot) return json::Ordered(nullptr);
  auto snapshot =
      agent::llm_client::context::ContextSnapshot::from_json_text(*context->context_snapshot);
  if (!snapshot) return std::unexpected("context_status_unavailable");
  json::Ordered out = json::Ordered::object();
  out["sessionId"] = session_id;
  // Kept in a named variable because items() refers to the object it is called on, which has to
  // live through the loop.
  const json::Ordered fields = snapshot->to_json();
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

// --- Recovery brief and continued sessions ---

Outcome build_recovery_brief(app::AppState& state, std::string_view session_id) {
  std::lock_guard lock(state.db->mutex);
  auto changes = journal::changes::get_changes(journal::db_of(*state.db), session_id);
  if (!changes) return std::unexpected("session_unavailable");
  // A brief is built only from recorded changes, so a session without them gets its own code and
  // not an empty text.
  if (changes->empty()) return std::unexpected("no_changes");
  return json::Ordered(build_recovery_brief_text(*changes));
}

// Starts a child conversation whose single user message sums up the old one. The parent is read
// first, then the seed is built, then the child is made live, and last it is stored. Each failure
// after the child exists ends it again, so no live child is left without a row. The Orchestrator
// lock is held from start to end.
Outcome continue_session(app::AppState& state, std::string_view session_id,
                         const std::optional<std::string>& recovery_brief) {
  std::lock_guard lock(state.orchestrator->mutex);
  auto& o = orchestrator_of(state);
  std::vector<journal::MessageRecord> messages;
  std::vector<journal::JournalEntry> changes;
  ToolResultRefs refs;
  {
    std::lock_guard db_lock(state.db->mutex);
    auto& db = journal::db_of(*state.db);
    auto row = journal::sessions::get_session(db, session_id);
    if (!row) return std::unexpected("session_unavailable");
    if (!*row) return std::unexpected("session_not_found");
    auto read_messages = journal::messages::get_messages(db, session_id);
    if (!read_messages) return std::unexpected("session_unavailable");
    auto read_changes = journal::changes::get_changes(db, session_id);
    if (!read_changes) return std::unexpected("session_unavailable");
    auto read_refs = journal::messages::list_tool_result_refs(db, session_id, kHandoffRefs);
    if (!read_refs) return std::unexpected("session_unavailable");
    messages = std::move(*read_messages);
    changes = std::move(*read_changes);
    refs = std::move(*read_refs);
  }
  SecretPairs secrets;
  // Secrets are known only for a live parent. For one that exists just in the journal the list
  // stays empty, and masking relies on redact_secrets.
  if (const auto* parent = o.get_session(session_id)) {
    secrets.assign(parent->secrets.begin(), parent->secrets.end());
  }
  // The seed goes to the model: masked here, so the conversation in memory
  // holds the same masked text as the journal does.
  std::string seed = fit_to_bytes(
      tools::redact::redact_secrets(build_context_handoff(messages, changes, refs, secrets)),
      kBriefMaxBytes);
  // A brief that is missing or only whitespace adds no section. The text is masked before it is
  // cut, since a cut through a secret could leave a piece that the masking no longer recognises.
  if (recovery_brief && !tn::trim(*recovery_brief).empty()) {
    seed += "\n\n## Recovery brief\n";
    const std::string section =
        fit_to_bytes(tools::redact::redact_secrets(*recovery_brief), kRecoverySectionBytes);
    seed += tn::trim_end(section);
  }
  const std::string child = o.create_session();
  auto seeded = o.seed_session_messages(child, {agent::llm_client::Message{"user", seed}});
  if (!seeded) {
    o.end_session(child);
    return std::unexpected("session_unavailable: " + seeded.error().context);
  }
  // Looked up after seeding, so that the messages written out below already include the seed.
  const auto* created = o.get_session(child);
  if (created == nullptr) {
    o.end_session(child);
    return std::unexpected("session_unavailable");
  }
  const std::string created_at = rfc3339::format(created->created_at);
  // Stored with the row so that serialize_session_messages can later match its first message
  // against the first record and mark the handoff.
  const std::string model_state = agent::llm_client::write_messages(created->messages);
  Result<void> stored;
  {
    std::lock_guard db_lock(state.db->mutex);
    stored = journal::sessions::create_context_handoff(journal::db_of(*state.db), child, session_id,
                                                       created_at, "Continued conversation", seed,
                                                       model_state);
  }
  if (!stored) {
    o.end_session(child);
    return std::unexpected("session_unavailable: " + stored.error().context);
  }
  // The count is 1 because the child starts with just the seed message.
  return session_info(child, created_at, 1);
}

// --- Registration ---

void register_session_commands(Dispatcher& d, std::shared_ptr<AccountAccess> account) {
  (void)d.add("create_session", [](Call& c) { return to_answer(create_session(c.state())); });
  (void)d.add("get_session",
              [](Call& c) { return to_answer(get_session(c.state(), c.text("sessionId"))); });
  (void)d.add("list_sessions", [](Call& c) { return to_answer(list_sessions(c.state())); });
  (void)d.add("rename_session", [](Call& c) {
    return to_answer(rename_session(c.state(), c.text("sessionId"), c.text("title")));
  });
  (void)d.add("mark_resolved", [](Call& c) {
    return to_answer(mark_resolved(c.state(), c.text("sessionId"), c.boolean("resolved")));
  });
  (void)d.add("end_session",
              [](Call& c) { return to_answer(end_session(c.state(), c.text("sessionId"))); });
  (void)d.add("delete_session", [account](Call& c) {
    // The handler keeps its own shared pointer, so the account object lives as long as the
    // registered command. It is dereferenced unchecked and must not be null.
    return to_answer(delete_session(c.state(), *account, c.text("sessionId")));
  });
  (void)d.add("get_session_messages", [account](Call& c) {
    return to_answer(get_session_messages(c.state(), *account, c.text("sessionId")));
  });
  (void)d.add("export_session",
              [](Call& c) { return to_answer(export_session(c.state(), c.text("sessionId"))); });
  (void)d.add("get_tool_result_excerpt", [](Call& c) {
    // The numbers are passed on as they come; the range of maxChars is checked in the command
    // itself.
    return to_answer(get_tool_result_excerpt(c.state(), c.text("sessionId"), c.text("resultId"),
                                             c.number("offset"), c.number("maxChars")));
  });
  (void)d.add("get_session_summary", [](Call& c) {
    return to_answer(get_session_summary(c.state(), c.text("sessionId")));
  });
  (void)d.add("get_context_status", [](Call& c) {
    return to_answer(get_context_status(c.state(), c.text("sessionId")));
  });
  (void)d.add("build_recovery_brief", [](Call& c) {
    return to_answer(build_recovery_brief(c.state(), c.text("sessionId")));
  });
  (void)d.add("continue_session", [](Call& c) {
    return to_answer(
        continue_session(c.state(), c.text("sessionId"), c.optional_text("recoveryBrief")));
  });
}

}  // namespace zarn::commands::session
