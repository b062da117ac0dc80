/*
 * Reports system facts, processes and disk use by running standard macOS programs, and sends
 * signals to processes. The three reporting tools turn a program that cannot start into text in
 * its own part of the output, so the rest still appears. The process list runs both ps and top and
 * picks which one to show, depending on whether top's CPU column holds real figures. The kill tool
 * checks its input through check_input, which can be called ahead of execute and is run again
 * inside it, then gathers the process details before the signal goes out. Only a kill that
 * succeeded leaves a change record.
 */
#include "app/mac_tools/performance.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/mac_tools/disk_space.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_schema.hpp"

namespace zarn::platform::macos::performance {
namespace {

using tools::ToolResult;

// Looks only at whether the program started. A bad exit code is ignored and whatever standard
// output there was is returned, which may be empty.
std::string output_or_failure(proc::ProgramRunner& runner, std::string_view program,
                              std::initializer_list<std::string_view> args) {
  auto ran = run_program(runner, program, args);
  return ran ? ran->stdout_text() : failed_text(program, ran.error());
}

// True when top printed process rows and every one reads 0.0 in its %CPU
// column, which is what a single logging-mode sample does: the figure needs
// two samples to mean anything.
bool cpu_column_all_zero(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return false;
  const std::string_view header = lines.front();
  // The header's offset locates the column in each row, because a command name may contain spaces
  // and counting fields from the left would go wrong. With "PID COMMAND %CPU" the offset is 12,
  // and the row "1   launchd 0.0" cut at 12 leaves "0.0".
  const auto column = header.find("%CPU");
  if (column == std::string_view::npos) return false;
  std::size_t rows = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Lines too short to reach the column, blank ones included, are passed over and do not count
    // as rows.
    if (line.size() <= column) continue;
    auto fields = split_fields(line.substr(column));
    if (fields.empty()) continue;
    double value = 0;
    auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), value);
    // A field that is not a number means the layout is not understood, so the answer is false and
    // top's output is shown as it is.
    if (ec != std::errc()) return false;
    if (value != 0.0) return false;
    ++rows;
  }
  // A header with no usable rows proves nothing about the figures, so it does not count as all
  // zero.
  return rows > 0;
}

}  // namespace

// ---- mac_system_info ----

std::string_view MacSystemInfo::description() const {
  return "Get macOS version, CPU model, core count, and total memory.";
}
json::Value MacSystemInfo::input_schema() const { return empty_object_schema(); }

Result<ToolResult> MacSystemInfo::execute(const json::Value&) const {
  const std::string version = trimmed(output_or_failure(runner_, "sw_vers", {}));
  const std::string brand =
      trimmed(output_or_failure(runner_, "sysctl", {"-n", "machdep.cpu.brand_string"}));
  const std::string cores = trimmed(output_or_failure(runner_, "sysctl", {"-n", "hw.ncpu"}));
  std::string memory = trimmed(output_or_failure(runner_, "sysctl", {"-n", "hw.memsize"}));
  // Shifting by 30 bits divides by 1024 three times and rounds down: 17179869184 bytes become "16
  // GB". Text that is not a number, such as a failure message, is kept unchanged.
  if (auto bytes = parse_u64(memory)) memory = fmt::format("{} GB", *bytes >> 30);
  return ToolResult{
      fmt::format("=== macOS Version ===\n{}\n\n=== CPU ===\n{} ({} cores)\n\n=== Memory ===\n{}",
                  version, brand, cores, memory),
      {},
      json::Value{{"sw_vers", version}, {"cpu", brand}, {"cores", cores}, {"memory", memory}}};
}

// ---- mac_process_list ----

std::string_view MacProcessList::description() const {
  return "List running processes sorted by CPU or memory usage.";
}

json::Value MacProcessList::input_schema() const {
  return json::Value{{"type", "object"},
                     {"properties",
                      {{"sort_by",
                        {{"type", "string"},
                         {"enum", {"cpu", "mem"}},
                         {"default", "cpu"},
                         {"description", "Sort by 'cpu' or 'mem' (default: cpu)"}}}}},
                     {"required", json::Value::array()},
                     {"additionalProperties", false}};
}

