/*
 * Gives the card tools their descriptions and input schemas, and the one execute() they share. A
 * call goes through CardTool::execute, which has ui_payload_from_tool_call build the card chosen
 * by the tool's name, and returns it both as text and as parsed data. The schemas and that builder
 * are separate sets of rules: the schemas state lengths and list sizes the builder does not check,
 * and the builder accepts spellings the schemas do not list. Whoever renames a key or an allowed
 * value has to change both. register_ui_tools adds the card tools and the secret writer to the
 * caller's list.
 */
#include "app/knowledge/ui_tools.hpp"

#include "app/knowledge/ui_payload.hpp"
#include "app/knowledge/write_secret.hpp"

namespace zarn::ui_tools {
namespace {

using json::Value;

// An empty description leaves the key out altogether, so str("") and str() both give just
// {"type":"string"}.
Value str(std::string_view description = {}) {
  Value v{{"type", "string"}};
  if (!description.empty()) v["description"] = description;
  return v;
}

// ui_spa uses the described form. ui_done passes false and points to ui_spa's findings in its list
// description instead of repeating the texts. Limits, allowed tones and required keys are the same
// either way.
Value finding_object(bool described) {
  Value label = str(described ? "Short label, e.g. 'Disk usage', 'Ping (avg)', 'Network'." : "");
  // JSON Schema counts characters here, not bytes. The payload builder copies findings as they are
  // and does not shorten a longer label.
  label["maxLength"] = 24;
  Value value = str(described ? "The headline value: a number, a yes/no, a name. e.g. '94%', "
                                "'18ms', 'Failed', '192.168.1.42'."
                              : "");
  value["maxLength"] = 24;
  Value tone = str(
      described ? "Color of the value. DEFAULT IS 'neutral'. Use 'good'/'warn'/'bad' ONLY when the "
                  "value reflects a quality judgment (latency low/high, disk free/full, signal "
                  "strong/weak). For non-evaluative facts (IPs, DNS servers, hostnames, configs, "
                  "identifiers) use 'neutral' — do NOT mark them 'good'."
                : "");
  tone["enum"] = {"good", "warn", "bad", "neutral"};
  Value sub = str(described ? "Optional sub-line BELOW the value. Use for either: (a) qualifier "
                              "of the value ('avg, 3 packets', 'usually <15ms'), or (b) a paired "
                              "secondary value when combining related readings into one cell "
                              "('DNS: 192.168.1.1'). ≤10 words."
                            : "");
  sub["maxLength"] = 80;
  // In nlohmann's brace syntax a list of two-element lists that each start with a string becomes
  // an object, and a list of plain strings becomes an array. That is why `properties` comes out as
  // an object and `required` as ["label","value"].
  return Value{{"type", "object"},
               {"properties", {{"label", label}, {"value", value}, {"tone", tone}, {"sub", sub}}},
               {"required", {"label", "value"}}};
}

// Only the label is required. The defaults named in the texts, 'pending' and 'zarn', are not
// filled in by the payload builder, so a step without these keys reaches the card without them.
Value step_object() {
  Value label =
      str("Action description. ONE action per step — do not summarize multiple checks into one "
          "step.");
  label["maxLength"] = 80;
  Value status = str("Execution state. Defaults to 'pending'.");
  status["enum"] = {"pending", "active", "done"};
  Value detail = str("Optional sub-line: rationale or what the step measures.");
  detail["maxLength"] = 80;
  Value who =
      str("Who does it. Default 'zarn'. Use 'you' for anything the user does themselves (restart "
          "the computer, pause OneDrive, close an app): it is shown under 'Then you:' and is never "
          "run by the button.");
  who["enum"] = {"zarn", "you"};
  return Value{
      {"type", "object"},
      {"properties", {{"label", label}, {"status", status}, {"detail", detail}, {"who", who}}},
      {"required", {"label"}}};
}

// `items` is the schema of one element and is moved into the result. As in str(), an empty
// description is left out.
Value array_of(Value items, std::string_view description, int max_items) {
  Value v{{"type", "array"}, {"items", std::move(items)}, {"maxItems", max_items}};
  if (!description.empty()) v["description"] = description;
  return v;
}

}  // namespace

// name() selects the card, so a subclass needs a name the payload builder knows; with another one
// each call fails with "not a ui tool". A refusal from the builder is passed on unchanged, which
// gives the model the message about what to mend.
Result<tools::ToolResult> CardTool::execute(const json::Value& input) const {
  auto payload = ui_payload_from_tool_call(name(), input);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Parsing the finished text, rather than building the data separately, keeps the two parts of
  // the result in agreement.
  auto data = json::parse(*payload);
  if (!data) return std::unexpected(std::move(data.error()));
  return tools::ToolResult{*payload, {}, std::move(*data)};
}

// The returned view is valid for the whole run because it refers to a string literal. A text
// assembled in a local string would dangle here.
std::string_view UiSpaTool::description() const {
  return "Emit a Situation/Plan/Action (SPA) panel for the UI. `situation_md` is ONE sentence; "
         "structured diagnostic facts go in `findings`; ordered remediation actions go in "
         "`steps`.";
}

Value UiSpaTool::input_schema() const {
  Value situation =
      str("ONE SENTENCE stating what's wrong (RUN_STEP) or the concrete instructions the user must "
          "follow (WAIT_FOR_USER). No markdown headers, no bullet lists, no sub-points. Inline "
          "**bold** is fine for a key term. If you have measurements, put them in `findings`. If "
          "you have steps, put them in `steps`.");
  situation["maxLength"] = 280;
  Value action_label =
      str("Button label. RUN_STEP examples: 'Fix it', 'Install'. WAIT_FOR_USER examples: 'I've "
          "done this', 'Done'.");
  action_label["maxLength"] = 24;
  Value action_type =
      str("RUN_STEP: Zarn executes. WAIT_FOR_USER: user acts manually — situation_md must contain "
          "the exact instructions.");
  // These must match the strings spa() compares with, case included. A value added only here would
  // be offered to the model and then refused.
  action_type["enum"] = {"RUN_STEP", "WAIT_FOR_USER"};
  // The limit of six entries is stated only in the schema: spa() passes ten findings through
  // unchanged.
  Value properties{
      {"situation_md", situation},
      {"findings", array_of(finding_object(true),
                            "Optional structured diagnostic facts. Use this whenever you have "
                            "measurements, check results, or system facts. Do NOT cram these "
                            "into situation_md as bullets.",
                            6)},
      {"steps", array_of(step_object(),
                         "Optional ordered remediation plan. Prefer this over plan_md when the "
                         "plan has discrete actions. Each label is a single action.",
                         6)},
      {"plan_md", str("DEPRECATED — prefer `steps`. Free-form Markdown plan; only use when the "
                      "plan is genuinely prose-shaped (rare). Omit for WAIT_FOR_USER.")},
      {"qr_data", str("Optional data string to render as a scannable QR code.")},
      {"action_label", action_label},
      {"action_type", action_type},
  };
  // The schema asks for both action keys, which is stricter than spa(), where a top-level `label`
  // or an `action` object will do. Additional properties are allowed, so those other spellings are
  // not ruled out as unknown keys.
  return Value{{"type", "object"},
               {"properties", std::move(properties)},
               {"required", {"situation_md", "action_label", "action_type"}},
               {"additionalProperties", true}};
}

std::string_view UiUserQuestionTool::description() const {
  return "Ask the user a question with selectable options, a free-text input, or a secure "
         "input for credentials.";
}

Value UiUserQuestionTool::input_schema() const {
  // question() demands the same two strings and drops other keys, so this strictness matches what
  // reaches the card.
  Value option{{"type", "object"},
               {"properties", {{"label", str()}, {"description", str()}}},
               {"required", {"label", "description"}},
               {"additionalProperties", false}};
  // Nothing is required, so {} is a complete text input and gives a field with neither placeholder
  // nor default.
  Value text_input{{"type", "object"},
                   {"description",
                    "Free-text input field. Use instead of options when user needs to type a "
                    "value."},
                   {"properties",
                    {{"placeholder", str("Placeholder text for the input field.")},
                     {"default", str("Pre-filled default value.")}}},
                   {"additionalProperties", false}};
  // The model supplies only a reference name and a placeholder; there is no property for the
  // credential itself. question() also refuses a secure input without `secret_name`.
  Value secure_input{
      {"type", "object"},
      {"description",
       "Masked input for credentials. Value is stored securely and never enters LLM context. "
       "Use write_secret tool to write it to a file."},
      {"properties",
       {{"placeholder", str("Placeholder text for the masked field.")},
        {"secret_name", str("Reference name for this secret (e.g. 'api_key'). Used with "
                            "write_secret tool.")}}},
      {"required", {"secret_name"}},
      {"additionalProperties", false}};
  // The schema does not express that exactly one of options, text_input and secure_input must be
  // given; question() enforces it. In the other direction, the minimum of two options is stated
  // only here. An `id` is allowed but not copied to the card.
  Value question{{"type", "object"},
                 {"properties",
                  {{"id", str()},
                   {"header", str()},
                   {"question_md", str("Question prompt in Markdown format.")},
                   {"multiSelect", {{"type", "boolean"}}},
                   {"options", {{"type", "array"}, {"items", option}, {"minItems", 2}}},
                   {"text_input", text_input},
                   {"secure_input", secure_input}}},
                 {"required", {"header", "question_md"}},
                 {"additionalProperties", false}};
  // At least one question is asked for here, although user_question() turns an empty list into a
  // card with no questions.
  return Value{
      {"type", "object"},
      {"properties", {{"questions", {{"type", "array"}, {"items", question}, {"minItems", 1}}}}},
      {"required", {"questions"}},
      {"additionalProperties", false}};
}

std::string_view UiDoneTool::description() const {
  return "Emit a completion card. `summary_md` is one short paragraph; structured facts (what "
         "was measured / what changed) go in `findings`.";
}

// Additional properties are allowed, so the older `summary` key is not ruled out as unknown, but
// the schema still requires `summary_md`.
Value UiDoneTool::input_schema() const {
  return Value{
      {"type", "object"},
      {"properties",
       {{"summary_md", str("Short completion summary (1–3 sentences). No nested headers, no "
                           "bulleted measurements — use `findings` for those.")},
        {"findings", array_of(finding_object(false),
                              "Optional structured facts about what was checked or what "
                              "changed. Same shape as ui_spa.findings.",
                              6)}}},
      {"required", {"summary_md"}},
      {"additionalProperties", true}};
}

std::string_view UiInfoTool::description() const {
  return "Emit an informational card in Markdown.";
}

// No findings are offered and unknown keys are ruled out, in line with summary_card(), which
// copies findings only for a done card.
Value UiInfoTool::input_schema() const {
  return Value{{"type", "object"},
               {"properties", {{"summary_md", str("Summary in Markdown format.")}}},
               {"required", {"summary_md"}},
               {"additionalProperties", false}};
}

// Appends to `list`, which then owns the tools. Entries already there are kept and not compared,
// so a second call on the same list would add each tool twice.
void register_ui_tools(std::vector<std::unique_ptr<tools::Tool>>& list,
                       const std::filesystem::path& knowledge_dir) {
  list.push_back(std::make_unique<UiSpaTool>());
  list.push_back(std::make_unique<UiUserQuestionTool>());
  list.push_back(std::make_unique<UiInfoTool>());
  list.push_back(std::make_unique<UiDoneTool>());
  // Belongs with the cards because the secure input of ui_user_question tells the model to use
  // write_secret for the stored value. It is the one tool here that needs the knowledge folder.
  list.push_back(std::make_unique<WriteSecretTool>(knowledge_dir));
}

}  // namespace zarn::ui_tools
