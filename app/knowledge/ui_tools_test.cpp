/*
 * Drives the card tools through their public interface: execute on one accepted and one refused
 * input, the order of registration, and the input schemas run through tool_schema::validate_call.
 * The execute tests call a tool directly, with no schema check before it, and the schema test
 * executes no tool. What a card refuses itself and what its schema refuses are therefore pinned
 * apart from each other.
 */
#include "app/knowledge/ui_tools.hpp"

#include <gtest/gtest.h>

#include "app/tools/tool_schema.hpp"

namespace zarn::ui_tools {
namespace {
using json::Value;

TEST(CardTools, InfoReturnsThePayloadAsOutputAndData) {
  UiInfoTool tool;
  auto r = tool.execute({{"summary_md", "All good"}});
  ASSERT_TRUE(r.has_value());
  // Compared as exact text, so the member order and the compact form without spaces are fixed too;
  // the input's summary_md comes out as summary.
  EXPECT_EQ(r->output, R"({"kind":"info","summary":"All good"})");
  EXPECT_EQ(r->data, (Value{{"kind", "info"}, {"summary", "All good"}}));
  EXPECT_TRUE(r->changes.empty());
}

TEST(CardTools, ARefusedInputFailsTheCallWithTheMessage) {
  UiSpaTool tool;
  // Both action members are left out, and a single message names the two together.
  auto r = tool.execute({{"situation_md", "s"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "missing action_label/action_type");
  // A number stands where situation_md wants text: the tier must not depend on the input being
  // valid.
  EXPECT_EQ(tool.safety_tier_for_input({{"situation_md", 1}}), tools::SafetyTier::ReadOnly);
  EXPECT_EQ(tool.recovery_kind_for_input(Value::object()), tools::RecoveryKind::None);
  EXPECT_FALSE(tool.requires_admin(Value::object()));
}

TEST(CardTools, RegisteredInTheOrderTheModelSeesThem) {
  std::vector<std::unique_ptr<tools::Tool>> list;
  register_ui_tools(list);
  std::vector<std::string_view> names;
  for (const auto& t : list) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"ui_spa", "ui_user_question", "ui_info",
                                                  "ui_done", "write_secret"}));
}

// The schemas are what the schema check enforces when a call goes through it.
TEST(CardTools, SchemasEnforceTheirLimits) {
  UiSpaTool spa;
  UiUserQuestionTool question;
  UiDoneTool done;
  UiInfoTool info;
  const std::string f = R"({"label":"Disk","value":"94%","tone":"bad"})";
  const std::string o = R"({"label":"a","description":"d"})";
  // Holds the tool by reference, so the four tools above must outlive the table.
  struct Case {
    const char* name;
    const tools::Tool& tool;
    std::string input;
    bool fits;
  };
  // The objects f and o are spliced into the inputs to reach a count: one finding fits and seven
  // do not, two options fit and one does not. The refused action_label has 25 characters.
  const Case cases[] = {
      {"spa_ok", spa,
       R"({"situation_md":"s","action_label":"Fix it","action_type":"RUN_STEP","findings":[)" + f +
           R"(],"steps":[{"label":"Restart","who":"you"}],"extra":1})",
       true},
      {"spa_seven_findings", spa,
       R"({"situation_md":"s","action_label":"x","action_type":"RUN_STEP","findings":[)" + f + "," +
           f + "," + f + "," + f + "," + f + "," + f + "," + f + "]}",
       false},
      {"spa_bad_type", spa, R"({"situation_md":"s","action_label":"x","action_type":"GO"})", false},
      {"spa_long_label", spa,
       R"({"situation_md":"s","action_label":"1234567890123456789012345","action_type":"RUN_STEP"})",
       false},
      {"spa_finding_without_value", spa,
       R"({"situation_md":"s","action_label":"x","action_type":"RUN_STEP","findings":[{"label":"l"}]})",
       false},
      {"question_ok", question,
       R"({"questions":[{"header":"h","question_md":"q","id":"1","options":[)" + o + "," + o +
           "]}]}",
       true},
      {"question_one_option", question,
       R"({"questions":[{"header":"h","question_md":"q","options":[)" + o + "]}]}", false},
      {"question_none", question, R"({"questions":[]})", false},
      {"question_extra_member", question,
       R"({"questions":[{"header":"h","question_md":"q","text_input":{},"hint":"x"}]})", false},
      {"secure_without_name", question,
       R"({"questions":[{"header":"h","question_md":"q","secure_input":{}}]})", false},
      {"done_extra_ok", done, R"({"summary_md":"s","other":1})", true},
      {"info_extra_refused", info, R"({"summary_md":"s","findings":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = json::parse(c.input);
    ASSERT_TRUE(input.has_value()) << input.error().text();
    auto problem = tool_schema::validate_call(c.tool.input_schema(), *input);
    // validate_call returns a problem only for an input that does not fit, so "no problem" must
    // equal fits. When a bad input is wrongly accepted, the printed text is empty.
    EXPECT_EQ(!problem.has_value(), c.fits) << problem.value_or("");
  }
  EXPECT_EQ(spa.input_schema()["required"], (Value{"situation_md", "action_label", "action_type"}));
  // A step needs only its label; the "who" in spa_ok is optional.
  EXPECT_EQ(json::dump(spa.input_schema()["properties"]["steps"]["items"]["required"]),
            R"(["label"])");
}

}  // namespace
}  // namespace zarn::ui_tools