Result<ToolResult> MacProcessList::execute(const json::Value& input) const {
  // Once this has passed, sort_by is either absent or one of the two names in the enum.
  if (auto problem = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*problem);
  std::string sort_by = "cpu";
  if (input.is_object() && input.contains("sort_by") && input["sort_by"].is_string())
    sort_by = input["sort_by"].get<std::string>();

  std::string ps_text;
  if (auto ps = run_program(runner_, "ps", {"aux"})) {
    const std::string text = ps->stdout_text();
    // The header line and the first 25 processes. ps is not told about sort_by, so its order is
    // the same for both views.
    ps_text = join_lines(split_lines(text), 0, 26);
  } else {
    ps_text = failed_text("ps", ps.error());
  }

  std::string top_text;
  bool top_cpu_zero = false;
  const std::string_view order = sort_by == "mem" ? "mem" : "cpu";
  // One sample in logging mode, limited to 20 processes. A single sample returns at once but can
  // leave the CPU column without real figures, which is tested below.
  if (auto top = run_program(runner_, "top", {"-l", "1", "-n", "20", "-o", order, "-s", "0"})) {
    // The lines are views into this string, so it must live until top_text has been joined from
    // them.
    const std::string text = top->stdout_text();
    auto lines = split_lines(text);
    std::size_t from = 0;
    bool header = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The process table starts at the first line that begins with "PID"; the summary above it is
      // dropped. If there is no such line, `from` stays 0, the whole output is kept and the zero
      // test is skipped.
      if (lines[i].size() >= 3 && lines[i].starts_with("PID")) {
        from = i;
        header = true;
        break;
      }
    }
    if (header) {
      top_cpu_zero = cpu_column_all_zero(std::vector<std::string_view>(
          lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()));
    }
    top_text = join_lines(lines, from);
  } else {
    top_text = failed_text("top", top.error());
  }

  // The CPU view: top's own, unless its single sample shows 0.0 everywhere;
  // then ps's figures (sorted busiest first) stand in and the text says so.
  std::string shown = top_text;
  std::string cpu_source = "top";
  if (top_cpu_zero) {
    // In the memory view top's order is still right and only its CPU column is useless, so the
    // table stays and gets a note. Putting ps's list here would replace the memory order with a
    // CPU one.
    if (sort_by == "mem") {
      cpu_source = "none";
      shown +=
          "\n\n(top's single sample reads 0.0% CPU for every process; its %CPU column is not "
          "a measurement. Ask for sort_by cpu for CPU figures.)";
    } else {
      cpu_source = "ps";
      shown = "(CPU figures from ps: top's single sample reads 0.0% CPU for every process.)\n" +
              ps_text;
    }
  }
  // The data carries both programs' output whichever was shown, and cpu_source tells a caller
  // where usable CPU figures came from: "top", "ps" or "none".
  return ToolResult{fmt::format("=== Top Processes (sorted by {}) ===\n{}", sort_by, shown),
                    {},
                    json::Value{{"sort_by", sort_by},
                                {"top_output", trimmed(top_text)},
                                {"ps_output", trimmed(ps_text)},
                                {"cpu_source", cpu_source}}};
}

// ---- mac_disk_usage ----

std::string_view MacDiskUsage::description() const {
  return "Show disk usage for all mounted volumes. Startup disk figures are the first line; the "
         "table below is per volume and in Gi.";
}
json::Value MacDiskUsage::input_schema() const { return empty_object_schema(); }

Result<ToolResult> MacDiskUsage::execute(const json::Value&) const {
  const std::string df = output_or_failure(runner_, "df", {"-h"});
  // The startup disk summary goes ahead of the df table because the tool's description promises
  // those figures on the first line.
  const std::string output = fmt::format("{}\n\n{}", disk_space::startup_disk_summary(runner_), df);
  return ToolResult{output, {}, json::Value{{"raw_output", trimmed(output)}}};
}

// ---- mac_kill_process ----

std::string_view MacKillProcess::description() const {
  return "Kill a process by PID. Use signal 15 (SIGTERM) for graceful or 9 (SIGKILL) for force "
         "kill. Requires user approval.";
}

// The minimum of 2 keeps PID 0 and PID 1, which is launchd, out of reach. Only the five listed
// signal numbers are accepted, and a reason is required along with the pid.
json::Value MacKillProcess::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"pid",
         {{"type", "integer"},
          {"minimum", 2},
          {"maximum", kMaxPid},
          {"description", "Process ID to kill"}}},
        {"signal",
         {{"type", "integer"},
          {"enum", {1, 2, 3, 9, 15}},
          {"default", 15},
          {"description",
           "Signal number: 15 for SIGTERM (graceful), 9 for SIGKILL (force). Default: 15"}}},
        {"reason", approval_reason_property()}}},
      {"required", {"pid", "reason"}},
      {"additionalProperties", false}};
}

