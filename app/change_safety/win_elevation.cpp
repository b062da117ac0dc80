/*
 * Reads and checks the settings for steps that need administrator rights, words their outcomes for
 * the model, and takes a finished step's result into local records. Start-up, the lazy getter and
 * the defaults share one parser, and the process-wide settings live in a single set-once cell. A
 * finished step goes through adopt_done, which brings saved copies into the quarantine before an
 * undo that depends on them may stay automatic. Deciding whether an undo needs elevation takes
 * only its plan and the protected path.
 */
#include "app/change_safety/win_elevation.hpp"

#include <fmt/format.h>

#include "app/change_safety/quarantine.hpp"
#include "app/llm/prompts.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/base/set_once.hpp"

namespace zarn::win_elevation {
namespace {

constexpr std::string_view kModeName = "ZARN_WIN_ELEVATION";
// After the name come the default, the lowest and the highest accepted value: a connect timeout of
// 1 is refused, 2 is accepted.
constexpr env::SettingSpec kConnectSpec{"ZARN_WIN_ELEVATION_CONNECT_TIMEOUT_SECONDS", 20, 2, 120};
constexpr env::SettingSpec kRequestSpec{"ZARN_WIN_ELEVATION_REQUEST_MAX_BYTES", 65536, 1024,
                                        1048576};
constexpr env::SettingSpec kGraceSpec{"ZARN_WIN_ELEVATION_EXIT_GRACE_SECONDS", 5, 1, 60};

// The function-local static is built on first use, so the cell is ready whichever caller comes
// first.
SetOnce<Settings>& settings_cell() {
  static SetOnce<Settings> cell;
  return cell;
}

std::string with_manual_steps(std::string sentence, std::string_view manual_steps) {
  // This is only a view, so it is formatted into the sentence while the caller's text is still
  // alive.
  std::string_view steps = env::trim_unicode_space(manual_steps);
  if (!steps.empty()) sentence += fmt::format(" Manual steps: {}", steps);
  return sentence;
}

}  // namespace

// ---- settings ----

std::expected<Settings, std::string> Settings::from_getter(const env::Lookup& lookup) {
  // Errors are gathered instead of returned at the first one, so two bad values are reported in
  // one message.
  std::vector<std::string> errors;
  Settings s;
  if (auto raw = lookup(kModeName)) {
    std::string_view mode = env::trim_unicode_space(*raw);
    // The match is exact after trimming: " off " gives "off", while "Off" is an error. A blank
    // value counts as unset and keeps the struct's default.
    if (mode == "prompt" || mode == "off") {
      s.mode = std::string(mode);
    } else if (!mode.empty()) {
      errors.push_back(
          fmt::format("{} must be \"prompt\" or \"off\" (got \"{}\")", kModeName, mode));
    }
  }
  // Pairs each numeric spec with the member it fills, so one loop reads them all. The pointers
  // refer to the local s and are used before it is returned.
  struct Field {
    const env::SettingSpec* setting;
    std::uint32_t* into;
  } fields[] = {{&kConnectSpec, &s.connect_timeout_seconds},
                {&kRequestSpec, &s.request_max_bytes},
                {&kGraceSpec, &s.exit_grace_seconds}};
  for (const auto& f : fields) {
    auto v = env::read_setting(lookup, *f.setting);
    if (v) {
      *f.into = *v;
    } else {
      errors.push_back(v.error());
    }
  }
  // One error is enough to withhold the whole struct, so a caller never gets partly read settings.
  if (errors.empty()) return s;
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return std::unexpected(joined);
}

// The unchecked dereference relies on parsing without any variables giving no error; a new setting
// must keep that true.
Settings Settings::defaults() { return *from_getter(env::no_environment); }

std::expected<void, std::string> init_settings() {
  auto read = Settings::from_getter(env::environment);
  if (!read) return std::unexpected(read.error());
  settings_cell().set(*read);
  return {};
}

const Settings& settings() {
  // The fallback replaces the settings as a whole, not field by field: one value out of range also
  // sets aside the valid ones.
  return settings_cell().get_or_init([] {
    auto read = Settings::from_getter(env::environment);
    return read ? *read : Settings::defaults();
  });
}

// ---- prompts and errors ----

std::string_view to_string(AdminPrompt prompt) {
  return prompt == AdminPrompt::Consent ? "consent" : "credentials";
}

// The branch is chosen at compile time for each alternative. The last one is unnamed and takes
// StepFailed; an alternative added later would land there too and must have a detail member to
// compile.
std::string ElevateError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SwitchedOff>) {
          return "administrator steps are switched off";
        } else if constexpr (std::is_same_v<T, Declined>) {
          return "the user declined the Windows administrator prompt";
        } else if constexpr (std::is_same_v<T, CouldNotStart>) {
          return fmt::format("the administrator helper could not start: {}", e.detail);
        } else if constexpr (std::is_same_v<T, ConnectTimeout>) {
          return "the administrator helper did not connect in time";
        } else if constexpr (std::is_same_v<T, PeerRejected>) {
          return fmt::format("the pipe peer was rejected: {}", e.detail);
        } else if constexpr (std::is_same_v<T, ExitedWithoutAnswer>) {
          return "the administrator helper exited without an answer";
        } else if constexpr (std::is_same_v<T, AnswerTimeout>) {
          return "the administrator helper did not answer in time";
        } else if constexpr (std::is_same_v<T, Protocol>) {
          return fmt::format("administrator helper protocol error: {}", e.detail);
        } else if constexpr (std::is_same_v<T, Refused>) {
          return fmt::format("the administrator helper refused ({}): {}", e.code, e.message);
        } else {
          return fmt::format("the administrator step failed: {}", e.detail);
        }
      },
      value);
}

