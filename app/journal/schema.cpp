/*
 * Opens the journal database and brings its tables to the current schema, with the version kept as
 * text in the settings table. Opening creates the base tables, runs the numbered steps from the
 * stored version onward, and then ensures the scanner tables whatever the version. A version is
 * recorded after its step, so an interrupted upgrade resumes at the step that did not finish. The
 * application's entry point wraps this: when opening fails it probes the file, leaves a busy or
 * newer one in place, and otherwise moves it aside and starts fresh.
 */
#include "app/journal/schema.hpp"

#include <charconv>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/journal/settings.hpp"
#include "app/journal/step_marks.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::safety::journal::schema {

namespace {

namespace fs = std::filesystem;

// Run at every open and again when an old journal is replaced. IF NOT EXISTS looks only at the
// name, so a table with older columns stays as it is until recreate_journal handles it.
constexpr std::string_view kJournalTable = R"sql(
CREATE TABLE IF NOT EXISTS journal (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  description TEXT NOT NULL,
  target TEXT NOT NULL,
  action TEXT NOT NULL,
  before TEXT NOT NULL,
  after TEXT NOT NULL,
  recovery TEXT NOT NULL,
  recovered_at TEXT,
  recovery_note TEXT
);
CREATE INDEX IF NOT EXISTS idx_journal_session ON journal(session_id);
)sql";

// These are the starting shapes, not the final ones: columns such as model_state in sessions or
// action_taken in messages are added by the migration steps, for new files too. A column added
// only here would not reach a file whose table already exists. The settings table has to be
// created before any step, since the version is written there.
constexpr std::string_view kBaseRest = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  ended_at TEXT,
  title TEXT,
  message_count INTEGER NOT NULL DEFAULT 0,
  compressed_summary TEXT,
  resolved INTEGER
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS llm_traces (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  request TEXT NOT NULL,
  response TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_llm_traces_session ON llm_traces(session_id);
CREATE TABLE IF NOT EXISTS artifacts (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'agent',
  session_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifacts_category ON artifacts(category);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Runs as a migration step and again at every open, so each statement in it must be repeatable.
// The integer primary key lets SQLite assign the id of a finding inserted without one.
constexpr std::string_view kScannerBatch = R"sql(
CREATE TABLE IF NOT EXISTS system_scan_results (
  id INTEGER PRIMARY KEY,
  scan_type TEXT NOT NULL,
  category TEXT,
  path TEXT,
  key TEXT,
  value_num REAL,
  value_text TEXT,
  metadata TEXT,
  stale INTEGER NOT NULL DEFAULT 0,
  scanned_at TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ssr_type ON system_scan_results(scan_type);
CREATE INDEX IF NOT EXISTS idx_ssr_type_cat ON system_scan_results(scan_type, category);
CREATE TABLE IF NOT EXISTS scan_jobs (
  id TEXT PRIMARY KEY,
  scan_type TEXT NOT NULL,
  status TEXT NOT NULL,
  progress_pct INTEGER NOT NULL DEFAULT 0,
  progress_detail TEXT,
  budget_secs INTEGER,
  started_at TEXT,
  updated_at TEXT,
  completed_at TEXT,
  config TEXT
);
)sql";

constexpr std::string_view kTelemetry = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_events (
  id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT '{}',
  timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry_events(timestamp);
)sql";

constexpr std::string_view kProactiveSuggestions = R"sql(
CREATE TABLE IF NOT EXISTS proactive_suggestions (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  category TEXT NOT NULL,
  headline TEXT NOT NULL,
  detail TEXT NOT NULL,
  raw_data TEXT NOT NULL,
  dismissed INTEGER NOT NULL DEFAULT 0,
  acted_on INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kHealthScores = R"sql(
CREATE TABLE IF NOT EXISTS health_scores (
  id TEXT PRIMARY KEY,
  score INTEGER NOT NULL,
  grade TEXT NOT NULL,
  categories TEXT NOT NULL,
  computed_at TEXT NOT NULL,
  device_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_hs_computed ON health_scores(computed_at);
)sql";

// The scores are TEXT here but INTEGER in auto_heal_runs, so the two cannot be compared as they
// stand.
constexpr std::string_view kRemediationRuns = R"sql(
CREATE TABLE IF NOT EXISTS remediation_runs (
  id TEXT PRIMARY KEY,
  action_id TEXT,
  playbook_slug TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  score_before TEXT,
  score_after TEXT,
  started_at TEXT,
  completed_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rr_action ON remediation_runs(action_id);
)sql";

constexpr std::string_view kAutoHealRuns = R"sql(
CREATE TABLE IF NOT EXISTS auto_heal_runs (
  id TEXT PRIMARY KEY,
  check_id TEXT NOT NULL,
  playbook_slug TEXT NOT NULL,
  session_id TEXT,
  triage_reason TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  success INTEGER DEFAULT 0,
  score_before INTEGER,
  score_after INTEGER,
  error_message TEXT
);
)sql";

constexpr std::string_view kToolResults = R"sql(
CREATE TABLE IF NOT EXISTS tool_results (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  tool_use_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  result_text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tool_results_session ON tool_results(session_id);
)sql";

// Table and column names below are constants of this file, never input.
bool column_exists(Db& db, std::string_view table, std::string_view column) {
  // Preparing compiles the statement without running it, and SQLite refuses to compile an unknown
  // column. A missing table or any other prepare error also gives false; callers that then run an
  // ALTER get the real error from it.
  return db.prepare(fmt::format("SELECT {} FROM {} LIMIT 0", column, table)).has_value();
}

Result<void> batch(Db& db, std::string_view sql, std::string_view context) {
  if (auto done = db.exec_batch(sql); !done)
    return fail(std::move(done.error()), std::string(context));
  return {};
}

Result<void> add_column_if_missing(Db& db, std::string_view table, std::string_view column,
                                   std::string_view type, std::string_view context) {
  // Makes the step repeatable, since SQLite's ADD COLUMN fails when the column is already there.
  if (column_exists(db, table, column)) return {};
  return batch(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type), context);
}

// Accepts a whole 32-bit decimal number with an optional sign: "7" and "+7" give 7 and "-3" gives
// -3. Empty text, "7x", " 7" and numbers out of range give no value.
std::optional<std::int32_t> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // from_chars does not accept a plus sign, so it is removed first. The check for a second sign
    // is needed because "+-3" would otherwise be read as -3.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position has to be compared as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::int64_t> count_rows(Db& db, std::string_view table) {
  auto stmt = db.prepare(fmt::format("SELECT count(*) FROM {}", table));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so there is no
  // case without a row to handle.
  return stmt->int64(0);
}

