/*
 * Turns the input of a card tool call into the card's JSON text, checking the input as it copies.
 * The entry point picks a builder by exact tool name, and the builder copies the keys it knows
 * under the card's own names, so `situation_md` becomes `situation`. A missing required key ends
 * the build with a short message, while optional strings and lists of the wrong type are treated
 * as absent. The order of the checks decides which message an input with several mistakes gets.
 */
#include "app/knowledge/ui_payload.hpp"

namespace zarn::ui_tools {
namespace {

using json::Value;

// A member of an object; nothing for a non-object or a missing key.
const Value* member(const Value& object, std::string_view key) {
  // The result points into `object`, so it is valid only while that value lives unchanged. A key
  // holding JSON null still gives a non-null pointer, which question() relies on when it counts
  // the input forms.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type looks the same as a missing key, so `"situation_md":5` is reported as
// "missing situation_md".
const Value* string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->is_string() ? v : nullptr;
}

const Value* array_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}

Result<Value> spa(const Value& input) {
  const Value* situation = string_member(input, "situation_md");
  if (!situation) return fail("missing situation_md");
  Value out = Value::object();
  out["kind"] = "spa";
  out["situation"] = *situation;
  if (const Value* plan = string_member(input, "plan_md")) out["plan"] = *plan;

  std::string label;
  std::string type;
  const Value* action_label = string_member(input, "action_label");
  const Value* action_type = string_member(input, "action_type");
  // Three spellings of the action are tried in turn: both flat strings, a top-level `label` with
  // an optional type, then an `action` object. With `action_label` "x", no `action_type` and
  // `label` "Go", the first does not apply, and the second gives "Go" with RUN_STEP.
  if (action_label && action_type) {
    label = action_label->get<std::string>();
    type = action_type->get<std::string>();
  } else if (const Value* top_label = string_member(input, "label")) {
    label = top_label->get<std::string>();
    type = action_type ? action_type->get<std::string>() : "RUN_STEP";
  } else if (const Value* action = member(input, "action"); action && action->is_object()) {
    const Value* l = string_member(*action, "label");
    if (!l) return fail("missing action.label");
    const Value* t = string_member(*action, "type");
    if (!t) return fail("missing action.type");
    label = l->get<std::string>();
    type = t->get<std::string>();
  } else {
    return fail("missing action_label/action_type");
  }
  // Placed after all three spellings so that each is held to the same two values. The match is
  // exact: "run_step" and an empty string are refused.
  if (type != "RUN_STEP" && type != "WAIT_FOR_USER") {
    return fail("invalid action.type: must be RUN_STEP or WAIT_FOR_USER");
  }
  out["action"] = Value{{"label", label}, {"type", type}};
  // Findings and steps are copied whole: neither their entries nor their number is checked here.
  if (const Value* findings = array_member(input, "findings")) out["findings"] = *findings;
  if (const Value* steps = array_member(input, "steps")) out["steps"] = *steps;
  if (const Value* qr = string_member(input, "qr_data")) out["qr_data"] = *qr;
  return out;
}

Result<Value> question(const Value& q) {
  const Value* text = member(q, "question_md");
  // The older key is used only when `question_md` is absent. A `question_md` that is present but
  // not a string is an error, even beside a valid `question`.
  if (!text) text = member(q, "question");
  if (!text || !text->is_string()) return fail("question missing question_md");
  const Value* header = string_member(q, "header");
  if (!header) return fail("question missing header");
  // `options` counts as a form only if it is an array, whereas the other two count whenever the
  // key is present, even as null. So `"options":"a"` alone makes zero forms, and
  // `"text_input":null` alone makes one.
  const Value* options = array_member(q, "options");
  const Value* text_input = member(q, "text_input");
  const Value* secure_input = member(q, "secure_input");
  const int forms = (options ? 1 : 0) + (text_input ? 1 : 0) + (secure_input ? 1 : 0);
  if (forms == 0) return fail("question must have 'options', 'text_input', or 'secure_input'");
  if (forms > 1) {
    return fail("question must have only one of 'options', 'text_input', or 'secure_input'");
  }
  Value out = Value::object();
  out["question"] = *text;
  out["header"] = *header;
  if (options) {
    Value list = Value::array();
    // Each option is rebuilt from its two strings, so other keys do not reach the card. An empty
    // array passes and gives an empty list.
    for (const auto& option : *options) {
      const Value* label = string_member(option, "label");
      if (!label) return fail("option missing label");
      const Value* description = string_member(option, "description");
      if (!description) return fail("option missing description");
      list.push_back(Value{{"label", *label}, {"description", *description}});
    }
    // A value that is not a boolean, such as "yes", becomes false. The key is written for every
    // question with options, so the card need not handle its absence.
    const Value* multi = member(q, "multiSelect");
    out["multiSelect"] = multi && multi->is_boolean() ? multi->get<bool>() : false;
    out["options"] = std::move(list);
  } else if (text_input) {
    Value field = Value::object();
    // `text_input` may be null or another non-object here. Both lookups then find nothing and the
    // card gets an empty field object.
    if (const Value* p = string_member(*text_input, "placeholder")) field["placeholder"] = *p;
    if (const Value* d = string_member(*text_input, "default")) field["default"] = *d;
    out["text_input"] = std::move(field);
  } else {
    // Unlike a text input, a secure input needs its name, so a null `secure_input` passes the
    // count above and is refused here.
    const Value* name = string_member(*secure_input, "secret_name");
    if (!name) return fail("secure_input missing secret_name");
    Value field = Value::object();
    field["secret_name"] = *name;
    if (const Value* p = string_member(*secure_input, "placeholder")) field["placeholder"] = *p;
    out["secure_input"] = std::move(field);
  }
  return out;
}

Result<Value> user_question(const Value& input) {
  const Value* questions = array_member(input, "questions");
  if (!questions) return fail("missing questions");
  Value list = Value::array();
  // The first question that fails ends the whole call, and its message does not say which question
  // it was. An empty list is accepted.
  for (const auto& q : *questions) {
    auto converted = question(q);
    if (!converted) return std::unexpected(std::move(converted.error()));
    list.push_back(std::move(*converted));
  }
  return Value{{"kind", "user_question"}, {"questions", std::move(list)}};
}

Result<Value> summary_card(const Value& input, std::string_view kind) {
  const Value* summary = member(input, "summary_md");
  // Same rule as in question(): `summary` stands in only for an absent `summary_md`, not for one
  // of the wrong type.
  if (!summary) summary = member(input, "summary");
  if (!summary || !summary->is_string()) return fail("missing summary_md");
  Value out = Value::object();
  out["kind"] = kind;
  out["summary"] = *summary;
  // An info card drops findings without an error.
  if (kind == "done") {
    if (const Value* findings = array_member(input, "findings")) out["findings"] = *findings;
  }
  return out;
}

}  // namespace

Result<std::string> ui_payload_from_tool_call(std::string_view tool_name, const Value& input) {
  // The starting value is the refusal, so a name that matches no branch, including "UI_SPA" or
  // "ui_spa " with a trailing blank, falls through to it.
  Result<Value> payload = fail("not a ui tool");
  if (tool_name == "ui_spa") {
    payload = spa(input);
  } else if (tool_name == "ui_user_question") {
    payload = user_question(input);
  } else if (tool_name == "ui_done") {
    payload = summary_card(input, "done");
  } else if (tool_name == "ui_info") {
    payload = summary_card(input, "info");
  }
  if (!payload) return std::unexpected(std::move(payload.error()));
  // nlohmann's objects keep their members in byte order at every depth, the
  // copied findings and steps included, which is the order the card needs.
  return json::dump(*payload);
}

}  // namespace zarn::ui_tools