// ---- notes ----

std::string not_run_note(std::string_view reason, std::string_view manual_steps) {
  // The text promises that nothing was changed, so it fits only failures known to come before the
  // step ran. Where that is uncertain, partly_done_note is the matching one.
  return with_manual_steps(
      fmt::format(
          "Not run: Zarn could not run this step as administrator ({}), so nothing was changed. "
          "Do not try another way (no runas or similar helper, no `sc`, `net` or PowerShell "
          "variant of the same change) and do not ask for another approval for it. Mention this "
          "skipped step once in your final message, in the user's language, and carry on with "
          "every other step that does not need administrator rights.",
          reason),
      manual_steps);
}

std::string partly_done_note(std::string_view reason, std::string_view manual_steps) {
  // Asks for a look at the current state first, because the change may already have taken effect.
  return with_manual_steps(
      fmt::format(
          "The step may be partly done: Zarn sent it to the administrator helper but did not get "
          "a clear answer ({}). Check the current state before trying anything else, do not retry "
          "the same change another way (no runas or similar helper, no `sc`, `net` or PowerShell "
          "variant) and do not ask for another approval for it. Mention this once in your final "
          "message, in the user's language, saying it is not certain whether the change happened, "
          "and carry on with every other step that does not need administrator rights.",
          reason),
      manual_steps);
}

std::string declined_note(std::string_view language, std::string_view manual_steps) {
  std::string note =
      "Action declined at the Windows prompt: the user chose No in the Windows administrator "
      "window (or it closed without an answer), so nothing was changed. That is their own "
      "decision, not an error: do not retry this step, do not start it again and do not ask for "
      "another approval for it. Mention it once in your final message, in the user's language, "
      "and give the manual steps once.";
  // Added before the manual steps, so for "es" the language sentence comes first and the steps
  // close the note.
  if (language != "en")
    note += fmt::format(" Answer in {} from here on.", agent::prompts::language_label(language));
  return with_manual_steps(std::move(note), manual_steps);
}

// ---- results ----

