/*
 * Checks playbook tracking with plain Session objects and an emitter that records events. A table
 * of texts covers how the source is decided; two further tests activate playbooks, pass cards
 * through and look at the events, the returned payloads and the session's counters. Within those
 * two tests the order of the calls matters, since one session is carried through from start to
 * end.
 */
#include "app/agent/playbook_tracking.hpp"

#include <gtest/gtest.h>

#include "app/agent/orchestrator.hpp"
#include "app/agent/testing/agent_fixture.hpp"

namespace zarn::agent::orchestrator::agent_loop {
namespace {

using playbooks::PlaybookSource;

TEST(PlaybookSourceOfContent, FollowsTheFrontMatter) {
  struct Case {
    const char* name;
    const char* content;
    PlaybookSource want;
  };
  // The texts are chosen so that a wrong rule changes the answer: "unclosed" names a source that
  // would give Bundled if its lines were read, and "later_line_wins" would be Local if the first
  // source were kept.
  const Case cases[] = {
      {"blank_lines_then_source_local", "\n\n---\nsource: local\n---\n# x", PlaybookSource::Local},
      {"type_user", "---\r\ntype: user\r\n---\n", PlaybookSource::Local},
      {"type_guide", "---\ntype: guide\n---\n", PlaybookSource::Bundled},
      {"source_is_case_sensitive", "---\nsource: Local\n---\n", PlaybookSource::Bundled},
      {"source_wins_over_type", "---\nsource: local\ntype: guide\n---\n", PlaybookSource::Local},
      {"later_line_wins", "---\nsource: local\nsource: zarn\n---\n", PlaybookSource::Bundled},
      {"no_front_matter", "# Printer\n## Step 1: a\n", PlaybookSource::Local},
      {"unclosed", "---\nsource: zarn\n", PlaybookSource::Local},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the whole table shares one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_source_from_content(c.content), c.want);
  }
}

TEST(PlaybookInATurn, StepsMoveOnWithEachCard) {
  testing::RecordingEmitter emitter;
  Session session;
  const std::string text = "## Step 1: Look\n## Step 2: Fix\n";
  on_playbook_activated(emitter, session, json::Value{{"name", "wifi"}}, text);
  ASSERT_EQ(emitter.events.size(), 1u);
  auto event = json::Value::parse(emitter.events[0].second);
  EXPECT_EQ(event["event_type"], "playbook_activated");
  EXPECT_EQ(event["detail"]["steps"][1], (json::Value{{"label", "Fix"}, {"number", 2}}));

  auto card = json::Value::parse(with_card_progress(session, R"({"kind":"info","summary":"a"})"));
  EXPECT_EQ(card["progress"]["step"], 1);
  EXPECT_EQ(card["kind"], "info");
  // A payload that is not JSON goes out unchanged, but the playbook moves on.
  EXPECT_EQ(with_card_progress(session, "not json"), "not json");
  // Two cards have passed, one of them not JSON, and both were recorded.
  ASSERT_EQ(session.playbook_run->steps.size(), 2u);
  EXPECT_EQ(session.playbook_run->steps[1].label, "Fix");
  EXPECT_EQ(session.active_playbook->current_step, 2u);
}

TEST(PlaybookInATurn, AnActivationWithoutStepsReplacesTheRunButShowsNoProgress) {
  testing::RecordingEmitter emitter;
  Session session;
  on_playbook_activated(emitter, session, json::Value{{"name", "old"}}, "## Step 1: a\n");
  on_playbook_activated(emitter, session, json::Value{{"name", "notes"}}, "Just text.");
  // The single event comes from "old"; "notes" has no steps and is stored without an announcement.
  EXPECT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(session.playbook_run->playbook_name, "notes");
  EXPECT_EQ(with_card_progress(session, R"({"kind":"info"})"), R"({"kind":"info"})");
  // Without a text name nothing changes.
  on_playbook_activated(emitter, session, json::Value{{"name", 3}}, "## Step 1: a\n");
  EXPECT_EQ(session.playbook_run->playbook_name, "notes");
}

}  // namespace
}  // namespace zarn::agent::orchestrator::agent_loop
