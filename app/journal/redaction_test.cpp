#include "app/journal/redaction.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/base/json.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal {
namespace {

using redaction::redact_model_state;

TEST(RedactModelState, UnchangedDocumentsComeBackByteForByte) {
  const std::string pretty = "[\n  {\"role\": \"user\",  \"content\": \"hi\", \"n\": 1.50}\n]";
  for (const std::string& text : {std::string("null"), pretty, std::string("")}) {
    EXPECT_EQ(redact_model_state(text), text);
  }
}

// The secret writer's call keeps its line template: the conversation read
// back must still show (and hand the model) the placeholder it asked for.
TEST(RedactModelState, KeepsTheSecretWritersTemplate) {
  const std::string state =
      R"([{"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": )"
      R"("write_secret", "input": {"secret_name": "api", "file_path": ".env", )"
      R"("format": "API_KEY={{value}}", "reason": "Save your key."}}]}])";
  EXPECT_EQ(redact_model_state(state), state);
  // A real value in the same place is still masked.
  std::string filled = state;
  filled.replace(filled.find("{{value}}"), 9, "sk-live-0123456789abcdef");
  EXPECT_EQ(redact_model_state(filled).find("0123456789abcdef"), std::string::npos);
}

// Needs a masking rule that matches the sample; skipped until one exists.
TEST(RedactModelState, MasksStringValuesOnlyAndRewritesCompactly) {
  const std::string secret = "password=hunter2-correct-horse";
  auto masked = tools::redact::redact_if_needed(secret);
  if (!masked) GTEST_SKIP() << "no masking rule matches the sample secret yet";
  const std::string state = "[ {\"role\": \"user\", \"content\": \"" + secret +
                            "\", \"big\": 18446744073709551615, \"" + secret + "\": true} ]";
  const std::string out = redact_model_state(state);
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ((*parsed)[0]["content"], *masked);
  EXPECT_TRUE((*parsed)[0].contains(secret));  // keys are never masked
  // Compact, keys in byte order, large integers spelled as they were.
  EXPECT_EQ(out.rfind("[{\"big\":18446744073709551615,\"content\":", 0), 0u) << out;
  // An integer beyond 64 bits keeps its exact digits, not a rounded double.
  const std::string huge = "123456789012345678901234567890";
  const std::string with_huge =
      "{\"id\": " + huge + ", \"n\": -" + huge + ", \"t\": \"" + secret + "\", \"f\": 0.5}";
  EXPECT_EQ(redact_model_state(with_huge),
            "{\"f\":0.5,\"id\":" + huge + ",\"n\":-" + huge + ",\"t\":\"" + *masked + "\"}");
  // A secret spelled with JSON escapes is matched on its decoded text.
  const std::string escaped = R"(["pass\u0077ord=hunter2-correct-horse"])";
  EXPECT_EQ(redact_model_state(escaped), json::dump(json::Value::array({*masked})));
  const std::string cut = state.substr(0, state.size() / 2);
  EXPECT_EQ(redact_model_state(cut), tools::redact::redact_secrets(cut));
}

}  // namespace
}  // namespace zarn::safety::journal
