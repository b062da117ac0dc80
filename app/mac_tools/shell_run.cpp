/*
 * Runs one shell command taken from a JSON input and turns the outcome into text, data and, where
 * the command may have changed something, a change record. The questions asked ahead of a run
 * (approval, recovery, refusal) all read the command through command_of. A run does not rely on
 * them having been asked: it makes its own plan, checks the refusal, calls the runner, chooses the
 * text, masks secrets and then shortens it. The runner is the one thing the object holds.
 */
#include "app/mac_tools/shell_run.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/llm/reply_language.hpp"
#include "app/mac_tools/command_reads.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

using tools::shell_policy::Os;

// The truncation note in execute_stoppable spells this number out, so the two have to change
// together.
constexpr std::size_t kMaxOutputBytes = 10000;
// Counted in characters and taken from the full masked text, for the change record.
constexpr std::size_t kExcerptChars = 500;
constexpr std::string_view kStoppedNote =
    "The command was stopped before it finished: this step was stopped, and the command and "
    "everything it started were ended.";

// Folders macOS guards with privacy permissions (lower case, tested in order).
constexpr std::string_view kPrivacyFragments[] = {"/library/cloudstorage",
                                                  "/library/mail",
                                                  "/library/messages",
                                                  "/library/calendars",
                                                  "/library/contacts",
                                                  "/library/safari",
                                                  "/library/homekit",
                                                  "/library/suggestions",
                                                  "/desktop",
                                                  "/documents",
                                                  "/downloads",
                                                  "/movies",
                                                  "/music",
                                                  "/pictures",
                                                  "photoslibrary",
                                                  "/.trash"};

// Added to the command's output, so it speaks to the reader of the tool result, who is to pass the
// steps on to the user.
constexpr std::string_view kPrivacyNote =
    "[macOS TCC denial detected. This is a privacy permission, not a filesystem permission. To "
    "fix:\n"
    "1. The user opens System Settings → Privacy & Security → Files and Folders → find Zarn → "
    "enable the relevant entry (e.g. Google Drive, Desktop, Documents). They may instead choose "
    "Full Disk Access.\n"
    "2. CRITICAL: the user must fully quit Zarn (Cmd+Q, not just close the window) and reopen it. "
    "TCC verdicts are cached for the lifetime of the running process — without a restart, this "
    "exact command will keep failing even though System Settings shows the grant.\n"
    "3. After Zarn reopens, ask them to come back to this chat and tell you to retry.\n"
    "When telling the user this, lead with the restart requirement — that's the step they're most "
    "likely to skip.]";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Judges the text of the command, not the files it reached: "cat ~/Documents/a.txt" matches
// "/documents" once lowered. One match is enough, so the order of the list does not affect the
// answer.
bool touches_privacy_folder(std::string_view command) {
  const std::string lower = ascii_lower(command);
  for (auto fragment : kPrivacyFragments)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

// Returns a pointer into input, valid as long as input lives and is not changed. Null stands for
// an input that is no object, a missing key or a value that is not a string; an empty string still
// counts as a command.
const std::string* command_of(const json::Value& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("command");
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Exactly two words with exact case are required, so "killall Dock Finder" or an added option does
// not qualify.
bool is_ui_app_restart(std::string_view command) {
  auto words = split_fields(command);
  return words.size() == 2 && words[0] == "killall" &&
         (words[1] == "Dock" || words[1] == "Finder" || words[1] == "SystemUIServer");
}

// An empty runner is replaced by the real shell_exec::run, so runner_ can be called without a
// test. Passing another one lets a caller stand in for the process.
ShellRun::ShellRun(Runner runner)
    : runner_(runner ? std::move(runner)
                     : Runner([](const shell_exec::ProcessSpec& p, const shell_exec::RunLimits& l,
                                 std::stop_token stop) { return shell_exec::run(p, l, stop); })) {}

// This wording promises what runs without approval, while safety_tier_for_input decides it; a
// change to one needs a look at the other.
std::string_view ShellRun::description() const {
  return "Execute a shell command via /bin/zsh -f -c (no startup files). Only read-only "
         "diagnostic commands run without approval; anything else (writes, deletes, sudo, pipes "
         "to other programs, unknown commands) requires user approval. A command starting with "
         "`sudo` runs with administrator rights after approval; macOS then asks the user for "
         "their password in its own window (Zarn never sees it).";
}

// The key "command" has to match the one command_of looks up. "reason" is requested here but not
// read by the methods below.
json::Value ShellRun::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "The shell command to execute"}}},
        {"reason",
         {{"type", "string"},
          {"description",
           "One plain sentence for a non-technical user, in their language: what this command "
           "changes, or that it only reads information (for example 'This only looks at your "
           "Wi-Fi settings; it changes nothing'), and why."}}}}},
      {"required", {"command", "reason"}}};
}

