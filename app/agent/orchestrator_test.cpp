/*
 * Checks the tool router, the output cut, the orchestrator's moves between memory and the journal,
 * and the event payloads, from the outside through their public calls. Each orchestrator test gets
 * its own fixture, prepares rows with raw SQL or edits a session through `session_for_turn`, makes
 * the call, then compares the session in memory with scalars read back from the database. Several
 * tests are one long sequence in which later expectations build on what earlier steps left behind,
 * so inserting or reordering a step changes the counts further down.
 */
#include "app/agent/orchestrator.hpp"

#include <gtest/gtest.h>

#include "app/agent/context_payload.hpp"
#include "app/agent/events.hpp"
#include "app/agent/testing/agent_fixture.hpp"
#include "app/agent/tool_router.hpp"
#include "app/journal/messages.hpp"
#include "app/journal/sessions.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent::orchestrator {
namespace {

namespace journal = safety::journal;
using llm_client::Blocks;
using llm_client::LocalImageBlock;
using llm_client::TextBlock;
using testing::AgentFixture;

// The smallest tool the router accepts. Its name and description are free, so two tools can share
// a name and still be told apart by their description.
class NamedTool final : public tools::Tool {
 public:
  NamedTool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  // The views point into the members below, so they last only as long as the tool, which the
  // router owns after registration.
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  json::Value input_schema() const override {
    return json::Value{{"type", "object"}, {"properties", json::Value::object()}};
  }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value&) const override {
    return tools::ToolResult{};
  }

 private:
  std::string name_, description_;
};

TEST(ToolRouter, DefinitionsInOrderAndFirstNameWins) {
  ToolRouter router;
  for (auto name : {"A", "B", "C"})
    router.register_tool(std::make_unique<NamedTool>(name, "first"));
  // A repeated name is neither refused nor a replacement: the list grows to four entries with the
  // newcomer last, while lookup by name keeps returning the first "A".
  router.register_tool(std::make_unique<NamedTool>("A", "second"));
  auto defs = router.tool_definitions();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].name, "A");
  EXPECT_EQ(defs[2].name, "C");
  EXPECT_EQ(defs[3].description, "second");
  EXPECT_EQ(defs[1].input_schema["type"], "object");
  ASSERT_NE(router.find("A"), nullptr);
  EXPECT_EQ(router.find("A")->description(), "first");
  EXPECT_EQ(router.find("Z"), nullptr);
}

TEST(ToolOutputBounding, KeepsHeadAndTailOnCharacterBoundaries) {
  using context_payload::bound_tool_result_text;
  // 6000 bytes is the largest text that passes uncut; one byte more starts the cutting.
  const std::string exact(6000, 'a');
  EXPECT_EQ(bound_tool_result_text(exact), exact);
  std::string longer(6001, 'b');
  longer[0] = 'H';
  longer.back() = 'T';
  auto cut = bound_tool_result_text(longer);
  EXPECT_EQ(cut.size(), 6000u);
  EXPECT_EQ(cut.substr(0, 2975), longer.substr(0, 2975));
  // The marker takes 49 of the 6000 bytes and leaves 5951: 2975 for the head and 2976 for the
  // tail, which therefore starts at 2975 + 49 = 3024.
  EXPECT_EQ(cut.substr(2975, 49), context_payload::kTruncationMarker);
  EXPECT_EQ(cut.substr(3024), longer.substr(6001 - 2976));
  // "é" is two bytes: byte 2975 would split one, and so would the tail start.
  std::string wide;
  while (wide.size() < 7001) wide += "é";
  auto bounded = bound_tool_result_text(wide);
  // The text ends up 7002 bytes long. Dropping the half character at the head's cut costs a byte,
  // so the result falls short of the limit instead of meeting it.
  EXPECT_LT(bounded.size(), 6000u);
  EXPECT_TRUE(tools::text::is_valid_utf8(bounded));
}

class OrchestratorTest : public ::testing::Test {
 protected:
  AgentFixture f;
  // Bound to the fixture's own object, so `f` has to stay declared first: members are initialised
  // in declaration order.
  Orchestrator& o = f.orch();
};

