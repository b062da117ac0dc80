/*
 * Turns a recovery code with its parameters into an English sentence, JSON or an Error, and back
 * again from the last two. A message is built with make and with; to_error renders its sentence
 * and attaches the message as payload, so from_error can return code and parameters after the
 * error was wrapped. The wording is in one table searched by code, which render_en fills in. A
 * code without a row is shown as itself, except "restore_failed", whose text is its detail.
 */
#include "app/change_safety/message.hpp"

#include <utility>

#include "zarn-tools/text/text.hpp"

namespace zarn::safety::message {
namespace {

// Carries the whole message inside an Error, so nobody has to parse the English text to learn the
// code.
struct Payload final : ErrorPayload {
  explicit Payload(RecoveryMessage m) : message(std::move(m)) {}
  RecoveryMessage message;
};

struct Sentence {
  std::string_view code;
  std::string_view text;  // {name} stands for a parameter
};

// Searched from the top and the first match wins, so codes must be unique. A name in braces must
// equal the parameter name the caller passes, as a name that is not found renders as nothing.
constexpr Sentence kSentences[] = {
    {"restored", "Restored {path}."},
    {"moved_back", "Moved it back to {path}."},
    {"restored_file", "Restored {path} to how it was before."},
    {"removed_created",
     "Removed {path}. A copy was kept in Zarn's saved copies for up to 30 days (the oldest go "
     "sooner once they take more than 2 GB)."},
    {"restored_setting", "Restored {key} to its previous value."},
    {"session_busy", "Wait for Zarn to finish before restoring."},
    {"change_not_found", "That change could not be found."},
    {"wrong_session", "That change belongs to a different session."},
    {"already_restored", "This change was already restored."},
    {"not_auto_recoverable", "Zarn cannot restore this change automatically."},
    {"path_not_absolute", "Path must be absolute: {path}"},
    {"protected_path", "Refusing to touch a protected path ({label})."},
    {"item_missing",
     "The item is no longer at {path}; it was moved or deleted after Zarn's change."},
    {"item_missing_trash", "It is no longer in the Trash, so Zarn cannot put it back."},
    {"item_missing_recycle_bin",
     "It is no longer in the Recycle Bin (it was emptied, or the item was deleted from it), so "
     "Zarn cannot put it back."},
    {"item_changed", "The item at {path} changed after Zarn's change; refusing to move it."},
    {"destination_occupied", "Something now exists at {path}; Zarn will not overwrite it."},
    {"destination_rebuilt",
     "The app has already made a fresh copy, so nothing is lost; the old one is still in the "
     "Trash."},
    {"folder_missing", "The folder {path} no longer exists."},
    {"file_missing", "The file {path} no longer exists; there is nothing to remove."},
    {"file_changed_remove", "The file changed after Zarn's change; refusing to remove it."},
    {"unknown_domain", "Zarn does not know how to restore settings of type '{domain}'."},
    {"setting_changed", "The setting changed again after Zarn's change; refusing to overwrite it."},
    {"restore_unconfirmed",
     "{path} did not show up in its folder in time, so Zarn did not report it as restored."},
    {"admin_declined",
     "The user chose No in the Windows administrator window, so nothing was undone."},
    {"file_changed_overwrite", "The file changed after Zarn's change; refusing to overwrite it."},
    {"only_files_in_place", "Only files can be restored in place."},
    {"saved_copy_wrong_path", "The saved copy belongs to a different path."},
    {"saved_copy_unavailable", "The saved copy is no longer available."},
    {"saved_copy_damaged", "The saved copy is damaged."},
    {"invalid_quarantine_id", "Invalid quarantine id."},
};

// Strings are used bare, since dumping them would add quotes and escapes; other JSON values are
// dumped, so the number 42 gives "42".
std::string param_text(const RecoveryMessage& m, std::string_view name) {
  auto it = m.params.find(std::string(name));
  if (it == m.params.end()) return {};
  if (it->second.is_string()) return it->second.get<std::string>();
  return json::dump(it->second);
}

// One pass over the template: inserted values are not scanned again, so a path that contains
// "{label}" stays as it is. In "Restored {path}." the braces are at 9 and 14, the name is the 4
// characters from 10, and copying goes on at 15 with the full stop. A "{" without a closing "}" is
// copied like other text.
std::string fill(std::string_view tmpl, const RecoveryMessage& m) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      auto close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        out += param_text(m, tmpl.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace

RecoveryMessage RecoveryMessage::make(std::string_view code) {
  return RecoveryMessage{std::string(code), {}};
}

// Works on a temporary and moves it on, so calls can be chained; a named message has to be passed
// through std::move first.
RecoveryMessage RecoveryMessage::with(std::string_view name, std::string_view value) && {
  params[std::string(name)] = tools::text::from_utf8_lossy(value);
  return std::move(*this);
}

RecoveryMessage RecoveryMessage::with(std::string_view name,
                                      const std::filesystem::path& value) && {
  // The path's raw bytes may not be UTF-8; the overload above repairs them before they are stored.
  return std::move(*this).with(name, std::string_view(value.native()));
}

RecoveryMessage RecoveryMessage::failed(std::string_view detail) {
  return make("restore_failed").with("detail", detail);
}

RecoveryMessage RecoveryMessage::from_error(const Error& error) {
  // The message comes back as it was attached; context added by wrapping is in the error's text
  // but not in it.
  if (const auto* p = error.find_payload<Payload>()) return p->message;
  return failed(error.text());
}

std::string RecoveryMessage::to_json() const {
  try {
    json::Ordered out = json::Ordered::object();
    out["code"] = code;
    json::Ordered ps = json::Ordered::object();
    // Value and Ordered are different JSON types, so each value crosses over as text. The map's
    // order puts "label" before "path".
    for (const auto& [name, value] : params) ps[name] = json::Ordered::parse(json::dump(value));
    out["params"] = std::move(ps);
    return json::dump(out);
  } catch (...) {
    // The fallback is the plain sentence, so the result is then not a JSON object.
    return render_en(*this);
  }
}

std::optional<RecoveryMessage> RecoveryMessage::from_json(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = parsed->find("code");
  if (code == parsed->end() || !code->is_string()) return std::nullopt;
  RecoveryMessage m = make(code->get<std::string>());
  // Absent "params" leaves the map empty, and other top-level keys are ignored.
  if (auto ps = parsed->find("params"); ps != parsed->end()) {
    if (!ps->is_object()) return std::nullopt;
    // Values keep their JSON type here, while with() stores strings only; param_text copes with
    // both.
    for (const auto& [name, value] : ps->items()) m.params[name] = value;
  }
  return m;
}

Error to_error(RecoveryMessage message) {
  // The sentence has to be rendered before the next line moves the message away.
  Error e{render_en(message)};
  e.payload = std::make_shared<const Payload>(std::move(message));
  return e;
}

Error refuse(std::string_view code) { return to_error(RecoveryMessage::make(code)); }

Error refuse_with(std::string_view code, std::string_view name, std::string_view value) {
  return to_error(RecoveryMessage::make(code).with(name, value));
}

Error refuse_with(std::string_view code, std::string_view name,
                  const std::filesystem::path& value) {
  return to_error(RecoveryMessage::make(code).with(name, value));
}

std::string render_en(const RecoveryMessage& message) {
  // The detail is the entire sentence, so this code needs no row; without a detail the result is
  // empty.
  if (message.code == "restore_failed") return param_text(message, "detail");
  for (const auto& s : kSentences)
    if (s.code == message.code) return fill(s.text, message);
  return message.code;
}

}  // namespace zarn::safety::message
