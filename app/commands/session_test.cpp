#include "app/commands/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/agent/testing/agent_fixture.hpp"
#include "app/agent/turn_entry.hpp"
#include "app/attachments/import.hpp"
#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/commands/agent.hpp"
#include "app/commands/safety.hpp"
#include "app/commands/session_briefs.hpp"
#include "app/commands/testing/inline_host.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "devservice/service.hpp"

namespace zarn::commands::session {
namespace {

namespace journal = ::zarn::safety::journal;
using zarn::agent::testing::AgentFixture;
using namespace std::chrono_literals;

// Folds success and failure into one string, so a single comparison covers both. A JSON string
// keeps its quotes, which tells a returned "x" apart from a bare error text behind the "error: "
// prefix.
std::string dump(const Outcome& o) { return o ? json::dump(*o) : "error: " + o.error(); }

// Each test gets its own journal and its own counters, so the row ids and times below can be
// worked out by counting the helper calls made so far in that test.
class SessionCommands : public ::testing::Test {
 protected:
  // The title is pasted in as raw SQL: the default NULL becomes a real SQL null, and a text title
  // has to bring its own quotes, as in "'Wi-Fi'".
  void add_session(const std::string& id, int count, const std::string& title = "NULL",
                   const std::string& created = "2026-01-0%T00:00:00+00:00") {
    std::string created_at = created;
    // The first % becomes the running session number, so the first session is dated 2026-01-01,
    // the second 2026-01-02, and later ones sort as newer. Only one digit fits the date, which
    // limits a test to nine sessions with the default date.
    if (auto at = created_at.find('%'); at != std::string::npos) {
      created_at.replace(at, 1, std::to_string(++sessions_));
    }
    f.sql("INSERT INTO sessions (id, created_at, message_count, title) VALUES ('" + id + "', '" +
          created_at + "', " + std::to_string(count) + ", " + title + ");");
  }
  void add_message(const std::string& session, const std::string& role, const std::string& content,
                   const std::string& images = "[]", int confirmation = 0) {
    // One counter serves all chats of a test and sets both the id and the seconds: the third
    // message is m3 at 00:00:03, whichever chat it belongs to. Insertion order and time order
    // therefore agree.
    const int n = ++messages_;
    // Values are pasted between single quotes, so content and images must not contain a single
    // quote. Only the message row is written; the message_count of the session row stays as
    // add_session set it.
    f.sql(fmt::format(
        "INSERT INTO messages (id, session_id, role, content, timestamp, action_confirmation, "
        "image_attachment_ids) VALUES ('m{}', '{}', '{}', '{}', '2026-01-01T00:00:{:02}+00:00', "
        "{}, '{}');",
        n, session, role, content, n, confirmation, images));
  }
  void add_change(const std::string& session, const std::string& description) {
    tools::ChangeRecord record;
    record.description = description;
    record.target = {tools::ChangeTarget::File{"/tmp/x"}};
    record.action = tools::ChangeAction::Written;
    record.before = nullptr;
    record.after = "new";
    record.recovery = tools::Recovery::guided();
    // A failed assertion in this void helper returns from the helper alone. The calling test is
    // marked as failed but carries on.
    ASSERT_TRUE(journal::changes::record_change(f.db(), session, "write_knowledge", record));
  }

  AgentFixture f;
  // Bound to the state owned by f, so it has to be declared after f: members are initialised in
  // declaration order.
  app::AppState& state = *f.state;
  NoAccount no_account;
  int sessions_ = 0, messages_ = 0;
};

// The signed-in account's part that works on the attachment store's folders.
TEST_F(SessionCommands, SignedInAccountReadsAndDeletesStoredImages) {
  attachments::testing::AccountGuard account;
  add_session("s1", 1);
  auto made = attachments::import_bytes(
      state, "s1", attachments::testing::png(attachments::testing::gradient(40, 30)),
      std::string("shot.png"));
  ASSERT_TRUE(made) << made.error();
  const std::string id = made->id;
  const auto folder = state.data_root / "attachments" / "acct1";
  // A well-formed id that was not imported, used to see how the account describes an image it
  // cannot find.
  const std::string gone = "00000000-0000-4000-8000-000000000000";
  SignInAccount signed_in;

  // The answer has one entry per requested id, in the order asked. The lost image keeps its place
  // as a placeholder of width 0, so entries can still be matched to ids by position.
  auto described = signed_in.history_descriptors({id, gone}, {folder, "acct1", 7});
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0]["width"], 40);
  EXPECT_EQ(described[0]["filename"], "shot.png");
  EXPECT_TRUE(described[0]["thumbnailDataUrl"].get<std::string>().starts_with("data:image/"));
  EXPECT_EQ(described[1]["filename"], "Image unavailable");
  EXPECT_EQ(described[1]["width"], 0);

  // No ids are passed in, so the one that comes back was found through the store by its session
  // and not echoed from the argument.
  auto collected = signed_in.collect_chat_images(folder, "s1", {});
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(*collected, std::set<std::string>{id});
  ASSERT_TRUE(std::filesystem::exists(folder / id));
  {
    // The call below gets the bare connection, so the test holds the database mutex around it. One
    // call removes both the image folder and the session row, as the two checks after the block
    // show.
    std::lock_guard lock(state.db->mutex);
    auto deleted = signed_in.delete_session_images(f.db(), folder, "s1", *collected);
    ASSERT_TRUE(deleted) << deleted.error();
  }
  EXPECT_FALSE(std::filesystem::exists(folder / id));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM sessions WHERE id='s1'"), "0");
}

