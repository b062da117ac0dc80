// The Windows half of the planner: cmd.exe and PowerShell plans.
#include <algorithm>
#include <array>
#include <string>

#include "zarn-tools/policy/allow/auto_run.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/policy/windows/ps_parse.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::shell_policy {
namespace {

constexpr std::array<std::string_view, 41> kPowerShellAliases = {
    "%",    "&",     ".",     "?",     "gi",    "gp",     "gc",      "gl",     "ft",  "fl",  "ri",
    "rm",   "rd",    "ac",    "si",    "ni",    "mi",     "ci",      "mv",     "cp",  "sp",  "gci",
    "gps",  "gsv",   "gdr",   "sls",   "del",   "iex",    "icm",     "cpi",    "rni", "clc", "gwmi",
    "saps", "where", "rmdir", "erase", "start", "select", "measure", "foreach"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// Letters, one "-", letters or digits: Get-Process, Test-NetConnection.
bool cmdlet_shaped(std::string_view word) {
  std::size_t dash = word.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= word.size()) return false;
  std::string_view verb = word.substr(0, dash), noun = word.substr(dash + 1);
  return std::all_of(verb.begin(), verb.end(), ascii_letter) &&
         std::all_of(noun.begin(), noun.end(), ascii_alnum);
}

// The first word (up to white space) and the text after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  text = text_norm::trim_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    auto [c, n] = text_norm::next_char(text, end);
    if (text_norm::is_white_space(c)) break;
    end += n;
  }
  return {text.substr(0, end), text.substr(end)};
}

ExecPlan cmd_plan(std::string_view text, bool auto_run) {
  ExecPlan plan;
  plan.program = "cmd.exe";
  plan.args = {"/d", "/s", "/c", "\"" + std::string(text) + "\""};
  plan.command = std::string(text);
  plan.env = windows_env();
  plan.verbatim_args = true;
  plan.auto_run = auto_run;
  plan.kind = ExecKind::CmdExe;
  return plan;
}

ExecPlan powershell_plan(std::string_view text, bool auto_run) {
  ExecPlan plan;
  plan.program = "powershell.exe";
  plan.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(text)};
  plan.command = std::string(text);
  plan.env = windows_env();
  plan.auto_run = auto_run;
  plan.kind = ExecKind::PowerShell;
  return plan;
}

ExecPlan explicit_powershell(std::string_view command, std::string_view rest) {
  rest = text_norm::trim_start(rest);
  while (rest.starts_with('-') || rest.starts_with('/')) {
    auto [word, after] = first_word(rest);
    std::string option = text_norm::to_lower(word);
    if (option == "-command") {
      rest = after;
      break;
    }
    if (option != "-nologo" && option != "-noprofile" && option != "-noninteractive")
      return cmd_plan(command, false);
    rest = text_norm::trim_start(after);
  }
  std::string_view script = text_norm::trim(rest);
  if (script.empty()) return cmd_plan(command, false);
  bool candidate;
  if (script.size() >= 2 && script.front() == '"' && script.back() == '"') {
    script = script.substr(1, script.size() - 2);
    candidate = script.find('"') == std::string_view::npos;
  } else {
    candidate = !script.starts_with('"') && script.find("\\\"") == std::string_view::npos;
  }
  bool auto_run = candidate && ps_parse::read_only_script(script, windows_credential_flagged);
  return powershell_plan(script, auto_run);
}

bool powershell_shaped(std::string_view trimmed, std::string_view leader, std::string_view rest) {
  if (cmdlet_shaped(leader)) return true;
  if (std::find(kPowerShellAliases.begin(), kPowerShellAliases.end(), leader) !=
      kPowerShellAliases.end())
    return true;
  if (leader == "sc") {
    std::string verb = text_norm::to_lower(first_word(rest).first);
    if (verb != "query" && verb != "queryex") return true;
  }
  return trimmed.starts_with('$') || trimmed.starts_with('(') || trimmed.starts_with('[');
}

}  // namespace

bool windows_credential_flagged(std::string_view text) {
  return holds_credential_word(text_norm::to_lower(text)) ||
         sensitive::windows_command_violation(text).has_value();
}

ExecPlan plan_windows(std::string_view command) {
  std::string_view trimmed = text_norm::trim(command);
  auto [word, rest] = first_word(trimmed);
  std::string leader = text_norm::to_lower(word);
  if (leader == "pwsh" || leader == "pwsh.exe" || leader == "powershell" ||
      leader == "powershell.exe")
    return explicit_powershell(command, rest);
  if (powershell_shaped(trimmed, leader, rest)) return powershell_plan(command, false);
  if (leader == "cmd" || leader == "cmd.exe") {
    auto [flag, inner] = first_word(rest);
    inner = text_norm::trim(inner);
    if (text_norm::to_lower(flag) == "/c" && !inner.empty() && !inner.starts_with('"')) {
      if (auto text = rewrite_auto(inner, Os::Windows)) return cmd_plan(*text, true);
    }
  }
  if (auto text = rewrite_auto(command, Os::Windows)) return cmd_plan(*text, true);
  return cmd_plan(command, false);
}

}  // namespace zarn::tools::shell_policy
