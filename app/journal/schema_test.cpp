/*
 * Runs the schema code against real SQLite files in temporary directories and checks the stored
 * result as text. A fixture is built from SQL, or made by creating a current database and taking
 * it back to an older state; init_db then opens it, and the tests compare columns, indexes,
 * version row, user rows, diagnostics and the copy left beside the file. The later tests drive
 * open_app_journal with garbage bytes, a lock held by a child process and a file of a higher
 * version. Fixture connections are closed before the code under test opens the same path, so
 * leftover handles do not affect locking.
 */
#include "app/journal/schema.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/journal/settings.hpp"
#include "app/journal/testing/temp_dir.hpp"

namespace zarn::safety::journal {
namespace {

namespace fs = std::filesystem;
using testing::scalar;
using testing::TempDir;

// name|type|notnull|default|pk for every column, in table order.
std::string columns_of(Db& db, const std::string& table) {
  // Builds one string for the whole table, so a missing, added, retyped or moved column shows up
  // as one text difference. The `settings` table, for example, gives
  // "key|TEXT|0||1,value|TEXT|1||0": `key` has no NOT NULL and no default and is the primary key.
  // The table name is pasted into the SQL, so pass fixed names only.
  return scalar(db,
                "SELECT group_concat(name || '|' || type || '|' || \"notnull\" || '|' || "
                "ifnull(dflt_value, '') || '|' || pk, ',') FROM pragma_table_info('" +
                    table + "')");
}

// Expected shape of one table; `columns` is in the exact format that columns_of returns.
struct TableShape {
  const char* table;
  const char* columns;
};

// Column order is part of the expectation: a migrated file passes only if its steps add columns in
// the order a new file has them. Entry order matters too, because a test below picks `scan_jobs`
// by its position, 9; put new tables after it or adjust that index.
constexpr TableShape kSchema14[] = {
    {"journal",
     "id|TEXT|0||1,session_id|TEXT|1||0,timestamp|TEXT|1||0,tool_name|TEXT|1||0,description|TEXT|1|"
     "|0,target|TEXT|1||0,action|TEXT|1||0,before|TEXT|1||0,after|TEXT|1||0,recovery|TEXT|1||0,"
     "recovered_at|TEXT|0||0,recovery_note|TEXT|0||0"},
    {"sessions",
     "id|TEXT|0||1,created_at|TEXT|1||0,ended_at|TEXT|0||0,title|TEXT|0||0,message_count|INTEGER|"
     "1|0|0,compressed_summary|TEXT|0||0,resolved|INTEGER|0||0,context_snapshot|TEXT|0||0,model_"
     "state|TEXT|0||0,parent_session_id|TEXT|0||0"},
    {"messages",
     "id|TEXT|0||1,session_id|TEXT|1||0,role|TEXT|1||0,content|TEXT|1||0,timestamp|TEXT|1||0,"
     "action_taken|INTEGER|1|0|0,action_confirmation|INTEGER|1|0|0,image_attachment_ids|TEXT|1|'[]'"
     "|0"},
    {"llm_traces",
     "id|TEXT|0||1,session_id|TEXT|1||0,timestamp|TEXT|1||0,request|TEXT|1||0,response|TEXT|1||0"},
    {"artifacts",
     "id|TEXT|0||1,category|TEXT|1||0,title|TEXT|1||0,content|TEXT|1||0,source|TEXT|1|'agent'|0,"
     "session_id|TEXT|0||0,created_at|TEXT|1||0,updated_at|TEXT|1||0"},
    {"settings", "key|TEXT|0||1,value|TEXT|1||0"},
    {"telemetry_events",
     "id|TEXT|0||1,event_type|TEXT|1||0,data|TEXT|1|'{}'|0,timestamp|TEXT|1||0"},
    {"proactive_suggestions",
     "id|TEXT|0||1,created_at|TEXT|1||0,category|TEXT|1||0,headline|TEXT|1||0,detail|TEXT|1||0,"
     "raw_data|TEXT|1||0,dismissed|INTEGER|1|0|0,acted_on|INTEGER|1|0|0"},
    {"system_scan_results",
     "id|INTEGER|0||1,scan_type|TEXT|1||0,category|TEXT|0||0,path|TEXT|0||0,key|TEXT|0||0,value_"
     "num|REAL|0||0,value_text|TEXT|0||0,metadata|TEXT|0||0,stale|INTEGER|1|0|0,scanned_at|TEXT|1|"
     "|0,generation|INTEGER|1|0|0"},
    {"scan_jobs",
     "id|TEXT|0||1,scan_type|TEXT|1||0,status|TEXT|1||0,progress_pct|INTEGER|1|0|0,progress_"
     "detail|TEXT|0||0,budget_secs|INTEGER|0||0,started_at|TEXT|0||0,updated_at|TEXT|0||0,"
     "completed_at|TEXT|0||0,config|TEXT|0||0"},
    {"health_scores",
     "id|TEXT|0||1,score|INTEGER|1||0,grade|TEXT|1||0,categories|TEXT|1||0,computed_at|TEXT|1||0,"
     "device_id|TEXT|0||0"},
    {"remediation_runs",
     "id|TEXT|0||1,action_id|TEXT|0||0,playbook_slug|TEXT|0||0,status|TEXT|1|'pending'|0,score_"
     "before|TEXT|0||0,score_after|TEXT|0||0,started_at|TEXT|0||0,completed_at|TEXT|0||0,created_"
     "at|TEXT|1||0"},
    {"auto_heal_runs",
     "id|TEXT|0||1,check_id|TEXT|1||0,playbook_slug|TEXT|1||0,session_id|TEXT|0||0,triage_reason|"
     "TEXT|0||0,started_at|TEXT|1||0,completed_at|TEXT|0||0,success|INTEGER|0|0|0,score_before|"
     "INTEGER|0||0,score_after|INTEGER|0||0,error_message|TEXT|0||0"},
    {"tool_results",
     "id|TEXT|0||1,session_id|TEXT|1||0,tool_use_id|TEXT|1||0,tool_name|TEXT|1||0,result_text|"
     "TEXT|1||0,created_at|TEXT|1||0"},
};

// Entries are sorted by index name, as indexes_of sorts them, so a new index must be inserted at
// its sorted place. Each one reads name:table(columns), with the columns in index order.
constexpr const char* kIndexes =
    "idx_artifacts_category:artifacts(category),idx_hs_computed:health_scores(computed_at),idx_"
    "journal_session:journal(session_id),idx_llm_traces_session:llm_traces(session_id),idx_"
    "messages_session:messages(session_id),idx_rr_action:remediation_runs(action_id),idx_ssr_type:"
    "system_scan_results(scan_type),idx_ssr_type_cat:system_scan_results(scan_type,category),idx_"
    "telemetry_ts:telemetry_events(timestamp),idx_tool_results_session:tool_results(session_id)";

std::string indexes_of(Db& db) {
  // The name filter leaves out the automatic indexes SQLite makes for TEXT primary keys, whose
  // names start with "sqlite_autoindex". Sorting in the inner query makes the joined text
  // independent of the order in which the indexes were created.
  return scalar(db,
                "SELECT group_concat(x, ',') FROM (SELECT m.name || ':' || m.tbl_name || '(' || "
                "(SELECT group_concat(name, ',') FROM pragma_index_info(m.name)) || ')' AS x FROM "
                "sqlite_master m WHERE m.type = 'index' AND m.name LIKE 'idx_%' ORDER BY m.name)");
}

void expect_current_schema(Db& db) {
  // Checks only the listed tables, so extra ones such as `journal_before_v14` do not fail it.
  for (const auto& shape : kSchema14) {
    SCOPED_TRACE(shape.table);
    EXPECT_EQ(columns_of(db, shape.table), shape.columns);
  }
  // The table name is part of each entry, so this also catches an index that exists under the
  // right name but still hangs on a table that was renamed away.
  EXPECT_EQ(indexes_of(db), kIndexes);
  EXPECT_EQ(scalar(db, "SELECT value FROM settings WHERE key = 'schema_version'"), "14");
}

// Builds a fixture file from SQL text, as an older version left it.
void write_fixture(const std::string& path, std::string_view sql) {
  auto db = Db::open(path, 0x00000002 | 0x00000004);  // read-write, create
  // A failed ASSERT returns from this helper only; the calling test goes on and fails at its later
  // checks.
  ASSERT_TRUE(db) << db.error().text();
  auto done = db->exec_batch(sql);
  ASSERT_TRUE(done) << done.error().text();
}

// The tables of the first schema, before any step (version given).
std::string v1_fixture(int version) {
  // The text passes through fmt::format, so the braces of the JSON target are doubled and the
  // single {} takes the version. The version is only a claim: the tables stay at the first schema,
  // and a caller appends the ALTER statements for whatever its file should already have.
  return fmt::format(R"sql(
CREATE TABLE journal (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, timestamp TEXT NOT NULL,
  tool_name TEXT NOT NULL, description TEXT NOT NULL, target TEXT NOT NULL, action TEXT NOT NULL,
  before TEXT NOT NULL, after TEXT NOT NULL, recovered_at TEXT, recovery_note TEXT);
CREATE INDEX idx_journal_session ON journal(session_id);
CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, ended_at TEXT, title TEXT,
  message_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, timestamp TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('schema_version', '{}');
INSERT INTO sessions (id, created_at, message_count) VALUES ('s1', '2024-01-01T00:00:00+00:00', 2);
INSERT INTO messages VALUES ('m1', 's1', 'user', 'hello', '2024-01-01T00:00:01+00:00');
INSERT INTO journal VALUES ('c1', 's1', '2024-01-01T00:00:02+00:00', 'mac_set_dns', 'Set DNS',
  '{{"kind":"setting","domain":"dns","key":"Wi-Fi"}}', 'set', '[]', '["1.1.1.1"]', NULL, NULL);
)sql",
                     version);
}

// A file at the current schema taken back to an older one by `sql`, with one
// session, message and change of the user in it.
void downgraded_fixture(const std::string& path, std::string_view sql) {
  {
    // The inner block closes this connection before write_fixture opens the file again. The
    // diagnostics of this first creation are thrown away.
    std::ostringstream diag;
    ASSERT_TRUE(schema::init_db(path, diag));
  }
  // The user's rows go in before `sql` runs, while the tables still have their current columns;
  // the journal insert is positional and needs all twelve. This text is joined, not formatted, so
  // its JSON braces are single.
  write_fixture(path, std::string(R"sql(
INSERT INTO sessions (id, created_at, message_count) VALUES ('s1', '2024-01-01T00:00:00+00:00', 2);
INSERT INTO messages (id, session_id, role, content, timestamp)
  VALUES ('m1', 's1', 'user', 'hello', '2024-01-01T00:00:01+00:00');
INSERT INTO journal VALUES ('c1', 's1', '2024-01-01T00:00:02+00:00', 'mac_set_dns', 'Set DNS',
  '{"kind":"setting","domain":"dns","key":"Wi-Fi"}', 'set', '[]', '["1.1.1.1"]',
  '{"kind":"guided"}', NULL, NULL);
)sql") + std::string(sql));
}

// A new file has no version row to read, yet it must not be treated as an old file: no copy is
// made and no migration line is written.
TEST(InitDb, NewFileAndMemoryGetTheWholeSchemaWithoutACopy) {
  TempDir dir;
  for (std::string path : {dir.file("new.db"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    std::ostringstream diag;
    auto db = schema::init_db(path, diag);
    ASSERT_TRUE(db) << db.error().text();
    expect_current_schema(*db);
    EXPECT_EQ(diag.str(), "");
  }
  EXPECT_FALSE(fs::exists(dir.file("new.db.pre-migrate.bak")));
}

TEST(InitDb, Version5FileIsCopiedMigratedAndRepaired) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  // Version 5 claims the messages flags but never got `resolved`.
  write_fixture(path, v1_fixture(5) +
                          "ALTER TABLE messages ADD COLUMN action_taken INTEGER NOT NULL DEFAULT 0;"
                          "ALTER TABLE messages ADD COLUMN action_confirmation INTEGER NOT NULL "
                          "DEFAULT 0;"
                          "ALTER TABLE journal ADD COLUMN recovery TEXT NOT NULL DEFAULT '{}';");
  std::ostringstream diag;
  auto db = schema::init_db(path, diag);
  ASSERT_TRUE(db) << db.error().text();
  // Compared whole, so an extra line such as a warning about a kept journal table would fail here.
  // That table is not set aside, because the fixture's journal already has `recovery`.
  EXPECT_EQ(diag.str(), fmt::format("[info] Migrating DB from schema v5 to v14 (backup: "
                                    "{}.pre-migrate.bak)\n",
                                    path));
  // The repair adds `resolved` last, after the columns of step 11 to 12.
  EXPECT_EQ(columns_of(*db, "sessions"),
            "id|TEXT|0||1,created_at|TEXT|1||0,ended_at|TEXT|0||0,title|TEXT|0||0,message_count|"
            "INTEGER|1|0|0,compressed_summary|TEXT|0||0,context_snapshot|TEXT|0||0,model_state|"
            "TEXT|0||0,parent_session_id|TEXT|0||0,resolved|INTEGER|0||0");
  // The journal already had `recovery`, so its rows stay.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM journal"), "1");
  EXPECT_EQ(scalar(*db, "SELECT content FROM messages WHERE id = 'm1'"), "hello");
  // The row was written before the column existed, so it shows the column's default '[]'.
  EXPECT_EQ(scalar(*db, "SELECT image_attachment_ids FROM messages WHERE id = 'm1'"), "[]");
  // Opened without the create flag that write_fixture uses, so a missing copy fails here instead
  // of turning into an empty database. Its version 5 shows that the copy was taken before any step
  // wrote a new version.
  auto copy = Db::open(path + ".pre-migrate.bak", 0x00000001);
  ASSERT_TRUE(copy);
  EXPECT_EQ(scalar(*copy, "SELECT value FROM settings WHERE key = 'schema_version'"), "5");
}

TEST(InitDb, OldFormJournalIsKeptAsideNotDropped) {
  TempDir dir;
  const std::string path = dir.file("v13.db");
  // Dropping the table drops its index as well, so the fixture makes both again. Here `journal`
  // lacks `recovery`, the one difference from the current table.
  downgraded_fixture(path, R"sql(
DROP TABLE journal;
CREATE TABLE journal (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, timestamp TEXT NOT NULL,
  tool_name TEXT NOT NULL, description TEXT NOT NULL, target TEXT NOT NULL, action TEXT NOT NULL,
  before TEXT NOT NULL, after TEXT NOT NULL, recovered_at TEXT, recovery_note TEXT);
CREATE INDEX idx_journal_session ON journal(session_id);
INSERT INTO journal VALUES ('c1', 's1', '2024-01-01T00:00:02+00:00', 'mac_set_dns', 'Set DNS',
  '{"kind":"setting","domain":"dns","key":"Wi-Fi"}', 'set', '[]', '["1.1.1.1"]', NULL, NULL);
UPDATE settings SET value = '13' WHERE key = 'schema_version';
)sql");
  std::ostringstream diag;
  auto db = schema::init_db(path, diag);
  ASSERT_TRUE(db) << db.error().text();
  // The old table had its own `idx_journal_session`, and SQLite keeps an index attached to a
  // renamed table. The name must therefore be freed before the new `journal` can have it, which
  // the index comparison in this call proves.
  expect_current_schema(*db);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM journal"), "0");
  // The only record of the old change survives in the same file.
  EXPECT_EQ(scalar(*db, "SELECT target FROM journal_before_v14 WHERE id = 'c1'"),
            R"({"kind":"setting","domain":"dns","key":"Wi-Fi"})");
  // Searched for rather than compared whole, since a migration also writes its info line to the
  // same stream.
  EXPECT_NE(diag.str().find("[warn] Kept 1 change records of the old journal table in table "
                            "journal_before_v14"),
            std::string::npos)
      << diag.str();
  auto copy = Db::open(path + ".pre-migrate.bak", 0x00000001);
  ASSERT_TRUE(copy);
  // The copy still has the record under the original table name, so the change can be found in two
  // places.
  EXPECT_EQ(scalar(*copy, "SELECT count(*) FROM journal"), "1");
}

TEST(InitDb, FailedStepKeepsEarlierStepsAndUserRowsAndResumesLater) {
  TempDir dir;
  const std::string path = dir.file("v11.db");
  // A view where step 11 to 12 creates the archive: its index cannot be made.
  downgraded_fixture(path, R"sql(
DROP TABLE tool_results;
ALTER TABLE sessions DROP COLUMN context_snapshot;
ALTER TABLE sessions DROP COLUMN model_state;
ALTER TABLE sessions DROP COLUMN parent_session_id;
ALTER TABLE messages DROP COLUMN image_attachment_ids;
UPDATE settings SET value = '11' WHERE key = 'schema_version';
CREATE VIEW tool_results AS SELECT 1 AS session_id;
)sql");
  std::ostringstream diag;
  auto failed = schema::init_db(path, diag);
  ASSERT_FALSE(failed);
  // Only the outer context is checked here; the cause beneath it is SQLite's own message.
  EXPECT_EQ(failed.error().context, "Migration 12 failed creating tool result archive");
  {
    auto db = Db::open(path, 0x00000002);
    ASSERT_TRUE(db);
    // The version row still says 11, so the next open starts again at the failed step rather than
    // after it.
    EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key = 'schema_version'"), "11");
    EXPECT_EQ(scalar(*db, "SELECT description FROM journal WHERE id = 'c1'"), "Set DNS");
    // Removes the obstacle only. Nothing else is repaired by hand, so the second init_db must cope
    // with whatever the failed run left.
    ASSERT_TRUE(db->exec_batch("DROP VIEW tool_results"));
  }
  auto db = schema::init_db(path, diag);
  ASSERT_TRUE(db) << db.error().text();
  // The columns the fixture dropped stood last in their tables, so adding them again gives the
  // order of a new file. That is why the whole check fits here, while the version 5 file, where
  // `resolved` ends up last, needs its own expected text.
  expect_current_schema(*db);
  EXPECT_EQ(scalar(*db, "SELECT description FROM journal WHERE id = 'c1'"), "Set DNS");
}

TEST(InitDb, FailedColumnStepOfVersion12CarriesNoContext) {
  TempDir dir;
  const std::string path = dir.file("v12.db");
  // `messages` already has SQLite's maximum of 2000 columns, so the column
  // of step 12 to 13 cannot be added.
  std::string filler;
  // The CREATE TABLE below writes out seven columns, so the fillers c8 to c2000 add 1993 more and
  // bring the table to exactly 2000.
  for (int i = 8; i <= 2000; ++i) filler += fmt::format(", c{} TEXT", i);
  downgraded_fixture(path, fmt::format(R"sql(
DROP TABLE messages;
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, timestamp TEXT NOT NULL, action_taken INTEGER NOT NULL DEFAULT 0,
  action_confirmation INTEGER NOT NULL DEFAULT 0{});
UPDATE settings SET value = '12' WHERE key = 'schema_version';
)sql",
                                       filler));
  std::ostringstream diag;
  auto db = schema::init_db(path, diag);
  ASSERT_FALSE(db);
  // No cause means the SQLite error came through unwrapped, so its message is the context itself.
  // The step from 11 to 12 differs: it puts a context of its own in front.
  EXPECT_EQ(db.error().cause, nullptr);
  // Only the fixed part of SQLite's message is matched, because the rest names a table.
  EXPECT_NE(db.error().context.find("too many columns"), std::string::npos) << db.error().text();
  auto reopened = Db::open(path, 0x00000001);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(scalar(*reopened, "SELECT value FROM settings WHERE key = 'schema_version'"), "12");
}

TEST(InitDb, FailedVersionWriteStopsAtThatStepWithOneContext) {
  TempDir dir;
  const std::string path = dir.file("v2.db");
  // The write of version 3 is refused; step 2 to 3 itself succeeds.
  downgraded_fixture(path, R"sql(
UPDATE settings SET value = '2' WHERE key = 'schema_version';
CREATE TRIGGER refuse_v3 BEFORE INSERT ON settings WHEN NEW.value = '3'
  BEGIN SELECT RAISE(ABORT, 'version row is read-only'); END;
)sql");
  std::ostringstream diag;
  auto db = schema::init_db(path, diag);
  ASSERT_FALSE(db);
  // The exact text proves that the context is added once: one prefix, then the trigger's message.
  // A caller wrapping it again would break this.
  EXPECT_EQ(db.error().text(), "Failed to set schema version: version row is read-only");
  auto reopened = Db::open(path, 0x00000001);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(scalar(*reopened, "SELECT value FROM settings WHERE key = 'schema_version'"), "2");
}

TEST(InitDb, NewerOrCurrentVersionRunsOnlyTheBatches) {
  TempDir dir;
  for (const char* version : {"14", "15"}) {
    SCOPED_TRACE(version);
    const std::string path = dir.file(std::string("v") + version + ".db");
    {
      std::ostringstream diag;
      auto db = schema::init_db(path, diag);
      ASSERT_TRUE(db);
      // Dropping a table makes the batches visible: with no migration due, only they can bring
      // `scan_jobs` back.
      ASSERT_TRUE(db->exec_batch("DROP TABLE scan_jobs"));
      ASSERT_TRUE(schema::set_schema_version(*db, std::atoi(version)));
    }
    std::ostringstream diag;
    auto db = schema::init_db(path, diag);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(diag.str(), "");
    // A stored 15 must stay 15; writing 14 over it would make the newer version repeat steps on
    // its own file.
    EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key = 'schema_version'"), version);
    // Position 9 is `scan_jobs` in kSchema14.
    EXPECT_EQ(columns_of(*db, "scan_jobs"), kSchema14[9].columns);
    EXPECT_FALSE(fs::exists(path + ".pre-migrate.bak"));
  }
}

TEST(SchemaVersion, ReadsOnlyWholeNumbers) {
  struct Case {
    const char* stored;
    std::int32_t want;
  };
  // One leading plus is accepted but not two, and a trailing space makes the whole text invalid.
  // "2147483648" is one above the largest 32-bit value and gives 0 rather than a wrapped negative
  // number, while "-3" is in range and comes back unchanged.
  constexpr Case kCases[] = {{"7", 7}, {"+7", 7},  {"7 ", 0},         {"x7", 0},
                             {"", 0},  {"-3", -3}, {"2147483648", 0}, {"++7", 0}};
  Db db = testing::memory_journal();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(settings::set_setting(db, "schema_version", c.stored));
    EXPECT_EQ(schema::get_schema_version(db), c.want);
  }
  // Without the table the query itself fails, and that too must read as version 0.
  ASSERT_TRUE(db.exec_batch("DROP TABLE settings"));
  EXPECT_EQ(schema::get_schema_version(db), 0);
}

