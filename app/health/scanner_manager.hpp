// The six background scanners held together with the two pieces of state a
// user could steer scanning with: the paused scan types and the one scan
// type wanted next. There is no scheduler: start-up registers the scanners,
// keeps the two shared values in the application state and drops the rest.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/health/scanner.hpp"
#include "app/journal/journal.hpp"
#include "zarn-tools/base/guarded.hpp"

namespace zarn::shell {
class App;
}

namespace zarn::health {

class ScannerManager {
 public:
  ScannerManager(std::shared_ptr<app::Journal> db, shell::App* app_handle)
      : db_(std::move(db)),
        app_handle_(app_handle),
        scan_trigger_(std::make_shared<Guarded<std::optional<std::string>>>()),
        paused_scans_(std::make_shared<Guarded<std::set<std::string>>>()) {}

  void register_scanner(std::unique_ptr<Scanner> scanner) {
    scanners_.push_back(std::move(scanner));
  }

  const std::vector<std::unique_ptr<Scanner>>& scanners() const { return scanners_; }
  std::shared_ptr<Guarded<std::optional<std::string>>> scan_trigger() const {
    return scan_trigger_;
  }
  std::shared_ptr<Guarded<std::set<std::string>>> paused_scans() const { return paused_scans_; }

 private:
  std::vector<std::unique_ptr<Scanner>> scanners_;
  std::shared_ptr<app::Journal> db_;
  shell::App* app_handle_;
  std::shared_ptr<Guarded<std::optional<std::string>>> scan_trigger_;
  std::shared_ptr<Guarded<std::set<std::string>>> paused_scans_;
};

// The manager as start-up builds it: Disk, Security, Updates, Backups,
// Performance, Network.
ScannerManager make_scanner_manager(std::shared_ptr<app::Journal> db, shell::App* app_handle);

}  // namespace zarn::health
