/*
 * Presents the shared file-read logic as a macOS tool: the schema, texts and fixed answers are
 * here, while the tier, approval, early check and reading are passed on. Those four calls must
 * pass the same flag, or the approval question and the read could follow different path rules.
 */
#include "app/mac_tools/mac_read_file.hpp"

#include "app/tools/read_file.hpp"

namespace zarn::platform::macos::diagnostics {

std::string_view MacReadFile::name() const { return "mac_read_file"; }

std::string_view MacReadFile::description() const {
  return "Read the text of one file (use this, never cat or shell_run, to look at a file's "
         "contents). System and app logs (/var/log, /Library/Logs, ~/Library/Logs, /etc/hosts, "
         "/etc/resolv.conf) are read at once; any other ordinary file is read after the user "
         "approves, so give a one-sentence `reason` for it. Passwords, keys, sign-in data, "
         "folders and network paths are refused. Returns at most 500 lines; binary files are "
         "described, not shown.";
}

// "reason" is described but not required, because log files are read without a question and need
// none.
json::Value MacReadFile::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "Full path of the file to read (starting with / or ~/)"}}},
        {"reason",
         {{"type", "string"},
          {"description",
           "One plain sentence for a non-technical user, in their language: why you need to "
           "read this file (shown in the approval dialog when the file is outside the log "
           "folders)."}}}}},
      {"required", json::Value::array({"path"})}};
}

// The tier of the tool as a whole; whether a given path needs approval is decided per call in
// safety_tier_for_input.
tools::SafetyTier MacReadFile::safety_tier() const { return tools::SafetyTier::ReadOnly; }

tools::SafetyTier MacReadFile::safety_tier_for_input(const json::Value& input) const {
  return read_file::safety_tier(input, false);
}

bool MacReadFile::requires_admin(const json::Value&) const { return false; }

std::string MacReadFile::manual_admin_steps(const json::Value&) const { return {}; }

// Reading changes nothing, so there is nothing to undo, whatever the input.
tools::RecoveryKind MacReadFile::recovery_kind_for_input(const json::Value&) const {
  return tools::RecoveryKind::ReadOnly;
}

std::optional<tools::ApprovalPlan> MacReadFile::prepare_approval(const json::Value& input) const {
  return read_file::prepare_approval(input, false);
}

// A returned result is the call's final answer and spares the user a pointless question; nothing
// means the call may go on.
std::optional<Result<tools::ToolResult>> MacReadFile::check_input(const json::Value& input) const {
  if (auto early = read_file::check_before_approval(input, false))
    return Result<tools::ToolResult>(std::move(*early));
  return std::nullopt;
}

Result<tools::ToolResult> MacReadFile::execute(const json::Value& input) const {
  return read_file::execute(input, false);
}

}  // namespace zarn::platform::macos::diagnostics
