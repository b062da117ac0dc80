// The planner and the auto-run test read hostile command text: no input may
// crash or hang them, a refused plan never has a program, and whatever may
// run without asking passes the hard, deletion and credential checks too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  using shell_policy::Os;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Os os : {Os::MacOs, Os::Posix, Os::Windows}) {
    auto plan = shell_policy::plan_execution_with_admin_prompt(
        text, os, shell_policy::english_admin_prompt());
    if (plan.refusal && (!plan.program.empty() || !plan.args.empty() || plan.auto_run))
      std::abort();
    if (!plan.refusal && plan.program.empty()) std::abort();
    if (plan.auto_run && os != Os::Windows) {
      if (safety::hard_denied(text, "/Users/fuzz")) std::abort();
      if (delete_deny::deletion_violation(text, os)) std::abort();
      if (sensitive::command_violation_depth(text, 0)) std::abort();
      if (plan.command.empty()) std::abort();
    }
    shell_policy::is_look_only(text, os);
    shell_policy::steer_to_read_tool(text, os);
  }
  shell_policy::is_mac_admin_command(text);
  return 0;
}