TEST_F(SessionCommands, CreateAndLookUp) {
  auto a = create_session(state);
  auto b = create_session(state);
  ASSERT_TRUE(a && b) << dump(a) << dump(b);
  const std::string id = (*a)["id"];
  EXPECT_NE(id, (*b)["id"].get<std::string>());
  EXPECT_EQ((*a)["message_count"], 0);
  const std::string created = (*a)["created_at"];
  EXPECT_TRUE(created.ends_with("+00:00"));
  // The returned time must be the very text stored in the row, not a second reading of the clock.
  EXPECT_EQ(f.scalar("SELECT created_at FROM sessions WHERE id='" + id + "'"), created);
  EXPECT_EQ(dump(get_session(state, id)), dump(a));

  // The helper adds message rows without touching the session row, so the expected 4 has to come
  // from counting the messages.
  for (int i = 0; i < 4; ++i) add_message(id, "user", "hi");
  EXPECT_EQ((*get_session(state, id))["message_count"], 4);
  f.orch().end_session(id);  // as after a restart: stored, not in memory
  EXPECT_EQ(dump(get_session(state, id)), "error: Session not found: " + id);
}

TEST_F(SessionCommands, CreateFailsWhenItsRowIsNotWritten) {
  // With the table gone the insert has to fail, which lets the test look at the path after a
  // session was begun but could not be stored.
  f.sql("DROP TABLE sessions;");
  auto created = create_session(state);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("Failed to persist session record: "));
  EXPECT_EQ(f.orch().live_session_count(), 0u);  // nothing half-made stays in memory
}

TEST_F(SessionCommands, HistoryListRenameResolveEnd) {
  EXPECT_EQ(dump(list_sessions(state)), "[]");
  // The dates follow the order of these calls: empty gets day 01, older day 02, newer day 03. The
  // list drops the session with no messages even though it has a title, and puts the newest first.
  add_session("empty", 0, "'has a title'");
  add_session("older", 2);
  add_session("newer", 1);
  add_change("older", "wrote a note");
  auto listed = list_sessions(state);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "newer");
  // The whole text is compared, so the key order counts too. message_count 2 is the stored column,
  // since no message rows exist here, while change_count 1 comes from the one recorded change.
  EXPECT_EQ(
      json::dump((*listed)[1]),
      R"({"id":"older","created_at":"2026-01-02T00:00:00+00:00","ended_at":null,"title":null,"message_count":2,"change_count":1,"compressed_summary":null,"resolved":null})");

  // An empty title is stored as an empty string and not turned into NULL. The query tests both
  // conditions, because the two could look alike in a plain read.
  EXPECT_EQ(dump(rename_session(state, "older", "")), "null");
  EXPECT_EQ(f.scalar("SELECT title IS NOT NULL AND title = '' FROM sessions WHERE id='older'"),
            "1");
  // Renaming an unknown session counts as success.
  EXPECT_EQ(dump(rename_session(state, "nobody", "x")), "null");
  EXPECT_EQ(dump(mark_resolved(state, "older", true)), "null");
  EXPECT_EQ(f.scalar("SELECT resolved FROM sessions WHERE id='older'"), "1");

  EXPECT_EQ(dump(end_session(state, "older")), "false");  // not open: row untouched
  EXPECT_EQ(f.scalar("SELECT ended_at IS NULL FROM sessions WHERE id='older'"), "1");
  // A session that is open in memory takes the other path: ending it writes the message count and
  // the end time to the row and then drops the live session, which the lookup by id confirms.
  const std::string id = (*create_session(state))["id"];
  EXPECT_EQ(dump(end_session(state, id)), "true");
  EXPECT_EQ(f.scalar("SELECT message_count || ',' || (ended_at IS NOT NULL) FROM sessions WHERE "
                     "id='" +
                     id + "'"),
            "0,1");
  EXPECT_EQ(f.orch().get_session(id), nullptr);

  // The session older is not open, yet the missing table still gives an error instead of false.
  // The messages are thus counted even when there is no live session to end.
  f.sql("DROP TABLE messages;");
  auto failed = end_session(state, "older");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to count session messages");
  f.sql("DROP TABLE sessions;");
  // The text appears twice because the command puts its own prefix in front of an inner error with
  // the same wording.
  EXPECT_EQ(dump(rename_session(state, "x", "y")),
            "error: Failed to rename session: Failed to rename session");
}

