/*
 * Makes real files in a temporary folder and checks the records of moves and copies, then asks the
 * overwrite question about links and missing paths. The moves keep the order that the code needs:
 * capture, rename, record. The copy case copies nothing, because the record of a copy is built
 * without looking at the disk.
 */
#include "zarn-tools/contract/file_change.hpp"

#include "zarn-tools/contract/paths.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zarn::tools {
namespace {

using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;

TEST(FileChange, MoveIntoAFolderNamesTheItemInsideIt) {
  TempDir dir;
  fs::path src = dir.write("report.txt", "abc");
  fs::path dest = dir.path() / "archive";
  fs::create_directory(dest);

  auto intent = file_change::TransferIntent::capture(src, dest);
  // The destination is an existing folder, so the file's own name is added to it.
  EXPECT_EQ(intent.final_destination, dest / "report.txt");
  EXPECT_FALSE(intent.source_is_dir);
  fs::rename(src, dest / "report.txt");

  auto rec = file_change::transfer_change_record(src, dest, false, intent);
  // The description names the folder as it was given, while the "after" value and the undo plan
  // name the file inside it.
  EXPECT_EQ(rec.description, "Moved '" + src.string() + "' to '" + dest.string() + "'");
  EXPECT_EQ(rec.target.to_json_text(), json::dump(json::Ordered{{"kind", "file"}, {"path", src}}));
  EXPECT_EQ(rec.action, ChangeAction::Moved);
  EXPECT_EQ(json::dump(rec.before), json::dump(json::Value{{"path", src.string()}}));
  EXPECT_EQ(json::dump(rec.after),
            json::dump(json::Value{{"path", (dest / "report.txt").string()}}));
  const auto* a = std::get_if<Recovery::Auto>(&rec.recovery.value);
  // Must stop the test on null, because the next line reads through the pointer.
  ASSERT_NE(a, nullptr);
  const auto& plan = std::get<RecoveryPlan::MoveBack>(a->plan.value);
  EXPECT_EQ(plan.current_path, (dest / "report.txt").string());
  EXPECT_EQ(plan.original_path, src.string());
  // The file holds "abc", so its size is 3 bytes.
  EXPECT_EQ(plan.expected.size, 3u);
}

TEST(FileChange, MovesAndCopiesOfEveryShape) {
  TempDir dir;
  fs::path folder = dir.path() / "photos";
  fs::create_directory(folder);
  fs::path new_place = dir.path() / "renamed";

  // A folder moved to a new name: kind "dir", the new name is the destination.
  auto intent = file_change::TransferIntent::capture(folder, new_place);
  EXPECT_EQ(intent.final_destination, new_place);
  EXPECT_TRUE(intent.source_is_dir);
  // The rename comes after capture on purpose: once "renamed" exists as a folder, capture would
  // answer "renamed/photos".
  fs::rename(folder, new_place);
  auto moved = file_change::transfer_change_record(folder, new_place, false, intent);
  EXPECT_EQ(moved.target.kind(), "dir");
  EXPECT_EQ(moved.recovery.kind(), "auto");

  // The moved item vanished at once: nothing to fingerprint, so guided.
  fs::remove(new_place);
  // The intent is the same as for the move above, so the missing item alone turns "auto" into
  // "guided".
  auto vanished = file_change::transfer_change_record(folder, new_place, false, intent);
  EXPECT_EQ(vanished.recovery.kind(), "guided");

  // A copy never carries a plan.
  fs::path src = dir.write("a.txt", "x");
  auto copy_intent = file_change::TransferIntent::capture(src, dir.path() / "b.txt");
  // Neither path is examined here: "b.txt" never exists, and the record still comes out complete.
  auto copied = file_change::transfer_change_record(src, dir.path() / "b.txt", true, copy_intent);
  EXPECT_EQ(copied.description,
            "Copied '" + src.string() + "' to '" + (dir.path() / "b.txt").string() + "'");
  EXPECT_EQ(copied.action, ChangeAction::Copied);
  EXPECT_EQ(copied.recovery, Recovery::none("original_unchanged"));

  // A source without a last name lands at the folder itself.
  EXPECT_EQ(file_change::TransferIntent::capture("/", dir.path()).final_destination, dir.path());
  // "x" does not exist either. The last name is judged from the path text alone, and ".." does not
  // count as one.
  EXPECT_EQ(file_change::TransferIntent::capture(dir.path() / "x/..", dir.path()).final_destination,
            dir.path());
}

TEST(Paths, TransferMayOverwriteLooksAtTheLinkItself) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // The target is never created, so a check that followed the link would find nothing and report
  // the place as free.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(paths::transfer_may_overwrite(dir.path() / "folder"));
  EXPECT_TRUE(paths::transfer_may_overwrite(dir.path() / "dangling"));
  EXPECT_FALSE(paths::transfer_may_overwrite(dir.path() / "absent"));
  // The parent folder is missing too, so the lookup fails, and a failed lookup counts as nothing
  // to overwrite.
  EXPECT_FALSE(paths::transfer_may_overwrite(dir.path() / "no-parent" / "x"));
}

}  // namespace
}  // namespace zarn::tools
