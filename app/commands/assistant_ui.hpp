// The assistant card the message commands return beside a turn's answer: its
// records with their exact IPC form, and the parser that derives the card
// from the answer text (card-tool JSON, a JSON object, tag markers, or none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn-tools/base/json.hpp"

namespace zarn::commands::agent {

struct AssistantFinding {
  std::string label;
  std::string value;
  std::optional<std::string> tone;
  std::optional<std::string> sub;
};

struct AssistantStep {
  std::string label;
  std::optional<std::string> status;
  std::optional<std::string> detail;
};

enum class AssistantActionType { RunStep, WaitForUser };

struct AssistantCardAction {
  std::string label;
  AssistantActionType type = AssistantActionType::RunStep;
};

struct PlaybookProgress {
  std::uint32_t step = 0;
  std::uint32_t total = 0;
  std::string label;
};

struct AssistantSpaUi {
  std::string kind = "spa";
  std::string situation;
  std::optional<std::vector<AssistantFinding>> findings;
  std::optional<std::vector<AssistantStep>> steps;
  std::optional<std::string> plan;
  AssistantCardAction action;
  std::optional<PlaybookProgress> progress;
  std::optional<std::string> qr_data;
};

struct AssistantQuestionOption {
  std::string label;
  std::string description;
};

struct AssistantTextInput {
  std::optional<std::string> placeholder;
  std::optional<std::string> default_value;  // "default" on the wire
};

struct AssistantSecureInput {
  std::optional<std::string> placeholder;
  std::string secret_name;
};

struct AssistantQuestion {
  std::string question;
  std::string header;
  std::optional<std::vector<AssistantQuestionOption>> options;
  std::optional<AssistantTextInput> text_input;
  std::optional<AssistantSecureInput> secure_input;
  std::optional<bool> multi_select;  // "multiSelect" on the wire
};

struct AssistantUserQuestionUi {
  std::string kind = "user_question";
  std::vector<AssistantQuestion> questions;
  std::optional<PlaybookProgress> progress;
};

// The "done" and "info" forms.
struct AssistantInfoUi {
  std::string kind;
  std::string summary;
  std::optional<PlaybookProgress> progress;
};

using AssistantUiPayload = std::variant<AssistantSpaUi, AssistantUserQuestionUi, AssistantInfoUi>;

// Compact IPC form: "kind" first, keys in field order, absent optionals left
// out (a text input's placeholder and default, and a secure input's
// placeholder, are written as null instead).
json::Ordered to_json(const AssistantUiPayload& card);

// The whole list or nothing: the first element that does not read (as an
// object, or as a positional array of exactly one item per field) makes the
// list absent.
std::optional<std::vector<AssistantFinding>> read_findings(const json::Value& value);
std::optional<std::vector<AssistantStep>> read_steps(const json::Value& value);

// The card of an answer text, or nothing. Never fails; the text is not changed.
std::optional<AssistantUiPayload> parse_assistant_ui(std::string_view text);
// The card read from an already parsed JSON value, or nothing.
std::optional<AssistantUiPayload> parse_assistant_ui_json(const json::Value& value);
// The trimmed text between the first `start` and the first `end` after it.
std::optional<std::string> parse_between(std::string_view text, std::string_view start,
                                         std::string_view end);

}  // namespace zarn::commands::agent