TEST_F(SessionCommands, DeleteWithoutImagesAndRefusedWithImages) {
  add_session("plain", 1);
  add_message("plain", "user", "hello");
  add_change("plain", "wrote");
  ASSERT_TRUE(journal::messages::store_tool_result(f.db(), "r1", "plain", "tu", "t", "out"));
  // Loads the chat into memory first, so that the later null lookup proves the deletion removed
  // the live session as well as the rows.
  ASSERT_TRUE(f.orch().restore_session_if_needed("plain"));
  EXPECT_EQ(dump(delete_session(state, no_account, "plain")), "null");
  // The only chat in the journal was deleted, so each of these tables has to be empty. A leftover
  // row would be an orphan with no session to reach it by.
  for (auto table : {"sessions", "messages", "journal", "tool_results"}) {
    EXPECT_EQ(f.scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(f.orch().get_session("plain"), nullptr);
  // Deleting an unknown chat succeeds, so repeating a deletion does no harm.
  EXPECT_EQ(dump(delete_session(state, no_account, "never-there")), "null");

  add_session("pics", 1);
  // The image id on the message is what makes the deletion need an account. Without one it must
  // stop before touching a row, or the stored images would lose the messages that refer to them.
  add_message("pics", "user", "see", R"(["11111111-1111-4111-8111-111111111111"])");
  EXPECT_EQ(dump(delete_session(state, no_account, "pics")), "error: login_required");
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM messages"), "1");  // nothing deleted
}

// A turn's hold on the gate, as the test plays a running turn of a chat.
struct AdmittedTurn {
  // Takes the guard on the chat first and the process-wide turn entry second. The current stop
  // epoch is passed along to mark this turn as begun after any earlier stop. If another turn holds
  // the entry, the constructor waits for its place.
  explicit AdmittedTurn(app::AppState& state, const std::string& session)
      : guard(*commands::safety::ProcessingGuard::try_new_turn(state.busy_sessions, session)) {
    auto& entry = zarn::agent::TurnEntry::instance();
    EXPECT_TRUE(entry.acquire(session, entry.stop_epoch()));
  }
  ~AdmittedTurn() { release(); }
  void release() {
    // The exchange lets the entry go once at most: after an early release() the destructor finds
    // held false and does nothing, so it cannot free an entry that another turn has acquired
    // since.
    if (std::exchange(held, false)) zarn::agent::TurnEntry::instance().release();
  }
  commands::safety::ProcessingGuard guard;
  bool held = true;
};

std::future<bool> open_approval(app::AppState& state, const std::string& id) {
  std::promise<bool> reply;
  // The future has to be taken before the promise is moved into the map, because a moved-from
  // promise no longer has a shared state.
  auto answered = reply.get_future();
  std::lock_guard lock(state.pending_approvals->mutex);
  state.pending_approvals->replies.emplace(id, std::move(reply));
  return answered;
}

// Deleting chat X stops X's running turn (its approval is answered No), keeps
// X's new turns out while it runs, and lets the rows go only once that turn
// has ended; nothing process-wide moves.
TEST_F(SessionCommands, DeleteStopsTheChatsRunningTurnAndKeepsNewOnesOut) {
  add_session("busy", 1);
  add_message("busy", "user", "hello");
  auto& entry = zarn::agent::TurnEntry::instance();
  // Kept for comparison at the end: an equal generation shows that the deletion did not bring
  // about a process-wide change.
  const auto generation = entry.generation();
  // Held in an optional so that the test can end the turn at a chosen moment with reset() instead
  // of at the end of the scope.
  std::optional<AdmittedTurn> turn;
  turn.emplace(state, "busy");
  auto answered = open_approval(state, "a1");

  // Runs on its own thread because the call does not return until the played turn ends, and it is
  // this test that ends it.
  auto deleted = std::async(std::launch::async,
                            [&] { return dump(delete_session(state, no_account, "busy")); });
  EXPECT_FALSE(answered.get());  // waits for the deletion's stop
  EXPECT_TRUE(state.cancel_requested->load());
  zarn::agent::testing::RecordingEmitter emitter;
  // Also started on another thread: a turn that was let in by mistake would wait for the entry,
  // and the bounded wait below turns that into a failed check instead of a hang.
  auto again = std::async(std::launch::async, [&] {
    return commands::agent::run_agent_turn(emitter, state, "busy", "again", false, std::nullopt);
  });
  const bool refused_at_once = again.wait_for(10s) == std::future_status::ready;
  // An EXPECT and not an ASSERT, because leaving here would destroy the futures first. Their
  // destructors join the threads, and the deletion is still waiting for the turn, which would be
  // destroyed only after them.
  EXPECT_TRUE(refused_at_once) << "a new turn of the chat got in during its deletion";
  // The running turn writes its last words before it ends: they go with the chat.
  {
    std::lock_guard db_lock(state.db->mutex);
    ASSERT_TRUE(journal::messages::save_message_with_flags(
        f.db(), "busy", "assistant", "[INFO] Stopped by user.", false, false));
  }
  // The stop has been given and the last message written, yet the deletion is still pending, since
  // the turn holds the entry.
  EXPECT_EQ(deleted.wait_for(0s), std::future_status::timeout);
  // Has to come before deleted.get(), which would otherwise wait for a deletion that is itself
  // waiting for this turn.
  turn.reset();
  EXPECT_EQ(deleted.get(), "null");
  auto refused = again.get();
  // If the new turn was not refused in time, its result says nothing about the refusal, and the
  // check above has already reported the failure.
  if (refused_at_once) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "session_busy");
  }
  EXPECT_EQ(entry.generation(), generation);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM messages WHERE session_id='busy'"), "0");
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sessions"), "0");
  state.cancel_requested->store(false);
}

