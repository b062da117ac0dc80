/*
 * Checks the path from attachment ids to request content: building blocks, choosing which image
 * messages go inline, and replacing the references. The selection tests use a lookup that reports
 * 100 bytes for each id except "gone", so the expected results follow from counting images.
 * Content is compared as written JSON, which also fixes the order of the blocks.
 */
#include "app/llm/image_context.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::image_context {
namespace {

using namespace llm_client;

// A user message with only images; the empty text adds no text block.
Message images(std::vector<std::string> ids) { return Message{"user", user_content("", ids)}; }

TEST(ImageContext, UserContent) {
  EXPECT_EQ(
      write_messages({Message{"user", user_content("look at this", {"a", "b"})}}),
      R"([{"role":"user","content":[{"type":"text","text":"look at this"},{"type":"local_image","attachment_id":"a"},{"type":"local_image","attachment_id":"b"}]}])");
  EXPECT_EQ(write_messages({images({"a"})}),
            R"([{"role":"user","content":[{"type":"local_image","attachment_id":"a"}]}])");
  // No ids gives the string alternative, not a block list.
  EXPECT_TRUE(std::holds_alternative<std::string>(user_content("hi", {})));
}

TEST(ImageContext, SelectGroups) {
  std::vector<std::string> looked_up;
  Lookup lookup = [&](std::string_view id) -> std::optional<std::uint64_t> {
    // Records each id asked for, so the test can prove that an older message was not looked up.
    looked_up.emplace_back(id);
    if (id == "gone") return std::nullopt;
    return 100;
  };
  // Only the two newest image messages are considered; the oldest is never looked up.
  std::vector<Message> three = {images({"old"}), Message{"assistant", std::string("x")},
                                images({"mid"}), images({"new"})};
  // At most 2 groups, 3 images per message, 6 per request and 1 MiB in total; the current turn is
  // at position 3.
  auto got = select_groups(three, 3, 2, 3, 6, 1 << 20, lookup);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(std::count(looked_up.begin(), looked_up.end(), "old"), 0);

  // The older message has 4 images, over the limit of 3, so it is dropped and the current one
  // stays.
  std::vector<Message> big_old = {images({"a", "b", "c", "d"}), images({"e", "f"})};
  EXPECT_EQ(*select_groups(big_old, 1, 2, 3, 6, 1 << 20, lookup), std::set<std::uint64_t>{1});

  // Each message fits the limit of 4, but 4 + 4 = 8 is over 6 per request, so the older one goes.
  std::vector<Message> two_fours = {images({"a", "b", "c", "d"}), images({"e", "f", "g", "h"})};
  EXPECT_EQ(*select_groups(two_fours, 1, 2, 4, 6, 1 << 20, lookup), std::set<std::uint64_t>{1});

  // The current message itself has 4 images where 3 are allowed, which is an error and not a drop.
  std::vector<Message> too_many = {images({"a", "b", "c", "d"})};
  EXPECT_EQ(select_groups(too_many, 0, 2, 3, 6, 1 << 20, lookup).error(),
            "image_policy_limit_exceeded");
  // One image of 100 bytes against a total of 99.
  EXPECT_EQ(select_groups({images({"a"})}, 0, 2, 3, 6, 99, lookup).error(),
            "image_policy_limit_exceeded");
  // A missing file counts as 0 bytes, so it fits even a total of 1.
  EXPECT_TRUE(select_groups({images({"gone"})}, 0, 2, 3, 6, 1, lookup));
}

TEST(ImageContext, HydrateWithSummaryPrefix) {
  std::vector<Message> out = {Message{"assistant", std::string("summary")}, images({"x"}),
                              Message{"assistant", std::string("ok")},
                              Message{"user", user_content("two", {"a", "missing"})}};
  ImageTurn turn;
  turn.selected = {2};  // session position 2 is outgoing index 3
  // "x" is prepared too, yet h[1] must get the older-image text, because its session position 0 is
  // not selected.
  turn.images = {{"a", {"image/png", "AA=="}}, {"x", {"image/png", "BB=="}}};
  auto h = hydrate(out, 1, turn);
  EXPECT_EQ(
      write_messages({h[1], h[3]}),
      std::string(R"([{"role":"user","content":[{"type":"text","text":")") +
          std::string(kOlderImageText) +
          R"("}]},{"role":"user","content":[{"type":"text","text":"two"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":")" +
          std::string(kUnavailableImageText) + R"("}]}])");
}

}  // namespace
}  // namespace zarn::agent::image_context
