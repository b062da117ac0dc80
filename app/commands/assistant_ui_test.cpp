/*
 * Checks the card parser and writer together by comparing exact JSON text, so key order and
 * left-out fields are tested along with the values. Whole answer texts run through a table that
 * covers JSON, fences and tags. The list readers and the marker search are also called directly,
 * since their absent results would be hard to tell apart in a finished card.
 */
#include "app/commands/assistant_ui.hpp"

#include <gtest/gtest.h>

namespace zarn::commands::agent {
namespace {

// The card's IPC text, or "none".
std::string card_of(std::string_view text) {
  auto card = parse_assistant_ui(text);
  // The word none is not valid JSON, so it cannot be mistaken for a written card.
  return card ? json::dump(to_json(*card)) : "none";
}

// The views point at string literals, which live for the whole program.
struct ParseCase {
  std::string_view name, text, want;
};

// Several cases fix precedence. In fenced_invalid_then_tags the broken fence hides the valid
// object after it, so the summary comes from [INFO]. In triple_then_done the complete three-part
// form loses to [DONE]. In question_rules the "yes" choice, the option without a description, the
// secure input without a name and the question without a header are dropped, while the null text
// input stays.
const ParseCase kCases[] = {
    {"spa_minimal", R"({"kind":"spa","situation":"s","action":{"label":"Go"}})",
     R"({"kind":"spa","situation":"s","action":{"label":"Go","type":"RUN_STEP"}})"},
    {"spa_progress_trimmed",
     R"({"kind":"spa","situation":"s","action":{"label":"Go","type":"wait_for_user"},"progress":{"step":2,"total":5,"label":"Check","all_steps":[1],"playbook_name":"p"}})",
     R"({"kind":"spa","situation":"s","action":{"label":"Go","type":"WAIT_FOR_USER"},"progress":{"step":2,"total":5,"label":"Check"}})"},
    {"kind_capitals", R"(text {"kind":"Done","summary":"fixed","findings":[]} more)",
     R"({"kind":"done","summary":"fixed"})"},
    {"action_type_other", R"({"kind":"SPA","situation":"s","action":{"label":"Go","type":7}})",
     R"({"kind":"spa","situation":"s","action":{"label":"Go","type":"RUN_STEP"}})"},
    {"progress_fraction_dropped",
     R"({"kind":"info","summary":"x","progress":{"step":1.0,"total":2,"label":"l"}})",
     R"({"kind":"info","summary":"x"})"},
    {"fenced_invalid_then_tags",
     "```json\n{oops}\n```\n{\"kind\":\"info\",\"summary\":\"x\"} [INFO] tagged",
     R"({"kind":"info","summary":"tagged"})"},
    {"fence_unclosed", "```json {\"kind\":\"info\",\"summary\":\"x\"}", "none"},
    {"spa_without_action", R"({"kind":"spa","situation":"s"})", "none"},
    {"spa_label_number", R"({"kind":"spa","situation":"s","action":{"label":1}})", "none"},
    {"questions_string", R"({"kind":"user_question","questions":"q"})",
     R"({"kind":"user_question","questions":[]})"},
    {"question_rules",
     R"({"kind":"user_question","questions":[{"question":"Q","header":"H","multiSelect":"yes","options":[{"label":"a","description":"d"},{"label":"b"}],"text_input":null,"secure_input":{"placeholder":"p"}},{"question":"no header"}]})",
     R"({"kind":"user_question","questions":[{"question":"Q","header":"H","options":[{"label":"a","description":"d"}],"text_input":{"placeholder":null,"default":null}}]})"},
    {"secure_input",
     R"({"kind":"user_question","questions":[{"question":"Q","header":"H","secure_input":{"secret_name":"wifi"}}]})",
     R"({"kind":"user_question","questions":[{"question":"Q","header":"H","secure_input":{"placeholder":null,"secret_name":"wifi"}}]})"},
    {"repeated_key_last_wins", R"({"kind":"info","summary":"a","summary":"b"})",
     R"({"kind":"info","summary":"b"})"},
    {"brace_order", "} then {", "none"},
    {"triple_then_done", "[SITUATION] s [PLAN] p [ACTION: Go] later [DONE] All good. ",
     R"({"kind":"done","summary":"All good."})"},
    {"done_at_end", "finished [DONE]", R"({"kind":"done","summary":""})"},
    {"no_action", "[SITUATION] s [PLAN] p", "none"},
    {"empty_action", "[SITUATION] s\n[PLAN] p\n[ACTION:]",
     R"({"kind":"spa","situation":"s","plan":"p","action":{"label":"","type":"RUN_STEP"}})"},
    {"stopped", "[INFO] Stopped by user.", R"({"kind":"info","summary":"Stopped by user."})"},
    {"protocol_notice",
     R"({"code":"model_protocol_text","kind":"info","summary":"Zarn could not put an answer together this time. Your message is saved; please send it again."})",
     R"({"kind":"info","summary":"Zarn could not put an answer together this time. Your message is saved; please send it again."})"},
    {"plain", "Your disk is fine.", "none"},
};

TEST(AssistantUi, ParsesAnswerTexts) {
  for (const auto& c : kCases) {
    // Names the case in a failure message; EXPECT_EQ lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_of(c.text), c.want);
  }
}

TEST(AssistantUi, FindingAndStepLists) {
  struct Case {
    std::string_view name, findings, want;
  };
  // The rows separate an absent list from an empty one: [] reads as an empty list, while a single
  // bad element or a fifth position gives absent.
  const Case cases[] = {
      {"extra_key_dropped", R"([{"label":"a","value":"b","tone":"good","colour":"red"}])",
       R"([{"label":"a","value":"b","tone":"good"}])"},
      {"positional", R"([["a","b","warn",null]])", R"([{"label":"a","value":"b","tone":"warn"}])"},
      {"positional_five", R"([["a","b","warn",null,"x"]])", "absent"},
      {"missing_value_drops_all", R"([{"label":"a","value":"b"},{"label":"c"}])", "absent"},
      {"tone_number", R"([{"label":"a","value":"b","tone":1}])", "absent"},
      {"empty", "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed value is a temporary that ends with this statement; the findings own their
    // strings and stay valid.
    auto read = read_findings(json::parse(c.findings).value());
    if (!read) {
      EXPECT_EQ("absent", c.want);
      continue;
    }
    // The list is put into an otherwise default card because the element writers are private to
    // the implementation file.
    AssistantSpaUi spa;
    spa.findings = *read;
    auto out = to_json(spa);
    EXPECT_EQ(json::dump(out["findings"]), c.want);
  }
  // Mixes both element shapes in one list. The unknown key "who" is dropped, and the null in the
  // second position means no status.
  auto steps = read_steps(
      json::parse(R"([{"label":"a","who":"user","status":"done"},["b",null,"d"]])").value());
  // Stops the test here on failure, because the list is dereferenced below.
  ASSERT_TRUE(steps);
  AssistantSpaUi spa;
  spa.situation = "s";
  spa.steps = *steps;
  spa.qr_data = "q";
  // The action is written even though it was never set, with an empty label and the default type,
  // whereas the unset findings, plan and progress leave no key.
  EXPECT_EQ(
      json::dump(to_json(spa)),
      R"({"kind":"spa","situation":"s","steps":[{"label":"a","status":"done"},{"label":"b","detail":"d"}],"action":{"label":"","type":"RUN_STEP"},"qr_data":"q"})");
  // Two items are too few: a positional step needs three, with null for an unused field.
  EXPECT_FALSE(read_steps(json::parse(R"([["a","b"]])").value()));
}

TEST(AssistantUi, ParseBetween) {
  // The first [B] ends the match, and trimming also removes the no-break space before it.
  EXPECT_EQ(parse_between("x [A]  mid \u00a0[B] [B]", "[A]", "[B]"), "mid");
  // An end marker that occurs just before the start marker does not count.
  EXPECT_EQ(parse_between("[B] [A]", "[A]", "[B]"), std::nullopt);
  EXPECT_EQ(parse_between("none", "[A]", "[B]"), std::nullopt);
}

}  // namespace
}  // namespace zarn::commands::agent
