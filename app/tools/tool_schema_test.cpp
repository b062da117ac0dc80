/*
 * Holds the exact wording of the messages as well as the verdicts. Each table row has a schema, an
 * input and the text expected between the fixed opening and the final period, and runs as a test
 * of its own. Separate tests call type_ok, refused and is_app_name directly. Schemas and inputs
 * are JSON text that goes through parse, so the checks see the number types the reader yields,
 * with 1 and 1.0 kept apart.
 */
#include "app/tools/tool_schema.hpp"

#include <gtest/gtest.h>

#include "app/tools/tool_input.hpp"

namespace zarn::tool_schema {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  // After a failure the caller goes on with a null value.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Both members are required here, yet only `path` can be reported as missing.
const char* kPathSchema = R"({"type":"object","required":["reason","path"],)"
                          R"("properties":{"path":{"type":"string"},"reason":{"type":"string"}}})";

// Plain pointers to literals, so the rows own nothing. The name becomes part of the test's name
// and must be unique, with letters, digits and underscores only.
struct Case {
  const char* name;
  const char* schema;
  const char* input;
  const char* want;  // nullptr: fits
};

class ValidateCall : public testing::TestWithParam<Case> {};

TEST_P(ValidateCall, GivesTheMessage) {
  const Case& c = GetParam();
  auto got = validate_call(parse(c.schema), parse(c.input));
  if (c.want == nullptr) {
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    // ASSERT ends the test here if there is no message, before the next line reads it.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string("the input does not fit the tool's parameters: ") + c.want + ".");
  }
}

// Faults come in the order of the walk, which goes through properties by key: in nested_paths
// `a.b` precedes `paths[2]` although the schema names `paths` first. In null_required_member the
// required list speaks first, then the type test. In enum_long_value_cut the 61 characters include
// both quotes; the first 57 are the opening quote and 56 letters, so the closing quote is lost. In
// five_faults_show_four the fault for `e` is dropped without a sign.
const Case kCases[] = {
    {"reason_never_reported", kPathSchema, "{}", "`path` is required"},
    {"null_required_member", kPathSchema, R"({"path":null})",
     R"(`path` is required; `path` has the wrong type (expected "string"))"},
    {"null_optional_member_not_tested", kPathSchema, R"({"path":"a","reason":null})", nullptr},
    {"wrong_top_level_type", R"({"type":"object"})", "[1]",
     R"(`` has the wrong type (expected "object"))"},
    {"type_list", R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
     R"({"a":1})", R"(`a` has the wrong type (expected ["string","null"]))"},
    {"empty_type_list_never_passes", R"({"type":"object","properties":{"a":{"type":[]}}})",
     R"({"a":1})", "`a` has the wrong type (expected [])"},
    {"five_faults_show_four", R"({"type":"object","required":["a","b","c","d","e"]})", "{}",
     "`a` is required; `b` is required; `c` is required; `d` is required"},
    {"nested_paths",
     R"({"type":"object","properties":{"paths":{"type":"array","items":{"type":"string"}},)"
     R"("a":{"type":"object","properties":{"b":{"type":"integer"}}}}})",
     R"({"paths":["x","y",3],"a":{"b":"no"}})",
     R"(`a.b` has the wrong type (expected "integer"); `paths[2]` has the wrong type (expected "string"))"},
    {"additional_properties",
     R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"}}})",
     R"({"path":"a","__approved_paths":["a"],"extra":1})",
     "`extra` is not a parameter of this tool"},
    {"minimum_written_plain",
     R"({"type":"object","properties":{"count":{"type":"integer","minimum":1,"maximum":2.5}}})",
     R"({"count":0})", "`count` must be at least 1"},
    {"maximum_fraction",
     R"({"type":"object","properties":{"count":{"type":"number","maximum":0.5}}})",
     R"({"count":3})", "`count` must be at most 0.5"},
    {"enum_miss", R"({"type":"object","properties":{"mode":{"enum":["a",1,null]}}})",
     R"({"mode":"b"})", R"(`mode` must be one of "a", 1, null (got "b"))"},
    {"enum_integer_is_not_float", R"({"type":"object","properties":{"n":{"enum":[1]}}})",
     R"({"n":1.0})", "`n` must be one of 1 (got 1.0)"},
    {"enum_empty_list", R"({"type":"object","properties":{"n":{"enum":[]}}})", R"({"n":2})",
     "`n` must be one of  (got 2)"},
    {"enum_long_value_cut", R"({"type":"object","properties":{"v":{"enum":[0]}}})",
     R"({"v":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",  // 61 chars of JSON
     R"(`v` must be one of 0 (got "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...))"},
    {"enum_sixty_chars_whole", R"({"type":"object","properties":{"v":{"enum":[0]}}})",
     R"({"v":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",  // 60 chars of JSON
     R"(`v` must be one of 0 (got "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"))"},
    {"max_length_counts_characters",
     R"({"type":"object","properties":{"s":{"type":"string","maxLength":3}}})", R"({"s":"éàü"})",
     nullptr},
    {"too_long_and_too_short",
     R"({"type":"object","properties":{"s":{"type":"string","maxLength":2},"t":{"minLength":2}}})",
     R"({"s":"abc","t":"a"})",
     "`s` is too long (at most 2 characters); `t` is too short (at least 2 characters)"},
    {"fractional_max_length_skipped",
     R"({"type":"object","properties":{"s":{"type":"string","maxLength":1.5}}})", R"({"s":"abc"})",
     nullptr},
    {"pattern_unanchored",
     R"({"type":"object","properties":{"s":{"pattern":"b+"},"t":{"pattern":"^x$"}}})",
     R"({"s":"abbc","t":"xy"})", "`t` does not have the allowed form"},
    {"pattern_anchored_refuses_final_line_feed",
     R"({"type":"object","properties":{"s":{"pattern":"^[a-z]+$"},"t":{"pattern":"^[a-z]+$"}}})",
     R"({"s":"abc\n","t":"abc"})", "`s` does not have the allowed form"},
    {"pattern_that_does_not_compile",
     R"({"type":"object","properties":{"s":{"pattern":"(unclosed"}}})", R"({"s":"x"})",
     "`s` does not have the allowed form"},
    {"items_bounds", R"({"type":"object","properties":{"a":{"maxItems":1},"b":{"minItems":2}}})",
     R"({"a":[1,2],"b":[]})", "`a` has too many items (at most 1); `b` needs at least 2 items"},
    {"unknown_keywords_ignored",
     R"({"type":"object","properties":{"a":{"const":1,"format":"email","anyOf":[{"type":"null"}]}}})",
     R"({"a":"x"})", nullptr},
};

// The row's name replaces the default index, so a failing row can be found and run by name.
INSTANTIATE_TEST_SUITE_P(ToolSchema, ValidateCall, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolSchema, IntegerAcceptsWholeFloats) {
  // Values are JSON text, so "4" arrives as an integer, "4.0" as a float and the quoted 4 as a
  // string. The three take different ways through type_ok.
  struct {
    const char* value;
    bool ok;
  } cases[] = {{"4", true}, {"4.0", true}, {"-3", true}, {"4.5", false}, {"\"4\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(type_ok("integer", parse(c.value)), c.ok);
  }
  EXPECT_TRUE(type_ok("uuid", parse("null")));  // unknown names never fail
}

TEST(ToolSchema, RefusedIsANormalResult) {
  auto r = refused("`app_name` must be one folder name.");
  EXPECT_EQ(r.output, "Not run: `app_name` must be one folder name.");
  EXPECT_TRUE(r.changes.empty());
  // The dump shows that data is an object; the brace form it is built from could also be read as a
  // list.
  EXPECT_EQ(json::dump(r.data), R"({"error":"invalid_input"})");
}

TEST(ToolInput, AppNames) {
  // Inner blanks, "_", "-" and a single dot are allowed, and one letter is enough.
  for (const char* ok : {"Photo Editor", "Photo_Editor-2.1", "A"})
    EXPECT_TRUE(tool_input::is_app_name(ok)) << ok;
  // Each name breaks one rule: empty, two dots together, a final dot, a final blank, a dot in
  // front, a slash, and a letter outside ASCII.
  for (const char* bad : {"", "a..b", "App.", "App ", ".App", "a/b", "Café"})
    EXPECT_FALSE(tool_input::is_app_name(bad)) << bad;
  // Both sides of the length limit: 64 characters is the last length accepted.
  EXPECT_TRUE(tool_input::is_app_name(std::string(64, 'a')));
  EXPECT_FALSE(tool_input::is_app_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace zarn::tool_schema
