/*
 * Runs the note writer and the secret writer on files on disk, records the change each one reports
 * in an in-memory change log, and undoes it from there. A test passes a tool to run(), which
 * expects exactly one reported change, and hands the result to undo(), which records that change
 * and recovers it by the id it was given. Two outcomes are covered for both writers: a file that
 * existed gets its former bytes back, and a file the tool created is removed. The writers and the
 * undo must share one quarantine folder, because a restore reads the copy that the write left
 * there.
 */
#include "app/knowledge/saved_copy.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/safety.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/knowledge/knowledge_tools.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "app/knowledge/write_secret.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;
namespace journal = safety::journal;
using json::Value;
using safety::message::RecoveryMessage;

// The writers of notes and secrets against the real quarantine of an install
// laid out as in use, each change undone through the change log's real undo.
struct UndoFixture : ::testing::Test {
  // Must stay the first member: members are initialised in declaration order, and both tools below
  // take their paths and copies from it.
  testing::InstalledHome install;
  WriteKnowledgeTool notes{install.knowledge(), install.copies()};
  ui_tools::WriteSecretTool secrets{install.knowledge(), install.copies()};
  std::shared_ptr<app::Journal> handle = std::make_shared<app::Journal>();

  // gtest's ASSERT macros cannot be used in a constructor, so a failed database set-up throws and
  // the test body does not run.
  UndoFixture() {
    std::ostringstream diag;
    auto db = journal::schema::init_db(":memory:", diag);
    if (!db) throw std::runtime_error(db.error().text());
    handle->connection = std::make_unique<journal::Connection>(std::move(*db));
  }

  // These checks do not stop the test. A refused call yields an empty result, which undo() answers
  // with "no change" instead of indexing an empty list.
  tools::ToolResult run(const tools::Tool& tool, const Value& input) {
    auto r = tool.execute(input);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->changes.size(), 1u) << r->output;
    return *r;
  }

  // Records the call's change and undoes it; the undo's answer.
  std::string undo(const tools::ToolResult& done, std::string_view tool) {
    // Failures come back as plain text, so the caller's comparison with the expected message fails
    // and prints the reason.
    if (done.changes.empty()) return "no change";
    // The downcast holds because the constructor stored a journal::Connection in this handle.
    auto& raw = static_cast<journal::Connection&>(*handle->connection).db();
    auto id = journal::changes::record_change(raw, "s", tool, done.changes[0]);
    if (!id) return id.error().text();
    safety::recovery::NativeBackend settings;
    // The session "s" has to be the one the change was recorded under above.
    auto undone = commands::safety::recover_unlocked(*handle, std::make_shared<app::BusySessions>(),
                                                     install.quarantine(), "s", *id, settings);
    return undone ? *undone : undone.error();
  }

  static Value secret_input(const fs::path& file) {
    return Value{{"secret_name", "api_key"},
                 {"file_path", file.string()},
                 {"format", "API_KEY={{value}}"},
                 {"reason", "Save the key"},
                 {"__secret_value__", "sk-TOPSECRET-123"}};
  }
};

TEST_F(UndoFixture, AReplacedNoteComesBackFromItsSavedCopy) {
  const Value note{
      {"category", "devices"}, {"filename", "router"}, {"content", "# Router\nAX3000"}};
  run(notes, note);
  const fs::path file = install.knowledge() / "devices/router.md";
  // Copying the first input keeps category and filename, so the second write lands on the same
  // path and replaces the note.
  Value update = note;
  update["content"] = "# Router\nAX5400";
  auto replaced = run(notes, update);
  EXPECT_EQ(replaced.output, "Saved knowledge file: devices/router.md");
  EXPECT_EQ(fixtures::read_file(file), "# Router\nAX5400");
  EXPECT_EQ(undo(replaced, "write_knowledge"),
            RecoveryMessage::make("restored_file").with("path", file).to_json());
  EXPECT_EQ(fixtures::read_file(file), "# Router\nAX3000");
}

TEST_F(UndoFixture, ANewNoteIsTakenAwayAgain) {
  auto made = run(notes, {{"category", "network"}, {"filename", "wifi"}, {"content", "x"}});
  const fs::path file = install.knowledge() / "network/wifi.md";
  EXPECT_EQ(undo(made, "write_knowledge"),
            RecoveryMessage::make("removed_created").with("path", file).to_json());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(UndoFixture, ASecretAppendedToAnExistingEnvFileIsUndone) {
  const fs::path env = install.write("project/.env", "DEBUG=1\n");
  auto written = run(secrets, secret_input(env));
  EXPECT_EQ(written.output, "Secret written to " + env.string() + " (value redacted)");
  EXPECT_EQ(fixtures::read_file(env), "DEBUG=1\nAPI_KEY=sk-TOPSECRET-123\n");
  // Fatal, unlike the check in run(), because the next line indexes the first change.
  ASSERT_EQ(written.changes.size(), 1u);
  // "DEBUG=1" is seven bytes and its newline makes eight, the size before the secret was appended.
  EXPECT_EQ(json::dump(written.changes[0].before), R"({"existed":true,"size":8})");
  EXPECT_EQ(undo(written, "write_secret"),
            RecoveryMessage::make("restored_file").with("path", env).to_json());
  EXPECT_EQ(fixtures::read_file(env), "DEBUG=1\n");
}

TEST_F(UndoFixture, ANewEnvFileIsTakenAwayAgain) {
  // Only the folder is made, so the write creates .env and its undo is a removal.
  fs::create_directories(install.home() / "project");
  const fs::path env = install.home() / "project/.env";
  auto written = run(secrets, secret_input(env));
  EXPECT_EQ(undo(written, "write_secret"),
            RecoveryMessage::make("removed_created").with("path", env).to_json());
  EXPECT_FALSE(fs::exists(env));
}

}  // namespace
}  // namespace zarn::knowledge