// Chat Y runs and waits for an approval; a turn of chat X waits for its turn.
// Deleting X takes X's waiting turn out of the queue and leaves Y alone.
TEST_F(SessionCommands, DeletingOneChatLeavesAnotherChatsTurnRunning) {
  add_session("x", 1);
  add_message("x", "user", "hello");
  auto& entry = zarn::agent::TurnEntry::instance();
  const auto generation = entry.generation();
  // Y holds the entry for most of the test, so X's turn started below cannot get past the queue.
  AdmittedTurn y(state, "y");
  auto y_answer = open_approval(state, "y-approval");

  zarn::agent::testing::RecordingEmitter emitter;
  auto queued = std::async(std::launch::async, [&] {
    return commands::agent::run_agent_turn(emitter, state, "x", "hi", false, std::nullopt);
  });
  // Returns once one turn is queued. Without this wait the deletion could run before X's turn
  // arrived and there would be nothing to take out.
  entry.wait_for_waiters(1);
  // Called on the test's own thread while Y still runs: coming back at all shows that deleting X
  // does not wait for Y.
  EXPECT_EQ(dump(delete_session(state, no_account, "x")), "null");
  EXPECT_EQ(y_answer.wait_for(0s), std::future_status::timeout) << "Y's approval was answered";
  EXPECT_FALSE(state.cancel_requested->load());
  EXPECT_EQ(entry.generation(), generation);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sessions WHERE id='x'"), "0");
  EXPECT_EQ(queued.wait_for(10s), std::future_status::ready) << "X's turn still waits behind Y's";

  // Y's approval is still open when the deletion behaved as checked above. Answering it with true
  // and reading true back shows that it can still be used, and the condition avoids answering it
  // twice.
  if (y_answer.wait_for(0s) == std::future_status::timeout) {
    EXPECT_TRUE(commands::agent::resolve_approval(*state.pending_approvals, "y-approval", true));
    EXPECT_TRUE(y_answer.get());
  }
  // Y lets go before the result is read. If X's turn were still queued, it could now move on and
  // fail the checks instead of blocking the test.
  y.release();
  auto x_turn = queued.get();
  ASSERT_FALSE(x_turn.has_value());
  EXPECT_EQ(x_turn.error(), "cancelled_before_admission");
  // The queue still admits in order after the skipped ticket.
  AdmittedTurn next(state, "y");
}

// A signed-in account whose scope is taken the way sign-in takes it: a token
// within its refresh margin is refreshed and installed under the Orchestrator
// lock. The gate reports when the deletion asks for it.
class RefreshingAccount final : public AccountAccess {
 public:
  explicit RefreshingAccount(app::AppState& state) : state_(state) {}
  std::uint64_t sign_in_generation() const override { return 7; }
  // Reports the request and then returns the gate unlocked; the caller does the locking. A promise
  // can be set once, so a second request on the same account object would throw.
  std::mutex& attachment_gate() override {
    asked_for_gate.set_value();
    return gate;
  }
  Coded<Scope> current_scope(app::AppState& s) override {
    // Tries the lock without waiting, so an Orchestrator lock that is taken at this moment shows
    // up as the error refresh_blocked in the deletion's result and not as a deadlock.
    std::unique_lock refresh(state_.orchestrator->mutex, std::try_to_lock);
    if (!refresh.owns_lock()) return std::unexpected("refresh_blocked");
    return Scope{s.data_root / "attachments" / kAccount, kAccount, 7};
  }
  Coded<void> verify(const Scope&, app::AppState&) override { return {}; }
  Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path&, std::string_view,
                                                   std::set<std::string> ids) override {
    return ids;
  }
  // Removes the journal rows only. The image id in this test has no file behind it, so the folder
  // and the ids are ignored.
  Coded<void> delete_session_images(journal::Db& db, const std::filesystem::path&,
                                    std::string_view session_id,
                                    const std::set<std::string>&) override {
    if (!journal::sessions::delete_session(db, session_id)) return std::unexpected("failed");
    return {};
  }
  json::Value history_descriptors(const std::vector<std::string>&, const Scope&) override {
    return json::Value::array();
  }
  static constexpr const char* kAccount = "2b1f0c52-7a2e-4c1e-9d0b-5d0f3a6c8e11";
  std::mutex gate;
  std::promise<void> asked_for_gate;

 private:
  app::AppState& state_;
};

