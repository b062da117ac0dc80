/*
 * Checks heading recognition, the progress object and the run log on texts held in memory, without
 * a playbooks folder. Most run times are passed in as fixed points, so durations come out exact.
 */
#include "app/knowledge/playbook_state.hpp"

#include <gtest/gtest.h>

namespace zarn::playbooks {
namespace {

// Flattens the steps to pairs so that one comparison covers numbers, labels and order.
std::vector<std::pair<std::uint32_t, std::string>> steps_of(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& s : PlaybookState::from_content("p", text).steps)
    out.emplace_back(s.number, s.label);
  return out;
}

TEST(PlaybookState, StepHeadings) {
  // Five lines must drop out: "Step One" has no digits, "Step  7" has a second space, "###" is too
  // deep, "Step 9:" has no label, and 4294967296 is one above the 32-bit range.
  const char* text =
      "## Step 1: Check the cable\n"
      "## step 2 - Restart the router\n"
      "## Step 3. Test\n"
      "   ## Step 4 \u2014 Done\n"
      "## 5: Label\n"
      "## 6 Label\n"
      "## 2024 Review\n"
      "## Step One\n"
      "## Step  7: two spaces\n"
      "### Step 8: deeper\n"
      "## Step 9:\n"
      "## 4294967296 too big\n"
      "## 4294967295 biggest\n"
      "```\n## 3 inside a fence\n```\n";
  using P = std::pair<std::uint32_t, std::string>;
  // Steps keep the order of the text and may repeat a number: 3 appears twice, as a heading inside
  // a code fence counts too.
  EXPECT_EQ(steps_of(text), (std::vector<P>{{1, "Check the cable"},
                                            {2, "Restart the router"},
                                            {3, "Test"},
                                            {4, "Done"},
                                            {5, "Label"},
                                            {6, "Label"},
                                            {2024, "Review"},
                                            {4294967295u, "biggest"},
                                            {3, "inside a fence"}}));
}

TEST(PlaybookState, SplitStepNumber) {
  EXPECT_EQ(split_step_number("12: x"), (std::pair<std::string, std::string>{"12", "x"}));
  EXPECT_EQ(split_step_number("3 -- x"), (std::pair<std::string, std::string>{"3", "- x"}));
  // The input is not trimmed first, so a leading space hides the digits.
  EXPECT_FALSE(split_step_number(" 1: x").has_value());
  EXPECT_FALSE(split_step_number("7 :").has_value());
}

TEST(PlaybookState, ProgressClampsToTheLastStep) {
  // Numbers 10, 20 and 30 differ from the indexes 0 to 2, so mixing up the two would show.
  auto state = PlaybookState::from_content(
      "wifi",
      "---\nname: wifi\ndescription: Fix Wi-Fi\nemoji: 📶\n---\n## Step 10: A\n## Step 20: "
      "B\n## Step 30: C\n");
  auto first = state.progress_json();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::dump(*first),
            R"({"all_steps":[{"label":"A","number":10},{"label":"B","number":20},)"
            R"({"label":"C","number":30}],"description":"Fix Wi-Fi","emoji":"📶","label":"A",)"
            R"("playbook_name":"wifi","step":10,"total":3})");
  state.current_step = 7;
  EXPECT_EQ((*state.progress_json())["step"], 30);

  // The block has no name, so it is unusable as a whole and its emoji and description are ignored.
  auto plain = PlaybookState::from_content("x", "---\ndescription: d\nemoji: e\n---\n# none");
  EXPECT_FALSE(plain.progress_json().has_value());
  EXPECT_FALSE(plain.emoji || plain.description);
  EXPECT_EQ(plain.total_steps, 0u);
}

TEST(PlaybookRunTracker, StepsToolsAndMeta) {
  using namespace std::chrono_literals;
  const auto t0 = PlaybookRunTracker::Clock::time_point{} + 1000h;
  PlaybookRunTracker run("wifi", 3, std::nullopt, t0);
  EXPECT_EQ(run.trigger_kind, "user");
  EXPECT_EQ(run.run_id.size(), 36u);
  run.record_step(1, "A", t0 + 1500ms);
  // Measured from the first step's end at 1500 ms this is -500 ms, recorded as 0.
  run.record_step(2, "B", t0 + 1000ms);  // the clock went back
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[0].duration_ms, 1500u);
  EXPECT_EQ(run.steps[0].started_at, t0);
  EXPECT_EQ(run.steps[1].duration_ms, 0u);
  EXPECT_EQ(run.steps[1].status, "completed");
  run.record_tool("mac_ping");
  run.record_tool("mac_ping");
  // Tool names differing only in case are separate entries.
  run.record_tool("MAC_PING");
  EXPECT_EQ(run.tools_used, (std::vector<std::string>{"mac_ping", "MAC_PING"}));
  run.set_meta(PlaybookSource::Local, "abc");
  EXPECT_EQ(run.source, "local");
  EXPECT_EQ(run.content_hash, "abc");
  PlaybookRunTracker triggered("x", std::nullopt, TriggerContext{"scan", "disk", 4});
  EXPECT_EQ(triggered.trigger_kind, "scan");
  EXPECT_EQ(triggered.trigger_number, 4u);
  EXPECT_NE(triggered.run_id, run.run_id);
}

}  // namespace
}  // namespace zarn::playbooks
