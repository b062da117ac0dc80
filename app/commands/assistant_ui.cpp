/*
 * Finds a card in free answer text and writes cards out as ordered JSON. A text is first tried as
 * JSON, taken from a fenced block or from its outermost braces; if that yields no card, the
 * bracketed tags are searched instead. The readers copy strings out of the parsed value, so a
 * finished card does not depend on it. A missing required field of the card itself rejects it,
 * while damaged optional parts are dropped and the rest is kept.
 */
#include "app/commands/assistant_ui.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::commands::agent {
namespace {

namespace tn = tools::text_norm;

// Writes an absent value as an explicit null, so the key stays present. Both branches are wrapped
// because the conditional needs one common type.
json::Ordered optional_text(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

json::Ordered progress_json(const PlaybookProgress& p) {
  json::Ordered out = json::Ordered::object();
  out["step"] = p.step;
  out["total"] = p.total;
  out["label"] = p.label;
  return out;
}

json::Ordered finding_json(const AssistantFinding& f) {
  json::Ordered out = json::Ordered::object();
  out["label"] = f.label;
  out["value"] = f.value;
  if (f.tone) out["tone"] = *f.tone;
  if (f.sub) out["sub"] = *f.sub;
  return out;
}

json::Ordered step_json(const AssistantStep& s) {
  json::Ordered out = json::Ordered::object();
  out["label"] = s.label;
  if (s.status) out["status"] = *s.status;
  if (s.detail) out["detail"] = *s.detail;
  return out;
}

json::Ordered question_json(const AssistantQuestion& q) {
  json::Ordered out = json::Ordered::object();
  out["question"] = q.question;
  out["header"] = q.header;
  // Absent options write no key, while a present but empty list writes [].
  if (q.options) {
    json::Ordered list = json::Ordered::array();
    for (const auto& o : *q.options) {
      json::Ordered option = json::Ordered::object();
      option["label"] = o.label;
      option["description"] = o.description;
      list.push_back(std::move(option));
    }
    out["options"] = std::move(list);
  }
  if (q.text_input) {
    json::Ordered input = json::Ordered::object();
    input["placeholder"] = optional_text(q.text_input->placeholder);
    input["default"] = optional_text(q.text_input->default_value);
    out["text_input"] = std::move(input);
  }
  if (q.secure_input) {
    json::Ordered input = json::Ordered::object();
    input["placeholder"] = optional_text(q.secure_input->placeholder);
    input["secret_name"] = q.secure_input->secret_name;
    out["secure_input"] = std::move(input);
  }
  // Tests presence, not the value, so an explicit false is still written.
  if (q.multi_select) out["multiSelect"] = *q.multi_select;
  return out;
}

// Maps each item through `one` in order. Starting from an array makes an empty list come out as []
// rather than null.
template <class T, class F>
json::Ordered list_json(const std::vector<T>& items, F one) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

// Returns null for a non-object as well as for a missing key, so callers can pass a value without
// checking its type first. The pointer refers into `object` and must not outlive it. A key that
// holds JSON null still gives a non-null pointer.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Missing, null and wrongly typed members all read as absent. Where a wrong type must be told
// apart from a missing field, read_optional does that.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A required text field of a list element.
bool read_required(const json::Value* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An optional text field of a list element: missing, null or a string.
bool read_optional(const json::Value* v, std::optional<std::string>& out) {
  // Succeeds without touching `out`, so the caller's field stays empty.
  if (v == nullptr || v->is_null()) return true;
  // A wrong type fails the element and, through it, the whole list: a tone of 1 makes
  // read_findings return nothing.
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Reduces an object or a four-item array to the same four pointers, so one set of checks serves
// both shapes. Extra object keys are ignored, but an array of another length is refused.
std::optional<AssistantFinding> read_finding(const json::Value& v) {
  AssistantFinding f;
  const json::Value *label, *value, *tone, *sub;
  if (v.is_object()) {
    label = member(v, "label"), value = member(v, "value"), tone = member(v, "tone"),
    sub = member(v, "sub");
  } else if (v.is_array() && v.size() == 4) {
    // Position alone gives the meaning, so this order must match the senders' order. An unused
    // optional needs an explicit null, as in ["a","b","warn",null].
    label = &v[0], value = &v[1], tone = &v[2], sub = &v[3];
  } else {
    return std::nullopt;
  }
  if (!read_required(label, f.label) || !read_required(value, f.value) ||
      !read_optional(tone, f.tone) || !read_optional(sub, f.sub)) {
    return std::nullopt;
  }
  return f;
}

// Works like read_finding with three positions: ["b",null,"d"] gives label b, no status and detail
// d.
std::optional<AssistantStep> read_step(const json::Value& v) {
  AssistantStep s;
  const json::Value *label, *status, *detail;
  if (v.is_object()) {
    label = member(v, "label"), status = member(v, "status"), detail = member(v, "detail");
  } else if (v.is_array() && v.size() == 3) {
    label = &v[0], status = &v[1], detail = &v[2];
  } else {
    return std::nullopt;
  }
  if (!read_required(label, s.label) || !read_optional(status, s.status) ||
      !read_optional(detail, s.detail)) {
    return std::nullopt;
  }
  return s;
}

// Accepts whole JSON numbers from 0 to 4294967295. A number written as 1.0 is held as floating
// point, matches neither branch and reads as absent.
std::optional<std::uint32_t> whole_u32(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned comes first because is_number_integer is also true for unsigned values, and a huge
  // one would wrap when read as int64_t.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// Step, total and label must all read, or the progress is dropped as a whole. Other keys in the
// object are not carried over.
std::optional<PlaybookProgress> read_progress(const json::Value& card) {
  const auto* p = member(card, "progress");
  if (p == nullptr || !p->is_object()) return std::nullopt;
  auto step = whole_u32(member(*p, "step"));
  auto total = whole_u32(member(*p, "total"));
  auto label = string_member(*p, "label");
  if (!step || !total || !label) return std::nullopt;
  return PlaybookProgress{*step, *total, std::move(*label)};
}

std::string to_upper(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language. Under Turkish rules the i
  // in "wait_for_user" would become a dotted capital and the comparison with WAIT_FOR_USER would
  // fail.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<AssistantQuestion> read_question(const json::Value& v) {
  AssistantQuestion q;
  auto question = string_member(v, "question");
  auto header = string_member(v, "header");
  if (!question || !header) return std::nullopt;
  q.question = std::move(*question);
  q.header = std::move(*header);
  // A value that is not a boolean, such as "yes", is ignored and leaves the choice absent.
  if (const auto* m = member(v, "multiSelect"); m != nullptr && m->is_boolean()) {
    q.multi_select = m->get<bool>();
  }
  if (const auto* options = member(v, "options"); options != nullptr && options->is_array()) {
    // Created before the loop, so an array whose entries are all unusable still gives an empty
    // list instead of no options.
    q.options.emplace();
    for (const auto& o : *options) {
      auto label = string_member(o, "label");
      auto description = string_member(o, "description");
      // Skips just the incomplete option, unlike findings and steps, where one bad element drops
      // the list.
      if (label && description) q.options->push_back({std::move(*label), std::move(*description)});
    }
  }
  // Presence of the key is enough: even "text_input":null asks for a text field, with both of its
  // members absent.
  if (const auto* input = member(v, "text_input")) {
    q.text_input =
        AssistantTextInput{string_member(*input, "placeholder"), string_member(*input, "default")};
  }
  if (const auto* input = member(v, "secure_input")) {
    // Without a secret_name the secure input is dropped and the question is kept.
    if (auto name = string_member(*input, "secret_name")) {
      q.secure_input = AssistantSecureInput{string_member(*input, "placeholder"), std::move(*name)};
    }
  }
  return q;
}

// The JSON candidate of the answer text, or nothing.
std::optional<std::string_view> json_candidate(std::string_view text) {
  constexpr std::string_view kFence = "```json";
  // A fence takes priority over bare braces. Once one is opened, its content is the sole
  // candidate, and an unclosed fence gives none even if braces follow. The returned view points
  // into `text`.
  if (auto open = text.find(kFence); open != std::string_view::npos) {
    const auto start = open + kFence.size();
    const auto close = text.find("```", start);
    if (close == std::string_view::npos) return std::nullopt;
    return tn::trim(text.substr(start, close - start));
  }
  // Spans from the first { to the last }, so prose around a single object is cut away. Text such
  // as "} then {" has them in the wrong order and gives nothing.
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::nullopt;
  return tn::trim(text.substr(first, last - first + 1));
}

std::optional<AssistantUiPayload> parse_tags(std::string_view text) {
  // [DONE] is searched through the whole text before [INFO], and both before the three-part form.
  // All text after the marker becomes the summary, which may be empty.
  for (std::string_view marker : {"[DONE]", "[INFO]"}) {
    if (auto at = text.find(marker); at != std::string_view::npos) {
      return AssistantInfoUi{marker == "[DONE]" ? "done" : "info",
                             std::string(tn::trim(text.substr(at + marker.size()))), std::nullopt};
    }
  }
  // Each part ends where the next marker begins, so all three markers are required. [ACTION: is
  // left open because the label sits inside the brackets: "[ACTION: Go]" gives "Go".
  auto situation = parse_between(text, "[SITUATION]", "[PLAN]");
  auto plan = parse_between(text, "[PLAN]", "[ACTION:");
  auto label = parse_between(text, "[ACTION:", "]");
  if (!situation || !plan || !label) return std::nullopt;
  AssistantSpaUi spa;
  spa.situation = std::move(*situation);
  spa.plan = std::move(*plan);
  // Tags have no way to ask for waiting, so the action is a run step.
  spa.action = {std::move(*label), AssistantActionType::RunStep};
  return spa;
}

}  // namespace

json::Ordered to_json(const AssistantUiPayload& card) {
  // The order of assignments below is the key order on the wire; a new key belongs at its field's
  // place.
  json::Ordered out = json::Ordered::object();
  if (const auto* spa = std::get_if<AssistantSpaUi>(&card)) {
    out["kind"] = spa->kind;
    out["situation"] = spa->situation;
    if (spa->findings) out["findings"] = list_json(*spa->findings, finding_json);
    if (spa->steps) out["steps"] = list_json(*spa->steps, step_json);
    if (spa->plan) out["plan"] = *spa->plan;
    json::Ordered action = json::Ordered::object();
    action["label"] = spa->action.label;
    action["type"] =
        spa->action.type == AssistantActionType::WaitForUser ? "WAIT_FOR_USER" : "RUN_STEP";
    out["action"] = std::move(action);
    if (spa->progress) out["progress"] = progress_json(*spa->progress);
    if (spa->qr_data) out["qr_data"] = *spa->qr_data;
  } else if (const auto* uq = std::get_if<AssistantUserQuestionUi>(&card)) {
    out["kind"] = uq->kind;
    out["questions"] = list_json(uq->questions, question_json);
    if (uq->progress) out["progress"] = progress_json(*uq->progress);
  } else {
    // The two checks above leave this form. Another alternative added to the variant needs its own
    // branch, or this std::get throws.
    const auto& info = std::get<AssistantInfoUi>(card);
    out["kind"] = info.kind;
    out["summary"] = info.summary;
    if (info.progress) out["progress"] = progress_json(*info.progress);
  }
  return out;
}

std::optional<std::vector<AssistantFinding>> read_findings(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<AssistantFinding> out;
  for (const auto& element : value) {
    auto f = read_finding(element);
    // One unreadable element discards those already read. An empty array never gets here and
    // returns an empty list, which differs from absent.
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

std::optional<std::vector<AssistantStep>> read_steps(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<AssistantStep> out;
  for (const auto& element : value) {
    auto s = read_step(element);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::string> parse_between(std::string_view text, std::string_view start,
                                         std::string_view end) {
  const auto at = text.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  // The search for `end` starts after `start`, so an earlier `end` is ignored. Adjacent markers
  // give an empty string, not an absent one.
  const auto from = at + start.size();
  const auto to = text.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(tn::trim(text.substr(from, to - from)));
}

std::optional<AssistantUiPayload> parse_assistant_ui_json(const json::Value& value) {
  auto kind_text = string_member(value, "kind");
  if (!kind_text) return std::nullopt;
  // Matching ignores case, and the lowered text is what info cards store: "Done" is returned as
  // "done".
  const std::string kind = tn::to_lower(*kind_text);
  // Read once for all forms; a malformed progress does not reject the card.
  auto progress = read_progress(value);
  if (kind == "spa") {
    AssistantSpaUi spa;
    auto situation = string_member(value, "situation");
    if (!situation) return std::nullopt;
    const auto* action = member(value, "action");
    if (action == nullptr) return std::nullopt;
    auto label = string_member(*action, "label");
    if (!label) return std::nullopt;
    spa.situation = std::move(*situation);
    spa.action.label = std::move(*label);
    if (auto type = string_member(*action, "type")) {
      // Any other type, or one that is not a string, keeps the default RunStep.
      if (to_upper(*type) == "WAIT_FOR_USER") spa.action.type = AssistantActionType::WaitForUser;
    }
    spa.plan = string_member(value, "plan");
    spa.qr_data = string_member(value, "qr_data");
    // An unreadable list leaves the field absent and the card intact.
    if (const auto* f = member(value, "findings")) spa.findings = read_findings(*f);
    if (const auto* s = member(value, "steps")) spa.steps = read_steps(*s);
    spa.progress = std::move(progress);
    return spa;
  }
  if (kind == "user_question") {
    AssistantUserQuestionUi uq;
    // If questions is missing or not an array, the card is still returned with an empty list.
    if (const auto* questions = member(value, "questions");
        questions != nullptr && questions->is_array()) {
      for (const auto& q : *questions) {
        if (auto read = read_question(q)) uq.questions.push_back(std::move(*read));
      }
    }
    uq.progress = std::move(progress);
    return uq;
  }
  if (kind == "done" || kind == "info") {
    auto summary = string_member(value, "summary");
    if (!summary) return std::nullopt;
    return AssistantInfoUi{kind, std::move(*summary), std::move(progress)};
  }
  return std::nullopt;
}

std::optional<AssistantUiPayload> parse_assistant_ui(std::string_view text) {
  // Fenced content may be an array or a bare value, so the brace is checked before parsing.
  if (auto candidate = json_candidate(text); candidate && candidate->starts_with('{')) {
    if (auto parsed = json::parse(*candidate, json::Duplicates::LastWins)) {
      if (auto card = parse_assistant_ui_json(*parsed)) return card;
    }
  }
  // Reached after every JSON failure, including valid JSON of an unknown kind, so tags elsewhere
  // in the text can still give a card.
  return parse_tags(text);
}

}  // namespace zarn::commands::agent
