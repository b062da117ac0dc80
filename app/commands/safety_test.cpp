/*
 * Checks the session holds, the undo sequence and the commands' JSON against an in-memory journal
 * and real temporary files. The fixture shares one journal and one busy map between direct calls
 * and the dispatcher, so a test can record a change, undo it and then look at both. Two fake
 * setting back ends reach into the middle of an undo: one stops it in its read, the other changes
 * the journal during its write. That makes the overlapping cases repeatable without sleeping.
 */
#include "app/commands/safety.hpp"

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/change_safety/message.hpp"
#include "app/commands/testing/inline_host.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::safety {
namespace {
namespace fs = std::filesystem;
namespace journal = ::zarn::safety::journal;
using tools::RecoveryPlan;
using ::zarn::safety::message::RecoveryMessage;

// A setting back end whose read can be held, so a recovery stays in its file
// work while the test looks at the busy map.
class HeldSettings final : public ::zarn::safety::recovery::SettingBackend {
 public:
  // A promise can be set only once, so a second read through the same object would throw. Tests
  // that reuse one after a successful undo therefore also show that later refusals come before the
  // back end is read.
  std::promise<void> entered;
  std::shared_future<void> release;
  json::Value value = json::Value("new");
  Result<json::Value> read(std::string_view, std::string_view) override {
    entered.set_value();
    // A default-made future isn't valid, so a test that sets no release gets a read that doesn't
    // block.
    if (release.valid()) release.wait();
    return value;
  }
  Result<void> write(std::string_view, std::string_view, const json::Value& v) override {
    value = v;
    return {};
  }
};

// A setting back end that does its write, and meanwhile lets the journal
// change under the undo, as a sign-in, a sign-out or a deleted chat would.
class ShiftingSettings final : public ::zarn::safety::recovery::SettingBackend {
 public:
  // Has to be set before the undo starts, as calling an empty function throws.
  std::function<void()> meanwhile;
  json::Value value = json::Value("new");
  Result<json::Value> read(std::string_view, std::string_view) override { return value; }
  Result<void> write(std::string_view, std::string_view, const json::Value& v) override {
    value = v;
    // Runs once the value is stored and before the undo is recorded. The journal lock is free at
    // this point, so the callback may take it.
    meanwhile();
    return {};
  }
};

class ChangeLog : public ::testing::Test {
 protected:
  fixtures::TempDir tmp;
  std::shared_ptr<app::Journal> journal = [] {
    std::ostringstream diag;
    // Lives in memory, so each test starts with an empty journal and leaves no file behind.
    auto db = journal::schema::init_db(":memory:", diag);
    auto handle = std::make_shared<app::Journal>();
    handle->connection = std::make_unique<journal::Connection>(std::move(*db));
    return handle;
  }();
  std::shared_ptr<app::BusySessions> busy = std::make_shared<app::BusySessions>();

  // Looks the connection up on each call, so it follows a test that swaps the journal. The static
  // cast holds because only this connection type is ever put in the handle here.
  journal::Db& db() { return static_cast<journal::Connection&>(*journal->connection).db(); }

