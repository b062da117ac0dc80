/*
 * Exercises the move of journal rows into note files with an in-memory journal and a temporary
 * knowledge folder. The fixture goes through the schema's run-once gate instead of calling the
 * migration directly, so the settings flag is covered as well. Tests put rows in the table,
 * sometimes place a note file beforehand, call run(), and then compare the files, the collected
 * warnings and the number of saved copies.
 */
#include "app/knowledge/migration.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/journal/schema.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/testing/fake_copies.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;
namespace journal = safety::journal;

// Members are built in declaration order and later ones use earlier ones: `root` needs `temp`, and
// `copies` needs both `temp` and `copies_log`. Keep that order when adding fields.
struct MigrationFixture : ::testing::Test {
  fixtures::TempDir temp;
  fs::path root = *init_knowledge_dir(temp.path());
  journal::Db db = journal::testing::memory_journal();
  std::ostringstream diag;
  // Shared with the fake behind `copies`, so a test can count the captures after the run.
  std::shared_ptr<testing::CopyLog> copies_log = std::make_shared<testing::CopyLog>();
  SavedCopies copies = testing::fake_copies(temp.path() / "quarantine", copies_log);
  // Counts how often the gate really calls the migration, not how often run() is called.
  int runs = 0;

  void row(const std::string& category, const std::string& title, const std::string& content,
           const std::string& updated) {
    // The counter is static, so ids keep rising across tests in one process and never collide
    // within a journal. `updated` is bound once and fills both time columns.
    static int id = 0;
    auto done = db.execute(
        "INSERT INTO artifacts (id, category, title, content, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        std::to_string(++id), category, title, content, updated);
    // A fatal assertion in a helper returns from the helper alone; the test body carries on after
    // it.
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  Result<void> run() {
    // The lambda reads `diag` and `copies` when it is called, so a test may replace `copies` at
    // any point before run().
    return journal::schema::run_file_migrations(
        db, root, [this](journal::Db& d, const fs::path& dir) {
          ++runs;
          return migrate_artifacts_to_files(d, dir, diag, copies);
        });
  }
  // A missing file yields an empty string, which makes a comparison with the expected note text
  // fail instead of throwing.
  std::string slurp(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string flag() {
    return journal::testing::scalar(
        db, "SELECT value FROM settings WHERE key = 'artifacts_migrated_to_files'");
  }
};

TEST_F(MigrationFixture, EmptyTableRunsOnce) {
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(flag(), "true");
  // The flag set by the first run must stop the second one before the lambda, so `runs` stays at
  // 1.
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(runs, 1);
  auto list = list_knowledge_tree(root, std::nullopt);
  EXPECT_TRUE(list->empty());
}

TEST_F(MigrationFixture, RowsBecomeNotesTheLatestWinning) {
  row("device_fact", "HP LaserJet", "Model M404n", "2024-01-01T00:00:00Z");
  row("general", "Homebrew", "brew", "2024-01-02T00:00:00Z");
  row("notes", "Misc", "m", "2024-01-03T00:00:00Z");
  // The newer row is inserted first on purpose: going by insertion order, "older" would be written
  // last and win.
  row("device_fact", "Router", "newer", "2024-03-01T00:00:00Z");
  row("device_fact", "Router", "older", "2024-02-01T00:00:00Z");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(slurp("devices/hp-laserjet.md"), "# HP LaserJet\n\nModel M404n");
  EXPECT_EQ(slurp("software/homebrew.md"), "# Homebrew\n\nbrew");
  EXPECT_EQ(slurp("notes/misc.md"), "# Misc\n\nm");
  EXPECT_EQ(slurp("devices/router.md"), "# Router\n\nnewer");
  // The second Router write replaces a note this same run had produced, so no copy is due.
  EXPECT_EQ(copies_log->captures, 0);
  // The rows stay in the table after the move.
  EXPECT_EQ(journal::testing::scalar(db, "SELECT COUNT(*) FROM artifacts"), "5");
}

TEST_F(MigrationFixture, BadRowsAreSkippedWithAWarning) {
  row("/", "Slash", "x", "1");
  row("..", "Up", "x", "2");
  row("", "Empty", "x", "3");
  // Joining an absolute path to a std::filesystem path discards the left side, so this category
  // would leave the knowledge folder if it were used as it is.
  row("/etc", "Abs", "x", "4");
  // A slug of 300 letters exceeds the usual limit of 255 bytes for a file name, so this row gets
  // as far as the write and fails there.
  row("preference", std::string(300, 'a'), "long", "5");
  row("preference", "Dark mode", "on", "6");
  ASSERT_TRUE(run().has_value());
  // Five failed rows still count as a finished migration, so they are not tried again at the next
  // start.
  EXPECT_EQ(flag(), "true");
  EXPECT_EQ(slurp("preferences/dark-mode.md"), "# Dark mode\n\non");
  const std::string warnings = diag.str();
  EXPECT_NE(warnings.find("[warn] Skipped old note 'Slash': its category '/' is not a folder name"),
            std::string::npos);
  EXPECT_NE(warnings.find("[warn] Skipped old note 'Up'"), std::string::npos);
  EXPECT_NE(warnings.find("[warn] Skipped old note 'Empty'"), std::string::npos);
  EXPECT_NE(warnings.find("[warn] Skipped old note 'Abs'"), std::string::npos);
  EXPECT_NE(warnings.find("Failed to write migrated file: preferences/aaa"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp.path() / "etc"));
  EXPECT_FALSE(fs::exists(temp.path() / "abs.md"));
}

TEST_F(MigrationFixture, ARerunKeepsACopyOfAnEditedNote) {
  row("device_fact", "Router", "from the journal", "1");
  std::ofstream(root / "devices/router.md") << "edited by the user";
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(copies_log->captures, 1);
  EXPECT_EQ(slurp("devices/router.md"), "# Router\n\nfrom the journal");
}

TEST_F(MigrationFixture, NoCopyNoOverwrite) {
  copies = testing::failing_copies("disk full");
  row("device_fact", "Router", "from the journal", "1");
  row("device_fact", "Same", "same", "2");
  std::ofstream(root / "devices/router.md") << "edited by the user";
  // Already holds the exact bytes the row would give, so no copy is needed and the failing copies
  // cause no warning for it.
  std::ofstream(root / "devices/same.md") << "# Same\n\nsame";
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(slurp("devices/router.md"), "edited by the user");
  EXPECT_NE(diag.str().find("[warn] Skipped old note devices/router.md: could not keep a copy"),
            std::string::npos);
  EXPECT_EQ(diag.str().find("same.md"), std::string::npos);
}

}  // namespace
}  // namespace zarn::knowledge