TEST(FileMigrations, RunOnceAndOnlyWhenTheKeyIsAbsent) {
  Db db = testing::memory_journal();
  int calls = 0;
  schema::MigrateArtifacts failing = [&](Db&, const fs::path&) -> Result<void> {
    ++calls;
    return fail("disk full");
  };
  schema::MigrateArtifacts working = [&](Db&, const fs::path& dir) -> Result<void> {
    ++calls;
    EXPECT_EQ(dir, fs::path("/k"));
    return {};
  };
  auto failed = schema::run_file_migrations(db, "/k", failing);
  ASSERT_FALSE(failed);
  // The callback's error comes through as it is, with no context added.
  EXPECT_EQ(failed.error().text(), "disk full");
  // The star unwraps the Result; the inner nullopt means that the key is absent. A failed move
  // must leave it absent so that the next start tries again.
  EXPECT_EQ(*settings::get_setting(db, "artifacts_migrated_to_files"), std::nullopt);
  ASSERT_TRUE(schema::run_file_migrations(db, "/k", working));
  EXPECT_EQ(*settings::get_setting(db, "artifacts_migrated_to_files"), "true");
  // Even "false" counts as done, because the presence of the key decides and not its value.
  ASSERT_TRUE(settings::set_setting(db, "artifacts_migrated_to_files", "false"));
  ASSERT_TRUE(schema::run_file_migrations(db, "/k", working));
  // One call of `failing` and one of `working`; the third run must not call back at all.
  EXPECT_EQ(calls, 2);
}

