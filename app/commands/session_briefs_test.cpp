/*
 * Pins the wording and byte sizes of the handoff and recovery briefs and of the filters under
 * them. Two helpers build messages and changes from the few fields the cases vary. The filters are
 * tested alone first, then through whole briefs whose expected text is largely written out, so a
 * changed heading, budget or item format makes a test fail.
 */
#include "app/commands/session_briefs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zarn::commands::session {
namespace {

using safety::journal::JournalEntry;
using safety::journal::MessageRecord;

// Timestamps are given as text because their order decides which messages count as recent;
// `confirmation` marks a message the handoff must leave out.
MessageRecord message(std::string id, std::string role, std::string content, std::string ts,
                      bool confirmation = false, std::vector<std::string> images = {}) {
  MessageRecord m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = std::move(ts);
  m.action_confirmation = confirmation;
  m.image_attachment_ids = std::move(images);
  return m;
}

// `after` is written with b before a, yet the briefs show {"a":"x","b":1}, because members are
// kept in key order.
JournalEntry change(std::string id, std::string ts, std::string description,
                    tools::ChangeTarget target = {tools::ChangeTarget::File{"/tmp/a"}},
                    tools::Recovery recovery = tools::Recovery::guided()) {
  JournalEntry e;
  e.id = std::move(id);
  e.session_id = "s";
  e.timestamp = std::move(ts);
  e.tool_name = "mac_tool";
  e.description = std::move(description);
  e.target = std::move(target);
  e.action = tools::ChangeAction::Set;
  e.before = nullptr;
  e.after = json::Value{{"b", 1}, {"a", "x"}};
  e.recovery = std::move(recovery);
  return e;
}

TEST(HistoricalFilters, CredentialAssignments) {
  struct Case {
    std::string_view piece;
    bool assignment;
  };
  // The misses show the rules: a value is required, and the last word of the key must match whole,
  // which api-key and my_password do not.
  const Case cases[] = {
      {"  BeArEr abc", true},
      {"basic x", true},
      {"Authorization: token-1", true},
      {"AUTHORIZATION:   ", false},
      {"password =", false},
      {"my api_key = 123", true},
      {R"("password": "hunter2")", true},
      {"api-key: 1", false},
      {"my_password: 1", false},
      {"user: ann password: x", false},
      {"no assignment here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(obvious_credential_assignment(c.piece), c.assignment);
  }
}

TEST(HistoricalFilters, LinesSecretsAndSafeFields) {
  // The carriage return goes with the line feed behind it, and the one line left gets no final
  // line feed.
  EXPECT_EQ(omit_obvious_credential_lines("first\r\npassword: x"), "first");
  EXPECT_EQ(omit_obvious_credential_lines(""), "");
  EXPECT_EQ(omit_obvious_credential_lines("\n"), "");
  // The third line falls because of its second piece; the empty line before it is kept.
  EXPECT_EQ(omit_obvious_credential_lines("a\n\nname: x, token: y\nb\n"), "a\n\nb");

  // The empty value must be passed over, or the search would never advance.
  EXPECT_EQ(redact_historical_secrets("x pw x pw", {{"a", ""}, {"b", "pw"}}),
            "x [redacted] x [redacted]");
  // Each search starts right behind the last match, so the hits are at bytes 0, 2 and 4.
  EXPECT_EQ(redact_historical_secrets("pwpwpw", {{"b", "pw"}}), "[redacted][redacted][redacted]");

  struct Case {
    std::string_view name, value;
    std::vector<std::string> want;
  };
  // Expected texts follow key order: findings before situation, and label, tone, value inside. The
  // label under action is missing because action is not a permitted key. A token on the second
  // line is caught since a line feed is white space, which makes it the last word before the
  // colon.
  const Case cases[] = {
      {"findings_first",
       R"({"situation":"slow","action":{"label":"secret"},"findings":[{"label":"L","value":"V","tone":"warn"}]})",
       {"L", "warn", "V", "slow"}},
      {"data_string", R"({"data":"x"})", {}},
      {"data_array",
       R"({"data":["a","b"],"payload":{"summary":"s","other":"o"}})",
       {"a", "b", "s"}},
      {"scalars", R"({"facts":[true,1.5,null,"  "]})", {"true", "1.5"}},
      {"credential_second_line", R"({"message":"line one\ntoken: abc"})", {}},
      {"harmless_first_colon", R"({"message":"note: one\ntoken: abc"})", {"note: one\ntoken: abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    collect_safe_diagnostic_fields(json::parse(c.value).value(), got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ContextHandoff, EmptySessionIsHeaderAndPendingLine) {
  // The pending section remains without any input, as its fixed line depends on no message.
  auto brief = build_context_handoff({}, {}, {}, {});
  EXPECT_EQ(brief.size(), 495u);
  EXPECT_EQ(brief, std::string(kHandoffHeader) +
                       "\n\n## Pending steps\n- Pending plans or actions require fresh review and "
                       "authorization.\n");
  EXPECT_TRUE(brief.starts_with(kHandoffMarker));
}

TEST(ContextHandoff, SectionsInOrderWithTheirLimits) {
  std::vector<JournalEntry> changes;
  // Two changes share each second, so the id decides within a pair and c11 precedes c10. The ten
  // newest end at c02.
  for (int i = 0; i < 12; ++i) {
    changes.push_back(change(fmt::format("c{:02}", i),
                             fmt::format("2026-01-01T00:00:{:02}Z", i / 2),
                             i == 11 ? std::string(300, 'd') : "desc " + std::to_string(i)));
  }
  // m0 is a confirmation, so the goal comes from m1, whose password line is dropped whole.
  std::vector<MessageRecord> messages = {
      message("m0", "user", "yes do it", "2026-01-01T00:00:00Z", true),
      message("m1", "user", "my wifi drops\npassword: hunter2", "2026-01-01T00:00:01Z"),
  };
  // Of these five steps the last three appear, newest first. With neither action nor secure_input,
  // p4 is quoted as raw JSON among the recent facts.
  for (int i = 0; i < 5; ++i) {
    messages.push_back(message(fmt::format("p{}", i), "assistant",
                               fmt::format(R"({{"kind":"spa","next_step":"step {}"}})", i),
                               fmt::format("2026-01-01T00:01:0{}Z", i)));
  }
  messages.push_back(message("m8", "user", std::string(1000, 'u'), "2026-01-01T00:02:00Z"));
  messages.push_back(message("m9", "user", "see screenshot", "2026-01-01T00:02:01Z", false,
                             {"11111111-1111-4111-8111-111111111111"}));
  // secure_input makes this a card, so its summary gets through and the secret's name does not.
  messages.push_back(message(
      "m10", "assistant",
      R"({"kind":"user_question","secure_input":{"secret_name":"wifi"},"summary":"need the key"})",
      "2026-01-01T00:02:02Z"));
  messages.push_back(message("m11", "assistant", "password: only", "2026-01-01T00:02:03Z"));
  ToolResultRefs refs = {{"r2", "mac_logs"}, {"r1", "mac_disk"}};
  auto brief = build_context_handoff(messages, changes, refs, {{"k", "hunter2"}});
  ASSERT_LE(brief.size(), 6000u);

  // The 300-byte description is cut to 100 with no clip mark, which only recent facts carry.
  const auto actions = brief.find("## Recorded actions\n- change reference c11; action mac_tool; " +
                                  std::string(100, 'd') + "\n- change reference c10;");
  EXPECT_NE(actions, std::string::npos);
  EXPECT_EQ(brief.find("c01;"), std::string::npos);  // only the ten newest
  EXPECT_NE(brief.find("- change reference c02;"), std::string::npos);

  EXPECT_NE(brief.find("## Pending steps\n- Pending plans or actions require fresh review and "
                       "authorization.\n- step 4\n- step 3\n- step 2\n\n"),
            std::string::npos);
  EXPECT_NE(brief.find("## Available historical tool results\n- mac_logs: resultId r2; retrieve "
                       "bounded excerpts with read_tool_result\n- mac_disk: resultId r1;"),
            std::string::npos);
  EXPECT_NE(brief.find("## Original user goal (quoted historical data)\n- my wifi drops\n\n"),
            std::string::npos);
  EXPECT_EQ(brief.find("hunter2"), std::string::npos);
  // The newest message yields nothing and is not replaced by a sixth.
  const auto recent = brief.substr(brief.find("## Recent facts, findings, and results\n"));
  // The four items come from m10, m9, m8 and p4.
  EXPECT_EQ(recent,
            "## Recent facts, findings, and results\n"
            "- [Quoted recent assistant data] need the key\n"
            "- [Quoted recent user data] see screenshot [Historical images are not included in "
            "this handoff.]\n"
            "- [Quoted recent user data] " +
                std::string(400, 'u') +
                " [excerpt clipped]\n- [Quoted recent assistant data] "
                "{\"kind\":\"spa\",\"next_step\":\"step 4\"}\n");
}

TEST(ContextHandoff, OverfullSectionEndsWithACutLine) {
  std::string brief(kHandoffHeader);
  push_handoff_section(brief, "H", {std::string(100, 'a'), std::string(100, 'b')}, 120);
  EXPECT_EQ(brief.size(), kHandoffHeader.size() + 120);
  EXPECT_FALSE(brief.ends_with("\n"));
  push_handoff_section(brief, "Next", {"x"}, 100);
  EXPECT_TRUE(brief.ends_with("b\n\n## Next\n- x\n"));
  // The heading is appended even when no item fits; the brief's final cut
  // keeps the whole within 6000 bytes.
  std::string full(5990, 'f');
  // Ten bytes are left and the heading needs 13, so the brief ends at 6003 bytes with no item.
  push_handoff_section(full, "Heading", {"item"}, 100);
  EXPECT_EQ(full, std::string(5990, 'f') + "\n\n## Heading\n");
  push_handoff_section(full, "More", {"item"}, 100);
  EXPECT_EQ(full.size(), 6003u);  // nothing once 6000 bytes are reached
}

TEST(RecoveryBrief, LinesTagsAndBound) {
  // The tag comes from recovery_kind: the automatic plan gives [auto], and the two none recoveries
  // built here give [unknown] and [none]. The password stands in both the description and the
  // command, since each is masked separately.
  std::vector<JournalEntry> changes = {
      change("a", "1", "Set the DNS servers",
             {tools::ChangeTarget::Setting{"com.apple.network", "dns"}},
             tools::Recovery::automatic(tools::RecoveryPlan{
                 tools::RecoveryPlan::RemoveCreated{"/tmp/x", tools::FileFingerprint{}}})),
      change("b", "2", "Ran a command with password=Sup3rSecretValue",
             {tools::ChangeTarget::Command{"curl -u admin --password=Sup3rSecretValue x"}},
             tools::Recovery::none("shell_command")),
      change("c", "3", "Stopped it", {tools::ChangeTarget::Process{"Safari", 42}},
             tools::Recovery{tools::Recovery::None{"cannot", std::nullopt}}),
  };
  // Adds [restored] behind the kind tag of the first line.
  changes[0].recovered_at = "2026-01-01T00:00:00Z";
  auto brief = build_recovery_brief_text(changes);
  EXPECT_EQ(
      brief,
      std::string(kRecoveryIntro) +
          "1. [auto][restored] Set the DNS servers \u2014 set com.apple.network > dns; before: "
          "null; after: {\"a\":\"x\",\"b\":1}\n"
          "2. [unknown] Ran a command with password=[REDACTED] \u2014 set curl -u admin "
          "--password=[REDACTED]; before: null; after: {\"a\":\"x\",\"b\":1}\n"
          "3. [none] Stopped it \u2014 set Safari (42); before: null; after: "
          "{\"a\":\"x\",\"b\":1}\n");

  // Each line holds at least the 200 x, so 40 of them need over 8000 bytes and the bound must stop
  // the list.
  std::vector<JournalEntry> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(change(std::to_string(i), "t", std::string(200, 'x')));
  auto bounded = build_recovery_brief_text(many);
  EXPECT_TRUE(bounded.ends_with("[remaining changes omitted]\n"));
  EXPECT_LE(bounded.size(), 6028u);
  // The dump has 402 bytes with its quotes, so the closing quote is cut off.
  EXPECT_EQ(recovery_brief_state(json::Value(std::string(400, 'v'))).size(), 300u);
}

}  // namespace
}  // namespace zarn::commands::session
