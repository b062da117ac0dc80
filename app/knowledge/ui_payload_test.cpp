/*
 * Checks the card payload through a table: each row names a tool, gives its input as JSON text,
 * and states either the exact payload or the exact refusal message. One test walks the rows,
 * parses the input, calls ui_payload_from_tool_call and compares the text. Because whole strings
 * are compared, the rows also fix member order, dropped keys and the wording of errors, so
 * changing any of these in the builders means changing rows here.
 */
#include "app/knowledge/ui_payload.hpp"

#include <gtest/gtest.h>

namespace zarn::ui_tools {
namespace {

// Dereferences the result unchecked, so a row's input must be valid JSON. To test a bad input, use
// valid JSON of the wrong shape.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Plain pointers to literals let the whole table be constexpr.
struct PayloadCase {
  // Shown in the failure trace, so keep it unique to make a failing row easy to find.
  const char* name;
  // Passed on exactly as written; upper case and a trailing blank are part of what some rows test.
  const char* tool;
  // May be any JSON value, not just an object: the last row passes a bare string.
  const char* input;
  // Compared byte for byte, so write it without spaces and with members sorted at every depth. A
  // step given as who, label is expected as label, who.
  const char* want;  // the payload text, or the refusal message
  bool ok;
};

// Many rows pin a choice between keys or the first error found. In question_forms, the option's
// `x` and the question's `id` vanish, "yes" for multiSelect becomes false, and a null text_input
// becomes {}. In second_fails, the first question converts, the second has no header and ends the
// call, so the third question's missing text is never reported. In spa_extras_and_wrong_types, a
// numeric plan and an object for findings are left out without an error, while the valid steps and
// QR text stay.
constexpr PayloadCase kCases[] = {
    {"spa_order", "ui_spa",
     R"({"situation_md":"Disk full","action_label":"Fix it","action_type":"RUN_STEP"})",
     R"({"action":{"label":"Fix it","type":"RUN_STEP"},"kind":"spa","situation":"Disk full"})",
     true},
    {"spa_label_without_type", "ui_spa", R"({"situation_md":"s","action_label":"x"})",
     "missing action_label/action_type", false},
    {"spa_top_label_default_type", "ui_spa", R"({"situation_md":"s","label":"Go"})",
     R"({"action":{"label":"Go","type":"RUN_STEP"},"kind":"spa","situation":"s"})", true},
    {"spa_top_label_wait", "ui_spa",
     R"({"situation_md":"s","label":"Done","action_type":"WAIT_FOR_USER"})",
     R"({"action":{"label":"Done","type":"WAIT_FOR_USER"},"kind":"spa","situation":"s"})", true},
    {"spa_lower_type", "ui_spa",
     R"({"situation_md":"s","action_label":"x","action_type":"run_step"})",
     "invalid action.type: must be RUN_STEP or WAIT_FOR_USER", false},
    {"spa_empty_type", "ui_spa", R"({"situation_md":"s","action_label":"","action_type":""})",
     "invalid action.type: must be RUN_STEP or WAIT_FOR_USER", false},
    {"spa_object_ignored_when_strings", "ui_spa",
     R"({"situation_md":"s","action_label":"A","action_type":"RUN_STEP","action":{"label":"B"}})",
     R"({"action":{"label":"A","type":"RUN_STEP"},"kind":"spa","situation":"s"})", true},
    {"spa_action_object", "ui_spa",
     R"({"situation_md":"s","action":{"label":"B","type":"WAIT_FOR_USER"}})",
     R"({"action":{"label":"B","type":"WAIT_FOR_USER"},"kind":"spa","situation":"s"})", true},
    {"spa_action_no_label", "ui_spa", R"({"situation_md":"s","action":{"type":"RUN_STEP"}})",
     "missing action.label", false},
    {"spa_action_no_type", "ui_spa", R"({"situation_md":"s","action":{"label":"B"}})",
     "missing action.type", false},
    {"spa_no_situation", "ui_spa", R"({"situation_md":5,"label":"x"})", "missing situation_md",
     false},
    {"spa_extras_and_wrong_types", "ui_spa",
     R"({"situation_md":"s","label":"x","plan_md":3,"findings":{"a":1},"steps":[{"who":"you","label":"Restart"}],"qr_data":"Q"})",
     R"({"action":{"label":"x","type":"RUN_STEP"},"kind":"spa","qr_data":"Q","situation":"s","steps":[{"label":"Restart","who":"you"}]})",
     true},
    {"spa_plan_and_ten_findings", "ui_spa",
     R"({"situation_md":"s","label":"x","plan_md":"p","findings":[1,2,3,4,5,6,7,8,9,10]})",
     R"({"action":{"label":"x","type":"RUN_STEP"},"findings":[1,2,3,4,5,6,7,8,9,10],"kind":"spa","plan":"p","situation":"s"})",
     true},
    {"questions_empty", "ui_user_question", R"({"questions":[]})",
     R"({"kind":"user_question","questions":[]})", true},
    {"questions_missing", "ui_user_question", R"({"questions":{}})", "missing questions", false},
    {"question_forms", "ui_user_question",
     R"({"questions":[
        {"question_md":"Pick","header":"H","options":[{"label":"a","description":"d","x":1}],"multiSelect":"yes","id":"q1"},
        {"question":"Name?","header":"N","text_input":null},
        {"question_md":"Key","header":"K","secure_input":{"secret_name":"api_key","placeholder":"sk-..."}}]})",
     R"({"kind":"user_question","questions":[{"header":"H","multiSelect":false,"options":[{"description":"d","label":"a"}],"question":"Pick"},{"header":"N","question":"Name?","text_input":{}},{"header":"K","question":"Key","secure_input":{"placeholder":"sk-...","secret_name":"api_key"}}]})",
     true},
    {"secure_null", "ui_user_question",
     R"({"questions":[{"question_md":"K","header":"K","secure_input":null}]})",
     "secure_input missing secret_name", false},
    {"two_forms", "ui_user_question",
     R"({"questions":[{"question_md":"K","header":"K","options":[],"text_input":{}}]})",
     "question must have only one of 'options', 'text_input', or 'secure_input'", false},
    {"options_not_array", "ui_user_question",
     R"({"questions":[{"question_md":"K","header":"K","options":"a"}]})",
     "question must have 'options', 'text_input', or 'secure_input'", false},
    {"question_md_not_string_not_replaced", "ui_user_question",
     R"({"questions":[{"question_md":1,"question":"q","header":"K","text_input":{}}]})",
     "question missing question_md", false},
    {"second_fails", "ui_user_question",
     R"({"questions":[{"question_md":"a","header":"a","text_input":{}},{"question_md":"b","text_input":{}},{"x":1}]})",
     "question missing header", false},
    {"option_label", "ui_user_question",
     R"({"questions":[{"question_md":"a","header":"a","options":[{"description":"d"}]}]})",
     "option missing label", false},
    {"option_description", "ui_user_question",
     R"({"questions":[{"question_md":"a","header":"a","options":[{"label":"l"}]}]})",
     "option missing description", false},
    {"done_findings", "ui_done", R"({"summary":"ok","findings":[{"value":"1","label":"x"}]})",
     R"({"findings":[{"label":"x","value":"1"}],"kind":"done","summary":"ok"})", true},
    {"summary_md_wrong_type", "ui_done", R"({"summary_md":5,"summary":"ok"})", "missing summary_md",
     false},
    {"info_drops_findings", "ui_info", R"({"summary_md":"hi","findings":[1]})",
     R"({"kind":"info","summary":"hi"})", true},
    {"not_ui_caps", "UI_SPA", R"({})", "not a ui tool", false},
    {"not_ui_blank", "ui_spa ", R"({})", "not a ui tool", false},
    {"not_ui_secret", "write_secret", R"({})", "not a ui tool", false},
    {"input_not_object", "ui_info", R"("text")", "missing summary_md", false},
};

TEST(UiPayload, Cases) {
  for (const auto& c : kCases) {
    // All rows share one test, so without this a failure would not say which row it came from.
    SCOPED_TRACE(c.name);
    auto got = ui_payload_from_tool_call(c.tool, parse(c.input));
    if (c.ok) {
      // Fatal because the next line dereferences the payload. A row that is refused unexpectedly
      // therefore ends the test and the later rows do not run, while a mere difference in text
      // lets the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      // Fatal for the mirrored reason: error() may be read only when there is no payload. The
      // unexpected payload is printed to show what was accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zarn::ui_tools