TEST_F(OrchestratorTest, SessionsInMemory) {
  const auto a = o.create_session();
  const auto b = o.create_session();
  EXPECT_NE(a, b);
  // The text form of a UUID: 32 hex digits and four hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(o.get_session(a)->mode, "default");

  o.set_locale(a, "es");
  // Set directly on the session, so that the next two `set_locale` calls can show which of them
  // clears it.
  o.session_for_turn(a)->reply_language = "es";
  o.set_locale(a, "es");
  EXPECT_EQ(o.get_session(a)->reply_language, "es");  // same locale keeps it
  o.set_locale(a, "zh");
  EXPECT_FALSE(o.get_session(a)->reply_language.has_value());
  o.set_mode(a, "anything");
  EXPECT_EQ(o.get_session(a)->mode, "anything");
  // Setters given an id that is not in memory do nothing and create no session; the lookup under
  // "unknown" further down still finds no secret.
  o.set_locale("unknown", "en");
  o.store_secret("unknown", "pw", "x");

  o.store_secret(a, "pw", "one");
  // A second value under the same name replaces the first.
  o.store_secret(a, "pw", "two");
  EXPECT_EQ(o.get_secret(a, "pw"), "two");
  EXPECT_FALSE(o.get_secret(a, "other"));
  EXPECT_FALSE(o.get_secret("unknown", "pw"));

  {
    // The inner block gives the mutex back before `end_session` goes to work on the same pairs.
    std::lock_guard lock(o.remembered_approvals()->mutex);
    o.remembered_approvals()->pairs = {{a, "k"}, {"gone", "k"}, {b, "k"}};
  }
  EXPECT_FALSE(o.end_session("gone"));  // not in memory, its approvals still go
  EXPECT_TRUE(o.end_session(a));
  EXPECT_FALSE(o.end_session(a));
  // Of the three pairs, "gone" and `a` lost theirs when they were ended; only the one of `b` is
  // left.
  EXPECT_EQ(o.remembered_approvals()->pairs.size(), 1u);

  o.reason_refusals()->map["x:t"] = 1;
  o.reset_subscription_sessions();
  EXPECT_EQ(o.live_session_count(), 0u);
  EXPECT_TRUE(o.remembered_approvals()->pairs.empty());
  EXPECT_EQ(o.reason_refusals()->map.size(), 1u);
}

