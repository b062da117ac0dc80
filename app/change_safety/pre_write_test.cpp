#include "app/change_safety/pre_write.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/change_safety/message.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::safety::quarantine {
namespace {
namespace fs = std::filesystem;
using fixtures::TempDir;
using tools::Recovery;
using tools::RecoveryPlan;

const RecoveryPlan& plan_of(const Recovery& r) { return std::get<Recovery::Auto>(r.value).plan; }

TEST(PreWrite, NewFileSavesNothingAndUndoesByRemoving) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  auto pw = PreWrite::capture_in(root, tmp.path().string() + "/./new.md");
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_FALSE(pw->entry());
  EXPECT_FALSE(fs::exists(root));
  tmp.write("new.md", "hello");
  auto plan = std::get<RecoveryPlan::RemoveCreated>(plan_of(pw->recovery()).value);
  EXPECT_EQ(plan.path, (tmp.path() / "new.md").string());
  EXPECT_EQ(plan.expected.size, 5u);
}

TEST(PreWrite, OverwriteKeepsTheOldContents) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path file = tmp.write("k.md", "old text");
  auto pw = PreWrite::capture_in(root, file.string());
  ASSERT_TRUE(pw) << pw.error().text();
  ASSERT_TRUE(pw->entry());
  EXPECT_EQ(pw->entry()->mode, QuarantineMode::Copied);
  EXPECT_EQ(pw->entry()->size_bytes, 8u);
  EXPECT_EQ(fixtures::read_file(root / pw->entry()->id / "item"), "old text");
  std::ofstream(file) << "new";
  auto plan = std::get<RecoveryPlan::RestoreFile>(plan_of(pw->recovery()).value);
  EXPECT_EQ(plan.quarantine_id, pw->entry()->id);
  EXPECT_EQ(plan.expected.size, 3u);

  fs::remove(file);
  EXPECT_EQ(pw->recovery().kind(), "guided");
}

TEST(PreWrite, ALinkSavesWhatTheWriteReplacesSoTheUndoWorks) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path target = tmp.write("real/data.txt", "original");
  fs::create_symlink(target, tmp.path() / "link.txt");
  auto pw = PreWrite::capture_in(root, (tmp.path() / "link.txt").string());
  ASSERT_TRUE(pw) << pw.error().text();
  ASSERT_TRUE(pw->entry());
  EXPECT_FALSE(fs::is_symlink(root / pw->entry()->id / "item"));
  EXPECT_EQ(fixtures::read_file(root / pw->entry()->id / "item"), "original");

  std::ofstream(tmp.path() / "link.txt") << "overwritten";  // writes through the link
  auto plan = std::get<RecoveryPlan::RestoreFile>(plan_of(pw->recovery()).value);
  EXPECT_EQ(plan.original_path, target.string());
  ASSERT_TRUE(restore_over_in(root, plan.quarantine_id, plan.original_path, plan.expected));
  EXPECT_EQ(fixtures::read_file(target), "original");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.txt"));
}

TEST(PreWrite, RefusesProtectedAndEmptyPaths) {
  TempDir tmp;
  const fs::path key = tmp.write(".ssh/config", "Host *");
  auto secret = PreWrite::capture_in(tmp.path() / "q", key.string());
  ASSERT_FALSE(secret);
  EXPECT_EQ(message::RecoveryMessage::from_error(secret.error()).code, "protected_path");
  EXPECT_FALSE(fs::exists(tmp.path() / "q"));

  auto empty = PreWrite::capture_in(tmp.path() / "q", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Invalid path: : cannot make an empty path absolute");
}

}  // namespace
}  // namespace zarn::safety::quarantine