// The deletion of a chat with images asks for the account scope (which may
// refresh the token under the Orchestrator lock) and waits for the image gate
// (held by an import, or by an image preparation left behind by Stop) without
// holding the Orchestrator lock: the rest of the agent goes on meanwhile.
TEST_F(SessionCommands, DeleteTakesTheImageGateAndScopeWithoutTheOrchestratorLock) {
  AgentFixture signed_in;  // the account's own journal file
  std::ostringstream diag;
  // The file name carries the same account id that current_scope reports, so journal and scope
  // belong to one account.
  const auto file =
      signed_in.dir.file(std::string("subscription-") + RefreshingAccount::kAccount + ".db");
  auto db = journal::schema::init_db(file, diag);
  ASSERT_TRUE(db) << db.error().text();
  // Swaps the fixture's connection for the one just opened, so the SQL below, the deletion and the
  // final count all work on the account's file.
  signed_in.state->db->connection = std::make_unique<journal::Connection>(std::move(*db));
  app::AppState& st = *signed_in.state;
  signed_in.sql(
      "INSERT INTO sessions (id, created_at, message_count) VALUES ('pics', "
      "'2026-01-01T00:00:00+00:00', 1);"
      "INSERT INTO messages (id, session_id, role, content, timestamp, "
      "image_attachment_ids) VALUES ('m1', 'pics', 'user', 'see', "
      "'2026-01-01T00:00:01+00:00', '[\"11111111-1111-4111-8111-111111111111\"]');");
  RefreshingAccount account(st);
  // Locked before the deletion starts, so the deletion is sure to get stuck at the gate. A
  // unique_lock is used because it has to be opened again before the end of the scope.
  std::unique_lock import(account.gate);  // an import or preparation holds the gate
  auto asked = account.asked_for_gate.get_future();
  auto deleted =
      std::async(std::launch::async, [&] { return dump(delete_session(st, account, "pics")); });
  // From here on the deletion has reached the gate. Starting the second command earlier could let
  // it finish before the deletion held anything, which would prove nothing.
  asked.wait();
  auto other = std::async(std::launch::async, [&] { return create_session(st).has_value(); });
  // The outcome is only noted here and checked after the gate is opened, so both threads can
  // finish even when the command was held up.
  const bool went_on = other.wait_for(10s) == std::future_status::ready;
  import.unlock();
  EXPECT_TRUE(went_on) << "a session command waited behind the deletion";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(deleted.get(), "null");
  EXPECT_EQ(signed_in.scalar("SELECT COUNT(*) FROM messages WHERE session_id='pics'"), "0");
}

// A signed-in account whose attachments are all gone from disk.
class SignedIn final : public AccountAccess {
 public:
  std::atomic<std::uint64_t> generation{7};
  // When set, the account changes while the image descriptors are being built, that is, after the
  // command has taken its scope.
  bool change_during_descriptors = false;
  std::uint64_t sign_in_generation() const override { return generation; }
  std::mutex& attachment_gate() override { return gate; }
  // The scope carries the generation as it is at the time of the call, which lets a later
  // comparison notice a new sign-in.
  Coded<Scope> current_scope(app::AppState& s) override {
    return Scope{s.data_root / "attachments" / "acc", "acc", generation};
  }
  Coded<void> verify(const Scope&, app::AppState&) override { return {}; }
  Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path&, std::string_view,
                                                   std::set<std::string> ids) override {
    return ids;
  }
  Coded<void> delete_session_images(journal::Db&, const std::filesystem::path&, std::string_view,
                                    const std::set<std::string>&) override {
    return {};
  }
  json::Value history_descriptors(const std::vector<std::string>& ids, const Scope& s) override {
    // Moves the generation from 7 to 8 while the scope in use still says 7.
    if (change_during_descriptors) ++generation;
    // Borrows the answer of the signed-out account, which gives a placeholder for each id, to play
    // images that are gone.
    return base.history_descriptors(ids, s);
  }
  std::mutex gate;
  NoAccount base;
};

TEST_F(SessionCommands, StoredMessagesForTheWindow) {
  EXPECT_EQ(dump(get_session_messages(state, no_account, "none")),
            "error: Failed to load session context metadata: Failed to load context state");
  add_session("empty", 0);
  EXPECT_EQ(dump(get_session_messages(state, no_account, "empty")), "[]");

  // A continued session: the seed is marked while its parent exists.
  add_session("parent", 1);
  const std::string seed = std::string(kHandoffMarker) + " more";
  add_session("child", 2);
  // The parent link and the seed in the model state are written directly. The first visible
  // message then gets the same seed text, and together these let the command recognise that
  // message as the handoff.
  f.sql("UPDATE sessions SET parent_session_id='parent', model_state='" +
        zarn::agent::llm_client::write_messages({{"user", seed}}) + "' WHERE id='child';");
  add_message("child", "user", seed);
  add_message("child", "assistant", "ok");
  auto got = get_session_messages(state, no_account, "child");
  ASSERT_TRUE(got) << got.error();
  // The keys come out in alphabetical order here, and a message without images has no
  // imageAttachments key at all. The id m1 and second 01 follow from this being the first
  // add_message call of the test.
  EXPECT_EQ(
      json::dump((*got)[0]),
      R"({"action_confirmation":false,"action_taken":false,"content":")" + seed +
          R"(","context_handoff":true,"id":"m1","role":"user","session_id":"child","timestamp":"2026-01-01T00:00:01+00:00"})");
  EXPECT_FALSE((*got)[1].contains("context_handoff"));
  // With the parent gone there is no earlier chat to point back to, so the same first message is
  // shown as an ordinary one.
  f.sql("DELETE FROM sessions WHERE id='parent';");
  EXPECT_FALSE((*get_session_messages(state, no_account, "child"))[0].contains("context_handoff"));

  // Images: nobody signed in, then a placeholder per id, then a sign-in change.
  add_session("pics", 1);
  add_message("pics", "user", "see", R"(["id-1","id-2"])");
  EXPECT_EQ(dump(get_session_messages(state, no_account, "pics")), "error: login_required");
  SignedIn account;
  got = get_session_messages(state, account, "pics");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ((*got)[0]["imageAttachments"].size(), 2u);
  EXPECT_EQ((*got)[0]["imageAttachments"][1]["filename"], "Image unavailable");
  // Descriptors built for one sign-in must not be handed out under another, so the command gives
  // up the whole answer rather than return a mixed one.
  account.change_during_descriptors = true;
  EXPECT_EQ(dump(get_session_messages(state, account, "pics")),
            "error: attachment_account_changed");
}