  std::string record(std::string_view session, tools::Recovery recovery) {
    tools::ChangeRecord change{"Changed something",
                               tools::ChangeTarget{tools::ChangeTarget::Setting{"defaults", "k"}},
                               tools::ChangeAction::Set,
                               nullptr,
                               nullptr,
                               std::move(recovery)};
    auto id = journal::changes::record_change(db(), session, "mac_defaults_write", change);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  // The plan leads from "new" back to "old". Both fake back ends start at "new", so the undo finds
  // the value it expects.
  std::string setting_change(std::string_view session) {
    return record(session, tools::Recovery::automatic(RecoveryPlan{RecoveryPlan::SetValue{
                               "defaults", "dom key", json::Value("old"), json::Value("new")}}));
  }

  std::expected<std::string, std::string> recover(std::string_view session, std::string_view id,
                                                  ::zarn::safety::recovery::SettingBackend& s) {
    return recover_unlocked(*journal, busy, tmp.path() / "q", session, id, s);
  }
};

// Takes the code from whichever side is filled, since success and refusal carry the same kind of
// message.
std::string code(const std::expected<std::string, std::string>& r) {
  auto m = RecoveryMessage::from_json(r ? *r : r.error());
  return m ? m->code : "<not a message>";
}

TEST_F(ChangeLog, GuardKeepsTurnsAndRecoveriesOfOneSessionApart) {
  {
    auto a = ProcessingGuard::try_new_turn(busy, "s");
    auto b = ProcessingGuard::try_new_turn(busy, "s");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(busy->holds.at("s"), 2);
    auto undo = ProcessingGuard::try_new(busy, "s");
    ASSERT_FALSE(undo);
    EXPECT_EQ(RecoveryMessage::from_error(undo.error()), RecoveryMessage::make("session_busy"));
    // The temporary guard dies at the end of the statement, and the hold on "other" goes with it.
    EXPECT_TRUE(ProcessingGuard::try_new(busy, "other"));  // dropped at once
  }
  EXPECT_TRUE(busy->holds.empty());
  {
    auto undo = ProcessingGuard::try_new(busy, "s");
    ASSERT_TRUE(undo);
    EXPECT_EQ(busy->holds.at("s"), -1);
    EXPECT_FALSE(ProcessingGuard::try_new_turn(busy, "s"));
    EXPECT_FALSE(ProcessingGuard::try_new(busy, "s"));
    // Two guard objects now exist for one hold. The entry must stay at -1 here and be removed once
    // when both go out of scope.
    auto moved = std::move(*undo);
    EXPECT_EQ(busy->holds.at("s"), -1);
  }
  EXPECT_TRUE(busy->holds.empty());
}

TEST_F(ChangeLog, RecoverWaitsForTheTurnAndAnswersItsMessageEitherWay) {
  const std::string id = setting_change("s");
  HeldSettings settings;
  {
    auto turn = ProcessingGuard::try_new_turn(busy, "s");
    ASSERT_TRUE(turn);
    auto r = recover("s", id, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"({"code":"session_busy","params":{}})");
    // The refusal came before the plan was run, so the setting is untouched.
    EXPECT_TRUE(json::equal(settings.value, json::Value("new")));
  }
  auto r = recover("s", id, settings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"code":"restored_setting","params":{"key":"dom key"}})");
  EXPECT_TRUE(json::equal(settings.value, json::Value("old")));
  EXPECT_TRUE(busy->holds.empty());

  // These refusals reuse the same back end, whose single read was spent on the undo above.
  EXPECT_EQ(code(recover("s", id, settings)), "already_restored");
  EXPECT_EQ(code(recover("t", id, settings)), "wrong_session");
  EXPECT_EQ(code(recover("s", "9b2f4c1e-1111-4222-8333-444455556666", settings)),
            "change_not_found");
  // A guided recovery is recorded without a plan to run, so there is nothing to undo
  // automatically.
  EXPECT_EQ(code(recover("s", record("s", tools::Recovery::guided()), settings)),
            "not_auto_recoverable");
  EXPECT_TRUE(busy->holds.empty()) << "every refusal gives the hold back";
  EXPECT_TRUE(ProcessingGuard::try_new_turn(busy, "s"));
}

TEST_F(ChangeLog, TwoUndosOfOneSessionAtOnceOneProceeds) {
  const std::string first = setting_change("s");
  const std::string second = setting_change("s");
  HeldSettings held;
  std::promise<void> go;
  held.release = go.get_future().share();
  auto running = std::async(std::launch::async, [&] { return recover("s", first, held); });
  // Once this returns, the first undo holds the session and is blocked in its read, so the next
  // lines can't run too early.
  held.entered.get_future().wait();  // the first undo is in its file work now

  HeldSettings other;
  // Another change of the same session is refused too: the hold is on the session, not on the
  // change.
  auto refused = recover("s", second, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused), "session_busy");
  // The journal lock is free while the first undo works.
  EXPECT_TRUE(journal->mutex.try_lock());
  journal->mutex.unlock();

  // Unblocks the read; get then waits for the first undo to end, so its hold is gone before the
  // second one is tried again.
  go.set_value();
  EXPECT_EQ(code(running.get()), "restored_setting");
  // The earlier refusal never reached this back end, so its one read is still available.
  EXPECT_EQ(code(recover("s", second, other)), "restored_setting");
}

TEST_F(ChangeLog, FileUndoLeavesAFailedRestoreUnrecordedAndTheFileAlone) {
  const fs::path doc = tmp.write("a.txt", "user data");
  const fs::path moved = tmp.path() / "elsewhere.txt";
  fs::rename(doc, moved);
  auto fp = tools::FileFingerprint::of(moved);
  ASSERT_TRUE(fp);
  const std::string id = record("s", tools::Recovery::automatic(RecoveryPlan{RecoveryPlan::MoveBack{
                                         moved.string(), doc.string(), *fp}}));
  // Occupies the original place after the move was recorded. The undo has to stop rather than
  // overwrite the newer text.
  tmp.write("a.txt", "written since");
  HeldSettings unused;
  auto r = recover("s", id, unused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecoveryMessage::make("destination_occupied").with("path", doc).to_json());
  EXPECT_EQ(fixtures::read_file(doc), "written since");
  EXPECT_EQ(fixtures::read_file(moved), "user data");
  auto row = journal::changes::get_change(db(), id);
  ASSERT_TRUE(row && *row);
  // With no recovery time set, the change still counts as not undone.
  EXPECT_FALSE((*row)->recovered_at);
}

