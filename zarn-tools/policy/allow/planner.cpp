#include "zarn-tools/policy/allow/planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/policy/allow/auto_run.hpp"
#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::shell_policy {
namespace {

constexpr std::string_view kEnglishPrompt =
    "{app} needs administrator rights to run this fix. macOS is asking for your Mac login "
    "password; {app} never sees it.";
constexpr std::string_view kSpanishPrompt =
    "{app} necesita permisos de administrador para aplicar esta solución. macOS pide tu "
    "contraseña de inicio de sesión del Mac; {app} nunca la ve.";
constexpr std::string_view kChinesePrompt =
    "{app} 需要管理员权限来执行这项修复。此密码窗口由 macOS 显示，{app} 不会看到您的密码。";

const std::vector<std::string> kKeptNames = {"HOME", "USER",   "LOGNAME", "TMPDIR",
                                             "LANG", "LC_ALL", "LC_CTYPE"};

std::vector<EnvPair> shell_env() {
  return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"TERM", "dumb"}};
}

ExecPlan plan_line(std::string_view command, Os os, std::string_view admin_prompt_text);
bool look_only_line(std::string_view command, Os os);

ExecPlan refused_plan(std::string_view command, std::string refusal) {
  ExecPlan plan;
  plan.command = std::string(command);
  plan.refusal = std::move(refusal);
  plan.kind = ExecKind::MacAdmin;
  return plan;
}

// An administrator run starts from the same small environment as an
// ordinary one: inheriting the app's whole environment would hand every
// variable of the app to a root shell.
ExecPlan admin_plan(std::string command, std::string_view prompt) {
  ExecPlan plan;
  plan.program = "/usr/bin/osascript";
  plan.args = {"-e", build_admin_osascript(command, prompt)};
  plan.command = std::move(command);
  plan.keep_env = kKeptNames;
  plan.env = shell_env();
  plan.clear_env = true;
  plan.kind = ExecKind::MacAdmin;
  return plan;
}

std::string text_to_run(std::string_view command, Os os, bool& auto_run) {
  auto_run = false;
  // A line the shell grammar cannot read whole is asked about, whatever
  // its words look like.
  if (os != Os::Windows && !command_walk::walked(command)->whole) return std::string(command);
  if (auto text = rewrite_auto(command, os)) {
    auto_run = true;
    return *text;
  }
  if (auto bodies = expand_for_loop(command)) {
    std::string joined;
    for (std::size_t i = 0; i < bodies->size(); ++i) {
      auto text = look_only_body_script((*bodies)[i], os);
      if (!text) return std::string(command);
      if (i > 0) joined += "; ";
      joined += *text;
    }
    return joined;
  }
  if (auto text = look_only_body_script_after_auto(command, os)) return *text;
  return std::string(command);
}

// A command of a program the catalogue says only looks, every word of
// which it only reads: told to the user as one that changes nothing.
bool simple_command_reads(const command_walk::SimpleCommand& c) {
  if (c.guessed || c.args_from_input || !c.find_action.empty() || !c.prefix.empty()) return false;
  if (c.program.from_variable || c.program.pattern || c.program.text != c.name) return false;
  for (const auto& r : c.redirects)
    if (command_walk::writes(r) && r.target.text != "/dev/null") return false;
  const catalogue::Entry* entry = catalogue::find(c.name);
  if (entry == nullptr) return false;
  std::vector<std::string_view> words;
  words.reserve(c.args.size());
  for (const auto& a : c.args) {
    // A word the shell makes up could turn into an option, but for the home.
    const bool home = a.text.starts_with("$HOME") || a.text.starts_with("${HOME}");
    if ((a.from_variable && !home) || (a.pattern && a.text.starts_with("-"))) return false;
    words.push_back(a.text);
  }
  const catalogue::Reading reading =
      catalogue::read(*entry, std::span<const std::string_view>(words));
  if (!reading.looks || reading.missing_value || reading.deletes_unnamed || reading.reads_input ||
      !reading.option.empty() || !reading.code_files.empty())
    return false;
  // What it reads, the verbs that chose the form (udisksctl info), and its
  // options with their values (tree -L 2, sort -k 2).
  std::size_t verbs = reading.verbs.empty() ? 0 : 1;
  for (char ch : reading.verbs) verbs += ch == ' ' ? 1 : 0;
  for (std::size_t i = 0; i < reading.words.size(); ++i) {
    const catalogue::Role role = reading.words[i].role;
    const bool value = reading.words[i].from > 0 || (i > 0 && words[i - 1].starts_with("-"));
    if (role == catalogue::Role::Name && !value && !words[i].starts_with("-") && verbs > 0) {
      --verbs;
      continue;
    }
    if (role != catalogue::Role::Read && role != catalogue::Role::None &&
        !(role == catalogue::Role::Name && value))
      return false;
  }
  return true;
}

// A line of programs that only read: what it would do is look, even where
// it still asks first (a walk of the whole home folder, a program the
// allow-lists do not carry).
bool reads_only(std::string_view command, Os os) {
  if (os == Os::Windows) return false;
  const auto walked = command_walk::walked(command);
  if (walked->opaque() || walked->commands.empty()) return false;
  return std::all_of(walked->commands.begin(), walked->commands.end(), simple_command_reads);
}

}  // namespace