// Matches any schema object of that name, an index as well as a table, which suits the search for
// a free name. A failed query also counts as absent.
bool table_exists(Db& db, std::string_view name) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1");
  if (!stmt || !stmt->bind(1, name)) return false;
  auto row = stmt->step();
  return row && *row;
}

// The old-form `journal` (without `recovery`) is replaced by the current one.
// Its rows may be the only record of an undo (the pre-migration copy can be
// missing or replaced later), so when it has rows it is renamed aside rather
// than dropped, in the same transaction as the new table.
Result<void> recreate_journal(Db& db, std::ostream& diag) {
  constexpr std::string_view kContext = "Migration 14 failed recreating journal";
  // The column tells the two forms apart. A new file leaves here, because its journal was just
  // created in the current form.
  if (column_exists(db, "journal", "recovery")) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()), std::string(kContext));
  std::int64_t rows = 0;
  if (table_exists(db, "journal")) {
    auto counted = count_rows(db, "journal");
    if (!counted) return fail(std::move(counted.error()), std::string(kContext));
    rows = *counted;
  }
  std::string kept;
  if (rows > 0) {
    kept = "journal_before_v14";
    // Takes the first free name: journal_before_v14, then journal_before_v14_2,
    // journal_before_v14_3 and so on, so rows kept earlier are not overwritten.
    for (int n = 2; table_exists(db, kept); ++n) kept = fmt::format("journal_before_v14_{}", n);
    // The old index moves with the renamed table and would keep the name
    // that the new table's index needs.
    auto moved = db.exec_batch(fmt::format(
        "ALTER TABLE journal RENAME TO {}; DROP INDEX IF EXISTS idx_journal_session;", kept));
    if (!moved) return fail(std::move(moved.error()), std::string(kContext));
  } else {
    auto dropped = db.exec_batch("DROP TABLE IF EXISTS journal");
    if (!dropped) return fail(std::move(dropped.error()), std::string(kContext));
  }
  if (auto created = db.exec_batch(kJournalTable); !created) {
    return fail(std::move(created.error()), std::string(kContext));
  }
  if (auto done = tx->commit(); !done) return fail(std::move(done.error()), std::string(kContext));
  // Reported after the commit, so the message never names a table that a failed transaction did
  // not keep.
  if (rows > 0) {
    diag << fmt::format(
                "[warn] Kept {} change records of the old journal table in table {}; they cannot "
                "be undone from the change log\n",
                rows, kept)
         << std::flush;
  }
  return {};
}

