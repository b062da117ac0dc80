/*
 * Lists a session's changes and undoes one of them, while per-session holds keep undos and agent
 * turns apart. An undo takes an exclusive hold, prepares its plan under the journal lock, does the
 * file work without that lock, then locks again to record the result. Holds live in the busy map
 * under its mutex: a positive number counts turns, -1 marks an exclusive holder, and no entry
 * means free. Waiting exclusive holders are kept in a process-wide table, whose mutex is taken
 * after the busy map's.
 */
#include "app/commands/safety.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/change_safety/message.hpp"
#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/win_elevation.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"

namespace zarn::commands::safety {
namespace journal = ::zarn::safety::journal;
namespace recovery = ::zarn::safety::recovery;
using ::zarn::safety::message::RecoveryMessage;

namespace {

// The Windows hosts file; only the administrator test of an undo reads it.
constexpr std::string_view kWindowsHostsPath = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// The raw connection behind the shared journal handle; the caller holds the
// journal lock.
Result<journal::Db*> raw_db(app::Journal& handle) {
  // The cast gives null both for an empty handle and for a connection of another type, so one test
  // covers both.
  auto* connection = dynamic_cast<journal::Connection*>(handle.connection.get());
  if (connection == nullptr) return fail("the journal is not open");
  return &connection->db();
}

// Sessions an exclusive hold waits for (a chat being deleted), per busy map:
// no new hold is given meanwhile. Touched only while the map's own mutex is
// held, then this one.
struct Closing {
  std::mutex mutex;
  // Keyed by the map's address as well as the session, so equal ids in two maps don't block each
  // other. The count allows several waiters for one session.
  std::map<std::pair<const app::BusySessions*, std::string>, int> waits;
  bool contains(const app::BusySessions* busy, const std::string& id) {
    std::lock_guard lock(mutex);
    return waits.contains({busy, id});
  }
};
Closing& closing() {
  static Closing c;
  return c;
}
// Signalled whenever a hold is given back, for any busy map.
std::condition_variable_any& released() {
  // One variable serves all maps, so a waiter can be woken by a release that isn't its own and has
  // to test its condition again.
  static std::condition_variable_any cv;
  return cv;
}

}  // namespace

Result<ProcessingGuard> ProcessingGuard::try_new_turn(std::shared_ptr<app::BusySessions> busy,
                                                      std::string_view session_id) {
  {
    std::lock_guard lock(busy->mutex);
    // Checked before the count is touched. Otherwise turns that keep overlapping could hold the
    // count above zero and a waiting exclusive hold would never get in.
    if (closing().contains(busy.get(), std::string(session_id)))
      return std::unexpected(::zarn::safety::message::refuse("session_busy"));
    // Leaves an existing entry as it is: the first turn stores 1, a second finds 1 and makes it 2,
    // and a turn that finds -1 is refused.
    auto [it, inserted] = busy->holds.try_emplace(std::string(session_id), 1);
    if (!inserted) {
      if (it->second < 0) return std::unexpected(::zarn::safety::message::refuse("session_busy"));
      ++it->second;
    }
  }
  return ProcessingGuard(std::move(busy), std::string(session_id), false);
}

Result<ProcessingGuard> ProcessingGuard::try_new(std::shared_ptr<app::BusySessions> busy,
                                                 std::string_view session_id) {
  {
    std::lock_guard lock(busy->mutex);
    // The order matters: while someone waits, the test stops here and no -1 is inserted that no
    // guard would take back.
    if (closing().contains(busy.get(), std::string(session_id)) ||
        !busy->holds.try_emplace(std::string(session_id), -1).second)
      return std::unexpected(::zarn::safety::message::refuse("session_busy"));
  }
  return ProcessingGuard(std::move(busy), std::string(session_id), true);
}

ProcessingGuard ProcessingGuard::wait_exclusive(std::shared_ptr<app::BusySessions> busy,
                                                std::string_view session_id,
                                                const std::function<void()>& closed) {
  const std::string id(session_id);
  const auto key = std::make_pair(static_cast<const app::BusySessions*>(busy.get()), id);
  {
    std::lock_guard lock(busy->mutex);
    // Same order as in the try functions, which reach this mutex while holding the map's.
    // Reversing it could deadlock.
    std::lock_guard closing_lock(closing().mutex);
    ++closing().waits[key];
  }
  // Called with neither mutex held, because the holders it stops need the map's mutex to give
  // their holds back.
  if (closed) closed();
  {
    std::unique_lock lock(busy->mutex);
    // Returns at once if the session is already free, so a hold given back during the callback
    // isn't missed.
    released().wait(lock, [&] { return !busy->holds.contains(id); });
    std::lock_guard closing_lock(closing().mutex);
    // With two waiters the count goes from 2 to 1 and new holds stay refused; the entry goes when
    // the last waiter gets in.
    if (auto it = closing().waits.find(key); it != closing().waits.end() && --it->second <= 0)
      closing().waits.erase(it);
    // Done under the same lock as the test above, so no other caller can take the session in
    // between.
    busy->holds.emplace(id, -1);
  }
  return ProcessingGuard(std::move(busy), id, true);
}

ProcessingGuard::ProcessingGuard(ProcessingGuard&& other) noexcept
    : busy_(std::move(other.busy_)),
      session_id_(std::move(other.session_id_)),
      exclusive_(other.exclusive_) {}

ProcessingGuard::~ProcessingGuard() {
  // A moved-from guard has a null pointer here, so a hold is given back once however often its
  // guard was moved.
  if (!busy_) return;
  std::lock_guard lock(busy_->mutex);
  auto it = busy_->holds.find(session_id_);
  if (it == busy_->holds.end()) return;
  // Both -1 and a last turn's 1 remove the entry and wake the waiters. Going from 2 to 1 wakes
  // nobody, since they wait for the entry to be gone.
  if (exclusive_ || it->second <= 1) {
    busy_->holds.erase(it);
    released().notify_all();
  } else {
    --it->second;
  }
}

Outcome get_changes(app::Journal& handle, std::string_view session_id) {
  Result<std::vector<journal::JournalEntry>> rows = [&]() -> decltype(rows) {
    std::lock_guard lock(handle.mutex);
    auto db = raw_db(handle);
    if (!db) return std::unexpected(db.error());
    return journal::changes::get_changes(**db, session_id);
  }();
  if (!rows) return std::unexpected("Failed to get changes: " + rows.error().text());
  return journal::to_json(*rows);
}

std::expected<std::string, std::string> recover_unlocked(app::Journal& handle,
                                                         std::shared_ptr<app::BusySessions> busy,
                                                         const std::filesystem::path& root,
                                                         std::string_view session_id,
                                                         std::string_view change_id,
                                                         recovery::SettingBackend& settings) {
  auto refused = [](const Error& e) {
    return std::unexpected(RecoveryMessage::from_error(e).to_json());
  };
  // Stays alive until the function returns, so the hold spans preparing, file work and recording,
  // and each early return gives it back.
  auto guard = ProcessingGuard::try_new(std::move(busy), session_id);
  if (!guard) return refused(guard.error());

  Result<recovery::Prepared> prepared = [&]() -> decltype(prepared) {
    std::lock_guard lock(handle.mutex);
    auto db = raw_db(handle);
    if (!db) return std::unexpected(db.error());
    return recovery::recover_prepare(**db, session_id, change_id);
  }();
  if (!prepared) return refused(prepared.error());

  // The file work runs without the journal lock; the guard keeps this
  // session's turns out meanwhile.
  auto outcome = recovery::execute_plan(root, prepared->plan, settings);
  if (!outcome) return refused(outcome.error());

  Result<RecoveryMessage> said = [&]() -> decltype(said) {
    std::lock_guard lock(handle.mutex);
    auto db = raw_db(handle);
    // Fetched again instead of reusing the earlier pointer: the connection may have been replaced
    // while the lock was free.
    if (!db) return std::unexpected(db.error());
    return recovery::recover_finish(**db, session_id, change_id, prepared->description, *outcome);
  }();
  // The file work is done but the journal did not take it (it changed under
  // the undo, or the write failed): the undo is not reported as done, and
  // the detail says what happened on disk.
  if (!said)
    return refused(
        wrap(said.error(), fmt::format("{} Zarn could not record this in the change log, so it is "
                                       "not shown as restored",
                                       ::zarn::safety::message::render_en(outcome->message))));
  return said->to_json();
}

json::Ordered restore_admin_prompt(app::Journal& handle, std::string_view session_id,
                                   std::string_view change_id) {
  std::lock_guard lock(handle.mutex);
  // A closed journal or a change that can't be prepared is passed over, and the answer is null as
  // well.
  if (auto db = raw_db(handle)) {
    if (auto prepared = recovery::recover_prepare(**db, session_id, change_id))
      (void)win_elevation::plan_needs_elevation(prepared->plan, kWindowsHostsPath);
  }
  return json::Ordered(nullptr);
}

void register_safety_commands(Dispatcher& d) {
  (void)d.add("get_changes", [](Call& c) {
    auto out = get_changes(*c.state().db, c.text("sessionId"));
    return out ? Answer::value(*out) : Answer::error(out.error());
  });
  (void)d.add("recover_change", [](Call& c) {
    recovery::NativeBackend settings;
    auto out =
        recover_unlocked(*c.state().db, c.state().busy_sessions, ::zarn::safety::quarantine::root(),
                         c.text("sessionId"), c.text("changeId"), settings);
    // The message is JSON text already and is wrapped as a JSON string, so the window parses a
    // success twice. An error goes out as the bare text.
    return out ? Answer::value(json::Value(*out)) : Answer::error(out.error());
  });
  (void)d.add("restore_admin_prompt", [](Call& c) {
    return Answer::value(
        restore_admin_prompt(*c.state().db, c.text("sessionId"), c.text("changeId")));
  });
}

}  // namespace zarn::commands::safety
