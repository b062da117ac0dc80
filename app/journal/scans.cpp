/*
 * Stores scan jobs and findings in SQLite and reads them back as records. A read prepares a
 * statement, binds its parameters, steps it, and converts the current row by column position, so
 * the order of names in each SELECT and the indexes in the row readers have to change together.
 * Errors travel back as values at every stage, and a failed read returns no partial list. Writing
 * a job replaces the row with its id, while writing findings deletes by scan type and path before
 * inserting.
 */
#include "app/journal/scans.hpp"

#include <fmt/format.h>

#include "zarn-tools/base/rfc3339.hpp"

namespace zarn::safety::journal {

namespace {

// A missing value becomes JSON null instead of a dropped key, so a reader finds the same keys for
// every job.
json::Ordered or_null(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

// The assignment order is the key order of the output, because json::Ordered keeps insertion
// order. The config goes out as one string even when its text is itself JSON, so its quotes are
// escaped and a reader has to parse it separately.
json::Ordered to_json(const ScanJobRecord& record) {
  json::Ordered out = json::Ordered::object();
  out["id"] = record.id;
  out["scan_type"] = record.scan_type;
  out["status"] = record.status;
  out["progress_pct"] = record.progress_pct;
  out["progress_detail"] = or_null(record.progress_detail);
  out["budget_secs"] =
      record.budget_secs ? json::Ordered(*record.budget_secs) : json::Ordered(nullptr);
  out["started_at"] = or_null(record.started_at);
  out["updated_at"] = or_null(record.updated_at);
  out["completed_at"] = or_null(record.completed_at);
  out["config"] = or_null(record.config);
  return out;
}

}  // namespace zarn::safety::journal

namespace zarn::safety::journal::scans {

namespace {

// read_job reads these columns by index, from 0 for id to 9 for config. A column added in the
// middle shifts every later index.
constexpr std::string_view kJobColumns =
    "SELECT id, scan_type, status, progress_pct, progress_detail, budget_secs, started_at, "
    "updated_at, completed_at, config FROM scan_jobs";
// The leading space lets this be appended straight after a table name or a WHERE clause. A job
// with neither time sorts by NULL, which SQLite places last in descending order. The times are
// compared as text, so they sort correctly as long as they share one format and offset.
constexpr std::string_view kJobOrder = " ORDER BY COALESCE(updated_at, started_at) DESC";

// Moves a read value into its field, or keeps the first error.
template <class T, class U>
bool take(Result<T> value, U& field, std::optional<Error>& error) {
  // The argument was already evaluated by the caller, so later columns are still read after a
  // failure, but their values and errors are dropped.
  if (error) return false;
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// The statement must stand on a row, that is, after a step that reported one. A failed column
// discards the whole record.
Result<ScanJobRecord> read_job(const Statement& row) {
  ScanJobRecord job;
  std::optional<Error> error;
  take(row.text(0), job.id, error);
  take(row.text(1), job.scan_type, error);
  take(row.text(2), job.status, error);
  take(row.int32(3), job.progress_pct, error);
  take(row.optional_text(4), job.progress_detail, error);
  take(row.optional_int32(5), job.budget_secs, error);
  take(row.optional_text(6), job.started_at, error);
  take(row.optional_text(7), job.updated_at, error);
  take(row.optional_text(8), job.completed_at, error);
  take(row.optional_text(9), job.config, error);
  if (error) return std::unexpected(std::move(*error));
  return job;
}

Result<ScanResult> read_result(const Statement& row) {
  ScanResult result;
  std::optional<Error> error;
  // SQLite has no boolean type, so the flag is read as an integer and any nonzero number counts as
  // true.
  std::int64_t stale = 0;
  take(row.int64(0), result.id, error);
  take(row.text(1), result.scan_type, error);
  take(row.optional_text(2), result.category, error);
  take(row.optional_text(3), result.path, error);
  take(row.optional_text(4), result.key, error);
  take(row.optional_real(5), result.value_num, error);
  take(row.optional_text(6), result.value_text, error);
  take(row.optional_text(7), result.metadata, error);
  take(row.int64(8), stale, error);
  take(row.text(9), result.scanned_at, error);
  take(row.int64(10), result.generation, error);
  if (error) return std::unexpected(std::move(*error));
  result.stale = stale != 0;
  return result;
}

// Expects a statement with its parameters already bound. The reader gets the same statement
// because the row lives in it and is gone after the next step, so each record must be complete
// before the loop continues.
template <class Record, class Reader>
Result<std::vector<Record>> collect(Statement& stmt, Reader read) {
  std::vector<Record> out;
  for (;;) {
    auto row = stmt.step();
    // Two different ends: a failed step is an error, while a successful step holding false means
    // that no rows are left.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto record = read(stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
}

}  // namespace

Result<std::vector<ScanJobRecord>> list_scan_jobs(Db& db) {
  auto stmt = db.prepare(std::string(kJobColumns) + std::string(kJobOrder));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<ScanJobRecord>(*stmt, read_job);
}

// The id is the primary key, so a second write with the same id replaces the whole row. Nothing is
// merged: an optional left empty here becomes NULL even if the stored job had a value, so a
// progress update has to carry every field.
Result<void> upsert_scan_job(Db& db, const ScanJobRecord& job) {
  auto done = db.execute(
      "INSERT OR REPLACE INTO scan_jobs (id, scan_type, status, progress_pct, progress_detail, "
      "budget_secs, started_at, updated_at, completed_at, config) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10)",
      job.id, job.scan_type, job.status, job.progress_pct, job.progress_detail, job.budget_secs,
      job.started_at, job.updated_at, job.completed_at, job.config);
  if (!done) return fail(std::move(done.error()), "Failed to upsert scan job");
  return {};
}

Result<std::optional<ScanJobRecord>> get_latest_scan_job(Db& db, std::string_view scan_type) {
  auto stmt = db.prepare(std::string(kJobColumns) + " WHERE scan_type = ?1" +
                         std::string(kJobOrder) + " LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, scan_type); !bound)
    return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A type without jobs is a success holding an empty optional, which callers can tell apart from
  // a database error.
  if (!*row) return std::optional<ScanJobRecord>();
  auto job = read_job(*stmt);
  if (!job) return std::unexpected(std::move(job.error()));
  return std::optional<ScanJobRecord>(std::move(*job));
}

// The delete does the replacing. The insert gives no id and the table has no other unique key, so
// OR REPLACE finds no conflict on type and path. If one list holds the same path twice, the later
// finding wins: values 10 and then 20 leave one row with 20. Stored rows whose path is NULL are
// untouched, since NULL equals nothing in SQL.
Result<void> upsert_scan_results(Db& db, std::string_view scan_type,
                                 const std::vector<ScanResultInput>& findings) {
  // Taken once, so all findings of one call carry the same time.
  const std::string scanned_at = rfc3339::now_text();
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO system_scan_results (scan_type, category, path, key, value_num, "
      "value_text, metadata, stale, scanned_at, generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  // Checked after preparing the insert, so even an empty list reports a missing table or column.
  if (findings.empty()) return {};
  auto remove = db.prepare("DELETE FROM system_scan_results WHERE scan_type = ?1 AND path = ?2");
  if (!remove) return std::unexpected(std::move(remove.error()));
  for (const auto& finding : findings) {
    // Both statements are reused for each finding. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so the reset comes before the bind.
    remove->reset();
    if (auto bound = remove->bind_all(scan_type, finding.path); !bound) return bound;
    if (auto done = remove->run(); !done) return done;
    insert->reset();
    auto bound = insert->bind_all(scan_type, finding.category, finding.path, finding.key,
                                  finding.value_num, finding.value_text, finding.metadata,
                                  finding.stale, scanned_at, finding.generation);
    if (!bound) return bound;
    if (auto done = insert->run(); !done) return done;
  }
  return {};
}

Result<std::vector<ScanResult>> query_scan_results(Db& db, std::string_view scan_type,
                                                   const std::optional<std::string>& category,
                                                   std::optional<double> min_value,
                                                   const std::optional<std::string>& path_prefix,
                                                   std::uint64_t limit) {
  // Only parameter numbers and the limit number enter the statement text.
  std::string sql =
      "SELECT id, scan_type, category, path, key, value_num, value_text, metadata, stale, "
      "scanned_at, generation FROM system_scan_results WHERE scan_type = ?1";
  // Numbers are handed out only to filters that are present. With no category, a minimum and a
  // prefix, the text uses ?2 for the minimum and ?3 for the prefix. The binding code below must
  // test the same filters in the same order, or values land in the wrong condition.
  int next = 2;
  if (category) sql += fmt::format(" AND category = ?{}", next++);
  // A row without a number fails this comparison, so giving any minimum also drops the rows whose
  // value_num is NULL.
  if (min_value) sql += fmt::format(" AND value_num >= ?{}", next++);
  if (path_prefix) sql += fmt::format(" AND path LIKE ?{}", next++);
  sql += fmt::format(" ORDER BY value_num DESC LIMIT {}", limit);
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 1;
  Result<void> bound = stmt->bind(index++, scan_type);
  // Each step runs only while the earlier ones succeeded, so the first binding error is the one
  // returned.
  if (bound && category) bound = stmt->bind(index++, *category);
  if (bound && min_value) bound = stmt->bind(index++, *min_value);
  // The added "%" turns the text into a prefix match. LIKE ignores case for ASCII letters by
  // default, so "/Users/" also finds "/users/".
  if (bound && path_prefix) bound = stmt->bind(index++, *path_prefix + "%");
  if (!bound) return std::unexpected(std::move(bound.error()));
  return collect<ScanResult>(*stmt, read_result);
}

}  // namespace zarn::safety::journal::scans