// Step n takes the schema from version n to n + 1, which is why case 8 reports "Migration 9". The
// version is written after each step: if step 8 fails, version 8 stays recorded and the next open
// starts with step 8 again. A stop between a step and its version write repeats that step, so each
// step has to tolerate finding its own changes in place.
Result<void> apply_migrations(Db& db, std::int32_t v, std::ostream& diag) {
  // Zero or a negative version starts at step 0, and 1 to 11 start at their own number. Versions
  // 12 and above start at 12, so a file at 13 passes through step 12 once more and gets the
  // attachment column if it lacks it.
  const int first = v <= 0 ? 0 : (v <= 11 ? v : 12);
  for (int step = first; step < CURRENT_SCHEMA_VERSION; ++step) {
    // Starts as success, so a step that finds nothing to do falls through to the version write.
    Result<void> done;
    switch (step) {
      case 0:
        done = batch(db, kTelemetry, "Migration 1 failed");
        break;
      case 2:
        done = add_column_if_missing(db, "sessions", "resolved", "INTEGER", "Migration 3 failed");
        break;
      case 4:
        if (!column_exists(db, "messages", "action_taken")) {
          done = batch(db,
                       "ALTER TABLE messages ADD COLUMN action_taken INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE messages ADD COLUMN action_confirmation INTEGER NOT NULL "
                       "DEFAULT 0;",
                       "Migration 5 failed");
        }
        break;
      case 5:
        done = batch(db, kProactiveSuggestions, "Migration 6 failed");
        break;
      case 6:
        done = batch(db, kScannerBatch, "Migration 7 failed");
        break;
      case 7:
        done = add_column_if_missing(db, "sessions", "compressed_summary", "TEXT",
                                     "Migration 8 failed");
        break;
      case 8:
        done = batch(db, kHealthScores, "Migration 9 failed");
        break;
      case 9:
        done = batch(db, kRemediationRuns, "Migration 10 failed");
        break;
      case 10:
        done = batch(db, kAutoHealRuns, "Migration 11 failed");
        break;
      case 11:
        for (std::string_view column : {"context_snapshot", "model_state", "parent_session_id"}) {
          done = add_column_if_missing(db, "sessions", column, "TEXT",
                                       fmt::format("Migration 12 failed adding {}", column));
          // This leaves only the loop over the columns, not the switch. The test of done after the
          // loop keeps the archive table from being created over a failed column, and keeps the
          // error.
          if (!done) break;
        }
        if (done)
          done = batch(db, kToolResults, "Migration 12 failed creating tool result archive");
        break;
      case 12:
        if (!column_exists(db, "messages", "image_attachment_ids")) {
          done = db.exec_batch(
              "ALTER TABLE messages ADD COLUMN image_attachment_ids TEXT NOT NULL DEFAULT '[]'");
        }
        break;
      case 13:
        done = recreate_journal(db, diag);
        break;
      default:  // steps 1 to 2 and 3 to 4 change nothing
        break;
    }
    if (!done) return done;
    // For a file at 13, step 12 is a repeated check; the next version to write comes from step 13.
    if (step == 12 && v == 13) continue;  // version 13 is already recorded
    if (auto written = set_schema_version(db, step + 1); !written) return written;
  }
  return {};
}

// Covers files whose recorded version is already past the steps that add these columns but whose
// sessions table lacks them. A file at version 9, for example, starts after both steps, and CREATE
// TABLE IF NOT EXISTS does not change its existing table.
Result<void> repair_sessions_columns(Db& db) {
  for (auto [column, type] :
       {std::pair<std::string_view, std::string_view>{"compressed_summary", "TEXT"},
        {"resolved", "INTEGER"}}) {
    auto done =
        add_column_if_missing(db, "sessions", column, type,
                              fmt::format("Failed to add missing column '{}' to sessions", column));
    if (!done) return done;
  }
  return {};
}

}  // namespace

