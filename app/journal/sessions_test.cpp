/*
 * Exercises the stored side of chat sessions against a real journal database held in memory, with
 * no mocks in between. Tests build rows through the session, change and message calls, then read
 * them back through the getters or through raw SQL with `scalar` where no getter shows the table.
 * A Result converts to true on success, so the wrapping ASSERT_TRUE stops a test at the first
 * failed setup step. Where a getter returns an optional inside a Result, the first `*` unwraps the
 * Result and the second the optional.
 */
#include "app/journal/sessions.hpp"

#include <gtest/gtest.h>

#include "app/journal/changes.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

// A filler change for tests that only count rows or look at their session ids; none of them reads
// its contents back.
tools::ChangeRecord some_change() {
  return {"Set DNS",
          tools::ChangeTarget{tools::ChangeTarget::Setting{"dns", "Wi-Fi"}},
          tools::ChangeAction::Set,
          json::Value::array(),
          json::Value::array({"1.1.1.1"}),
          tools::Recovery::guided()};
}

class SessionsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each starts with its own database and
  // ids such as "s" can be reused between tests.
  Db db_ = testing::memory_journal();
};

TEST_F(SessionsTest, ListShowsCountedSessionsNewestFirstWithChangeCounts) {
  ASSERT_TRUE(sessions::create_session_record(db_, "old", "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(sessions::create_session_record(db_, "new", "2024-02-01T00:00:00+00:00"));
  ASSERT_TRUE(sessions::create_session_record(db_, "empty", "2024-03-01T00:00:00+00:00"));
  // No message rows are written in this test: the list goes by the count stored on the session, so
  // setting 4 and 1 is enough to make "old" and "new" appear, while "empty" stays at 0.
  ASSERT_TRUE(sessions::update_session_message_count(db_, "old", 4));
  ASSERT_TRUE(sessions::update_session_message_count(db_, "new", 1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(changes::record_change(db_, "old", "mac_set_dns", some_change()));
  // A change on the session without messages shows that changes alone do not bring a session into
  // the list, even though it is the newest of the three.
  ASSERT_TRUE(changes::record_change(db_, "empty", "mac_set_dns", some_change()));

  auto listed = sessions::list_sessions(db_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "new");
  EXPECT_EQ((*listed)[0].change_count, 0);
  EXPECT_EQ((*listed)[1].id, "old");
  EXPECT_EQ((*listed)[1].change_count, 3);
  // Compares the whole dumped text, so key order matters as well as values, and absent optionals
  // have to appear as null rather than be left out.
  EXPECT_EQ(json::dump(to_json((*listed)[0])),
            R"({"id":"new","created_at":"2024-02-01T00:00:00+00:00","ended_at":null,"title":null,)"
            R"("message_count":1,"change_count":0,"compressed_summary":null,"resolved":null})");
  // Reading by id has no message count filter, so the session missing from the list is found here,
  // with its change counted.
  auto empty = sessions::get_session(db_, "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->change_count, 1);
  // The outer Result must hold a value here, because it is dereferenced; a missing session is an
  // empty optional, not an error.
  EXPECT_FALSE(*sessions::get_session(db_, "missing"));
}

TEST_F(SessionsTest, TitlesFlagsAndEnd) {
  ASSERT_TRUE(sessions::create_session_record(db_, "s", "2024-01-01T00:00:00+00:00"));
  EXPECT_TRUE(*sessions::session_needs_title(db_, "s"));
  // An empty title is still a set title. After this rename the session no longer needs one, and
  // the automatic title below must leave the empty text in place.
  ASSERT_TRUE(sessions::rename_session_title(db_, "s", ""));
  EXPECT_FALSE(*sessions::session_needs_title(db_, "s"));
  ASSERT_TRUE(sessions::update_session_title(db_, "s", "automatic"));
  EXPECT_EQ((*sessions::get_session(db_, "s"))->title, "");
  auto missing = sessions::session_needs_title(db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context, "Failed to check session title");

  // A title taken back goes only while it is still the one given.
  ASSERT_TRUE(sessions::create_session_record(db_, "t", "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(sessions::update_session_title(db_, "t", "automatic"));
  ASSERT_TRUE(sessions::take_back_session_title(db_, "t", "automatic"));
  EXPECT_TRUE(*sessions::session_needs_title(db_, "t"));
  ASSERT_TRUE(sessions::update_session_title(db_, "t", "automatic"));
  // The rename makes the stored title differ from the one passed to the take-back, so "Mine"
  // survives; in the round before, the two matched and the title went back to unset.
  ASSERT_TRUE(sessions::rename_session_title(db_, "t", "Mine"));
  ASSERT_TRUE(sessions::take_back_session_title(db_, "t", "automatic"));
  EXPECT_EQ((*sessions::get_session(db_, "t"))->title, "Mine");

  // The flag has three states: never marked reads as nullopt, which has to stay distinct from an
  // explicit false.
  EXPECT_EQ((*sessions::get_session(db_, "s"))->resolved, std::nullopt);
  ASSERT_TRUE(sessions::mark_session_resolved(db_, "s", true));
  EXPECT_EQ((*sessions::get_session(db_, "s"))->resolved, true);
  ASSERT_TRUE(sessions::mark_session_resolved(db_, "s", false));
  EXPECT_EQ((*sessions::get_session(db_, "s"))->resolved, false);

  // Ending writes the end time and the message count in one call; the count goes from 0 to 7
  // without a separate update.
  ASSERT_TRUE(sessions::end_session_record(db_, "s", "2024-01-01T01:00:00+00:00", 7));
  ASSERT_TRUE(sessions::update_session_compressed_summary(db_, "s", std::string("summary")));
  auto ended = *sessions::get_session(db_, "s");
  EXPECT_EQ(ended->ended_at, "2024-01-01T01:00:00+00:00");
  EXPECT_EQ(ended->message_count, 7);
  EXPECT_EQ(ended->compressed_summary, "summary");
  ASSERT_TRUE(sessions::update_session_compressed_summary(db_, "s", std::nullopt));
  EXPECT_EQ((*sessions::get_session(db_, "s"))->compressed_summary, std::nullopt);
}

TEST_F(SessionsTest, ContextStateKeepsTheSnapshotWhenNoneIsGiven) {
  ASSERT_TRUE(sessions::create_session_record(db_, "s", "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(sessions::save_context_state(db_, "s", std::string("{\"v\":1}"), "[1]"));
  // The second save passes no snapshot, so {"v":1} from the first must remain while the model
  // state moves from [1] to [1,2].
  ASSERT_TRUE(sessions::save_context_state(db_, "s", std::nullopt, "[1,2]"));
  auto state = sessions::get_context_state(db_, "s");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->context_snapshot, "{\"v\":1}");
  EXPECT_EQ(state->model_state, "[1,2]");
  EXPECT_EQ(state->parent_session_id, std::nullopt);
  auto missing = sessions::get_context_state(db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context, "Failed to load context state");
}

TEST_F(SessionsTest, HandoffCreatesChildAndSeedTogether) {
  ASSERT_TRUE(sessions::create_session_record(db_, "parent", "2024-01-01T00:00:00+00:00"));
  // The fractional second lets the check on the seed message show that the given time is stored as
  // the same text, not reformatted or replaced by the current time.
  const char* kCreated = "2024-01-02T00:00:00.5+00:00";
  ASSERT_TRUE(sessions::create_context_handoff(db_, "child", "parent", kCreated,
                                               "Continued conversation", "seed text", "[]"));
  auto listed = *sessions::list_sessions(db_);
  // Only the child is listed: it starts with a count of 1 for its seed, while the parent keeps its
  // 0 and stays hidden.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "child");
  EXPECT_EQ(listed[0].title, "Continued conversation");
  auto state = *sessions::get_context_state(db_, "child");
  EXPECT_EQ(state.parent_session_id, "parent");
  EXPECT_EQ(state.context_snapshot, std::nullopt);
  auto seed = *messages::get_messages(db_, "child");
  ASSERT_EQ(seed.size(), 1u);
  EXPECT_EQ(seed[0].timestamp, kCreated);
  EXPECT_EQ(seed[0].content, "seed text");

  // Reusing the child id makes the handoff fail. The message total must still be 1 afterwards, so
  // the second seed, "other", left no row behind.
  auto again =
      sessions::create_context_handoff(db_, "child", "parent", kCreated, "t", "other", "[]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().context, "Failed to persist handoff session");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages"), "1");
}

TEST_F(SessionsTest, DeleteRemovesEveryRowOfTheSessionOnly) {
  ASSERT_TRUE(sessions::create_session_record(db_, "s", "2024-01-01T00:00:00+00:00"));
  // The handoff makes "child" a continuation of the session about to be deleted, so the test can
  // tell deleting a parent apart from deleting its descendants.
  ASSERT_TRUE(sessions::create_context_handoff(db_, "child", "s", "2024-01-02T00:00:00+00:00", "t",
                                               "seed", "[]"));
  for (const char* id : {"s", "child"}) {
    ASSERT_TRUE(messages::save_message_with_flags(db_, id, "assistant", "x", false, false));
    ASSERT_TRUE(changes::record_change(db_, id, "t", some_change()));
    ASSERT_TRUE(messages::save_llm_trace(db_, id, "{}", "{}"));
    // The result id is built from the session id, giving "r-s" and "r-child", so the two stored
    // outputs do not share an id.
    ASSERT_TRUE(messages::store_tool_result(db_, std::string("r-") + id, id, "u", "t", "out"));
  }
  ASSERT_TRUE(sessions::delete_session(db_, "s"));
  // Deleting an id that has no rows counts as success.
  ASSERT_TRUE(sessions::delete_session(db_, "never-existed"));
  for (const char* table : {"messages", "journal", "llm_traces", "tool_results"}) {
    SCOPED_TRACE(table);
    // Joining the distinct session ids checks both directions at once: a leftover row of "s" would
    // add its id to the text, and a lost child row would leave no "child" in it.
    EXPECT_EQ(scalar(db_, std::string("SELECT group_concat(DISTINCT session_id) FROM ") + table),
              "child");
  }
  EXPECT_EQ(scalar(db_, "SELECT group_concat(id) FROM sessions"), "child");
  // The child keeps the id of its deleted parent, so a stored parent id may point to a session
  // that no longer exists.
  EXPECT_EQ(sessions::get_context_state(db_, "child")->parent_session_id, "s");
}

TEST_F(SessionsTest, DeleteThatFailsHalfWayLeavesTheSessionWhole) {
  ASSERT_TRUE(sessions::create_session_record(db_, "s", "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(messages::save_message_with_flags(db_, "s", "assistant", "x", false, false));
  ASSERT_TRUE(changes::record_change(db_, "s", "t", some_change()));
  ASSERT_TRUE(messages::save_llm_trace(db_, "s", "{}", "{}"));
  ASSERT_TRUE(messages::store_tool_result(db_, "r-s", "s", "u", "t", "out"));
  // The last of the deletes fails, after the others have run.
  ASSERT_TRUE(
      db_.execute("CREATE TEMP TRIGGER keep_sessions BEFORE DELETE ON sessions "
                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  // The trigger raises an error before the sessions row goes, which fails that statement and
  // reaches the caller under the delete's own context.
  auto deleted = sessions::delete_session(db_, "s");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().context, "Failed to delete session");
  for (const char* table : {"messages", "journal", "llm_traces", "tool_results"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(db_, std::string("SELECT count(*) FROM ") + table), "1");
  }
  // With the trigger dropped, the same call on the same session goes through, so the earlier
  // failure does not block a retry.
  ASSERT_TRUE(db_.execute("DROP TRIGGER keep_sessions"));
  ASSERT_TRUE(sessions::delete_session(db_, "s"));
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM journal"), "0");
}

}  // namespace
}  // namespace zarn::safety::journal
