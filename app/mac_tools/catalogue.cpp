#include "app/mac_tools/catalogue.hpp"

#include "app/mac_tools/crash_logs.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/mac_tools/network.hpp"
#include "app/mac_tools/performance.hpp"
#include "app/mac_tools/performance_diagnose.hpp"
#include "app/mac_tools/printer.hpp"
#include "app/mac_tools/read_log.hpp"
#include "app/mac_tools/settings_pages.hpp"
#include "app/mac_tools/settings_tools.hpp"
#include "app/mac_tools/shell_run.hpp"
#include "app/mac_tools/system_summary.hpp"
#include "app/mac_tools/wifi.hpp"

namespace zarn::platform::macos {

void register_tools(ToolList& tools, std::optional<std::filesystem::path> journal) {
  register_tools(tools, std::move(journal), system_runner());
}

// The numbers are the catalogue positions; a gap is a tool still to come,
// inserted at its place so the order stays the catalogue's.
void register_tools(ToolList& tools, std::optional<std::filesystem::path> journal,
                    proc::ProgramRunner& runner) {
  (void)journal;  // for disk_audit (31)

  tools.push_back(std::make_unique<network::MacNetworkInfo>(runner));      // 1
  tools.push_back(std::make_unique<network::MacPing>(runner));             // 2
  tools.push_back(std::make_unique<network::MacDnsCheck>(runner));         // 3
  tools.push_back(std::make_unique<network::MacHttpCheck>());              // 4
  tools.push_back(std::make_unique<network::MacFlushDns>(runner));         // 5
  tools.push_back(std::make_unique<settings::MacSetDns>(runner));          // 6
  tools.push_back(std::make_unique<settings::MacDefaultsWrite>(runner));   // 7
  tools.push_back(std::make_unique<settings::MacLaunchAgent>(runner));     // 8
  tools.push_back(std::make_unique<printer::MacPrinterList>(runner));      // 9
  tools.push_back(std::make_unique<printer::MacPrintQueue>(runner));       // 10
  tools.push_back(std::make_unique<printer::MacCancelPrintJobs>(runner));  // 11
  tools.push_back(std::make_unique<printer::MacRestartCups>(runner));      // 12
  tools.push_back(std::make_unique<performance::MacSystemInfo>(runner));   // 13
  tools.push_back(std::make_unique<performance::MacProcessList>(runner));  // 14
  tools.push_back(std::make_unique<performance::MacDiskUsage>(runner));    // 15
  tools.push_back(std::make_unique<performance::MacKillProcess>(runner));  // 16
  // 17: mac_clear_caches.
  tools.push_back(std::make_unique<performance::MacPerformanceDiagnose>(runner));  // 18
  // 19-23: mac_app_list, mac_app_logs, mac_app_support_ls, mac_clear_app_cache, mac_move_file.
  // 24: move_to_trash (change safety).
  tools.push_back(std::make_unique<diagnostics::MacSystemSummary>(runner));  // 25
  tools.push_back(std::make_unique<diagnostics::MacReadFile>());             // 26
  tools.push_back(std::make_unique<diagnostics::MacReadLog>(runner));        // 27
  tools.push_back(std::make_unique<diagnostics::ShellRun>());                // 28
  tools.push_back(std::make_unique<settings_pages::OpenSettingsPage>());     // 29
  tools.push_back(std::make_unique<wifi::WifiScan>(runner));                 // 30
  // 31: disk_audit (journal).
  tools.push_back(std::make_unique<crash_logs::CrashLogReader>(runner));  // 32
}

}  // namespace zarn::platform::macos
