/*
 * Judges a tool call by its name and the strings in its input, and answers with a refusal text or
 * nothing. tool_input_violation picks one rule by tool name, and the first refusal that rule finds
 * is the answer. The path rules ask is_sensitive_path about the text and its other forms; moves
 * and secret writing also ask persistence_target about start-up places. Moves and reads consult
 * the real file system too, so their answer can depend on which links and folders exist.
 */
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::tools::sensitive {
namespace {

// `parts` must be lower case and match consecutive path components exactly. `what` is put after
// "is" in the refusal text, so it has to read as a noun phrase.
struct Persistence {
  std::vector<std::string_view> parts;
  std::string_view what;
};

// Rows are tried in order and before the file names below, so `~/.config/fish/config.fish` is
// reported as fish startup files, not by the `config.fish` entry. A one-part row such as
// `system32` matches at any depth.
const std::vector<Persistence>& persistence_locations() {
  static const std::vector<Persistence> kRows = {
      {{"library", "launchagents"}, "a macOS launch agents folder"},
      {{"library", "launchdaemons"}, "a macOS launch daemons folder"},
      {{"library", "startupitems"}, "macOS startup items"},
      {{"var", "spool", "cron"}, "the cron spool"},
      {{"var", "at"}, "the at-job spool"},
      {{".config", "autostart"}, "desktop autostart entries"},
      {{".config", "fish"}, "fish shell startup files"},
      {{".zshrc.d"}, "zsh startup files"},
      {{"start menu", "programs", "startup"}, "the Windows Startup folder"},
      {{"system32"}, "the Windows system folder"},
      {{".git", "hooks"}, "git hooks"},
  };
  return kRows;
}

// Each entry must equal a whole component, in lower case.
constexpr std::string_view kStartupNames[] = {".zshrc",
                                              ".cshrc",
                                              ".kshrc",
                                              ".zshenv",
                                              ".zlogin",
                                              ".bashrc",
                                              ".tcshrc",
                                              "crontab",
                                              "sudoers",
                                              ".zlogout",
                                              ".profile",
                                              ".xinitrc",
                                              ".zprofile",
                                              ".xprofile",
                                              ".bash_login",
                                              ".xsessionrc",
                                              "config.fish",
                                              "profile.ps1",
                                              ".bash_logout",
                                              ".bash_profile",
                                              ".bash_aliases",
                                              "microsoft.vscode_profile.ps1",
                                              "microsoft.powershell_profile.ps1"};
// Adding or removing a name fails the build until this count is changed with it.
static_assert(std::size(kStartupNames) == 23);
// The closing dot limits a match to suffixed variants: `.bashrc.local` matches, `.bashrcx` does
// not. `crontab` has no dot, so `crontab-old` matches as well.
constexpr std::string_view kStartupPrefixes[] = {".zshrc.", ".bashrc.", "crontab", "cron."};

// A missing field, a value of another type and an input that is not an object all give nullopt,
// which the rules take as nothing to judge.
std::optional<std::string> string_field(const json::Value& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Credential stores come before deletion, so a line that does both is refused for the credentials.
std::optional<std::string> shell_rule(const json::Value& input) {
  auto command = string_field(input, "command");
  if (!command) return std::nullopt;
  if (auto refusal = command_violation_depth(*command, 0)) return refusal;
  // The planned command can differ from the one given, for instance with sudo taken off, and it is
  // the planned text that would run.
  auto plan = shell_policy::plan_execution_with_admin_prompt(*command, shell_policy::Os::MacOs,
                                                             shell_policy::english_admin_prompt());
  // An unchanged command has already been judged above, so it is not read twice.
  if (plan.command != *command) {
    if (auto refusal = command_violation_depth(plan.command, 0)) return refusal;
  }
  return delete_deny::deletion_violation(*command, shell_policy::Os::MacOs);
}

// With the error_code overload a missing or unreadable path counts as no directory instead of
// throwing.
bool is_existing_dir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A home that cannot be resolved, for example because it does not exist, keeps its given spelling,
// so move_rule can still compare it as text.
std::string canonical_home(const std::string& home) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(home, ec);
  if (ec) return home;
  return text::from_utf8_lossy(canon.native());
}

// Either end may be absent. Names are checked first, for both ends; only then is the disk searched
// for what a source folder contains.
std::optional<std::string> move_rule(const json::Value& input) {
  auto source = string_field(input, "source");
  auto destination = string_field(input, "destination");
  // The refusal quotes the value as the caller wrote it, not the form that matched.
  for (const auto* value : {&source, &destination}) {
    if (!*value) continue;
    for (const auto& form : path_forms(**value))
      if (auto holds = is_sensitive_path(form)) return denial_message(**value, *holds);
  }
  if (destination) {
    for (const auto& form : path_forms(*destination))
      if (auto what = persistence_target(form))
        return fmt::format("Blocked: `{}` is {}. Zarn never writes, moves or copies files there.",
                           *destination, *what);
  }
  if (source) {
    for (const auto& form : path_forms(*source)) {
      // Only a folder can carry a store along inside it; a single file was settled by its name
      // above.
      if (!is_existing_dir(form)) continue;
      if (auto home = home_dir_string()) {
        auto inside = components(canonical_home(*home));
        auto dir = components(form);
        // True when the source is the home folder or one of its parents: `/Users` gives {users},
        // which begins {users, ann}. The size test must come first, because std::equal with three
        // iterators would read past the end of a shorter `inside`.
        if (inside.size() >= dir.size() && std::equal(dir.begin(), dir.end(), inside.begin()))
          return denial_message(*source, "the home folder and the credential stores inside it");
      }
      // Names the item found within the tree, so the user learns which file stopped the move of
      // the whole folder.
      if (auto hit = tree_sensitive(form)) return denial_message(hit->path, hit->holds);
    }
  }
  return std::nullopt;
}

// Judges the path as typed, then the file it leads to, so a link with a harmless name is refused
// for its target.
std::optional<std::string> read_rule(const json::Value& input) {
  auto path = string_field(input, "path");
  if (!path) return std::nullopt;
  if (auto holds = is_sensitive_path(*path)) return denial_message(*path, *holds);
  std::error_code ec;
  auto canon = std::filesystem::canonical(*path, ec);
  // canonical fails for a path that does not exist, which leaves the typed text as the only thing
  // judged.
  if (ec) return std::nullopt;
  if (auto holds = is_sensitive_path(text::from_utf8_lossy(canon.native())))
    return denial_message(*path, *holds);
  return std::nullopt;
}

// Start-up places are tested before credential stores for each form. The exemption for environment
// files rests on the wording of the label from is_sensitive_path, so rewording that label would
// make write_secret refuse `.env` files.
std::optional<std::string> secret_writer_rule(const json::Value& input) {
  auto file_path = string_field(input, "file_path");
  if (!file_path) return std::nullopt;
  for (const auto& form : path_forms(*file_path)) {
    if (auto what = persistence_target(form))
      return fmt::format("Blocked: `{}` is {}. write_secret never writes there.", *file_path,
                         *what);
    // Environment files are what the secret writer exists to fill.
    if (auto holds = is_sensitive_path(form); holds && !holds->starts_with("environment files"))
      return denial_message(*file_path, *holds);
  }
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  if (auto format = string_field(input, "format");
      format && format->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return std::string("Blocked: write_secret `format` must be a single line (no newlines).");
  return std::nullopt;
}

std::optional<std::string> app_data_rule(std::string_view tool, const json::Value& input) {
  auto name = string_field(input, "app_name");
  if (!name) return std::nullopt;
  // `Google/Chrome` becomes `Library/Application Support/Google/Chrome`, the form in which browser
  // data is recognised.
  std::string joined =
      (tool.starts_with("win_") ? "AppData/" : "Library/Application Support/") + *name;
  if (auto holds = is_sensitive_path(joined)) return denial_message(*name, *holds);
  // Catches a name that is recognised without the folder in front.
  if (auto holds = is_sensitive_path(*name)) return denial_message(*name, *holds);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tool_input_violation(std::string_view tool, const json::Value& input) {
  // The three bare tool names are all nine characters long, so any other name of that length has
  // no rule.
  if (tool.size() == 9) {
    if (tool == "shell_run") return shell_rule(input);
    if (tool == "move_file") return move_rule(input);
    if (tool == "read_file") return read_rule(input);
    return std::nullopt;
  }
  // The shortest suffix tested below, `_move_file`, has ten characters.
  if (tool.size() < 10) return std::nullopt;
  // Matching on the suffix covers platform variants such as `mac_move_file` and `win_copy_file`.
  if (tool.ends_with("_move_file") || tool.ends_with("_copy_file")) return move_rule(input);
  if (tool == "write_secret") return secret_writer_rule(input);
  if (tool == "win_app_data_ls" || tool == "mac_app_support_ls") return app_data_rule(tool, input);
  if (tool.ends_with("_read_file")) return read_rule(input);
  return std::nullopt;
}

// Tries folder rows, then the system configuration folder, then single names, and returns the
// first match. The returned view points at a string literal, so it outlives the path.
std::optional<std::string_view> persistence_target(std::string_view path) {
  auto comps = components(path);
  // Without this, `comps[0]` below would read from an empty list.
  if (comps.empty()) return std::nullopt;
  for (const auto& row : persistence_locations()) {
    const std::size_t n = row.parts.size();
    // Slides the row along the path: `/var/spool/cron/x` has four components and the row three, so
    // starts 0 and 1 are tried. A row longer than the path is never compared.
    for (std::size_t start = 0; start + n <= comps.size(); ++start)
      if (std::equal(row.parts.begin(), row.parts.end(),
                     comps.begin() + static_cast<std::ptrdiff_t>(start)))
        return row.what;
  }
  // `etc` counts only at the front, so `/usr/local/etc/x` passes; on macOS `/etc` is a link to
  // `/private/etc`.
  if (comps[0] == "etc" || (comps.size() >= 2 && comps[0] == "private" && comps[1] == "etc"))
    return "a system configuration folder";
  // Any component may match, not just the last: `/x/cron.d/job` is caught by `cron.d`.
  for (const auto& comp : comps) {
    bool named = std::find(std::begin(kStartupNames), std::end(kStartupNames), comp) !=
                 std::end(kStartupNames);
    bool prefixed = std::any_of(std::begin(kStartupPrefixes), std::end(kStartupPrefixes),
                                [&](std::string_view p) { return comp.starts_with(p); });
    if (named || prefixed) return "a shell startup or scheduler file";
  }
  return std::nullopt;
}

}  // namespace zarn::tools::sensitive
