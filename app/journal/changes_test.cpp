/*
 * Checks the change journal through its public calls: recording a change, reading it back, marking
 * it recovered and deriving its recovery kind. Each test starts from a new database, adds rows
 * with record_change and, where those calls cannot produce the wanted state, edits the row with
 * plain SQL before reading it again. The reads return a Result, and get_change wraps an optional
 * inside it, so a failed read and a missing row are told apart.
 */
#include "app/journal/changes.hpp"

#include <gtest/gtest.h>

#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

// Builds one fixed change in which just the recovery varies. The text goes through the real
// parser; a literal that does not parse fails the test here, and the guided fallback merely lets
// the function return.
tools::ChangeRecord dns_change(std::string_view recovery = R"({"kind":"guided"})") {
  auto parsed = tools::Recovery::from_json_text(recovery);
  EXPECT_TRUE(parsed) << parsed.error().text();
  return {"Set DNS",
          tools::ChangeTarget{tools::ChangeTarget::Setting{"dns", "Wi-Fi"}},
          tools::ChangeAction::Set,
          json::Value::array(),
          json::Value{{"servers", {"1.1.1.1"}}, {"a", 1}},
          parsed.value_or(tools::Recovery::guided())};
}

// GoogleTest constructs a new fixture object for each test, so no row carries over from one test
// to the next.
class ChangesTest : public ::testing::Test {
 protected:
  Db db_ = testing::memory_journal();
};

TEST_F(ChangesTest, RecordedChangesReadBackInOrderAndAsTheWindowSeesThem) {
  auto first = changes::record_change(db_, "s1", "mac_set_dns", dns_change());
  auto second = changes::record_change(db_, "s1", "mac_kill_process", dns_change());
  ASSERT_TRUE(first && second);
  // Moves the first change behind the second, so the order checked below can come from the
  // timestamp and not from insertion. The fixed value also lets the JSON be compared as exact
  // text.
  ASSERT_TRUE(db_.execute("UPDATE journal SET timestamp = ?1 WHERE id = ?2",
                          "2099-01-01T00:00:00+00:00", *first));
  auto list = changes::get_changes(db_, "s1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, *second);
  EXPECT_EQ((*list)[1].id, *first);
  // A session without changes is a successful empty list, and an unknown id a successful empty
  // optional; neither is an error.
  EXPECT_EQ(changes::get_changes(db_, "none")->size(), 0u);
  EXPECT_FALSE(*changes::get_change(db_, "unknown"));

  const JournalEntry& e = (*list)[1];
  // Pins the exact text, key order included: `after` was built with "servers" first but comes out
  // with "a" first, while the outer keys keep a fixed order that is not alphabetical. An empty
  // `before` stays [] and does not become null.
  EXPECT_EQ(json::dump(to_json(e)),
            fmt::format(R"({{"id":"{}","session_id":"s1","timestamp":"2099-01-01T00:00:00+00:00",)"
                        R"("tool_name":"mac_set_dns","description":"Set DNS",)"
                        R"("target":{{"kind":"setting","domain":"dns","key":"Wi-Fi"}},)"
                        R"("action":"set","before":[],"after":{{"a":1,"servers":["1.1.1.1"]}},)"
                        R"("recovery":{{"kind":"guided"}},"recovery_kind":"guided",)"
                        R"("recovered_at":null,"recovery_note":null}})",
                        e.id));
  // Reads the stored word itself. Both rows hold the same action, so it does not matter which one
  // LIMIT 1 picks.
  EXPECT_EQ(scalar(db_, "SELECT action FROM journal LIMIT 1"), "set");
}

TEST_F(ChangesTest, UnreadableBeforeIsNullButUnreadableActionFailsTheSession) {
  auto id = changes::record_change(db_, "s1", "t", dns_change());
  ASSERT_TRUE(db_.execute("UPDATE journal SET before = 'not json' WHERE id = ?1", *id));
  EXPECT_TRUE((*changes::get_change(db_, *id))->before.is_null());

  struct Case {
    const char* column;
    const char* value;
  };
  // Each value breaks one column in its own way: a known action in the wrong case, an unknown
  // action, an unknown target kind, a repeated key, and valid JSON that is not an object.
  constexpr Case kBroken[] = {{"action", "Set"},
                              {"action", "flipped"},
                              {"target", R"({"kind":"folder","path":"/x"})"},
                              {"recovery", R"({"kind":"guided","kind":"auto"})"},
                              {"recovery", "[]"}};
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.value);
    auto broken = changes::record_change(db_, "s2", "t", dns_change());
    // SQL cannot bind a column name as a parameter, so the name is formatted into the text; the
    // value is still bound.
    ASSERT_TRUE(db_.execute(fmt::format("UPDATE journal SET {} = ?1 WHERE id = ?2", c.column),
                            c.value, *broken));
    // One unreadable row fails the whole list, so a caller never receives a session with a change
    // silently left out.
    auto list = changes::get_changes(db_, "s2");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().context, "Failed to collect journal entries");
    auto one = changes::get_change(db_, *broken);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().context, "Failed to read journal entry");
    // Without this delete the next case would still fail because of the previous row, and would
    // prove nothing about its own.
    ASSERT_TRUE(db_.execute("DELETE FROM journal WHERE id = ?1", *broken));
  }
}

TEST_F(ChangesTest, MarkRecoveredOverwritesAndRefusesAnIdWithNoRow) {
  auto id = changes::record_change(db_, "s1", "t", dns_change());
  // A row that is not there (another journal, a deleted chat) must not let
  // an undo pass as recorded.
  auto unknown = changes::mark_recovered(db_, "unknown", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "Failed to mark change as recovered: change unknown is not in this journal");
  ASSERT_TRUE(changes::mark_recovered(db_, *id, R"({"code":"first","params":{}})"));
  ASSERT_TRUE(changes::mark_recovered(db_, *id, R"({"code":"second","params":{}})"));
  auto entry = *changes::get_change(db_, *id);
  EXPECT_EQ(entry->recovery_note, R"({"code":"second","params":{}})");
  EXPECT_TRUE(entry->recovered_at.has_value());
  // One row in total: the second mark replaced the first one's note, and the refused id added
  // nothing.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM journal WHERE recovered_at IS NOT NULL"), "1");
}

TEST_F(ChangesTest, RecoveryKindForTheWindow) {
  struct Case {
    const char* recovery;
    const char* kind;
  };
  // The last four cases show how "none" is split. A code, when present, decides: "shell_command"
  // gives "unknown", while "dns_cache_rebuilt" gives "none" even beside the reason
  // "shell_command". Without a code the reason is looked at, so a bare "shell_command" there also
  // gives "unknown".
  constexpr Case kCases[] = {
      {R"({"kind":"auto","plan":{"kind":"remove_created","path":"/x","expected":{"size":1,"mtime_unix":2,"is_dir":false}}})",
       "auto"},
      {R"({"kind":"guided"})", "guided"},
      {R"({"kind":"unknown"})", "unknown"},
      {R"({"kind":"none","reason":"Zarn ran a command it cannot undo automatically.","code":"shell_command"})",
       "unknown"},
      {R"({"kind":"none","reason":"shell_command"})", "unknown"},
      {R"({"kind":"none","reason":"shell_command","code":"dns_cache_rebuilt"})", "none"},
      {R"({"kind":"none","reason":"The computer rebuilds this cache by itself."})", "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.recovery);
    auto id = changes::record_change(db_, "s", "t", dns_change(c.recovery));
    auto entry = changes::get_change(db_, *id);
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(recovery_kind(**entry), c.kind);
  }
}

}  // namespace
}  // namespace zarn::safety::journal
