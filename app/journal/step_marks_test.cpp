#include "app/journal/step_marks.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/journal/messages.hpp"
#include "app/journal/schema.hpp"
#include "app/journal/sessions.hpp"
#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

Db open(const std::string& path) {
  std::ostringstream diag;
  auto db = schema::init_db(path, diag);
  if (!db) throw std::runtime_error(db.error().text());
  return std::move(*db);
}

// Three chats in one journal file: A's step was cut off by the end of the
// application, B's step ended before it (its mark was cleared), and C, a chat
// the user had named, was cut off too. The next opening of the file is the
// next start of the application.
TEST(StepMarks, AStepCutOffByTheEndOfTheApplicationSaysSoAtTheNextStart) {
  testing::TempDir dir;
  const std::string path = dir.file("journal.db");
  const std::string message(70, 'w');
  {
    Db db = open(path);
    for (const char* id : {"A", "B", "C"}) {
      ASSERT_TRUE(sessions::create_session_record(db, id, "2026-01-01T00:00:00+00:00"));
      ASSERT_TRUE(messages::save_message_with_flags(db, id, "user", message, false, false));
      ASSERT_TRUE(sessions::update_session_message_count(db, id, 1));
    }
    ASSERT_TRUE(sessions::update_session_title(db, "C", "My printer"));
    auto a = step_marks::mark_running(db, "A", "Wait for the test.", "`sleep 40`");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(scalar(db, "SELECT content FROM messages WHERE id = '" + *a + "'"),
              "Approved: Wait for the test.\n\nRunning: `sleep 40`");
    auto b = step_marks::mark_running(db, "B", "Clear the cache.", "`rm -rf ~/tmp/cache`");
    ASSERT_TRUE(b);
    ASSERT_TRUE(step_marks::clear(db, *b));
    ASSERT_TRUE(step_marks::mark_running(db, "C", "Restart printing.", "mac_restart_cups"));
  }
  Db db = open(path);
  const std::string interrupted =
      "\n\nInterrupted: Zarn ended while this step was running, so it may not have finished: ";
  EXPECT_EQ(
      scalar(db,
             "SELECT group_concat(role || ': ' || content, ' | ') FROM messages "
             "WHERE session_id = 'A' ORDER BY rowid"),
      "user: " + message + " | system: Approved: Wait for the test." + interrupted + "`sleep 40`");
  EXPECT_EQ(scalar(db, "SELECT title || '|' || message_count FROM sessions WHERE id = 'A'"),
            std::string(60, 'w') + "|2");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE session_id = 'B'"), "1");
  EXPECT_EQ(scalar(db,
                   "SELECT ifnull(title, 'NULL') || '|' || message_count FROM sessions "
                   "WHERE id = 'B'"),
            "NULL|1");
  EXPECT_EQ(scalar(db, "SELECT content FROM messages WHERE session_id = 'C' AND role = 'system'"),
            "Approved: Restart printing." + interrupted + "mac_restart_cups");
  EXPECT_EQ(scalar(db, "SELECT title FROM sessions WHERE id = 'C'"), "My printer");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE id LIKE 'step-%'"), "0");
  // Said once: a later start changes nothing more.
  auto again = step_marks::close_interrupted(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A step stopped while it ran stays in its chat, where it stood, saying so;
// the next start finds nothing more to close.
TEST(StepMarks, AStoppedStepSaysSoWhereItStood) {
  testing::TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    Db db = open(path);
    ASSERT_TRUE(sessions::create_session_record(db, "s", "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(messages::save_message_with_flags(db, "s", "user", "Scan it", false, false));
    auto mark = step_marks::mark_running(db, "s", "Wait for the test.", "`sleep 40`");
    ASSERT_TRUE(mark);
    ASSERT_TRUE(step_marks::close_stopped(db, *mark));
    ASSERT_TRUE(messages::save_message_with_flags(db, "s", "assistant", "[INFO] Stopped by user.",
                                                  false, false));
  }
  Db db = open(path);
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(role || ': ' || content, ' | ') FROM messages "
                   "WHERE session_id = 's' ORDER BY rowid"),
            "user: Scan it | system: Approved: Wait for the test.\n\nStopped: this step was "
            "stopped while it was running, so it may not have finished: `sleep 40` | "
            "assistant: [INFO] Stopped by user.");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE id LIKE 'step-%'"), "0");
}

// A secret typed into the approved command never reaches the chat in the clear.
TEST(StepMarks, TheMarkIsMasked) {
  Db db = testing::memory_journal();
  ASSERT_TRUE(sessions::create_session_record(db, "s", "2026-01-01T00:00:00+00:00"));
  auto id = step_marks::mark_running(db, "s", "Log in.",
                                     "`curl -u admin:password=hunter22 https://example.com`");
  ASSERT_TRUE(id);
  EXPECT_EQ(scalar(db, "SELECT instr(content, 'hunter22') FROM messages"), "0");
}

}  // namespace
}  // namespace zarn::safety::journal
