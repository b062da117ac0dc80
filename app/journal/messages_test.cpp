/*
 * Runs the message functions against a journal holding one session, "s1", and checks both what
 * they return and what the tables then contain. Most rows are written through the functions
 * themselves; raw SQL is used where a test needs fixed timestamps or values the functions would
 * not write. The scalar helper reads results back with separate queries, so many checks do not
 * depend on the read functions. GoogleTest builds a new fixture for each test, so no rows carry
 * over.
 */
#include "app/journal/messages.hpp"

#include <gtest/gtest.h>

#include "app/journal/sessions.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal {
namespace {

using testing::scalar;

// Both ids are in the lower-case hyphenated form admission demands, and they contain letters, so
// upper-casing one really gives another spelling.
constexpr const char* kImageA = "0b8e3d3c-4f1e-4c1a-9d7e-2a6f1b9c3e10";
constexpr const char* kImageB = "5d2a9f40-7b3c-4e8d-a1f2-6c9e0b4d7a21";

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Admission fails without a session row, so the tests need this one; the fatal assertion stops
    // a test from running without it.
    ASSERT_TRUE(sessions::create_session_record(db_, "s1", "2024-01-01T00:00:00+00:00"));
  }
  // In SQLite, joining NULL with || makes the whole result NULL, so ifnull keeps unset columns
  // visible. A new session reads "0|NULL|NULL".
  std::string session_row() {
    return scalar(db_,
                  "SELECT message_count || '|' || ifnull(context_snapshot, 'NULL') || '|' || "
                  "ifnull(model_state, 'NULL') FROM sessions WHERE id = 's1'");
  }
  Db db_ = testing::memory_journal();
};

TEST_F(MessagesTest, AdmissionStoresMessageImagesAndStateTogether) {
  auto id = messages::accept_user_message_with_images(db_, "s1", "Wi-Fi drops", true, "{\"a\":1}",
                                                      "[]", 1, {kImageA, kImageB});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(session_row(), "1|{\"a\":1}|[]");
  auto stored = messages::get_messages(db_, "s1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const MessageRecord& m = stored->front();
  EXPECT_EQ(m.id, *id);
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "Wi-Fi drops");
  EXPECT_FALSE(m.action_taken);
  EXPECT_TRUE(m.action_confirmation);
  EXPECT_EQ(m.image_attachment_ids, (std::vector<std::string>{kImageA, kImageB}));
  // Compares the exact text, so key order and the absence of image ids are both checked. The id
  // and timestamp differ on each run and are taken from the record; doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(json::dump(to_json(m)),
            fmt::format(R"({{"id":"{}","session_id":"s1","role":"user","content":"Wi-Fi drops",)"
                        R"("timestamp":"{}","action_taken":false,"action_confirmation":true}})",
                        m.id, m.timestamp));

  auto plain =
      messages::accept_user_message_with_images(db_, "s1", "more", false, "{}", "[]", 2, {});
  ASSERT_TRUE(plain);
  // Read directly from the column to show that no images are stored as an empty array and not as
  // NULL.
  EXPECT_EQ(scalar(db_, "SELECT image_attachment_ids FROM messages WHERE id = '" + *plain + "'"),
            "[]");
}

// The two id cases stop before the transaction begins. The unknown session is found only after the
// message was inserted, so that case shows the insert is undone.
TEST_F(MessagesTest, RefusedAdmissionWritesNothing) {
  struct Case {
    const char* name;
    const char* session;
    std::string image;
    std::string error;
  };
  // Upper case is still the same UUID value, so it parses and only the comparison with the
  // canonical text refuses it.
  std::string upper = kImageA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case kCases[] = {
      {"upper_case_uuid", "s1", upper, "invalid_attachment_id"},
      {"not_a_uuid", "s1", "holiday.png", "invalid attachment id: not a UUID: \"holiday.png\""},
      {"unknown_session", "nope", kImageA, "session_not_found"},
  };
  // The cases share one database, so a row left behind by one would also show up in the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto id = messages::accept_user_message_with_images(db_, c.session, "x", false, "{}", "[]", 1,
                                                        {c.image});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.error);
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(session_row(), "0|NULL|NULL");
  }
}

