#include "app/change_safety/pre_write.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/change_safety/message.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/plain_user.hpp"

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

// The quarantine holds no entry, complete or half-made.
bool no_entries(const fs::path& root) {
  std::error_code ec;
  return !fs::exists(root, ec) || fs::is_empty(root, ec);
}

// What must never be copied whole: a file over the bound (a hole of 1 GiB
// costs no disk), and a link to a file whose size says nothing of what it
// reads (the process's page map reads on for gigabytes). Each is refused
// before the question (copy_refusal) and by the capture itself, after
// reading at most the bound, with nothing left in the quarantine.
TEST(PreWrite, CopiesOnlyARegularFileOfTheUsersWithinTheBound) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path sparse = tmp.path() / "disk.img";
  fixtures::sparse_file(sparse, std::uint64_t{1} << 30, "head");
  fs::create_symlink("/proc/self/pagemap", tmp.path() / "map.bin");
  fs::create_symlink("/proc/self/environ", tmp.path() / "env.txt");
  struct Case {
    const char* name;
    fs::path path;
    std::string why;
  };
  const std::string proc =
      "it is in /proc, the system's view of running programs, not a file Zarn "
      "keeps a copy of";
  const Case cases[] = {
      {"sparse 1 GiB", sparse,
       "the file is 1073741824 bytes, larger than the 16777216 bytes Zarn keeps a copy of"},
      {"link to the page map", tmp.path() / "map.bin", proc},
      {"link to the environment", tmp.path() / "env.txt", proc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_refusal(c.path.string()), c.why);
    Result<PreWrite> pw = fail("not run");
    const auto spent =
        fixtures::io_spent_by([&] { pw = PreWrite::capture_in(root, c.path.string()); });
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error().text(), c.why);
    EXPECT_LT(spent.read_bytes, 1u << 20);
    EXPECT_LT(spent.written_bytes, 1u << 20);
    EXPECT_TRUE(no_entries(root));
  }
  // At the bound exactly, the copy is taken whole.
  const fs::path full = tmp.path() / "full.bin";
  fixtures::sparse_file(full, kMaxSavedCopyBytes, "full");
  EXPECT_EQ(copy_refusal(full.string()), std::nullopt);
  auto pw = PreWrite::capture_in(root, full.string());
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_EQ(fs::file_size(root / pw->entry()->id / "item"), kMaxSavedCopyBytes);
}

// A file that grows while it is copied (a log, a .env another program
// appends to) is read from the descriptor that was judged, up to the bound
// and one byte more: then the copy is refused and removed, never taken on.
TEST(PreWrite, AFileThatGrowsWhileCopiedStopsAtTheBound) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path env = tmp.write("site/.env", "A=1\n");
  CopyLimits limits;
  limits.max_bytes = 1 << 20;
  std::uint64_t seen = 0;
  limits.after_block = [&](std::uint64_t copied) {
    seen = copied;
    std::ofstream(env, std::ios::app) << std::string(64 * 1024, 'x');
  };
  Result<PreWrite> pw = fail("not run");
  const auto spent =
      fixtures::io_spent_by([&] { pw = PreWrite::capture_in(root, env.string(), limits); });
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().text(),
            "the file grew past the 1048576 bytes Zarn keeps a copy of while it was being copied");
  EXPECT_LE(seen, limits.max_bytes);
  EXPECT_LT(spent.read_bytes, 3u << 20);
  EXPECT_TRUE(no_entries(root));
}

// The free space of the quarantine's disk is judged before anything is
// made there, against the size of the file that was opened.
TEST(PreWrite, TheQuarantinesDiskMustHoldTheCopy) {
  TempDir tmp;
  const fs::path root = tmp.path() / "data/q";
  const fs::path doc = tmp.write("doc.txt", std::string(100'000, 'd'));
  std::optional<fs::path> asked;
  CopyLimits limits;
  limits.free_space = [&](const fs::path& volume) -> std::optional<std::uint64_t> {
    asked = volume;
    return 100'000;
  };
  auto pw = PreWrite::capture_in(root, doc.string(), limits);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().text(),
            fmt::format("there is not enough free space for a copy of the file (100000 bytes free "
                        "on the disk of {}, 165536 needed)",
                        tmp.path().string()));
  EXPECT_EQ(asked, tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));

  limits.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 165'536; };
  EXPECT_TRUE(PreWrite::capture_in(root, doc.string(), limits));
}

// A file the user may write but not read (mode 0200): no copy can be taken,
// which is known before anyone is asked.
TEST(PreWrite, AFileThatCannotBeReadIsRefusedBeforeAnythingIsMade) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path drop = tmp.write("drop.txt", "sealed");
  fs::permissions(drop, fs::perms::owner_write);
  fixtures::PlainUserRights plain;
  const std::string why =
      "Zarn may not read the file (Permission denied), so it cannot keep a copy of it";
  EXPECT_EQ(copy_refusal(drop.string()), why);
  auto pw = PreWrite::capture_in(root, drop.string());
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().text(), why);
  EXPECT_TRUE(no_entries(root));
}

}  // namespace
}  // namespace zarn::safety::quarantine