// A missing or malformed command falls to the stricter tier, as does a command the policy does not
// recognise as runnable on its own.
tools::SafetyTier ShellRun::safety_tier_for_input(const json::Value& input) const {
  const std::string* command = command_of(input);
  if (command != nullptr && tools::shell_policy::is_auto_runnable(*command, Os::MacOs))
    return tools::SafetyTier::SafeAction;
  return tools::SafetyTier::NeedsApproval;
}

// The first rule that fits wins, and Unknown is left for a command that none of them covers.
tools::RecoveryKind ShellRun::recovery_kind_for_input(const json::Value& input) const {
  const std::string* command = command_of(input);
  if (command == nullptr) return tools::RecoveryKind::Unknown;
  if (tools::shell_policy::is_auto_runnable(*command, Os::MacOs)) return tools::RecoveryKind::None;
  // Reached by commands that are not run automatically yet still change nothing, so they are
  // reported as reading rather than as unknown.
  if (tools::shell_policy::is_look_only(*command, Os::MacOs) || command_reads::only_reads(*command))
    return tools::RecoveryKind::ReadOnly;
  if (is_ui_app_restart(*command)) return tools::RecoveryKind::None;
  return tools::RecoveryKind::Unknown;
}

namespace {

// The prompt follows the current interface language, so it is built for each plan instead of being
// kept.
tools::shell_policy::ExecPlan plan_of(const std::string& command) {
  const std::string prompt =
      tools::shell_policy::admin_prompt(agent::reply_language::current_interface(), "Zarn");
  return tools::shell_policy::plan_execution_with_admin_prompt(command, Os::MacOs, prompt);
}

// Returns nullopt when the run may go on. A missing command is a failed Result, while a refusal by
// the plan is an ordinary result with the sentence in its output and data. plan may be null only
// together with command, which is why command is tested first.
std::optional<Result<tools::ToolResult>> refusal_of(const std::string* command,
                                                    const tools::shell_policy::ExecPlan* plan) {
  if (command == nullptr)
    return Result<tools::ToolResult>(fail("Missing required parameter: command"));
  if (plan->refusal)
    return tools::ToolResult{
        *plan->refusal, {}, json::Value{{"command", *command}, {"error", *plan->refusal}}};
  return std::nullopt;
}

}  // namespace

// Uses the same plan and refusal helpers as the run, so an early check and the run answer by the
// same rules.
std::optional<Result<tools::ToolResult>> ShellRun::check_input(const json::Value& input) const {
  const std::string* command = command_of(input);
  if (command == nullptr) return refusal_of(nullptr, nullptr);
  const auto plan = plan_of(*command);
  return refusal_of(command, &plan);
}

Result<tools::ToolResult> ShellRun::execute(const json::Value& input) const {
  // An empty stop token can never report a stop, so this run ends by itself, by a limit or by an
  // error.
  return execute_stoppable(input, {});
}