// --- start-up open with fallback -------------------------------------------

constexpr std::string_view kWarning =
    "Warning: journal.db was corrupted. Backed up to journal.db.bak and starting fresh.\n";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are in place for the next open.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OpenAppJournal, GarbageFileIsMovedAsideWithEveryEarlierBackupKept) {
  TempDir dir;
  // The content has to be non-empty: SQLite takes an empty file for a new database, whereas these
  // bytes lack its file header and are refused.
  const std::string garbage(4096, 'G');
  write_file(dir.file("journal.db"), garbage);
  write_file(dir.file("journal.db.bak"), "an earlier backup");
  std::ostringstream diag;
  auto db = schema::open_app_journal(dir.path(), diag);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(diag.str(), kWarning);
  expect_current_schema(*db);
  // Shows the order of the renames: the earlier backup moves to ".bak.1" first, then the damaged
  // file takes ".bak". The other way round would lose the earlier one.
  EXPECT_EQ(read_file(dir.file("journal.db.bak")), garbage);
  EXPECT_EQ(read_file(dir.file("journal.db.bak.1")), "an earlier backup");
}

TEST(OpenAppJournal, HealthyFileOpensWithoutWarning) {
  TempDir dir;
  std::ostringstream diag;
  ASSERT_TRUE(schema::open_app_journal(dir.path(), diag));
  // The first call creates the file and its connection ends with that statement; this one opens an
  // existing, current file.
  ASSERT_TRUE(schema::open_app_journal(dir.path(), diag));
  EXPECT_EQ(diag.str(), "");
  EXPECT_FALSE(fs::exists(dir.file("journal.db.bak")));
}

