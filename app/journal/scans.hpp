// The background scanners' jobs and findings (tables `scan_jobs` and
// `system_scan_results`), as the scanners, the health check and the window use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::safety::journal {

struct ScanJobRecord {
  std::string id;
  std::string scan_type;
  std::string status;
  std::int32_t progress_pct = 0;
  std::optional<std::string> progress_detail;
  std::optional<std::int32_t> budget_secs;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> config;  // the scanner's own text, kept unchanged
};

json::Ordered to_json(const ScanJobRecord& record);

struct ScanResult {
  std::int64_t id = 0;
  std::string scan_type;
  std::optional<std::string> category;
  std::optional<std::string> path;
  std::optional<std::string> key;
  std::optional<double> value_num;
  std::optional<std::string> value_text;
  std::optional<std::string> metadata;
  bool stale = false;
  std::string scanned_at;
  std::int64_t generation = 0;
};

struct ScanResultInput {
  std::string path;
  std::optional<std::string> category;
  std::optional<std::string> key;
  std::optional<double> value_num;
  std::optional<std::string> value_text;
  std::optional<std::string> metadata;
  bool stale = false;
  std::int64_t generation = 0;
};

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::scans {

// Every call takes the open connection and locks nothing; callers hold the
// journal lock.

// Newest first by updated_at (started_at where that is missing).
Result<std::vector<ScanJobRecord>> list_scan_jobs(Db& db);
Result<void> upsert_scan_job(Db& db, const ScanJobRecord& job);
Result<std::optional<ScanJobRecord>> get_latest_scan_job(Db& db, std::string_view scan_type);

// Each finding replaces the stored ones of the same type and path; no
// transaction, so a failure keeps the findings stored before it.
Result<void> upsert_scan_results(Db& db, std::string_view scan_type,
                                 const std::vector<ScanResultInput>& findings);

// Highest value first. The path prefix keeps LIKE's meaning of "%" and "_"
// (it is a parameter, never SQL text).
Result<std::vector<ScanResult>> query_scan_results(Db& db, std::string_view scan_type,
                                                   const std::optional<std::string>& category,
                                                   std::optional<double> min_value,
                                                   const std::optional<std::string>& path_prefix,
                                                   std::uint64_t limit);

}  // namespace zarn::safety::journal::scans