const std::string& english_admin_prompt() {
  static const std::string kPrompt = admin_prompt("en", "Zarn");
  return kPrompt;
}

std::string admin_prompt(std::string_view language, std::string_view app) {
  std::string_view tpl = language == "zh"   ? kChinesePrompt
                         : language == "es" ? kSpanishPrompt
                                            : kEnglishPrompt;
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (tpl.substr(i).starts_with("{app}")) {
      out += app;
      i += 5;
    } else {
      out += tpl[i++];
    }
  }
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string build_admin_osascript(std::string_view command, std::string_view prompt) {
  return fmt::format("do shell script \"{}\" with prompt \"{}\" with administrator privileges",
                     applescript_escape(command), applescript_escape(prompt));
}

ExecPlan plan_execution_with_admin_prompt(std::string_view command, Os os,
                                          std::string_view admin_prompt_text) {
  // Too long or too involved to read: refused as the hard limits refuse it.
  if (auto refusal = work_budget::too_long(command)) return refused_plan(command, *refusal);
  work_budget::Judgement judgement(command);
  // An earlier question of the same judgement ran the budget out.
  if (work_budget::spent()) return refused_plan(command, work_budget::refusal());
  ExecPlan plan = plan_line(command, os, admin_prompt_text);
  if (work_budget::spent()) return refused_plan(command, work_budget::refusal());
  return plan;
}

namespace {

ExecPlan plan_line(std::string_view command, Os os, std::string_view admin_prompt_text) {
  if (os == Os::Windows) return plan_windows(command);
  if (os == Os::MacOs) {
    std::string_view lead = text_norm::trim_start(command);
    if (lead.size() > 4 && lead.starts_with("sudo ")) {
      auto rest = strip_sudo(command);
      if (!rest) return refused_plan(command, rest.error());
      return admin_plan(std::move(*rest), admin_prompt_text);
    }
  }
  ExecPlan plan;
  plan.program = os == Os::MacOs ? "/bin/zsh" : "/bin/sh";
  if (os == Os::MacOs) plan.args.push_back("-f");
  plan.command = text_to_run(command, os, plan.auto_run);
  plan.args.push_back("-c");
  plan.args.push_back(plan.command);
  plan.keep_env = kKeptNames;
  plan.env = shell_env();
  plan.clear_env = true;
  plan.kind = ExecKind::PosixShell;
  return plan;
}

}  // namespace

bool is_auto_runnable(std::string_view command, Os os) {
  return plan_execution_with_admin_prompt(command, os, english_admin_prompt()).auto_run;
}

bool is_mac_admin_command(std::string_view command) {
  return plan_execution_with_admin_prompt(command, Os::MacOs, english_admin_prompt()).kind ==
         ExecKind::MacAdmin;
}

ExecPlan relaxed_plan(std::string_view command, Os os) {
  argv_policy::Relaxed relaxed;
  return plan_execution_with_admin_prompt(command, os, english_admin_prompt());
}

bool look_only_single(std::string_view command, Os os) {
  if (work_budget::too_long(command)) return false;
  work_budget::Judgement judgement(command);
  if (work_budget::spent()) return false;
  const bool looks = is_auto_runnable(command, os) || relaxed_plan(command, os).auto_run ||
                     look_only_form(command, os) || reads_only(command, os);
  return looks && !work_budget::spent();
}

bool is_look_only(std::string_view command, Os os) {
  if (work_budget::too_long(command)) return false;
  work_budget::Judgement judgement(command);
  if (work_budget::spent()) return false;
  return look_only_line(command, os) && !work_budget::spent();
}

namespace {

bool look_only_line(std::string_view command, Os os) {
  if (os != Os::Windows) {
    if (auto bodies = expand_for_loop(command)) {
      for (const auto& body : *bodies)
        if (!look_only_single(body, os)) return false;
      return true;
    }
  }
  return look_only_single(command, os);
}

}  // namespace

std::optional<std::string> steer_to_read_tool(std::string_view command, Os os) {
  if (is_auto_runnable(command, os)) return std::nullopt;
  ExecPlan plan = argv_policy::with_roots_off(
      [&] { return plan_execution_with_admin_prompt(command, os, english_admin_prompt()); });
  if (!plan.auto_run) return std::nullopt;
  if (plan.command.find_first_of("&;|") != std::string::npos) return std::nullopt;
  std::string_view text = text_norm::trim_start(plan.command);
  std::size_t end = 0;
  while (end < text.size() && !text_norm::is_white_space(text_norm::next_char(text, end).cp))
    end += text_norm::next_char(text, end).len;
  std::string_view word = text.substr(0, end);
  if (auto slash = word.find_last_of("/\\"); slash != std::string_view::npos)
    word = word.substr(slash + 1);
  std::string name = text_norm::to_lower(word);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name != "gc" && name != "cat" && name != "head" && name != "tail" && name != "type" &&
      name != "get-content")
    return std::nullopt;
  return fmt::format(
      "Not run. To look at a file's contents use `{}` with the file's full path and a "
      "one-sentence `reason`: it reads the file and asks the user first when the file is outside "
      "the system log folders. Do not use cat, type or Get-Content for this.",
      os == Os::Windows ? "win_read_file" : "mac_read_file");
}

}  // namespace zarn::tools::shell_policy
