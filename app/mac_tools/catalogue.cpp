/*
 * Builds the list of macOS tools. The two-argument form supplies the system runner and passes
 * everything to the three-argument form, which appends 32 tools one by one. Those that take a
 * runner share the one object, while the rest are built without it. The order of the push_back
 * calls is the catalogue order, and catalogue_test.cpp holds the same order row by row, so the two
 * must change together.
 */
#include "app/mac_tools/catalogue.hpp"

#include "app/change_safety/move_to_trash.hpp"
#include "app/mac_tools/app_cache.hpp"
#include "app/mac_tools/apps.hpp"
#include "app/mac_tools/clear_caches.hpp"
#include "app/mac_tools/crash_logs.hpp"
#include "app/mac_tools/disk_audit.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/mac_tools/move_file.hpp"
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
  // The parameter is a non-const reference, so system_runner() must give an existing object and
  // not a temporary. That object has to live as long as the tools.
  register_tools(tools, std::move(journal), system_runner());
}

// The numbers are the catalogue positions.
void register_tools(ToolList& tools, std::optional<std::filesystem::path> journal,
                    proc::ProgramRunner& runner) {
  // Appending means that a number equals the index plus one only if `tools` was empty at the
  // start; with 3 tools already in it, this one lands at index 3.
  tools.push_back(std::make_unique<network::MacNetworkInfo>(runner));              // 1
  tools.push_back(std::make_unique<network::MacPing>(runner));                     // 2
  tools.push_back(std::make_unique<network::MacDnsCheck>(runner));                 // 3
  // Gets no runner, so recorded outputs given to this function do not reach it.
  tools.push_back(std::make_unique<network::MacHttpCheck>());                      // 4
  tools.push_back(std::make_unique<network::MacFlushDns>(runner));                 // 5
  tools.push_back(std::make_unique<settings::MacSetDns>(runner));                  // 6
  tools.push_back(std::make_unique<settings::MacDefaultsWrite>(runner));           // 7
  tools.push_back(std::make_unique<settings::MacLaunchAgent>(runner));             // 8
  tools.push_back(std::make_unique<printer::MacPrinterList>(runner));              // 9
  tools.push_back(std::make_unique<printer::MacPrintQueue>(runner));               // 10
  tools.push_back(std::make_unique<printer::MacCancelPrintJobs>(runner));          // 11
  tools.push_back(std::make_unique<printer::MacRestartCups>(runner));              // 12
  tools.push_back(std::make_unique<performance::MacSystemInfo>(runner));           // 13
  tools.push_back(std::make_unique<performance::MacProcessList>(runner));          // 14
  tools.push_back(std::make_unique<performance::MacDiskUsage>(runner));            // 15
  tools.push_back(std::make_unique<performance::MacKillProcess>(runner));          // 16
  // Also without a runner: it works on the cache folder through the Trash code, not by starting a
  // program.
  tools.push_back(std::make_unique<performance::MacClearCaches>());                // 17
  tools.push_back(std::make_unique<performance::MacPerformanceDiagnose>(runner));  // 18
  tools.push_back(std::make_unique<apps::MacAppList>(runner));                     // 19
  tools.push_back(std::make_unique<apps::MacAppLogs>(runner));                     // 20
  tools.push_back(std::make_unique<apps::MacAppSupportLs>());                      // 21
  tools.push_back(std::make_unique<apps::MacClearAppCache>());                     // 22
  tools.push_back(std::make_unique<apps::MacMoveFile>(runner));                    // 23
  tools.push_back(
      std::make_unique<trash_tool::MoveToTrash>(trash_tool::MoveToTrash::native()));     // 24
  tools.push_back(std::make_unique<diagnostics::MacSystemSummary>(runner));              // 25
  tools.push_back(std::make_unique<diagnostics::MacReadFile>());                         // 26
  tools.push_back(std::make_unique<diagnostics::MacReadLog>(runner));                    // 27
  tools.push_back(std::make_unique<diagnostics::ShellRun>());                            // 28
  tools.push_back(std::make_unique<settings_pages::OpenSettingsPage>());                 // 29
  tools.push_back(std::make_unique<wifi::WifiScan>(runner));                             // 30
  // `journal` is moved from here and must not be used by a tool added below this line.
  tools.push_back(std::make_unique<disk_audit::DiskAudit>(runner, std::move(journal)));  // 31
  // A tool added after this one leaves the other positions as they are; one inserted higher up
  // shifts every later number and test row.
  tools.push_back(std::make_unique<crash_logs::CrashLogReader>());                       // 32
}

}  // namespace zarn::platform::macos