// The journal changes while the undo does its work: the undo is done on the
// machine but cannot be recorded, so it is not reported as done and no
// "Restored:" row lands anywhere.
TEST_F(ChangeLog, AnUndoTheJournalLostMeanwhileIsNotReportedAsDone) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"signed_out",
       [this] {
         std::lock_guard lock(journal->mutex);
         std::ostringstream diag;
         // Replaces the whole connection, so a database pointer kept from the prepare step would
         // no longer be valid.
         journal->connection = std::make_unique<journal::Connection>(
             std::move(*journal::schema::init_db(":memory:", diag)));
       }},
      {"chat_deleted",
       [this] {
         std::lock_guard lock(journal->mutex);
         ASSERT_TRUE(journal::sessions::delete_session(db(), "s"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded through the current connection. In the second round that is the journal the first
    // round put in place.
    const std::string id = setting_change("s");
    ShiftingSettings settings;
    settings.meanwhile = c.meanwhile;
    auto r = recover("s", id, settings);
    ASSERT_FALSE(r) << *r;
    auto m = RecoveryMessage::from_json(r.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, "restore_failed");
    // The text joins three parts: what was done on the machine, that it was not recorded, and
    // after the colon the journal's own reason.
    EXPECT_EQ(render_en(*m),
              "Restored dom key to its previous value. Zarn could not record this in the change "
              "log, so it is not shown as restored: Failed to mark change as recovered: change " +
                  id + " is not in this journal");
    EXPECT_TRUE(json::equal(settings.value, json::Value("old"))) << "the work itself was done";
    EXPECT_EQ(journal::changes::get_changes(db(), "s")->size(), 0u) << "no orphan row";
    EXPECT_TRUE(busy->holds.empty());
  }
}

// Through the dispatcher, as the window calls them.
TEST_F(ChangeLog, CommandsAnswerTheWindowsShapes) {
  const fs::path doc = tmp.write("b.txt", "contents");
  const fs::path moved = tmp.path() / "b-moved.txt";
  fs::rename(doc, moved);
  const std::string id =
      record("s", tools::Recovery::automatic(RecoveryPlan{RecoveryPlan::MoveBack{
                      moved.string(), doc.string(), *tools::FileFingerprint::of(moved)}}));

  Dispatcher d;
  register_safety_commands(d);
  testing::InlineHost host;
  host.state = std::make_shared<app::AppState>();
  // The commands get the fixture's own journal, so they see the change recorded above.
  host.state->db = journal;
  host.state->busy_sessions = busy;
  struct Reply {
    bool ok = false;
    std::string payload;
  };
  auto call = [&](std::string name, json::Value args) {
    Reply out;
    shell::Reply reply([&out](bool ok, std::string payload) {
      out.ok = ok;
      out.payload = std::move(payload);
    });
    // The reply must have arrived by the time dispatch returns, because out is handed back right
    // after it.
    EXPECT_TRUE(d.dispatch(host, shell::Invocation{std::move(name), std::move(args), reply}));
    return out;
  };

  auto listed = call("get_changes", {{"sessionId", "s"}});
  ASSERT_TRUE(listed.ok) << listed.payload;
  auto list = json::parse(listed.payload);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1u);
  EXPECT_EQ((*list)[0]["recovery_kind"], "auto");
  // A session without changes gives an empty list, not an error.
  EXPECT_EQ(call("get_changes", {{"sessionId", "never-used"}}).payload, "[]");

  EXPECT_EQ(call("restore_admin_prompt", {{"sessionId", "s"}, {"changeId", id}}).payload, "null");
  // An unknown change gives the same null as a real one.
  EXPECT_EQ(call("restore_admin_prompt", {{"sessionId", "s"}, {"changeId", "nope"}}).payload,
            "null");

  auto undone = call("recover_change", {{"sessionId", "s"}, {"changeId", id}});
  ASSERT_TRUE(undone.ok) << undone.payload;
  // The first parse yields a string, and that string is the message's JSON, parsed again below.
  auto text = json::parse(undone.payload);
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(RecoveryMessage::from_json(text->get<std::string>()),
            RecoveryMessage::make("moved_back").with("path", doc));
  EXPECT_EQ(fixtures::read_file(doc), "contents");

  auto again = call("recover_change", {{"sessionId", "s"}, {"changeId", id}});
  EXPECT_FALSE(again.ok);
  // A refusal's payload is the message's JSON itself, without the extra string layer a success
  // has.
  EXPECT_EQ(again.payload, R"({"code":"already_restored","params":{}})");
}

}  // namespace
}  // namespace zarn::commands::safety
