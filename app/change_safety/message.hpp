// The structured outcome or refusal of a recovery or quarantine step: a
// stable snake_case code with named parameters, sent to the window as JSON.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::safety::message {

struct RecoveryMessage {
  std::string code;
  std::map<std::string, json::Value> params;  // kept in ascending name order

  static RecoveryMessage make(std::string_view code);
  // Sets (or replaces) one parameter to a JSON string. A path is written in
  // its display form, invalid UTF-8 replaced.
  RecoveryMessage with(std::string_view name, std::string_view value) &&;
  RecoveryMessage with(std::string_view name, const std::filesystem::path& value) &&;
  RecoveryMessage with(std::string_view name, const char* value) && {
    return std::move(*this).with(name, std::string_view(value));
  }
  RecoveryMessage with(std::string_view name, const std::string& value) && {
    return std::move(*this).with(name, std::string_view(value));
  }

  // "restore_failed" with the detail.
  static RecoveryMessage failed(std::string_view detail);
  // The message an error holds (at any depth of its chain), else
  // "restore_failed" with the error's whole text as detail.
  static RecoveryMessage from_error(const Error& error);

  // {"code":…,"params":{…}} compact; never fails.
  std::string to_json() const;
  // Nothing unless an object with a string "code" and, when present, an
  // object "params"; a repeated key refuses the text.
  static std::optional<RecoveryMessage> from_json(std::string_view text);

  bool operator==(const RecoveryMessage&) const = default;
};

// The error form: its text is the English sentence, its payload the message.
Error to_error(RecoveryMessage message);
Error refuse(std::string_view code);
Error refuse_with(std::string_view code, std::string_view name, std::string_view value);
Error refuse_with(std::string_view code, std::string_view name, const std::filesystem::path& value);
inline Error refuse_with(std::string_view code, std::string_view name, const char* value) {
  return refuse_with(code, name, std::string_view(value));
}
inline Error refuse_with(std::string_view code, std::string_view name, const std::string& value) {
  return refuse_with(code, name, std::string_view(value));
}

// The English sentence of the message; an unknown code renders as itself.
std::string render_en(const RecoveryMessage& message);

}  // namespace zarn::safety::message