TEST_F(OrchestratorTest, SeedOnlyAnEmptySession) {
  const auto id = o.create_session();
  // The unknown id is reported as an error here, unlike in the setters, because the caller would
  // otherwise lose the messages it hands over.
  EXPECT_EQ(o.seed_session_messages("nope", {Message{"user", "x"}}).error().text(),
            "Session not found");
  ASSERT_TRUE(o.seed_session_messages(id, {Message{"user", "seed"}}));
  auto again = o.seed_session_messages(id, {Message{"user", "other"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "New handoff session is not empty");
  // The refused second seed leaves the first one whole: nothing is appended or replaced.
  ASSERT_EQ(o.get_session(id)->messages.size(), 1u);
  EXPECT_EQ(std::get<std::string>(o.get_session(id)->messages[0].content), "seed");
}

TEST_F(OrchestratorTest, MessagesForLlmFrameTheSummary) {
  const auto id = o.create_session();
  o.session_for_turn(id)->messages = {Message{"user", "hello"}};
  // Whitespace alone counts as no summary, so the list holds just the session's own message.
  o.session_for_turn(id)->compressed_summary = " \n\t ";
  EXPECT_EQ(o.messages_for_llm(id).size(), 1u);
  // Blankness only decides whether the summary is used. The text itself goes out untrimmed, with
  // both spaces still around the "x".
  o.session_for_turn(id)->compressed_summary = " x ";
  auto list = o.messages_for_llm(id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].role, "assistant");
  EXPECT_EQ(std::get<std::string>(list[0].content),
            std::string(kCompressedPrefix) + " x " + std::string(kCompressedSuffix));

  // With a summary the first session message is position 0 of the hydration.
  o.session_for_turn(id)->messages = {
      Message{"user", Blocks{TextBlock{"see"}, LocalImageBlock{"img-1"}}}};
  image_context::ImageTurn turn;
  // Positions count the session's messages, not the outgoing list: 0 selects the image message
  // although the summary pushes it to `out[1]`.
  turn.selected = {0};
  turn.images["img-1"] = {"image/png", "AAAA"};
  auto out = o.outbound_messages(id, turn, "en", false);
  ASSERT_EQ(out.size(), 2u);
  const auto& blocks = std::get<Blocks>(out[1].content);
  EXPECT_TRUE(std::holds_alternative<llm_client::ImageBlock>(blocks[1]));
  EXPECT_TRUE(std::holds_alternative<LocalImageBlock>(
      std::get<Blocks>(o.get_session(id)->messages[0].content)[1]));  // session unchanged
}

TEST_F(OrchestratorTest, RestoreFromChatMessagesAndModelState) {
  // The row is written without a model state, so the restore has to build the conversation from
  // the chat messages.
  f.sql(
      "INSERT INTO sessions (id, created_at, message_count, compressed_summary) VALUES "
      "('s1', 'not a time', 3, 'older');"
      "INSERT INTO messages (id, session_id, role, content, timestamp, image_attachment_ids) "
      "VALUES ('m1','s1','user','look','2026-01-01T00:00:01+00:00',"
      "'[\"11111111-1111-4111-8111-111111111111\",\"22222222-2222-4222-8222-222222222222\"]'),"
      "('m2','s1','assistant','ok','2026-01-01T00:00:02+00:00','[]'),"
      "('m3','s1','user','again','2026-01-01T00:00:03+00:00','[]');");
  const auto before = rfc3339::now();
  ASSERT_TRUE(o.restore_session_if_needed("s1"));
  const auto* s = o.get_session("s1");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->messages.size(), 3u);
  const auto& first = std::get<Blocks>(s->messages[0].content);
  // One text block followed by one block for each attachment id, in stored order, so the second id
  // is at index 2.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(std::get<LocalImageBlock>(first[2]).attachment_id,
            "22222222-2222-4222-8222-222222222222");
  // A message with an empty attachment list stays a plain string and is not wrapped in blocks.
  EXPECT_EQ(std::get<std::string>(s->messages[1].content), "ok");
  EXPECT_EQ(s->compressed_summary, "older");
  EXPECT_GE(s->created_at, before);  // not RFC 3339: now

  // In memory: the journal is not read again.
  f.sql("DELETE FROM messages;");
  ASSERT_TRUE(o.restore_session_if_needed("s1"));
  EXPECT_EQ(o.get_session("s1")->messages.size(), 3u);

  struct Case {
    std::string_view model_state;
    std::optional<std::string_view> error;
  };
  // The chat rows are gone by now, so the text checked after the loop can only come from the model
  // state. 'null' and '{}' are valid JSON but not a list of messages, and count as damage. The
  // last case must stay last, because its session is the one examined afterwards.
  const Case cases[] = {
      {"''", std::nullopt},
      {"'null'", kDamagedState},
      {"'{}'", kDamagedState},
      {"'[{\"role\":\"user\",\"content\":\"from state\"}]'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_state);
    // Without this the restore would find the session in memory and never look at the changed row.
    // After a failed case there is nothing to drop, which is harmless.
    o.end_session("s1");
    f.sql("UPDATE sessions SET model_state = " + std::string(c.model_state) +
          ", created_at = '2026-02-03T04:05:06Z' WHERE id = 's1';");
    auto r = o.restore_session_if_needed("s1");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
      EXPECT_EQ(o.get_session("s1"), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The "Z" in the row comes back as "+00:00": the same instant in the formatter's own
      // spelling.
      EXPECT_EQ(rfc3339::format(o.get_session("s1")->created_at), "2026-02-03T04:05:06+00:00");
    }
  }
  EXPECT_EQ(std::get<std::string>(o.get_session("s1")->messages[0].content), "from state");

  auto missing = o.restore_session_if_needed("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Session not found: nope");
}

TEST_F(OrchestratorTest, PersistAndRollBack) {
  const auto id = o.create_session();
  // `create_session` fills memory only, so the row that the persist calls update has to be written
  // here.
  ASSERT_TRUE(journal::sessions::create_session_record(f.db(), id, "2026-01-01T00:00:00+00:00"));
  auto snapshot = llm_client::context::ContextSnapshot::from_input_tokens(50000, 0);
  o.session_for_turn(id)->messages = {Message{"user", "run tool --password=Sup3rSecretValue"}};
  ASSERT_TRUE(o.persist_context_snapshot(id, snapshot));
  const auto where = " FROM sessions WHERE id='" + id + "'";
  EXPECT_EQ(f.scalar("SELECT context_snapshot" + where), snapshot.to_json_text());
  // Only the stored copy is checked for the password; the masking belongs to writing, not to the
  // session.
  EXPECT_EQ(f.scalar("SELECT model_state" + where).find("Sup3rSecretValue"),
            std::string::npos);  // masked by the journal

  o.session_for_turn(id)->messages.push_back(Message{"assistant", "done"});
  ASSERT_TRUE(o.persist_model_state(id));
  EXPECT_EQ(f.scalar("SELECT context_snapshot" + where), snapshot.to_json_text());  // kept

  // The last message is not a user message: nothing is removed, state stored.
  ASSERT_TRUE(o.rollback_draft(id, MessageContent{std::string("done")}));
  EXPECT_EQ(o.get_session(id)->messages.size(), 2u);
  o.session_for_turn(id)->messages.push_back(Message{"user", "draft"});
  // A user message is last now, but its text differs from the draft, so it stays.
  ASSERT_TRUE(o.rollback_draft(id, MessageContent{std::string("other")}));
  EXPECT_EQ(o.get_session(id)->messages.size(), 3u);
  ASSERT_TRUE(o.rollback_draft(id, MessageContent{Blocks{TextBlock{"draft"}}}));
  EXPECT_EQ(o.get_session(id)->messages.size(), 3u);  // text never equals blocks
  // Only a last message with the user role and equal content is taken back, which brings the count
  // from three to two.
  ASSERT_TRUE(o.rollback_draft(id, MessageContent{std::string("draft")}));
  EXPECT_EQ(o.get_session(id)->messages.size(), 2u);

  // An admitted draft leaves the journal too; no saved snapshot stores NULL.
  o.session_for_turn(id)->messages.push_back(Message{"user", "second"});
  auto admitted = journal::messages::accept_user_message_with_images(
      f.db(), id, "second", false, snapshot.to_json_text(), "[]", 1, {});
  ASSERT_TRUE(admitted) << admitted.error().text();
  ASSERT_TRUE(o.rollback_admitted_draft(id, MessageContent{std::string("second")}, *admitted,
                                        std::nullopt));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM messages"), "0");
  // The count follows the chat rows, not the model's messages: the two still in memory were never
  // admitted, so removing the single admitted one gives 0.
  EXPECT_EQ(f.scalar("SELECT message_count" + where), "0");
  EXPECT_EQ(f.scalar("SELECT context_snapshot IS NULL" + where), "1");
  EXPECT_EQ(o.get_session(id)->messages.size(), 2u);
}