// Admits two user messages with an assistant answer between them, then takes back the second.
TEST_F(MessagesTest, RollbackRemovesOnlyThatUserMessageAndRestoresState) {
  auto first =
      messages::accept_user_message_with_images(db_, "s1", "one", false, "{\"n\":1}", "[1]", 1, {});
  ASSERT_TRUE(messages::save_message_with_flags(db_, "s1", "assistant", "answer", false, false));
  auto second = messages::accept_user_message_with_images(db_, "s1", "two", false, "{\"n\":2}",
                                                          "[1,2]", 3, {});
  ASSERT_TRUE(first && second);
  // The count passed is 2, for the first message and the answer, where the second admission had
  // set 3.
  ASSERT_TRUE(messages::rollback_admitted_user_message(db_, "s1", *second, std::string("{\"n\":1}"),
                                                       "[1]", 2));
  EXPECT_EQ(session_row(), "2|{\"n\":1}|[1]");
  EXPECT_EQ(*messages::count_session_messages(db_, "s1"), 2);
  // An id of another session or of an assistant message deletes nothing,
  // but the state is still restored.
  const std::string assistant = scalar(db_, "SELECT id FROM messages WHERE role = 'assistant'");
  // The id exists but its role is assistant, so nothing is deleted; the session's snapshot still
  // becomes NULL.
  ASSERT_TRUE(
      messages::rollback_admitted_user_message(db_, "s1", assistant, std::nullopt, "null", 2));
  // The session "other" has no row, so this call changes nothing and still succeeds. The state
  // checked below comes from the call before it.
  ASSERT_TRUE(
      messages::rollback_admitted_user_message(db_, "other", *first, std::nullopt, "null", 2));
  EXPECT_EQ(*messages::count_session_messages(db_, "s1"), 2);
  EXPECT_EQ(session_row(), "2|NULL|null");
}

TEST_F(MessagesTest, MarkLastActionTakenMarksOnlyTheLatestAssistantMessage) {
  ASSERT_TRUE(messages::mark_last_action_taken(db_, "s1"));  // none yet: no error
  // Fixed timestamps make the order certain, and the newest row is a user message, so choosing by
  // time alone would mark the wrong one.
  ASSERT_TRUE(
      db_.exec_batch("INSERT INTO messages (id, session_id, role, content, timestamp) VALUES "
                     "('a1', 's1', 'assistant', 'x', '2024-01-01T00:00:01+00:00'),"
                     "('a2', 's1', 'assistant', 'y', '2024-01-01T00:00:02+00:00'),"
                     "('u3', 's1', 'user', 'z', '2024-01-01T00:00:03+00:00')"));
  ASSERT_TRUE(messages::mark_last_action_taken(db_, "s1"));
  // A marked message is still the latest, so a second call picks a2 again and does not move on to
  // a1.
  ASSERT_TRUE(messages::mark_last_action_taken(db_, "s1"));
  // Each id is followed by its flag: "a21" is a2 with 1. The inner ORDER BY sets the order in
  // which the rows are joined.
  EXPECT_EQ(scalar(db_,
                   "SELECT group_concat(id || action_taken, ',') FROM (SELECT * FROM "
                   "messages ORDER BY id)"),
            "a10,a21,u30");
}

