/*
 * Gathers the machine's key facts by running a handful of system programs one after another and
 * joining their trimmed output into one report. Each value is read once and used twice, in the
 * text for the model and under its own key in the data. A run that fails becomes an error text in
 * its slot, so the remaining sections are still filled.
 */
#include "app/mac_tools/system_summary.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/mac_tools/disk_space.hpp"
#include "app/mac_tools/mac_tool.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

// Uses standard output alone; the exit status and standard error are not looked at here.
std::string run_text(proc::ProgramRunner& runner, std::string_view program,
                     std::initializer_list<std::string_view> args) {
  auto run = run_program(runner, program, args);
  if (!run) return fmt::format("error: {}", run.error().text());
  return trimmed(run->stdout_text());
}

// "{} GB" for a whole byte count of memory; the text itself otherwise.
std::string memory_text(const std::string& memsize) {
  std::string_view digits = memsize;
  // std::from_chars does not accept a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      digits.front() == '-')
    return memsize;
  return fmt::format("{} GB", bytes / 1073741824ull);
}

}  // namespace

std::string_view MacSystemSummary::description() const {
  return "One-shot system summary: OS version, hardware, disk space, network status, and uptime.";
}

json::Value MacSystemSummary::input_schema() const { return empty_object_schema(); }

Result<tools::ToolResult> MacSystemSummary::execute(const json::Value&) const {
  const std::string sw_vers = run_text(runner_, "sw_vers", {});
  const std::string hostname = run_text(runner_, "hostname", {});
  const std::string uptime = run_text(runner_, "uptime", {});
  const std::string cpu = run_text(runner_, "sysctl", {"-n", "machdep.cpu.brand_string"});
  const std::string memory = memory_text(run_text(runner_, "sysctl", {"-n", "hw.memsize"}));
  const std::string disk = disk_space::startup_disk_summary(runner_);
  const std::string network = run_text(runner_, "networksetup", {"-getinfo", "Wi-Fi"});
  // sw_vers goes in without a label because its lines carry their own, such as "ProductName:".
  return tools::ToolResult{
      fmt::format("=== System Summary ===\nHostname: {}\n{}\nCPU: {}\nMemory: {}\nUptime: {}\n\n"
                  "=== Disk ===\n{}\n\n=== Network (Wi-Fi) ===\n{}",
                  hostname, sw_vers, cpu, memory, uptime, disk, network),
      {},
      json::Value{{"hostname", hostname},
                  {"sw_vers", sw_vers},
                  {"cpu", cpu},
                  {"memory", memory},
                  {"uptime", uptime},
                  {"disk", disk},
                  {"network", network}}};
}

}  // namespace zarn::platform::macos::diagnostics