// Holds an exclusive lock on `path` from another process until destroyed.
class LockHolder {
 public:
  // Forks a child that opens its own connection, starts a transaction with `begin`, writes a row
  // and sends 'L' or 'F' through `ready`. The constructor returns only after that byte, so the
  // lock is held before the test goes on. The child then blocks on `release` until the destructor
  // closes the other end.
  LockHolder(const std::string& path, const char* begin) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Needed for the child to end: while it kept its own copy of the write end, its read would
      // never see end of file.
      close(release[1]);
      // Opened after the fork, because an SQLite connection must not be carried into a child
      // process.
      auto db = Db::open(path, 0x00000002);
      bool locked = db && db->exec_batch(begin) &&
                    db->exec_batch("INSERT INTO settings VALUES ('held', 'yes')");
      char byte = locked ? 'L' : 'F';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
      // Leaves without running destructors, exit handlers or the test framework's copy in the
      // child. The inserted row was never committed, so it does not become part of the file.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early gives end of file instead of a hang;
    // `byte` then stays 0 and locked() is false.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    locked_ = byte == 'L';
  }
  // Closing the last write end wakes the child, and waitpid returns only once it has exited. The
  // lock is therefore gone when the destructor returns.
  ~LockHolder() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(OpenAppJournal, LockedFileIsNeverTakenForCorruption) {
  // An exclusive lock stops even reads; a writer's reserved lock only stops
  // the migration of a file at an older version.
  for (const char* begin : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
    SCOPED_TRACE(begin);
    TempDir dir;
    std::ostringstream diag;
    {
      auto db = schema::open_app_journal(dir.path(), diag);
      ASSERT_TRUE(db);
      ASSERT_TRUE(settings::set_setting(*db, "telemetry_consent", "true"));
      // Taking the version back gives the later opens a migration to write, which is what a
      // reserved lock blocks.
      ASSERT_TRUE(schema::set_schema_version(*db, 13));
    }
    {
      // The holder lives in this block only, so the open after it runs with the lock released.
      LockHolder holder(dir.file("journal.db"), begin);
      ASSERT_TRUE(holder.locked());
      auto db = schema::open_app_journal(dir.path(), diag);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().context, "Failed to open journal database");
      EXPECT_NE(db.error().text().find("in use by another process"), std::string::npos)
          << db.error().text();
    }
    // Looks for the warning instead of expecting an empty stream, since a migration may have
    // written its info line there.
    EXPECT_EQ(diag.str().find("Warning"), std::string::npos) << diag.str();
    EXPECT_FALSE(fs::exists(dir.file("journal.db.bak")));
    auto db = schema::open_app_journal(dir.path(), diag);
    ASSERT_TRUE(db) << db.error().text();
    // The setting saved before the lock is still there, so this is the original file, migrated,
    // and not a fresh one.
    EXPECT_EQ(*settings::get_setting(*db, "telemetry_consent"), "true");
    EXPECT_EQ(schema::get_schema_version(*db), 14);
  }
}

TEST(OpenAppJournal, NewerFileThatCannotBeOpenedStaysInPlace) {
  TempDir dir;
  // A later version reshaped the findings table: this version's scanner
  // batch cannot build its index, yet the file is sound and full of data.
  write_file(dir.file("journal.db"), "");
  // The table has no `category`, so `idx_ssr_type_cat`, which covers scan_type and category,
  // cannot be built. The stored 16 is above 14, so no migration step applies.
  write_fixture(dir.file("journal.db"), R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('schema_version', '16');
CREATE TABLE system_scan_results (id INTEGER PRIMARY KEY, scan_type TEXT, facets TEXT);
)sql");
  std::ostringstream diag;
  auto db = schema::open_app_journal(dir.path(), diag);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().context, "Failed to open journal database");
  EXPECT_NE(db.error().text().find("newer version (schema v16)"), std::string::npos)
      << db.error().text();
  // Neither the corruption warning nor a migration line may appear.
  EXPECT_EQ(diag.str(), "");
  EXPECT_FALSE(fs::exists(dir.file("journal.db.bak")));
}

}  // namespace
}  // namespace zarn::safety::journal