Backup Backup::from_entry(std::string_view entry_id, std::string_view metadata_json,
                          std::string_view content) {
  // The id and metadata are kept as given; checking them is left to the import in adopt_done.
  return Backup{std::string(entry_id), std::string(metadata_json), digest::base64_encode(content)};
}

std::expected<std::string, std::string> Backup::bytes() const {
  auto decoded = digest::base64_decode(content_base64);
  if (!decoded) return std::unexpected(decoded.error().text());
  return *decoded;
}

tools::ToolResult adopt_done(ElevatedToolResult done,
                             const std::filesystem::path& quarantine_root) {
  // Only the result member is moved out, so done.backups can still be searched below.
  tools::ToolResult result = std::move(done.result);
  for (auto& change : result.changes) {
    // An object gets the mark, overwriting an earlier false, and null becomes a new object holding
    // just the mark. Text or an array has no place for a key and stays as it is.
    if (change.after.is_object()) {
      change.after["ran_as_administrator"] = true;
    } else if (change.after.is_null()) {
      change.after = json::Value{{"ran_as_administrator", true}};
    }
    // Only an automatic undo that restores a file depends on a saved copy; the rest skip the
    // import. Both pointers look into change.recovery, so they must not be used once it is
    // replaced.
    const auto* automatic = std::get_if<tools::Recovery::Auto>(&change.recovery.value);
    if (automatic == nullptr) continue;
    const auto* restore = std::get_if<tools::RecoveryPlan::RestoreFile>(&automatic->plan.value);
    if (restore == nullptr) continue;
    bool imported = false;
    for (const auto& backup : done.backups) {
      if (backup.entry_id != restore->quarantine_id) continue;
      auto content = backup.bytes();
      // The order matters: the content is read only after decoding succeeded. If either step
      // fails, imported stays false.
      imported = content.has_value() && safety::quarantine::import_entry(
                                            quarantine_root, backup.entry_id, backup.metadata_json,
                                            *content, restore->original_path)
                                            .has_value();
      // The first backup with the id decides, even when its import failed; a later duplicate is
      // not tried.
      break;
    }
    // Without its saved copy the automatic undo would fail later: offer the
    // user the manual way instead.
    if (!imported) change.recovery = tools::Recovery::guided();
  }
  return result;
}

// Domains are compared exactly, so "DNS" does not match, while the path goes through same_path.
// Other plan kinds give false even when they name the protected path.
bool plan_needs_elevation(const tools::RecoveryPlan& plan, std::string_view protected_path) {
  if (const auto* set = std::get_if<tools::RecoveryPlan::SetValue>(&plan.value)) {
    return set->domain == "dns" || set->domain == "time_sync" || set->domain == "printer_state" ||
           set->domain == "service_startup";
  }
  if (const auto* restore = std::get_if<tools::RecoveryPlan::RestoreFile>(&plan.value))
    return same_path(restore->original_path, protected_path);
  return false;
}

// Compares spelling only: nothing is looked up on disk and ".." is not resolved. Slashes are
// turned before the end is trimmed, so "C:/Windows/" and "c:\windows" both become "c:\windows".
bool same_path(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view p) {
    std::string s(p);
    for (char& c : s)
      if (c == '/') c = '\\';
    while (!s.empty() && s.back() == '\\') s.pop_back();
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  return normal(a) == normal(b);
}

// ---- runners ----

std::expected<ElevatedToolResult, ElevateError> NoRunner::run_tool(std::string_view,
                                                                   const json::Value&) {
  return std::unexpected(ElevateError{ElevateError::SwitchedOff{}});
}

std::expected<json::Value, ElevateError> NoRunner::run_recovery(const tools::RecoveryPlan&,
                                                                std::optional<Backup>) {
  // The plan makes no difference here, and a backup handed in is dropped unread.
  return std::unexpected(ElevateError{ElevateError::SwitchedOff{}});
}

}  // namespace zarn::win_elevation
