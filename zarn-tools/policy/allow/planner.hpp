// Turns a proposed shell command into an execution plan (or a refusal),
// and answers the questions the shell tool and agent loop ask about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::shell_policy {

// The plan for one command. Only the sudo branch refuses; everything the
// policy cannot prove harmless is planned with auto_run false.
ExecPlan plan_execution_with_admin_prompt(std::string_view command, Os os,
                                          std::string_view admin_prompt_text);

// The Windows half of the planner: a cmd.exe or PowerShell plan, never a
// refusal. Explicit PowerShell runs its script without asking only when the
// read-only parser accepts it; cmd.exe commands when the auto-run test does.
ExecPlan plan_windows(std::string_view command);

// The credential check the PowerShell parser is given: a credential word or
// a credential-store or start-up-file violation in the text.
bool windows_credential_flagged(std::string_view text);

// The administrator prompt in "es", "zh" or (any other code) English, with
// every "{app}" replaced by `app`.
std::string admin_prompt(std::string_view language, std::string_view app);

// The prompt every plan made only to be judged uses: English, "Zarn".
const std::string& english_admin_prompt();

// do shell script "<command>" with prompt "<prompt>" with administrator privileges
std::string build_admin_osascript(std::string_view command, std::string_view prompt);
std::string applescript_escape(std::string_view text);

bool is_auto_runnable(std::string_view command, Os os);
// True for every command that begins with "sudo " (refused or not).
bool is_mac_admin_command(std::string_view command);

// The plan made with both per-thread relaxations on.
ExecPlan relaxed_plan(std::string_view command, Os os);
bool look_only_single(std::string_view command, Os os);
// As look_only_single; a simple for loop counts when every body does.
bool is_look_only(std::string_view command, Os os);

// The "Not run. ..." text that sends a plain file print to the file-read
// tool, or nothing.
std::optional<std::string> steer_to_read_tool(std::string_view command, Os os);

}  // namespace zarn::tools::shell_policy
