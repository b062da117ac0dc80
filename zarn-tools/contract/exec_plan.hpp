// The plan for one shell command as the command policy makes it and the
// program runner carries it out, with the runner-facing policy values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::tools::shell_policy {

using EnvPair = std::pair<std::string, std::string>;

enum class ExecKind : std::uint8_t {
  CmdExe,  // cmd.exe
  PowerShell,
  PosixShell,  // zsh or sh
  MacAdmin,    // osascript with administrator privileges
};

// One planned run. All texts are UTF-8.
struct ExecPlan {
  std::string program;  // absolute path or file name; empty in a refused plan
  std::vector<std::string> args;
  std::string command;                 // the text that really runs, or the command as given
  std::vector<std::string> keep_env;   // kept from the app's environment when it is cleared
  std::vector<EnvPair> env;            // set in the run's environment
  std::optional<std::string> refusal;  // present: the command must not run
  bool verbatim_args = false;          // cmd.exe plans only; nothing reads it here
  bool auto_run = false;               // may run without asking the user
  bool clear_env = false;              // start from empty + kept names + env
  ExecKind kind = ExecKind::PosixShell;

  // The run's environment pairs: each kept name the app's environment has
  // with a valid UTF-8 value (in plan order), then a copy of `env`.
  std::vector<EnvPair> kept_env() const;
};

// The working folder of every planned or started program: the folder
// "zarn-run-<uid>" (owner-only, created when missing) inside TMPDIR when set,
// else inside the system's temporary folder; a fresh private folder there
// when that name is taken by something that is not ours.
std::filesystem::path plan_working_dir();

// The single pair NoDefaultCurrentDirectoryInExePath = "1".
std::vector<EnvPair> windows_env();

// The shell output cap that the argument rules use: 1048576 until start-up
// passes the validated ZARN_SHELL_OUTPUT_MAX_BYTES (once).
inline constexpr std::uint32_t kDefaultOutputCap = 1048576;
void set_output_cap(std::uint32_t bytes);
std::uint32_t output_cap();

// The absolute path of one of the 48 look-only programs ("/bin/", "/sbin/",
// "/usr/bin/" or "/usr/sbin/" + name); nothing for any other name. Case matters.
std::optional<std::string_view> mac_program_path(std::string_view name);

}  // namespace zarn::tools::shell_policy