TEST_F(SessionCommands, ExportDocument) {
  add_session("s", 2, "'Wi-Fi'");
  add_message("s", "user", "drops\n");
  add_message("s", "tool", "x");
  // A user message is labelled You in bold, another role keeps its plain name. The stored text is
  // not trimmed: "drops\n" plus the two newlines after each message gives the three in a row
  // before tool.
  EXPECT_EQ((*export_session(state, "s")).get<std::string>(),
            "# Wi-Fi\n\n**Date:** 2026-01-01T00:00:00+00:00\n\n---\n\n## Conversation\n\n"
            "**You**: drops\n\n\ntool: x\n\n---\n\n*Exported from Zarn v2.5.42*\n");
  add_change("s", "saved a note");
  // The section on changes appears once there is a change to list, and each entry is led by the
  // name of the tool that made it.
  EXPECT_TRUE((*export_session(state, "s"))
                  .get<std::string>()
                  .ends_with("tool: x\n\n---\n\n## Changes Made\n\n- **write_knowledge**: saved a "
                             "note\n\n---\n\n*Exported from Zarn v2.5.42*\n"));
  // An unknown session still exports, with fallback texts for title and date and an empty
  // conversation, instead of giving an error.
  EXPECT_EQ((*export_session(state, "missing")).get<std::string>(),
            "# Untitled Session\n\n**Date:** Unknown\n\n---\n\n## Conversation\n\n---\n\n"
            "*Exported from Zarn v2.5.42*\n");
}

TEST_F(SessionCommands, ToolResultExcerptsAndContextStatus) {
  add_session("p", 1);
  add_session("c", 1);
  // Makes c a continuation of p. The result is stored under p, and reading it through c shows that
  // a continued chat can reach the results of its parent.
  f.sql("UPDATE sessions SET parent_session_id='p' WHERE id='c';");
  ASSERT_TRUE(journal::messages::store_tool_result(f.db(), "r1", "p", "tu", "mac_disk", "ééééé"));
  // Offset and length count characters, not bytes. The text is five letters of two bytes each in
  // UTF-8; a byte offset of 1 would cut the first letter in half, while here letters two and three
  // come back and totalChars is 5.
  EXPECT_EQ(dump(get_tool_result_excerpt(state, "c", "r1", 1, 2)),
            R"({"resultId":"r1","toolName":"mac_disk","offset":1,"totalChars":5,"excerpt":"éé"})");
  // An offset beyond the end is no error: the excerpt is empty and totalChars tells the caller
  // where the text stopped. This call also shows that 6000, the upper limit, is itself accepted.
  EXPECT_EQ(dump(get_tool_result_excerpt(state, "c", "r1", 9, 6000)),
            R"({"resultId":"r1","toolName":"mac_disk","offset":9,"totalChars":5,"excerpt":""})");
  EXPECT_EQ(dump(get_tool_result_excerpt(state, "p", "r1", 0, 0)),
            "error: maxChars must be from 1 to 6000");
  EXPECT_EQ(dump(get_tool_result_excerpt(state, "p", "r1", 0, 6001)),
            "error: maxChars must be from 1 to 6000");
  // A session that is neither the owner nor its continuation gets the same answer as for a result
  // that does not exist.
  EXPECT_EQ(dump(get_tool_result_excerpt(state, "other", "r1", 0, 5)),
            "error: tool_result_not_found");

  // A known session without a snapshot yet gives null, while an unknown one is an error, so the
  // caller can tell the two apart.
  EXPECT_EQ(dump(get_context_status(state, "p")), "null");
  EXPECT_EQ(dump(get_context_status(state, "nobody")), "error: context_status_unavailable");
  // Exactly at the input limit: 61440 input tokens and the reserve of 4096 for output fill the
  // total of 65536. The level is already blocked at equality, not just above it.
  auto blocked = zarn::agent::llm_client::context::ContextSnapshot::from_input_tokens(61440, 0);
  f.sql("UPDATE sessions SET context_snapshot='" + blocked.to_json_text() + "' WHERE id='p';");
  EXPECT_EQ(
      dump(get_context_status(state, "p")),
      R"({"sessionId":"p","policyVersion":"zarn-context-v1","inputTokens":61440,"inputLimit":61440,"outputReserve":4096,"totalLimit":65536,"level":"blocked","countingMethod":"deepseek-v4.1-estimate","reservationMicrousd":0})");
  // A stored snapshot that cannot be read, here with a number for the version and the other fields
  // absent, is reported as unavailable and not treated as missing.
  f.sql("UPDATE sessions SET context_snapshot='{\"policyVersion\":1}' WHERE id='p';");
  EXPECT_EQ(dump(get_context_status(state, "p")), "error: context_status_unavailable");
}

