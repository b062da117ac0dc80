// Saved settings: one preference, launch agent state or DNS server list,
// read as a JSON value and written back from one, for the settings tools
// and for the recovery engine's undo of a settings change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/exec/proc.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::platform::macos::settings {

// Every function here blocks while its programs run, one after another,
// through `runner`; none keeps state.

// One program run: success only for exit code 0 (a run stopped without a
// code is a failure); texts with invalid UTF-8 replaced.
struct RunResult {
  std::string stdout_text;
  bool success = false;
  std::string stderr_text;
};
// "Could not run {program}: {error}" when the runner gives no result.
Result<RunResult> run(proc::ProgramRunner& runner, std::string_view program,
                      const std::vector<std::string>& args);

// Carried by the error of a write whose program ran and may have changed
// the setting although its effect could not be confirmed (networksetup
// answered success but the servers read back differ or cannot be read;
// launchctl ran with -w, which records the agent's enabled state for good
// before it loads or unloads). The settings tools record such a change for
// the user to put back by hand; error.find_payload<MayHaveChanged>() finds it.
struct MayHaveChanged final : ErrorPayload {};

// Domain "defaults" (key "{defaults domain} {defaults key}"): {"type", "value"}
// or {"value": null}; "launchd" (key: the plist's canonical path):
// {"loaded": bool}; "dns" (key: the network service): {"servers": [...]}.
Result<json::Value> read_setting(proc::ProgramRunner& runner, std::string_view domain,
                                 std::string_view key);
// Writes a value of read_setting's form back. A preference's owning app is
// restarted afterwards on a best-effort basis.
Result<void> write_setting(proc::ProgramRunner& runner, std::string_view domain,
                           std::string_view key, const json::Value& value);

// Fills the recovery engine's settings seam with read_setting and
// write_setting on `runner`, which must live for the rest of the process.
void install_recovery_access(proc::ProgramRunner& runner);

// (value text, type name: "bool", "int", "float" or "string"), or nothing
// when the preference does not exist.
using DefaultsReading = std::optional<std::pair<std::string, std::string>>;
Result<DefaultsReading> read_defaults(proc::ProgramRunner& runner, std::string_view domain,
                                      std::string_view key);
json::Value defaults_value(const DefaultsReading& reading);
Result<void> write_defaults(proc::ProgramRunner& runner, std::string_view domain,
                            std::string_view key, std::string_view type, std::string_view value);
// True when `value` (a defaults value form) can be written back as it was
// read; a string holding a line break, for one, cannot.
bool defaults_value_restorable(const json::Value& value);

// "Dock", "Finder" or "SystemUIServer" for a preference domain whose app
// only notices a change after a restart (case ignored; a path's last part,
// without ".plist", counts).
std::optional<std::string> owning_app(std::string_view domain);

enum class Restart {
  Confirmed,   // a new process of the app was seen after the old one ended
  Requested,   // the app was told to quit; its return could not be confirmed
  NotRunning,  // nothing to restart
};
// Quits one of the three apps that the system starts again by itself, then
// watches the process list for its new process for up to about 3 seconds.
Result<Restart> restart_app(proc::ProgramRunner& runner, std::string_view app);

// "/Library/LaunchAgents", then "$HOME/Library/LaunchAgents" when HOME is set.
std::vector<std::filesystem::path> launch_agent_dirs();
// More than any launch agent's property list holds.
inline constexpr std::uint64_t kMaxLaunchPlistBytes = 1u << 20;
// The refusal of a plist larger than kMaxLaunchPlistBytes.
std::string plist_too_large(const std::filesystem::path& plist);
// The launchd label of a launch agent file: its "Label" entry, read from
// the file (XML) or through defaults (binary); the file name without its
// extension when neither gives one. A file larger than any launch agent's
// (1 MiB) is refused unread.
Result<std::string> launch_agent_label(proc::ProgramRunner& runner,
                                       const std::filesystem::path& plist);
// Why `plist` (canonical) cannot be read as launchctl and the label lookup
// read it, in a sentence: a link out of its folder, a file the read tool
// keeps behind a question or refuses (a folder that is a link into ~/.ssh),
// a file with other names, or the system's answer (a plist of mode 0200).
// Nothing when it can be read. Looks only.
std::optional<std::string> launch_plist_unreadable(const std::filesystem::path& plist);
// Whether the agent of `plist` is loaded, by its label in `launchctl list`.
Result<bool> read_launch_agent(proc::ProgramRunner& runner, std::string_view plist);
Result<void> write_launch_agent(proc::ProgramRunner& runner, std::string_view plist, bool loaded);

// The fixed DNS servers of a network service in canonical text; [] for automatic.
Result<std::vector<std::string>> read_dns(proc::ProgramRunner& runner, std::string_view service);
json::Value dns_value(const std::vector<std::string>& servers);
// Sets the servers ([] = automatic) and reads them back.
Result<void> write_dns(proc::ProgramRunner& runner, std::string_view service,
                       const std::vector<std::string>& servers);

}  // namespace zarn::platform::macos::settings
