#include "app/mac_tools/printer.hpp"

#include <fmt/format.h>

#include "app/mac_tools/mac_tool.hpp"

namespace zarn::platform::macos::printer {
namespace {

using tools::ToolResult;

constexpr std::string_view kCupsDaemon = "/System/Library/LaunchDaemons/org.cups.cupsd.plist";

// The scheduler's own answer, the read-back of a restart; false when it
// cannot be asked or says it is not running.
bool scheduler_running(proc::ProgramRunner& runner) {
  auto answer = run_program(runner, "lpstat", {"-r"});
  return answer && answer->stdout_text().find("scheduler is running") != std::string::npos;
}

}  // namespace

std::string_view MacPrinterList::description() const {
  return "List all configured printers and the default printer.";
}
json::Value MacPrinterList::input_schema() const { return empty_object_schema(); }

Result<ToolResult> MacPrinterList::execute(const json::Value&) const {
  auto listed = run_program(runner_, "lpstat", {"-p", "-d"});
  std::string text;
  if (!listed)
    text = failed_text("lpstat", listed.error());
  else
    text = listed->stdout_bytes.empty() ? listed->stderr_text() : listed->stdout_text();
  json::Value data{{"raw_output", trimmed(text)}};
  return ToolResult{std::move(text), {}, std::move(data)};
}

std::string_view MacPrintQueue::description() const {
  return "Show all pending print jobs across all printers.";
}
json::Value MacPrintQueue::input_schema() const { return empty_object_schema(); }

Result<ToolResult> MacPrintQueue::execute(const json::Value&) const {
  auto listed = run_program(runner_, "lpstat", {"-o"});
  std::string text;
  if (!listed)
    text = failed_text("lpstat", listed.error());
  else if (trimmed(listed->stdout_text()).empty())
    text = "No pending print jobs.";
  else
    text = listed->stdout_text();
  json::Value data{{"raw_output", trimmed(text)}};
  return ToolResult{std::move(text), {}, std::move(data)};
}

std::string_view MacCancelPrintJobs::description() const {
  return "Cancel all pending print jobs. Requires user approval.";
}

json::Value MacCancelPrintJobs::input_schema() const {
  return json::Value{{"type", "object"},
                     {"properties", {{"reason", approval_reason_property()}}},
                     {"required", {"reason"}}};
}

Result<ToolResult> MacCancelPrintJobs::execute(const json::Value&) const {
  std::uint64_t jobs = 0;
  if (auto listed = run_program(runner_, "lpstat", {"-o"})) {
    const std::string listing = listed->stdout_text();
    for (auto line : split_lines(listing))
      if (!trimmed(line).empty()) ++jobs;
  }
  auto cancelled = run_program(runner_, "cancel", {"-a"});
  ToolResult result;
  if (!cancelled) {
    result.output = failed_text("cancel", cancelled.error());
  } else if (succeeded(*cancelled)) {
    result.output = "All print jobs cancelled successfully.";
    tools::ChangeRecord record;
    record.description = "Cancelled all pending print jobs";
    record.target = tools::ChangeTarget{tools::ChangeTarget::PrintQueue{"all printers"}};
    record.action = tools::ChangeAction::Cancelled;
    record.before = json::Value{{"jobs", jobs}};
    record.after = nullptr;
    record.recovery = tools::Recovery::none("print_jobs_cancelled");
    result.changes.push_back(std::move(record));
  } else {
    result.output =
        fmt::format("cancel command completed with errors: {}", trimmed(cancelled->stderr_text()));
  }
  result.data = json::Value{{"status", result.output}};
  return result;
}

std::string_view MacRestartCups::description() const {
  return "Restart the CUPS printing service. This can fix stuck print queues.";
}
json::Value MacRestartCups::input_schema() const { return empty_object_schema(); }

Result<ToolResult> MacRestartCups::execute(const json::Value&) const {
  auto unloaded = run_program(runner_, "launchctl", {"unload", kCupsDaemon});
  auto loaded = run_program(runner_, "launchctl", {"load", kCupsDaemon});
  ToolResult result;
  bool restarted = true;
  if (unloaded && loaded && succeeded(*loaded)) {
    result.output = scheduler_running(runner_)
                        ? "CUPS printing service restarted successfully."
                        : "CUPS restart requested through launchctl; Zarn could not confirm that "
                          "the printing service is running again.";
  } else if (auto killed = run_program(runner_, "killall", {"cupsd"});
             killed && succeeded(*killed)) {
    result.output = scheduler_running(runner_)
                        ? "CUPS restarted via killall (it will auto-restart)."
                        : "CUPS restart requested via killall (it will auto-restart); Zarn could "
                          "not confirm that the printing service is running again.";
  } else {
    restarted = false;
    result.output = "Failed to restart CUPS. You may need to restart manually via System Settings.";
  }
  if (restarted) {
    tools::ChangeRecord record;
    record.description = "Restarted CUPS printing service";
    record.target = tools::ChangeTarget{tools::ChangeTarget::Service{"cups"}};
    record.action = tools::ChangeAction::Restarted;
    record.before = nullptr;
    record.after = nullptr;
    record.recovery = tools::Recovery::guided();
    result.changes.push_back(std::move(record));
  }
  result.data = json::Value{{"status", result.output}};
  return result;
}

}  // namespace zarn::platform::macos::printer