Result<tools::ToolResult> ShellRun::execute_stoppable(const json::Value& input,
                                                      std::stop_token stop) const {
  const std::string* found = command_of(input);
  // With a null command refusal_of always holds a value, so reading it without a test is valid.
  if (found == nullptr) return std::move(*refusal_of(nullptr, nullptr));
  const std::string command = *found;
  // The questions about the line are one judgement of it, asked before it
  // runs: it is read once, and the run holds nothing of the reading.
  std::optional<tools::work_budget::Judgement> judging(std::in_place, command);
  const auto plan = plan_of(command);
  if (auto refused = refusal_of(&command, &plan)) return std::move(*refused);
  // A command counts as a change unless one of these rules clears it. Restarting the Dock, for
  // example, leaves no record.
  const bool changes = !plan.auto_run && !is_ui_app_restart(command) &&
                       !tools::shell_policy::is_look_only(command, Os::MacOs) &&
                       !command_reads::only_reads(command);
  // Whatever asks about the line, such as the plan and the changes flag, has to stay above this
  // point.
  judging.reset();

  const bool admin = plan.kind == tools::shell_policy::ExecKind::MacAdmin;
  const shell_exec::ShellLimits limits = shell_exec::limits();
  // An administrator run has to get through the password window first, so it has a time limit of
  // its own.
  const std::chrono::seconds timeout = admin ? limits.admin_timeout : limits.timeout;
  shell_exec::ProcessSpec process;
  process.program = plan.program;
  process.args = plan.args;
  process.working_dir = tools::shell_policy::plan_working_dir();
  shell_exec::apply_plan_env(process, plan);
  auto ran = runner_(
      process, shell_exec::RunLimits{timeout, limits.output_max_bytes, limits.memory_max_bytes},
      stop);

  std::string text;
  // Stays empty when the run failed, which becomes null in the JSON and keeps that apart from exit
  // code 0.
  std::optional<std::int32_t> exit_code;
  // Both conditions are needed: a run that finished although a stop arrived late still reports its
  // own output.
  if (!ran && stop.stop_requested()) {
    text = std::string(kStoppedNote);
  } else if (!ran) {
    text = fmt::format("Failed to execute command: {}", ran.error().text());
  } else {
    exit_code = ran->exit;
    // A closed password window shows up as a non-zero exit with this text on stderr. The test is
    // limited to administrator runs, so that another command printing the same words keeps its
    // output.
    if (admin && ran->exit && *ran->exit != 0 &&
        tools::text::from_utf8_lossy(ran->stderr_bytes).find("User canceled") !=
            std::string::npos) {
      text = "User declined administrator access. The command was not executed.";
    } else {
      text = shell_exec::render(*ran, timeout, limits.output_max_bytes);
      // The error text alone is not enough, since it also comes from causes other than privacy
      // permissions; the command has to name a guarded folder as well.
      if (text.find("Operation not permitted") != std::string::npos &&
          touches_privacy_folder(command)) {
        text += "\n\n";
        text += kPrivacyNote;
      }
    }
  }
  // Masking comes before shortening, because a cut through the middle of a secret could leave a
  // piece the masking no longer recognises.
  const std::string full = tools::redact::redact_secrets(text);
  // Exactly 10000 bytes pass whole; from 10001 on the text is cut. The cut moves to a character
  // boundary, so it may keep slightly less, and the note is added on top of the limit.
  std::string output =
      full.size() > kMaxOutputBytes
          ? fmt::format("{}...\n\n(output truncated at 10000 chars)",
                        tools::text::truncate_at_char_boundary(full, kMaxOutputBytes))
          : full;
  json::Value exit_json = exit_code ? json::Value(*exit_code) : json::Value(nullptr);

  tools::ToolResult result{
      std::move(output), {}, json::Value{{"command", command}, {"exit_code", exit_json}}};
  // Depends on the judgement of the command, not on its outcome: a failed or stopped run is
  // recorded too, with a null exit code, since it may have done part of its work.
  if (changes) {
    // The change log keeps the command for good, so a password or token
    // typed into it is masked there as it is in the conversation.
    const std::string masked_command = tools::redact::redact_secrets(command);
    tools::ChangeRecord record;
    record.description = fmt::format("Executed shell command: {}", masked_command);
    record.target = tools::ChangeTarget{tools::ChangeTarget::Command{masked_command}};
    record.action = tools::ChangeAction::Ran;
    record.before = nullptr;
    // The excerpt comes from full, not from output, which was moved into the result above.
    record.after =
        json::Value{{"exit_code", exit_json},
                    {"output_excerpt",
                     tools::redact::redact_secrets(tools::text::first_chars(full, kExcerptChars))}};
    // No way back can be worked out for a free-form command, in line with the Unknown that
    // recovery_kind_for_input gives as its last answer.
    record.recovery = tools::Recovery::unknown();
    result.changes.push_back(std::move(record));
  }
  return result;
}

}  // namespace zarn::platform::macos::diagnostics
