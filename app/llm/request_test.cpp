/*
 * Pins the exact text the request and conversation writers produce, and the stored conversations
 * the reader accepts or turns down. Expected strings are compared whole, so key order, spacing and
 * left-out keys are part of what is checked. Conversations go in through read_messages and back
 * out through write_messages, while the equality checks work on blocks built by hand or taken from
 * a list just read.
 */
#include "app/llm/request.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::llm_client {
namespace {

TEST(Request, WritesKeysInDeclaredOrderAndLeavesOutEmptyParts) {
  // The positional values follow the field order of ApiRequest: model, max_tokens, system,
  // messages, tools, thinking. Moving a field in the struct means changing these lines too.
  ApiRequest r{"zarn", 4096, {}, {Message{"user", std::string("hi")}}, {}, Thinking{"disabled"}};
  EXPECT_EQ(
      write_request(r),
      R"({"model":"zarn","max_tokens":4096,"system":[],"messages":[{"role":"user","content":"hi"}],"thinking":{"type":"disabled"}})");
  // After the reset the "thinking" key vanishes instead of turning into null. An empty system
  // list, by contrast, was still written as [] above.
  r.thinking.reset();
  r.system = {SystemBlock{"text", "main", CacheControl{}},
              SystemBlock{"text", "turn", std::nullopt}};
  // The schema comes in with "type" before "properties" and b before a, and goes out sorted at
  // both levels. The fixed keys around it keep their declared order.
  r.tools = {
      ToolDef{"t", "d", json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})").value()}};
  EXPECT_EQ(
      write_request(r),
      R"({"model":"zarn","max_tokens":4096,"system":[{"type":"text","text":"main","cache_control":{"type":"ephemeral"}},{"type":"text","text":"turn"}],)"
      R"("messages":[{"role":"user","content":"hi"}],"tools":[{"name":"t","description":"d","input_schema":{"properties":{"a":{},"b":{}},"type":"object"}}]})");
}

TEST(Request, BlocksRoundTripWithTypeFirstAndSortedInputs) {
  // The stored text differs from what is written back: a tag that comes second, unsorted input
  // keys, a cache_control on a text block, an extra key in an image source and a null is_error.
  // The reader takes them, and the unknown keys and the null are gone after the round trip.
  const std::string stored =
      R"([{"role":"assistant","content":[{"text":"hi","type":"text","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"tool_use","id":"c1","name":"ps","input":{"b":1,"a":2.5}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"},)"
      R"({"type":"tool_result","tool_use_id":"c1","content":"no","is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"c1","content":"x","is_error":null},)"
      R"({"type":"local_image","attachment_id":"a1"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA==","extra":1}}]},)"
      R"({"role":"user","content":""},{"role":"user","content":[]}])";
  auto messages = read_messages(stored);
  ASSERT_TRUE(messages) << messages.error().text();
  EXPECT_EQ(
      write_messages(*messages),
      R"([{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"c1","name":"ps","input":{"a":2.5,"b":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"},)"
      R"({"type":"tool_result","tool_use_id":"c1","content":"no","is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"c1","content":"x"},)"
      R"({"type":"local_image","attachment_id":"a1"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}]},)"
      R"({"role":"user","content":""},{"role":"user","content":[]}])");
  // Index 1 is the user message. Its first two results share a tool_use_id but differ in content
  // as well as in is_error.
  const auto& blocks = std::get<Blocks>((*messages)[1].content);
  EXPECT_FALSE(blocks_equal({blocks[0]}, {blocks[1]}));
}

TEST(Request, ReaderRefusesTheWholeListOnAnyFault) {
  // The entry with the "thinking" block puts a good message in front of the bad one, so a late
  // fault must also discard what was read before it.
  const char* bad[] = {
      "null",
      "{}",
      "not json",
      R"([{"role":"user"}])",
      R"([{"role":"user","content":null}])",
      R"([{"role":"user","content":{}}])",
      R"([{"role":"user","content":"a","role":"assistant"}])",
      R"([{"role":"user","content":"ok"},{"role":"user","content":[{"type":"thinking","thinking":"x"}]}])",
      R"([{"role":"user","content":[{"text":"no tag"}]}])",
      R"([{"role":"user","content":[{"type":"tool_use","id":"c","name":"n"}]}])",
      R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"x"}}]}])",
      R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x","is_error":"yes"}]}])",
      R"([{"role":1,"content":"x"}])",
  };
  for (const char* text : bad) {
    // The inputs share one expectation line, so the trace is what tells which of them was
    // accepted.
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_messages(text));
  }
  auto empty = read_messages("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The "input" key has to be there, but null counts as a value; the list above holds the same
  // block without the key, and that one is refused.
  auto null_input = read_messages(
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":null}]}])");
  EXPECT_TRUE(null_input);
}

TEST(Request, ContentEqualityKeepsNumberKinds) {
  auto use = [](const char* input) {
    return MessageContent{Blocks{ToolUseBlock{"c", "n", json::parse(input).value()}}};
  };
  EXPECT_TRUE(content_equal(use(R"({"a":1,"b":2})"), use(R"({"b":2,"a":1})")));
  EXPECT_FALSE(content_equal(use(R"({"a":1})"), use(R"({"a":1.0})")));
  // Two floating zeros of opposite sign are equal, so numbers of one kind compare by value and not
  // by their written form.
  EXPECT_TRUE(content_equal(use(R"({"a":0.0})"), use(R"({"a":-0.0})")));
  // A bare string and a one-block list with the same words are different content, because they are
  // different alternatives of the variant.
  EXPECT_FALSE(
      content_equal(MessageContent{std::string("x")}, MessageContent{Blocks{TextBlock{"x"}}}));
  auto result = [](std::optional<bool> e) {
    return MessageContent{Blocks{ToolResultBlock{"c", "x", e}}};
  };
  EXPECT_FALSE(content_equal(result(std::nullopt), result(false)));
  EXPECT_TRUE(content_equal(result(true), result(true)));
}

TEST(Request, EscapesControlCharactersAndRepairsInvalidUtf8) {
  ApiRequest r{"zarn",
               1,
               request::system_text("a\"b\\c\n\x01"),
               {Message{"user", std::string("ok\xff")}},
               {},
               std::nullopt};
  EXPECT_EQ(write_request(r),
            "{\"model\":\"zarn\",\"max_tokens\":1,\"system\":[{\"type\":\"text\",\"text\":"
            "\"a\\\"b\\\\c\\n\\u0001\"}],"
            "\"messages\":[{\"role\":\"user\",\"content\":\"ok\xef\xbf\xbd\"}]}");
}

}  // namespace
}  // namespace zarn::agent::llm_client