TEST_F(OrchestratorTest, ToolOutputIsArchivedAndBounded) {
  const auto id = o.create_session();
  const std::string small(6000, 's');
  EXPECT_EQ(o.persist_and_bound_tool_output(id, "tu1", "mac_disk", small), small);
  const std::string big(6001, 'b');
  auto seen = o.persist_and_bound_tool_output(id, "tu2", "mac_disk", big);
  // The notice with the result id is paid for out of the same 6000 bytes, so less of the output
  // itself is shown.
  EXPECT_EQ(seen.size(), 6000u);
  const auto result_id = f.scalar("SELECT id FROM tool_results WHERE tool_use_id='tu2'");
  ASSERT_EQ(result_id.size(), 36u);
  EXPECT_TRUE(seen.starts_with("Complete output is stored locally as resultId " + result_id));
  // The archive keeps all 6001 bytes; the cut applies only to what the model sees.
  EXPECT_EQ(f.scalar("SELECT length(result_text) FROM tool_results WHERE tool_use_id='tu2'"),
            "6001");

  // Makes every later archive write fail. The tool's output must still reach the model: a short
  // one unchanged and without a notice, a long one cut and marked as not retrievable.
  f.sql("DROP TABLE tool_results;");
  EXPECT_EQ(o.persist_and_bound_tool_output(id, "tu3", "t", small), small);
  seen = o.persist_and_bound_tool_output(id, "tu4", "t", big);
  EXPECT_TRUE(seen.starts_with("Full output storage failed; excerpt retrieval is unavailable.\n"));
}

TEST(AgentEvents, DebugAndContextUsagePayloads) {
  testing::RecordingEmitter emitter;
  emit_debug(emitter, "tool_call", "", json::Value());
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].first, "debug-log");
  // The ordered parser keeps the keys as they were written; one that sorts them would hide a
  // change of order.
  auto payload = json::parse_ordered(emitter.events[0].second).value();
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "event_type", "summary", "detail"}));
  EXPECT_TRUE(payload["detail"].is_null());

  using namespace std::chrono;
  const rfc3339::TimePoint whole = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(millisecond_timestamp(whole), "2025-03-04T05:06:07.000Z");
  // The fraction is cut, not rounded: 89.999 ms prints as 089, padded to three digits.
  EXPECT_EQ(millisecond_timestamp(whole + 89ms + 999us), "2025-03-04T05:06:07.089Z");

  // The input limit is 65536 - 4096 = 61440, and 46080 is exactly three quarters of it, which
  // already reports "warning".
  auto snapshot = llm_client::context::ContextSnapshot::from_input_tokens(46080, 0);
  emit_context_usage(emitter, "s1", snapshot);
  EXPECT_EQ(emitter.events[1].first, "context-usage");
  EXPECT_EQ(
      emitter.events[1].second,
      R"({"countingMethod":"deepseek-v4.1-estimate","inputLimit":61440,"inputTokens":46080,"level":"warning","outputReserve":4096,"policyVersion":"zarn-context-v1","reservationMicrousd":0,"sessionId":"s1","totalLimit":65536})");
}

}  // namespace
}  // namespace zarn::agent::orchestrator
