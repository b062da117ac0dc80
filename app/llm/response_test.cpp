/*
 * Runs whole reply bodies through read_response and compares what write_response makes of them.
 * body() supplies the fixed fields, so a case spells out only the content, usage or extra key it
 * is about.
 */
#include "app/llm/response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::agent::llm_client {
namespace {

// extra is spliced in right after the model, so it has to bring its own leading comma.
std::string body(const std::string& content,
                 const std::string& usage = R"({"input_tokens":1,"output_tokens":0})",
                 const std::string& extra = "") {
  return R"({"id":"m","type":"message","role":"assistant","content":)" + content +
         R"(,"model":"zarn")" + extra + R"(,"usage":)" + usage + "}";
}

TEST(Response, ReadsAndWritesBackWithNullStopReason) {
  // The unknown cache_read key is accepted and does not come back in the written text.
  auto r = read_response(body("[]", R"({"input_tokens":1,"output_tokens":0,"cache_read":5})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      write_response(*r),
      R"({"id":"m","type":"message","role":"assistant","content":[],"model":"zarn","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":0}})");
  // 4294967295 is the largest count that fits in 32 bits. The usage keys arrive swapped and leave
  // in declared order.
  auto tools = read_response(body(
      R"([{"text":"a","type":"text"},{"type":"tool_use","id":"t","name":"n","input":{"z":1,"a":[]}}])",
      R"({"output_tokens":2,"input_tokens":4294967295})", R"(,"stop_reason":"tool_use")"));
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_EQ(
      write_response(*tools),
      R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{"a":[],"z":1}}],"model":"zarn","stop_reason":"tool_use","usage":{"input_tokens":4294967295,"output_tokens":2}})");
}

TEST(Response, RefusesWholeReplyOnAnyFault) {
  // 4294967296 is one past the 32-bit range. In the raw string, \xff is a backslash followed by
  // letters, which JSON does not know as an escape.
  const std::string bad[] = {
      body(R"([{"type":"thinking","thinking":"x"}])"),
      body("[]", R"({"input_tokens":4294967296,"output_tokens":0})"),
      body("[]", R"({"input_tokens":-1,"output_tokens":0})"),
      body("[]", R"({"input_tokens":12.5,"output_tokens":0})"),
      body("[]", R"({"input_tokens":1})"),
      body(R"([{"type":"tool_use","id":"t","name":"n"}])"),
      body(R"([{"type":"text"}])"),
      body("[]") + " x",
      R"({"id":"m","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":0}})",
      R"({"id":"m","id":"n","type":"message","role":"assistant","content":[],"model":"zarn","usage":{"input_tokens":1,"output_tokens":0}})",
      body(R"([{"type":"text","text":"\xff"}])"),
      "",
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(read_response(b));
  }
  // "type" and "role" may be any string, and zero counts are valid.
  EXPECT_TRUE(read_response(
      R"({"id":"m","type":"x","role":"y","content":[],"model":"zarn","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})"));
}

}  // namespace
}  // namespace zarn::agent::llm_client
