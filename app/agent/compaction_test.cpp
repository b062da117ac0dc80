/*
 * Checks where a cut falls, how messages are rendered and shortened, and the exact text put
 * together for a summary. The messages are made by hand, so neither a session nor a service is
 * needed. Boundary cases sit in a table that pairs a message list with the expected index, while
 * the transcript tests compare whole strings.
 */
#include "app/agent/compaction.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::compaction {
namespace {

using llm_client::Blocks;
using llm_client::Message;

Message user(std::string text) { return {"user", std::move(text)}; }
Message assistant(std::string text) { return {"assistant", std::move(text)}; }
// Has the user role but holds a tool result, so it must not count as a cut point.
Message results() {
  return {"user", Blocks{llm_client::ToolResultBlock{"t", "out", std::nullopt}}};
}

TEST(CompactionBoundary, KeepsSixMessagesWhenItCanAndCutsOnlyAtPlainUserMessages) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::size_t> want;
  };
  std::vector<Message> eight, ten, seven_a, seven_b;
  // Users stand at even indexes. The first search starts at 8 - 6 = 2 and succeeds there.
  for (int i = 0; i < 8; ++i) eight.push_back(i % 2 == 0 ? user("u") : assistant("a"));
  // Users stand at 0 and 8, tool results at 2, 4 and 6. Indexes 4 to 1 offer no cut, so the second
  // search finds 8 and keeps only two messages.
  for (int i = 0; i < 10; ++i)
    ten.push_back(i == 0 || i == 8 ? user("u") : i % 2 == 0 ? results() : assistant("a"));
  // With seven messages the first search looks at index 1 alone, and here that is a user message.
  seven_a = {user("u"),      user("u"),      assistant("a"), assistant("a"),
             assistant("a"), assistant("a"), assistant("a")};
  // Index 1 is an assistant message this time, so the cut moves to 4 and three messages stay.
  seven_b = {user("u"), assistant("a"), assistant("a"), assistant("a"),
             user("u"), assistant("a"), assistant("a")};
  const Case cases[] = {
      {"eight_alternating", eight, 2},
      {"only_late_cut_point", ten, 8},
      {"seven_cut_at_one", seven_a, 1},
      {"seven_cut_in_the_tail", seven_b, 4},
      {"only_the_first_user_message", {user("u"), assistant("a"), assistant("a")}, std::nullopt},
      {"one_message", {user("u")}, std::nullopt},
      {"text_and_image_qualify",
       {user("u"),
        assistant("a"),
        {"user", Blocks{llm_client::TextBlock{"t"}, llm_client::LocalImageBlock{"i"}}}},
       2},
      {"text_and_result_do_not",
       {user("u"),
        assistant("a"),
        {"user", Blocks{llm_client::TextBlock{"t"},
                        llm_client::ToolResultBlock{"t", "out", std::nullopt}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_compaction_boundary(c.messages), c.want);
  }
}

TEST(CompactionTranscript, RendersBlocksAndCutsByCharacters) {
  // Holds one block for each branch of the renderer.
  Message mixed{"assistant",
                Blocks{llm_client::TextBlock{"Checking."},
                       llm_client::ToolUseBlock{"t1", "mac_disk", json::Value{{"path", "/"}}},
                       llm_client::ToolResultBlock{"t1", "full", true}, llm_client::ImageBlock{}}};
  EXPECT_EQ(render_message_for_summary(mixed),
            "Assistant: Checking.\nTool call `mac_disk` with input {\"path\":\"/\"}\nTool error: "
            "full\n[Historical image not included in text handoff]");

  // "User: " is six characters; "é" is one character in two bytes.
  const std::string exact = std::string(1494, 'x');
  // With its label this is 1501 characters, one too many, so the whole "é" goes and the piece
  // counts 1503. After the nine of "User: new" that makes 1512, which is over the 1510 used below.
  std::string over = exact;
  over.append("\xc3\xa9");
  EXPECT_EQ(summarized_transcript({user(exact)}, 46400), "User: " + exact);
  EXPECT_EQ(summarized_transcript({user(over)}, 46400), "User: " + exact + "...");
  // The newest piece that does not fit ends the walk, even when older ones would.
  EXPECT_EQ(summarized_transcript({user("old"), user(over), user("new")}, 1510), "User: new");
  EXPECT_EQ(summarized_transcript({}, 100), "");
}

TEST(CompactionTranscript, SummaryInputStartsWithTheEarliestUserGoal) {
  // The goal is the message at index 1, since index 0 is not from the user. Boundary 3 keeps
  // "later" out.
  std::vector<Message> m = {assistant("hello"), user("Fix my Wi-Fi"), assistant("ok"),
                            user("later")};
  EXPECT_EQ(summary_input(m, 3),
            "Earliest retained user goal / constraints:\nUser: Fix my Wi-Fi\n\nOlder "
            "history:\nAssistant: hello\n\nUser: Fix my Wi-Fi\n\nAssistant: ok");
}

}  // namespace
}  // namespace zarn::agent::compaction
