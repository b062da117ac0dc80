#include "app/knowledge/saved_copy.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/safety.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/knowledge_tools.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;
namespace journal = safety::journal;

// A note overwritten by write_knowledge comes back, from the quarantine's
// saved copy, through the change log's real undo.
TEST(SavedCopy, AnOverwrittenNoteIsUndoneFromTheQuarantine) {
  fixtures::TempDir tmp;
  auto made_dir = init_knowledge_dir(tmp.path());
  ASSERT_TRUE(made_dir) << made_dir.error().text();
  const fs::path notes = *made_dir;
  const fs::path quarantine = tmp.path() / "quarantine";
  SavedCopies copies = quarantine_copies();
  copies.root = [quarantine] { return quarantine; };
  WriteKnowledgeTool write{notes, copies};
  const json::Value first{
      {"category", "network"}, {"filename", "wifi"}, {"content", "Restart the router."}};
  const json::Value second{
      {"category", "network"}, {"filename", "wifi"}, {"content", "Forget it."}};
  auto made = write.execute(first);
  ASSERT_TRUE(made) << made.error().text();
  const fs::path note = notes / "network/wifi.md";
  const std::string earlier = fixtures::read_file(note);
  auto replaced = write.execute(second);
  ASSERT_TRUE(replaced) << replaced.error().text();
  ASSERT_EQ(replaced->changes.size(), 1u);
  EXPECT_NE(fixtures::read_file(note), earlier);

  std::ostringstream diag;
  auto db = journal::schema::init_db(":memory:", diag);
  ASSERT_TRUE(db);
  auto handle = std::make_shared<app::Journal>();
  handle->connection = std::make_unique<journal::Connection>(std::move(*db));
  auto& raw = static_cast<journal::Connection&>(*handle->connection).db();
  auto id = journal::changes::record_change(raw, "s", "write_knowledge", replaced->changes[0]);
  ASSERT_TRUE(id);

  safety::recovery::NativeBackend settings;
  auto undone = commands::safety::recover_unlocked(*handle, std::make_shared<app::BusySessions>(),
                                                   quarantine, "s", *id, settings);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone,
            safety::message::RecoveryMessage::make("restored_file").with("path", note).to_json());
  EXPECT_EQ(fixtures::read_file(note), earlier);
}

}  // namespace
}  // namespace zarn::knowledge
