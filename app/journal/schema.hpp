// The journal's schema: opening a database file and bringing it to the
// current version by numbered migrations, the version row, the one-time move
// of old notes into knowledge files, and the start-up open with fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"

namespace zarn::safety::journal::schema {

inline constexpr std::int32_t CURRENT_SCHEMA_VERSION = 14;

// Opens (creating when missing) the database at `path` (":memory:" for a new
// in-memory one) and migrates it to version 14; a file at a higher version is
// left as it is apart from missing base tables. Diagnostics ("[info]" and
// "[warn]" lines) go to `diag`. Runs before the connection is shared.
Result<Db> init_db(std::string_view path, std::ostream& diag);
Result<Db> init_db(std::string_view path);  // diagnostics to standard error

// The stored version; 0 for anything that does not read as one. Never fails.
std::int32_t get_schema_version(Db& db);
Result<void> set_schema_version(Db& db, std::int32_t version);

// The knowledge base's move of the old `artifacts` rows into Markdown files.
// It belongs to the knowledge component; the journal only decides whether it
// still has to run.
using MigrateArtifacts =
    std::function<Result<void>(Db& db, const std::filesystem::path& knowledge_dir)>;

// Runs `migrate` once per database: the setting "artifacts_migrated_to_files"
// marks it done (any value). The caller holds the journal lock.
Result<void> run_file_migrations(Db& db, const std::filesystem::path& knowledge_dir,
                                 const MigrateArtifacts& migrate);

// Start-up open of "journal.db" in the data root. When init_db fails on a
// damaged file, the file (with its "-journal", "-wal" and "-shm" companions)
// is moved aside as "journal.db.bak", the warning
//   Warning: journal.db was corrupted. Backed up to journal.db.bak and starting fresh.
// goes to `diag`, and a fresh database is created; a second failure is the
// error "Failed to create fresh journal database". An earlier
// "journal.db.bak" is first renamed to "journal.db.bak.1" (next free number)
// so that no backup is ever overwritten.
// A file that is not damaged is never moved: one locked by another process,
// or one written by a newer version that this one cannot open, fails with
// "Failed to open journal database" and stays where it is.
Result<Db> open_app_journal(const std::filesystem::path& data_root, std::ostream& diag);

}  // namespace zarn::safety::journal::schema
