/*
 * Pins the English sentences, the JSON form and the way a message is recovered from a wrapped
 * error. Sentences are compared literally, so rewording a row used here means changing the
 * expectation too.
 */
#include "app/change_safety/message.hpp"

#include <gtest/gtest.h>

namespace zarn::safety::message {
namespace {

struct RenderCase {
  const char* name;
  RecoveryMessage message;
  std::string want;
};

TEST(RecoveryMessage, RendersEnglishSentences) {
  // The edge cases are an unknown or empty code, a missing parameter, one that is not a string,
  // one the sentence does not use, and a quote that must not be escaped.
  const RenderCase cases[] = {
      {"unknown_code_as_is", RecoveryMessage::make("Some_Code"), "Some_Code"},
      {"empty_code", RecoveryMessage::make(""), ""},
      {"missing_param_stays_empty", RecoveryMessage::make("restored"), "Restored ."},
      {"number_param", RecoveryMessage{"restored", {{"path", 42}}}, "Restored 42."},
      {"quote_in_string", RecoveryMessage::make("moved_back").with("path", "/a\"b"),
       "Moved it back to /a\"b."},
      {"failed_without_detail", RecoveryMessage::make("restore_failed"), ""},
      {"failed_with_detail", RecoveryMessage::failed("disk on fire"), "disk on fire"},
      {"no_placeholder", RecoveryMessage::make("session_busy").with("x", "y"),
       "Wait for Zarn to finish before restoring."},
      {"label", RecoveryMessage::make("protected_path").with("label", "SSH keys"),
       "Refusing to touch a protected path (SSH keys)."},
      // The start-up prune also keeps the saved copies under 2 GiB, oldest
      // first, so 30 days is at most.
      {"saved_copy_time_is_honest", RecoveryMessage::make("removed_created").with("path", "/n"),
       "Removed /n. A copy was kept in Zarn's saved copies for up to 30 days (the oldest go "
       "sooner once they take more than 2 GB)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_en(c.message), c.want);
  }
}

TEST(RecoveryMessage, JsonFormRoundTrips) {
  EXPECT_EQ(RecoveryMessage::make("session_busy").to_json(),
            R"({"code":"session_busy","params":{}})");
  // "path" is set first, yet "label" leads in the JSON because parameters are sorted by name.
  auto m = RecoveryMessage::make("x").with("path", "/p").with("label", "L");
  EXPECT_EQ(m.to_json(), R"({"code":"x","params":{"label":"L","path":"/p"}})");
  EXPECT_EQ(RecoveryMessage::from_json(m.to_json()), m);

  // A foreign key is ignored and absent "params" count as none.
  auto bare = RecoveryMessage::from_json(R"({"code":"moved_back","other":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, "moved_back");
  EXPECT_TRUE(bare->params.empty());
  // Each text breaks one rule: not JSON, no code, a code that is no string, no object, a repeated
  // key, and params that are no object.
  for (const char* bad : {"not json", R"({"params":{}})", R"({"code":1})", R"([])",
                          R"({"code":"a","code":"b"})", R"({"code":"a","params":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RecoveryMessage::from_json(bad));
  }
}

TEST(RecoveryMessage, FromErrorFindsTheRefusalUnderContext) {
  // Two layers of context lie over the refusal; neither "inner" nor "outer" may leak into the
  // recovered message.
  Error e = wrap(wrap(refuse_with("item_changed", "path", "/x"), "inner"), "outer");
  auto m = RecoveryMessage::from_error(e);
  EXPECT_EQ(m, RecoveryMessage::make("item_changed").with("path", "/x"));
  EXPECT_EQ(refuse_with("item_changed", "path", "/x").text(),
            "The item at /x changed after Zarn's change; refusing to move it.");

  // Without a payload the whole chain becomes the detail, outermost context first.
  auto plain = RecoveryMessage::from_error(wrap(Error{"B"}, "A"));
  EXPECT_EQ(plain, RecoveryMessage::failed("A: B"));
}

}  // namespace
}  // namespace zarn::safety::message