TEST_F(SessionCommands, RecoveryBriefAndContinuedSessions) {
  EXPECT_EQ(dump(build_recovery_brief(state, "none")), "error: no_changes");
  EXPECT_EQ(dump(continue_session(state, "none", std::nullopt)), "error: session_not_found");
  EXPECT_EQ(f.orch().live_session_count(), 0u);

  add_session("old", 1);
  add_message("old", "user", "fix my wifi");
  add_change("old", "Saved the password=Sup3rSecretValue note");
  auto brief = build_recovery_brief(state, "old");
  ASSERT_TRUE(brief);
  // The secret was planted in the description of the change, so this checks that the brief masks
  // text taken from the journal.
  EXPECT_EQ(brief->get<std::string>().find("Sup3rSecretValue"), std::string::npos);

  // The window's recovery brief is outside text: masked before it is seeded.
  const std::string recovery = "\n\nUndo it. token: abc api_key=Sup3rSecretValue   \n";
  auto info = continue_session(state, "old", recovery);
  ASSERT_TRUE(info) << info.error();
  const std::string child = (*info)["id"];
  EXPECT_EQ((*info)["message_count"], 1);
  const auto* session = f.orch().get_session(child);
  ASSERT_NE(session, nullptr);
  const std::string seed = std::get<std::string>(session->messages[0].content);
  EXPECT_TRUE(seed.starts_with(kHandoffMarker));
  // The heading ends with one newline and the brief brings two of its own, which gives the three
  // before Undo. Leading blank lines are kept, while trailing blanks are cut, as the next check
  // shows.
  EXPECT_NE(seed.find("\n\n## Recovery brief\n\n\nUndo it."), std::string::npos);
  EXPECT_FALSE(seed.ends_with(" "));
  EXPECT_EQ(seed.find("Sup3rSecretValue"), std::string::npos);
  const auto where = " FROM sessions WHERE id='" + child + "'";
  // Joining with || gives NULL as soon as one part is NULL, so this single comparison also shows
  // that all three columns were filled.
  EXPECT_EQ(f.scalar("SELECT parent_session_id || '|' || title || '|' || message_count" + where),
            "old|Continued conversation|1");
  EXPECT_EQ(f.scalar("SELECT created_at" + where), (*info)["created_at"].get<std::string>());
  EXPECT_EQ(f.scalar("SELECT content FROM messages WHERE session_id='" + child + "'"), seed);
  // Session row, seed message and returned info share one time, so the child does not seem to
  // begin before or after its own first message.
  EXPECT_EQ(f.scalar("SELECT timestamp FROM messages WHERE session_id='" + child + "'"),
            (*info)["created_at"].get<std::string>());
  // The window sees the seed as the handoff notice.
  EXPECT_TRUE((*get_session_messages(state, no_account, child))[0]["context_handoff"]);

  // A grandchild; a blank recovery brief adds nothing; a long one is cut.
  auto grandchild = continue_session(state, child, std::string(" \n\t"));
  ASSERT_TRUE(grandchild);
  const std::string grandchild_id = (*grandchild)["id"];
  EXPECT_EQ(f.scalar("SELECT parent_session_id FROM sessions WHERE id='" + grandchild_id + "'"),
            child);
  EXPECT_EQ(std::get<std::string>(f.orch().get_session(grandchild_id)->messages[0].content)
                .find("## Recovery brief"),
            std::string::npos);
  // The brief is cut to 6200 characters. Since the heading stands directly before the run of r and
  // nothing may follow it, the check proves the exact length and not just a minimum.
  auto cut = continue_session(state, "old", std::string(10000, 'r'));
  ASSERT_TRUE(cut);
  const std::string cut_seed = std::get<std::string>(
      f.orch().get_session((*cut)["id"].get<std::string>())->messages[0].content);
  EXPECT_TRUE(cut_seed.ends_with("\n\n## Recovery brief\n" + std::string(6200, 'r')));

  // A failed write stores nothing and leaves no session in memory.
  const auto live = f.orch().live_session_count();
  f.sql("DROP TABLE messages;");
  auto failed = continue_session(state, "old", std::nullopt);
  EXPECT_EQ(dump(failed), "error: session_unavailable");  // the messages cannot be read
  // The new table can be read but refuses content of ten characters or more. Reading the old chat
  // now works and the far longer seed fails, which moves the failure from the first read to the
  // last write.
  f.sql(
      "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT "
      "NULL, content TEXT NOT NULL CHECK (length(content) < 10), timestamp TEXT NOT NULL, "
      "action_taken INTEGER NOT NULL DEFAULT 0, action_confirmation INTEGER NOT NULL DEFAULT 0, "
      "image_attachment_ids TEXT NOT NULL DEFAULT '[]');");
  failed = continue_session(state, "old", std::nullopt);
  EXPECT_EQ(dump(failed), "error: session_unavailable: Failed to persist handoff seed");
  EXPECT_EQ(f.orch().live_session_count(), live);
  // The two rows are the first child and the one with the cut brief; the grandchild has the child
  // as its parent. The failed attempt must have taken back its session row too.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sessions WHERE parent_session_id='old'"), "2");
}

