/*
 * Builds the scanner manager for start-up, registering the six scanners in a fixed order and
 * running none of them. The scanners that start programs through a runner are handed the one
 * process-wide runner, so no runner has to be kept alive here.
 */
#include "app/health/scanner_manager.hpp"

#include "app/health/disk_scanner.hpp"
#include "app/health/security_scanners.hpp"
#include "app/health/system_scanners.hpp"

namespace zarn::health {

ScannerManager make_scanner_manager(std::shared_ptr<app::Journal> db, shell::App* app_handle) {
  ScannerManager manager(std::move(db), app_handle);
  auto& runner = system_runner();
  manager.register_scanner(std::make_unique<DiskScanner>(
      DiskScanner::Sources{.du_children = disk_children_sizes(),
                           .load_average = [] { return load_average(); },
                           .home = home_dir()}));
  manager.register_scanner(std::make_unique<SecurityScanner>(runner));
  manager.register_scanner(std::make_unique<UpdateScanner>(runner));
  manager.register_scanner(std::make_unique<BackupScanner>(runner));
  manager.register_scanner(std::make_unique<PerformanceScanner>(runner, disk_space_reader()));
  manager.register_scanner(std::make_unique<NetworkScanner>(runner));
  // The manager owns its scanners through unique pointers, so it can be moved but not copied.
  return manager;
}

}  // namespace zarn::health