// Every failure reads as 0: no settings table, no row, or text that is not a number. That is the
// version of a new file, so opening it runs all steps from the first.
std::int32_t get_schema_version(Db& db) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = 'schema_version'");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto text = stmt->text(0);
  if (!text) return 0;
  return parse_version(*text).value_or(0);
}

// Needs the settings table to exist. The number is stored as decimal text, the form that
// parse_version reads back.
Result<void> set_schema_version(Db& db, std::int32_t version) {
  auto done =
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('schema_version', ?1)",
                 std::to_string(version));
  if (!done) return fail(std::move(done.error()), "Failed to set schema version");
  return {};
}

Result<Db> init_db(std::string_view path, std::ostream& diag) {
  // NOMUTEX opens the connection without SQLite's own lock around it, so two threads must not use
  // it at the same time. With the URI flag, a path that begins with "file:" is read as a URI.
  auto opened = Db::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail(std::move(opened.error()), "Failed to open journal database");
  Db db = std::move(*opened);

  // Read before any table is created or changed, so that the copy below shows the file as it was.
  // A new file gives 0 and is not copied.
  const std::int32_t old = get_schema_version(db);
  if (old >= 1 && old <= CURRENT_SCHEMA_VERSION - 1) {
    const std::string backup = fmt::format("{}.pre-migrate.bak", path);
    std::error_code ec;
    // Each upgrade overwrites the previous copy. A failed copy is reported through the error code
    // instead of an exception, and the upgrade goes on without it.
    fs::copy_file(fs::path(std::string(path)), fs::path(backup),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      diag << fmt::format("[warn] Failed to create pre-migration backup: {}\n", ec.message());
    } else {
      diag << fmt::format("[info] Migrating DB from schema v{} to v{} (backup: {})\n", old,
                          CURRENT_SCHEMA_VERSION, backup);
    }
    diag.flush();
  }

  if (auto done = batch(db, fmt::format("{}{}", kJournalTable, kBaseRest),
                        "Failed to create database tables");
      !done) {
    return std::unexpected(std::move(done.error()));
  }

  // Read again now that the settings table surely exists. A version above the current one skips
  // the steps and the column repair, so a newer file is not refused for its number alone.
  const std::int32_t v = get_schema_version(db);
  if (v <= CURRENT_SCHEMA_VERSION - 1) {
    if (auto done = apply_migrations(db, v, diag); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = repair_sessions_columns(db); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // Outside the version check, so a file already at the current version also regains scanner
  // tables or indexes that have gone missing.
  if (auto done = batch(db, kScannerBatch, "Failed to ensure scanner schema invariants"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Before any turn runs: a step the end of the application cut off says so.
  if (auto closed = step_marks::close_interrupted(db); !closed) {
    // Only a warning: the journal is still opened when the interrupted steps could not be marked.
    diag << fmt::format("[warn] {}\n", closed.error().text());
  }
  return db;
}

Result<Db> init_db(std::string_view path) { return init_db(path, std::cerr); }

// Runs the move once per database. The key is written only after migrate succeeds, so a failed
// move is tried again on the next call. If writing the key fails, migrate runs again over finished
// work and has to tolerate that. Any stored value counts as done, whatever its text.
Result<void> run_file_migrations(Db& db, const std::filesystem::path& knowledge_dir,
                                 const MigrateArtifacts& migrate) {
  constexpr std::string_view kKey = "artifacts_migrated_to_files";
  auto done = settings::get_setting(db, kKey);
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->has_value()) return {};
  if (auto moved = migrate(db, knowledge_dir); !moved) return moved;
  return settings::set_setting(db, kKey, "true");
}

namespace {

// Decides what open_app_journal may do with the file: Locked and Newer leave it in place, Readable
// earns a second try, and Damaged leads straight to moving it aside.
enum class FileState { Damaged, Locked, Newer, Readable };

// The default is Damaged, so an early return of an empty Probe means that the file could not be
// opened or read.
struct Probe {
  FileState state = FileState::Damaged;
  std::int32_t version = 0;
};

// A read-only look at a file that init_db refused, to tell a damaged file
// from one that is only busy or from a newer version.
Probe probe_file(const std::string& path) {
  // Opened without the create flag, so probing a missing path does not leave an empty database
  // behind.
  auto opened = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return {};
  auto run = [&](const char* sql) {
    // Uses the SQLite calls directly because the result code itself decides the outcome.
    // Finalizing a null statement does nothing, so a failed prepare needs no separate path.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(opened->handle(), sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc;
  };
  // Extended codes carry the basic code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, which is SQLITE_BUSY.
  auto busy = [](int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; };
  // SQLite opens a file without reading its content, so damage shows up only with a first real
  // read. Counting yields one row even in an empty database, so any result other than a row or a
  // busy code means that the file is unreadable.
  int rc = run("SELECT count(*) FROM sqlite_master");
  if (busy(rc)) return {FileState::Locked, 0};
  if (rc != SQLITE_ROW) return {};
  // Readers pass while another process writes; taking the write lock for
  // a moment tells whether one does.
  rc = run("BEGIN IMMEDIATE");
  if (busy(rc)) return {FileState::Locked, 0};
  // A successful BEGIN returns SQLITE_DONE, and the rollback gives the write lock back without
  // changing the file.
  if (rc == SQLITE_DONE) run("ROLLBACK");
  std::int32_t version = get_schema_version(*opened);
  if (version > CURRENT_SCHEMA_VERSION) return {FileState::Newer, version};
  return {FileState::Readable, version};
}

// Moves `from` (and its rollback journal and WAL companions, which belong to
// that file and must never meet a fresh database of the same name) to `to`.
void move_with_companions(const fs::path& from, const fs::path& to) {
  // The empty suffix is the database itself. SQLite finds the companions by name, so
  // journal.db-wal has to become journal.db.bak-wal to stay with its database.
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path source = from.string() + std::string(suffix);
    std::error_code ec;
    if (!suffix.empty() && !fs::exists(source, ec)) continue;
    fs::rename(source, to.string() + std::string(suffix), ec);  // errors ignored, as documented
  }
}

}  // namespace

Result<Db> open_app_journal(const std::filesystem::path& data_root, std::ostream& diag) {
  const fs::path file = data_root / "journal.db";
  const std::string path = file.string();
  // SQLite takes file names as UTF-8. Refusing here happens before any file is created or moved.
  if (!tools::text::is_valid_utf8(path)) return fail("Invalid database path");

  auto first = init_db(path, diag);
  if (first) return first;

  Probe probe = probe_file(path);
  // Another process is using the file, so it must not be renamed. The first error is kept inside
  // the returned one.
  if (probe.state == FileState::Locked) {
    return fail(wrap(std::move(first.error()), "journal.db is in use by another process"),
                "Failed to open journal database");
  }
  // Moving this file aside would hide the data from the newer version that wrote it, so the open
  // fails with the version found.
  if (probe.state == FileState::Newer) {
    return fail(
        wrap(std::move(first.error()),
             fmt::format("journal.db was written by a newer version (schema v{})", probe.version)),
        "Failed to open journal database");
  }
  if (probe.state == FileState::Readable) {
    // A sound file whose open failed for a passing reason (a lock released
    // meanwhile) deserves one more try before it is moved aside.
    auto again = init_db(path, diag);
    if (again) return again;
  }

  const fs::path backup = data_root / "journal.db.bak";
  std::error_code ec;
  // An existing backup is moved to the first free number before the new one takes its name. With
  // .bak.1 and .bak.2 present it becomes .bak.3, so journal.db.bak is the latest and older ones
  // survive.
  if (fs::exists(backup, ec)) {
    fs::path older;
    for (int n = 1;; ++n) {
      older = data_root / fmt::format("journal.db.bak.{}", n);
      if (!fs::exists(older, ec)) break;
    }
    move_with_companions(backup, older);
  }
  // Must follow the move above, since a rename can replace a file that already has the target
  // name.
  move_with_companions(file, backup);
  diag << "Warning: journal.db was corrupted. Backed up to journal.db.bak and starting fresh.\n"
       << std::flush;

  // With the old file gone, the same path yields a new database at version 0 that passes through
  // every step. If the rename did not succeed, this meets the old file again and returns its
  // error.
  auto fresh = init_db(path, diag);
  if (!fresh) return fail(std::move(fresh.error()), "Failed to create fresh journal database");
  return fresh;
}

}  // namespace zarn::safety::journal::schema