TEST_F(SessionCommands, EveryCommandIsDispatchedWithTheWindowsArguments) {
  Dispatcher d;
  register_session_commands(d, std::make_shared<NoAccount>());
  testing::InlineHost host(f.state);
  // Captures the local pair by reference and reads it straight after dispatch, so this relies on
  // the host answering before dispatch returns. On success the payload is JSON text, on failure
  // the bare error text.
  auto invoke = [&](std::string name, json::Value args) {
    std::pair<bool, std::string> out;
    shell::Reply reply([&out](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
    EXPECT_TRUE(d.dispatch(host, shell::Invocation{name, std::move(args), reply})) << name;
    return out;
  };
  auto created = invoke("create_session", json::Value::object());
  ASSERT_TRUE(created.first) << created.second;
  const std::string id = json::parse(created.second).value()["id"];
  const json::Value sid{{"sessionId", id}};
  EXPECT_TRUE(invoke("get_session", sid).first);
  // The session just created has no messages yet, so the list leaves it out.
  EXPECT_EQ(invoke("list_sessions", json::Value::object()).second, "[]");
  EXPECT_EQ(invoke("rename_session", {{"sessionId", id}, {"title", "t"}}).second, "null");
  EXPECT_EQ(invoke("mark_resolved", {{"sessionId", id}, {"resolved", false}}).second, "null");
  EXPECT_EQ(invoke("get_session_messages", sid).second, "[]");
  EXPECT_TRUE(invoke("export_session", sid).first);
  EXPECT_EQ(invoke("get_context_status", sid).second, "null");
  EXPECT_EQ(invoke("build_recovery_brief", sid).second, "no_changes");
  EXPECT_EQ(invoke("get_tool_result_excerpt",
                   {{"sessionId", id}, {"resultId", "r"}, {"offset", 0u}, {"maxChars", 10u}})
                .second,
            "tool_result_not_found");
  EXPECT_EQ(invoke("get_session_summary", sid).second, "\"No messages in this session.\"");
  // An explicit null for the brief is accepted and means that there is none.
  EXPECT_TRUE(invoke("continue_session", {{"sessionId", id}, {"recoveryBrief", nullptr}}).first);
  // The session has to be ended before it is deleted: the answer true needs it to be still open in
  // memory.
  EXPECT_EQ(invoke("end_session", sid).second, "true");
  EXPECT_EQ(invoke("delete_session", sid).second, "null");
}

class SummaryCommand : public SessionCommands {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    // The extra slashes check that the address is tidied before the path is joined: the request
    // later arrives at /v1/messages.
    f.orch().llm().base_url = service.base_url() + "//";
    f.orch().llm().token = "tok";
  }
  devservice::DevService service{devservice::Options{}};
};

TEST_F(SummaryCommand, AsksTheServiceForBulletPoints) {
  add_session("s", 0);
  // A chat without messages is answered with a fixed text and costs no request.
  EXPECT_EQ(dump(get_session_summary(state, "s")), R"("No messages in this session.")");
  EXPECT_EQ(service.request_count("/v1/messages"), 0u);

  // A system message is left out of what is sent, which the body check shows by starting directly
  // with the user's text.
  add_message("s", "system", "ignored");
  add_message("s", "user", std::string(2500, 'u'));
  // The reply is queued before the command runs. Its text has blanks and a newline around it, so
  // the result also shows the trimming.
  service.script().push(
      "/v1/messages",
      devservice::ScriptedReply::json(
          200,
          R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":" - wifi fixed \n"}],"model":"zarn","usage":{"input_tokens":1,"output_tokens":1}})"));
  EXPECT_EQ(dump(get_session_summary(state, "s")), R"("- wifi fixed")");
  auto sent = service.requests().back();
  EXPECT_EQ(sent.path, "/v1/messages");
  auto body = json::parse(sent.body).value();
  // The role label counts towards the limit: the six characters of "user: " and 1994 letters make
  // 2000, and the dots come on top.
  EXPECT_EQ(body["messages"][0]["content"], "user: " + std::string(1994, 'u') + "...");
  EXPECT_EQ(body["max_tokens"], 200);
  // Pins the length of the instruction text, so a change to its wording has to be matched here.
  EXPECT_EQ(body["system"][0]["text"].get<std::string>().size(), 157u);

  service.script().push("/v1/messages", devservice::ScriptedReply::json(500, "{}"));
  auto failed = get_session_summary(state, "s");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to generate summary: {\"code\":"));

  f.orch().llm().token.clear();
  // Earlier calls in this test have already reached the service, so the count is compared with its
  // value just before. An unchanged number shows that an empty token is caught before anything is
  // sent.
  const auto before = service.request_count("/v1/messages");
  EXPECT_EQ(dump(get_session_summary(state, "s")),
            R"(error: Failed to generate summary: {"code":"not_signed_in"})");
  EXPECT_EQ(service.request_count("/v1/messages"), before);
}

}  // namespace
}  // namespace zarn::commands::session