// An empty optional means the call may go ahead. A filled one is the final answer, either a Result
// error or an ordinary result saying why the kill cannot work, so a caller must return it and not
// continue.
std::optional<Result<ToolResult>> MacKillProcess::check_input(const json::Value& input) const {
  using Answer = Result<ToolResult>;
  if (auto problem = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*problem);
  std::optional<std::uint64_t> pid;
  // as_u64 gives no value for what it cannot read as an unsigned number, and such a pid is then
  // reported as missing.
  if (input.is_object() && input.contains("pid")) pid = json::as_u64(input["pid"]);
  if (!pid) return Answer(fail("Missing required parameter: pid"));
  if (*pid < 2)
    return Answer(fail(fmt::format("Refusing to signal PID {}: reserved system process", *pid)));
  if (*pid > kMaxPid)
    return Answer(fail(fmt::format("Refusing to signal PID {}: not a valid process id", *pid)));
  // kill would fail on it after the question; the answer kill gives then,
  // with the same data and no change.
  if (const int why = signalable_ ? signalable_(*pid) : 0; why != 0) {
    std::uint64_t signal = 15;
    // The same default and lookup as in execute, so that the data matches what an attempted kill
    // would have returned.
    if (input.contains("signal"))
      if (auto s = json::as_u64(input["signal"])) signal = *s;
    const std::string reason =
        why == EPERM ? "Operation not permitted: it runs under another user, whose processes "
                       "only an administrator may stop"
                     : std::string(why == ESRCH ? "No such process" : std::strerror(why));
    return Answer(ToolResult{fmt::format("Failed to kill process {}: {}", *pid, reason),
                             {},
                             json::Value{{"pid", *pid}, {"signal", signal}}});
  }
  return std::nullopt;
}

// Returns 0 when the process can be signalled and an errno value otherwise. Signal 0 makes kill
// test existence and permission without delivering anything.
int process_signalable(std::uint64_t pid) {
  // Both bounds guard the cast and the meaning of the number. PID 0 would address the caller's own
  // process group, and 4294967295 would turn into -1 in a 32-bit pid_t, which kill takes as every
  // process it may signal.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

Result<ToolResult> MacKillProcess::execute(const json::Value& input) const {
  // Repeated here because execute can be called on its own, and because a process may have ended
  // since an earlier check. It also guarantees that the pid read on the next line has a value.
  if (auto checked = check_input(input)) return std::move(*checked);
  const std::uint64_t pid = *json::as_u64(input["pid"]);
  std::uint64_t signal = 15;
  if (input.contains("signal"))
    if (auto s = json::as_u64(input["signal"])) signal = *s;
  const std::string pid_text = std::to_string(pid);

  // The details have to be collected before the signal is sent, since ps may no longer find the
  // process afterwards. Both lookups are optional: if they fail, the kill still goes ahead.
  std::string info;
  if (auto ran = run_program(runner_, "ps", {"-p", pid_text, "-o", "pid,comm,%cpu,%mem"}))
    info = ran->stdout_text();
  std::string process_name = "unknown";
  // "comm=" prints the command without a header line. A path is cut to its last part, so
  // "/usr/sbin/cupsd" becomes "cupsd", and empty output leaves the name as "unknown".
  if (auto ran = run_program(runner_, "ps", {"-p", pid_text, "-o", "comm="})) {
    const std::string command = trimmed(ran->stdout_text());
    if (!command.empty()) {
      auto slash = command.rfind('/');
      process_name = slash == std::string::npos ? command : command.substr(slash + 1);
    }
  }

  ToolResult result;
  // Filled in before the attempt, so all three outcomes below carry the same pid and signal.
  result.data = json::Value{{"pid", pid}, {"signal", signal}};
  auto killed = run_program(runner_, "kill", {fmt::format("-{}", signal), pid_text});
  if (!killed) {
    result.output = failed_text("kill", killed.error());
  } else if (!succeeded(*killed)) {
    // kill ran but refused or found no process. Its own standard error gives the reason, and no
    // change is recorded.
    result.output =
        fmt::format("Failed to kill process {}: {}", pid, trimmed(killed->stderr_text()));
  } else {
    result.output = fmt::format("Process {} killed with signal {}.\n\nProcess info:\n{}", pid,
                                signal, trimmed(info));
    tools::ChangeRecord record;
    record.description =
        fmt::format("Killed process {} ({}) with signal {}", pid, process_name, signal);
    record.target = tools::ChangeTarget{
        tools::ChangeTarget::Process{process_name, static_cast<std::uint32_t>(pid)}};
    record.action = tools::ChangeAction::Killed;
    // The signal is stored as the earlier state and the later one is null, because the process is
    // not expected to remain.
    record.before = json::Value{{"signal", signal}};
    record.after = nullptr;
    record.recovery = tools::Recovery::guided();
    result.changes.push_back(std::move(record));
  }
  return result;
}

}  // namespace zarn::platform::macos::performance
