// What surrounds a tool step or an undo run with Windows administrator
// rights: its settings, errors, notes for the model and adoption of results.
// No administrator helper exists on this system: the only runner refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/tool.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::win_elevation {

// ---- settings ----

struct Settings {
  std::string mode = "prompt";  // "prompt" or "off"
  std::uint32_t connect_timeout_seconds = 20;
  std::uint32_t request_max_bytes = 65536;
  std::uint32_t exit_grace_seconds = 5;

  // All four are read; the messages of the invalid ones are joined with "; ".
  static std::expected<Settings, std::string> from_getter(const env::Lookup& lookup);
  static Settings defaults();
};

// Start-up: reads the environment and keeps the result process-wide (the
// first value wins); an invalid setting returns its message and stops the start.
std::expected<void, std::string> init_settings();
// The process-wide settings; read now (defaults when invalid) if start-up
// has not set them.
const Settings& settings();

// ---- prompts and errors ----

// The Windows prompt that follows an approval: "consent" or "credentials".
enum class AdminPrompt : std::uint8_t { Consent, Credentials };
std::string_view to_string(AdminPrompt prompt);

struct ElevateError {
  struct SwitchedOff {};
  struct Declined {};
  struct CouldNotStart {
    std::string detail;
  };
  struct ConnectTimeout {};
  struct PeerRejected {
    std::string detail;
  };
  struct ExitedWithoutAnswer {};
  struct AnswerTimeout {};
  struct Protocol {
    std::string detail;
  };
  struct Refused {
    std::string code;
    std::string message;
  };
  struct StepFailed {
    std::string detail;
  };
  using Variant = std::variant<SwitchedOff, Declined, CouldNotStart, ConnectTimeout, PeerRejected,
                               ExitedWithoutAnswer, AnswerTimeout, Protocol, Refused, StepFailed>;

  Variant value;

  std::string text() const;
};

// ---- notes for the model ----

// Each adds " Manual steps: {}" when the trimmed steps are not empty.
std::string not_run_note(std::string_view reason, std::string_view manual_steps);
std::string partly_done_note(std::string_view reason, std::string_view manual_steps);
// Adds " Answer in {language} from here on." unless the code is exactly "en".
std::string declined_note(std::string_view language, std::string_view manual_steps);

// ---- results of elevated steps ----

// A saved copy travelling to the helper and back.
struct Backup {
  std::string entry_id;
  std::string metadata_json;
  std::string content_base64;  // standard alphabet, padded

  static Backup from_entry(std::string_view entry_id, std::string_view metadata_json,
                           std::string_view content);
  // The decoded content, or the decoder's error text.
  std::expected<std::string, std::string> bytes() const;
};

struct ElevatedToolResult {
  tools::ToolResult result;
  std::vector<Backup> backups;
};

// Takes a finished elevated step into the journal's terms: every change's
// `after` notes "ran_as_administrator", and each "restore_file" undo's saved
// copy is imported into the quarantine at `quarantine_root`; an undo whose
// copy cannot be brought back becomes guided.
tools::ToolResult adopt_done(ElevatedToolResult done, const std::filesystem::path& quarantine_root);

// Whether undoing `plan` needs administrator rights: the system settings
// plans (dns, time_sync, printer_state, service_startup) and restoring the
// protected file (the Windows hosts file).
bool plan_needs_elevation(const tools::RecoveryPlan& plan, std::string_view protected_path);

// Windows path equality: "/" as "\", trailing separators and ASCII case ignored.
bool same_path(std::string_view a, std::string_view b);

// ---- runners ----

// Runs a tool call or an undo as administrator. The undo's outcome is the
// recovery engine's message as JSON {"code", "params"}.
class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  virtual std::expected<ElevatedToolResult, ElevateError> run_tool(std::string_view tool_name,
                                                                   const json::Value& input) = 0;
  virtual std::expected<json::Value, ElevateError> run_recovery(const tools::RecoveryPlan& plan,
                                                                std::optional<Backup> backup) = 0;
};

// The runner of this system: every step fails at once with SwitchedOff and
// nothing is started or changed.
class NoRunner final : public ElevatedRunner {
 public:
  std::expected<ElevatedToolResult, ElevateError> run_tool(std::string_view tool_name,
                                                           const json::Value& input) override;
  std::expected<json::Value, ElevateError> run_recovery(const tools::RecoveryPlan& plan,
                                                        std::optional<Backup> backup) override;
};

}  // namespace zarn::win_elevation