TEST_F(MessagesTest, UnreadableImageListFailsTheWholeRead) {
  // The list is valid JSON but holds a number, which read_id_list refuses. The text 'yes' in the
  // flag column is there for the last check.
  ASSERT_TRUE(db_.exec_batch(
      "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, "
      "image_attachment_ids) VALUES ('m1', 's1', 'user', 'x', 't', 'yes', '[1]')"));
  auto read = messages::get_messages(db_, "s1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().context, "Failed to collect message records");
  auto images = messages::referenced_images(db_, std::nullopt);
  EXPECT_FALSE(images);
  // Only the list is changed, so the read that now succeeds shows that the flag was not what
  // failed it.
  ASSERT_TRUE(db_.exec_batch("UPDATE messages SET image_attachment_ids = '[]'"));
  read = messages::get_messages(db_, "s1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->front().action_taken);  // text in a flag counts as not set
}

TEST_F(MessagesTest, ToolResultExcerptsCountCharactersAndFollowOneParentLevel) {
  // Builds the chain s1, child, grandchild, in which the result stored by s1 is one step from
  // child and two from grandchild.
  ASSERT_TRUE(sessions::create_context_handoff(db_, "child", "s1", "2024-01-02T00:00:00+00:00",
                                               "Continued conversation", "seed", "null"));
  ASSERT_TRUE(sessions::create_context_handoff(db_, "grandchild", "child",
                                               "2024-01-03T00:00:00+00:00", "t", "seed", "null"));
  // The characters take 1, 2, 3, 1 and 1 bytes, so counting bytes instead of characters would give
  // other excerpts.
  ASSERT_TRUE(messages::store_tool_result(db_, "r1", "s1", "tu1", "mac_disk_usage", "aé€bc"));
  struct Case {
    const char* session;
    std::uint64_t offset, max;
    std::optional<std::string> excerpt;
  };
  // Offset 5 is the end of the text and gives an empty excerpt, while a session that may not read
  // it gives no value at all. For child, character 3 is "b", at byte 6.
  const Case kCases[] = {
      {"s1", 1, 2, "é€"},
      {"s1", 0, 100, "aé€bc"},
      {"s1", 5, 10, ""},
      {"child", 3, 1, "b"},
      {"grandchild", 0, 1, std::nullopt},
      {"other", 0, 1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.session);
    auto got = messages::read_tool_result(db_, c.session, "r1", c.offset, c.max);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->has_value(), c.excerpt.has_value());
    if (!c.excerpt) continue;
    EXPECT_EQ((*got)->excerpt, *c.excerpt);
    // The total covers the whole stored text, however short the excerpt is.
    EXPECT_EQ((*got)->total_chars, 5u);
    EXPECT_EQ((*got)->tool_name, "mac_disk_usage");
  }
  // Access goes from child to parent only: s1 cannot read what its child stored.
  ASSERT_TRUE(messages::store_tool_result(db_, "r2", "child", "tu2", "mac_ping", "pong"));
  EXPECT_FALSE(*messages::read_tool_result(db_, "s1", "r2", 0, 10));
}

TEST_F(MessagesTest, ToolResultRefsAndReferencedImages) {
  // There is no column list, so the values follow the table's column order and must be changed
  // along with it. Row r3 belongs to another session and must stay out of the lists below.
  ASSERT_TRUE(
      db_.exec_batch("INSERT INTO tool_results VALUES ('r1', 's1', 'u', 'first', 'x', "
                     "'2024-01-01T00:00:01+00:00'),"
                     "('r2', 's1', 'u', 'second', 'x', '2024-01-01T00:00:02+00:00'),"
                     "('r3', 's2', 'u', 'other', 'x', '2024-01-01T00:00:03+00:00')"));
  EXPECT_EQ(*messages::list_tool_result_refs(db_, "s1", 0),
            (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(*messages::list_tool_result_refs(db_, "s1", 8),
            (std::vector<std::pair<std::string, std::string>>{{"r2", "second"}, {"r1", "first"}}));

  ASSERT_TRUE(sessions::create_session_record(db_, "s2", "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(messages::accept_user_message_with_images(db_, "s1", "a", false, "{}", "[]", 1,
                                                        {kImageA, kImageB}));
  ASSERT_TRUE(
      messages::accept_user_message_with_images(db_, "s2", "b", false, "{}", "[]", 1, {kImageA}));
  ASSERT_TRUE(messages::accept_user_message_with_images(db_, "s2", "c", false, "{}", "[]", 2, {}));
  // Both sessions name kImageA, but the set holds it once; the message without images adds
  // nothing.
  EXPECT_EQ(*messages::referenced_images(db_, std::nullopt),
            (std::set<std::string>{kImageA, kImageB}));
  EXPECT_EQ(*messages::referenced_images(db_, std::string("s2")), (std::set<std::string>{kImageA}));
}

TEST_F(MessagesTest, SecretsAreMaskedBeforeTheyAreStored) {
  const std::string secret = "password=hunter2-correct-horse";
  auto masked = tools::redact::redact_if_needed(secret);
  // The sample proves something only if a masking rule matches it, so the test is skipped
  // otherwise.
  if (!masked) GTEST_SKIP() << "no masking rule matches the sample secret yet";
  // The secret sits in plain text, in an object's value and in an array element, so the content,
  // snapshot and model state are each put to the test.
  auto id = messages::accept_user_message_with_images(db_, "s1", "my " + secret, false,
                                                      "{\"note\":\"" + secret + "\"}",
                                                      "[\"" + secret + "\"]", 1, {});
  ASSERT_TRUE(id);
  ASSERT_TRUE(messages::save_llm_trace(db_, "s1", secret, secret));
  ASSERT_TRUE(messages::store_tool_result(db_, "r1", "s1", "u", "t", secret));
  // Joins the stored texts of all four tables into one string, so a single search covers them. A
  // NULL part would make the whole NULL, so each table needs its row first.
  const std::string everything = scalar(
      db_,
      "SELECT (SELECT group_concat(content) FROM messages) || (SELECT context_snapshot || "
      "model_state FROM sessions) || (SELECT group_concat(request || response) FROM llm_traces) || "
      "(SELECT group_concat(result_text) FROM tool_results)");
  // Looks for a piece of the secret, so the check does not depend on what the mask puts in its
  // place.
  EXPECT_EQ(everything.find("hunter2"), std::string::npos) << everything;
  auto excerpt = messages::read_tool_result(db_, "s1", "r1", 0, 1000);
  // The stored text is the secret alone and shorter than 1000 characters, so the excerpt must
  // equal the masked form computed at the start.
  EXPECT_EQ((*excerpt)->excerpt, *masked);
}

}  // namespace
}  // namespace zarn::safety::journal
