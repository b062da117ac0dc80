/*
 * Drives the move tool against real files in a temporary folder and compares its reply, its
 * recorded changes and what is left on disk. Several tests follow one input through the tool's
 * three stages: the safety tier, then check_input, where an empty optional lets the call go on and
 * a value answers it at once, then execute, which must give the same answer as an early refusal.
 * When a file was replaced, the transfer is recorded as change 0 and the saved file as change 1,
 * and the plans are run in that order to undo both. Two tests swap in failing programs or a
 * quarantine on another disk by building their own tool.
 */
#include "app/mac_tools/move_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/recovery.hpp"
#include "app/change_safety/testing/marks.hpp"
#include "app/change_safety/testing/small_disk.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/not_files.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::platform::macos::apps {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with text also proves that
// the file exists, while comparing with "" would not.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real mv and cp on real temporary folders.
class MoveFile : public ::testing::Test {
 protected:
  // For calls that must return a result, refusals included, since those come back as ordinary
  // results with a message. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value; after an error the caller gets an empty result and the test goes on to fail
  // on its own checks.
  tools::ToolResult run(const json::Value& input) {
    auto got = tool_.execute(input);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    return got.value_or(tools::ToolResult{});
  }
  // Builds an absolute path under the temporary folder. `rel` must be relative: joining an
  // absolute path with "/" would drop the folder and point outside it.
  std::string at(std::string_view rel) const { return (dir_.path() / rel).string(); }

  // Declared first because env_ reads its path while being built. Members are destroyed in reverse
  // order, so the folder also outlasts the rest of the fixture.
  fixtures::TempDir dir_;
  // Makes the temporary folder the home folder, so "~/notes.txt" and at("notes.txt") name the same
  // file and home-based rules such as the one for .ssh apply inside it.
  fixtures::EnvGuard env_{"HOME", dir_.path().c_str()};
  proc::SystemRunner runner_;
  // Holds a reference to runner_, so it has to stay below it. No quarantine is given, so saved
  // files go to the process-wide one, which is where the tests look them up.
  MacMoveFile tool_{runner_};
};

TEST_F(MoveFile, MovesIntoAnExistingFolderAfterApprovalAndCanBeUndone) {
  dir_.write("report.pdf", "pdf");
  fs::create_directories(at("Reports"));
  const json::Value input{
      {"source", at("report.pdf")}, {"destination", at("Reports")}, {"reason", "tidy"}};
  // The destination folder itself counts as something that exists, so approval is needed even
  // though no file in it would be replaced.
  EXPECT_EQ(tool_.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
  auto got = run(input);
  EXPECT_EQ(got.output,
            fmt::format("Successfully moved '{}' to '{}'", at("report.pdf"), at("Reports")));
  EXPECT_EQ(slurp(at("Reports/report.pdf")), "pdf");
  ASSERT_EQ(got.changes.size(), 1u);
  // The change records where the item ended up, with its name added to the folder, while the
  // message and `data` keep the destination as it was given. Undo depends on the full path: a plan
  // holding just ".../Reports" would move the whole folder.
  EXPECT_EQ(got.changes[0].after, (json::Value{{"path", at("Reports/report.pdf")}}));
  const auto* plan = std::get_if<tools::Recovery::Auto>(&got.changes[0].recovery.value);
  // ASSERT, not EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(std::get<tools::RecoveryPlan::MoveBack>(plan->plan.value).current_path,
            at("Reports/report.pdf"));
  // The input named no operation, so "move" here also pins the default.
  EXPECT_EQ(got.data, (json::Value{{"operation", "move"},
                                   {"source", at("report.pdf")},
                                   {"destination", at("Reports")}}));
}

TEST_F(MoveFile, RenamesAFolderWithoutAsking) {
  dir_.write("old/a.txt", "a");
  const json::Value input{{"source", at("old")}, {"destination", at("new")}};
  // Nothing exists at "new" yet, so this is a plain rename and needs no question.
  EXPECT_EQ(tool_.safety_tier_for_input(input), tools::SafetyTier::SafeAction);
  auto got = run(input);
  EXPECT_EQ(slurp(at("new/a.txt")), "a");
  // The folder is recorded as one change for its top path, with no extra entry for the file
  // inside.
  EXPECT_EQ(got.changes.size(), 1u);
}

TEST_F(MoveFile, RefusesUnsoundTransfersBeforeRunningAnything) {
  dir_.write("tree/sub/x", "x");
  dir_.write("linked/real", "r");
  fs::create_symlink(at("linked/real"), at("linked/alias"));
  dir_.write("into/tree/keep", "k");
  struct Case {
    json::Value input;
    std::string want;
  };
  // Each case breaks a different rule. "tree" into the existing "tree/sub" would end as
  // tree/sub/tree, inside itself. "tree" into "into" would end as into/tree, which is already
  // there and would be merged. "linked" holds the symlink "alias", found only by looking inside
  // the folder, not at its own path.
  const Case cases[] = {
      {{{"source", at("tree")}, {"destination", at("tree/sub")}},
       "Not done: a folder cannot go inside itself. Nothing was changed."},
      {{{"source", at("tree")}, {"destination", at("into")}, {"operation", "copy"}},
       "Not done: a folder with that name already exists there. Nothing was changed."},
      {{{"source", at("linked")}, {"destination", at("copy")}, {"operation", "copy"}},
       "Not done: it contains a link, which is not copied or moved. Nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto got = run(c.input);
    EXPECT_EQ(got.output, c.want);
    // A refusal carries the same sentence in `data` under "refused" and nothing else, so a caller
    // can tell it from a transfer without parsing the text.
    EXPECT_EQ(got.data, (json::Value{{"refused", c.want}}));
    EXPECT_TRUE(got.changes.empty());
  }
  EXPECT_EQ(slurp(at("tree/sub/x")), "x");
  // The refused copy must not leave a partly filled folder behind.
  EXPECT_FALSE(fs::exists(at("copy")));

  // A missing source is worded as a failure with advice, not as a "Not done" refusal, so the two
  // prefixes are not interchangeable.
  auto missing = run(json::Value{{"source", "~/nothing-here"}, {"destination", at("x")}});
  EXPECT_TRUE(missing.output.starts_with("Failed to move file: ")) << missing.output;
  EXPECT_TRUE(missing.output.ends_with(". Check the source and the destination folder exist."));
}

// "~" is the home folder in both paths; a pipe under the item's name inside
// the destination folder is met like one named directly (cp would wait on it).
TEST_F(MoveFile, PathsFromTheHomeFolderAndAPipeInsideTheDestination) {
  dir_.write("notes.txt", "n");
  fs::create_directories(at("Archive"));
  const json::Value input{{"source", "~/notes.txt"}, {"destination", "~/Archive"}};
  EXPECT_EQ(tool_.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
  // An empty optional means that the checks found nothing to answer and the user can be asked.
  EXPECT_FALSE(tool_.check_input(input).has_value());
  auto got = run(input);
  // The message shows the expanded paths, not the "~" forms of the input.
  EXPECT_EQ(got.output,
            fmt::format("Successfully moved '{}' to '{}'", at("notes.txt"), at("Archive")));
  EXPECT_EQ(slurp(at("Archive/notes.txt")), "n");

  dir_.write("photo.jpg", "jpg");
  fs::create_directories(at("Inbox"));
  // The pipe sits at Inbox/photo.jpg, while the input names just Inbox. The check has to work out
  // the final path first; looking at the destination alone would find an ordinary folder.
  ASSERT_EQ(::mkfifo(at("Inbox/photo.jpg").c_str(), 0600), 0);
  fixtures::PipeGuard guard(at("Inbox/photo.jpg"));
  const json::Value copy{
      {"source", "~/photo.jpg"}, {"destination", "~/Inbox"}, {"operation", "copy"}};
  const std::string want = fmt::format(
      "Not done: '{}' is a named pipe (FIFO), not a file or a folder. Nothing was changed.",
      at("Inbox/photo.jpg"));
  // Asked directly as well as through run(), because execute repeats the checks: both must give
  // the same words, whichever the caller reaches first.
  auto early = tool_.check_input(copy);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ((*early)->output, want);
  EXPECT_EQ(run(copy).output, want);
  // Not one byte of the photo went into the pipe, so cp was not started on it.
  EXPECT_EQ(guard.written(), "");
}

TEST_F(MoveFile, AFailedRunReportsTheProgramsError) {
  dir_.write("f.txt", "f");
  // The parent folder does not exist, which is left for mv itself to find out. The search for "mv"
  // below shows that the program's own error text reaches the reply.
  auto got = run(json::Value{{"source", at("f.txt")}, {"destination", at("no/such/dir/f.txt")}});
  EXPECT_TRUE(got.output.starts_with("Failed to move file: ")) << got.output;
  EXPECT_NE(got.output.find("mv"), std::string::npos) << got.output;
  // A run that moved nothing and replaced nothing must record no change, or the user would be
  // offered an undo with nothing behind it.
  EXPECT_TRUE(got.changes.empty());
  EXPECT_EQ(got.data["operation"], "move");
  EXPECT_EQ(slurp(at("f.txt")), "f");
}

TEST_F(MoveFile, AReplacedFileIsSavedFirst) {
  dir_.write("new.txt", "new contents");
  dir_.write("dest/new.txt", "the only copy of the old contents");
  auto got = run(json::Value{{"source", at("new.txt")}, {"destination", at("dest")}});
  EXPECT_EQ(slurp(at("dest/new.txt")), "new contents");
  // Change 0 is the move and change 1 the file it replaced. Without the ASSERT on the count, a
  // missing second entry would be read out of bounds below.
  ASSERT_EQ(got.changes.size(), 2u) << got.output;
  const auto& replaced = got.changes[1];
  EXPECT_EQ(replaced.action, tools::ChangeAction::Written);
  const auto* plan = std::get_if<tools::Recovery::Auto>(&replaced.recovery.value);
  ASSERT_NE(plan, nullptr);
  const auto& restore = std::get<tools::RecoveryPlan::RestoreQuarantined>(plan->plan.value);
  // The path to restore is the file inside "dest", not the folder that the input named.
  EXPECT_EQ(restore.original_path, at("dest/new.txt"));
  auto item = safety::quarantine::item_path(safety::quarantine::root(), restore.quarantine_id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(slurp(*item), "the only copy of the old contents");
  // The order matters to the user: until the move is undone, the new file still occupies the path
  // that the old one has to return to.
  EXPECT_NE(got.output.find("undo this move first"), std::string::npos) << got.output;

  // A copy over a file keeps the same saved copy, restored over the new one.
  dir_.write("again.txt", "copied");
  dir_.write("dest/again.txt", "older");
  got = run(json::Value{
      {"source", at("again.txt")}, {"destination", at("dest/again.txt")}, {"operation", "copy"}});
  ASSERT_EQ(got.changes.size(), 2u) << got.output;
  // The copy itself has no undo, since its source was left as it was; what can be brought back is
  // the replaced file in change 1.
  EXPECT_EQ(got.changes[0].recovery, tools::Recovery::none("original_unchanged"));
  const auto* copy_plan = std::get_if<tools::Recovery::Auto>(&got.changes[1].recovery.value);
  ASSERT_NE(copy_plan, nullptr);
  // A different plan from the move's. Undoing a move empties the path before the restore, but a
  // copy has no such step, so its restore must overwrite the new file still lying there.
  EXPECT_TRUE(std::holds_alternative<tools::RecoveryPlan::RestoreFile>(copy_plan->plan.value));

  // cp writes through a link at the final path, so the file behind it is saved.
  dir_.write("behind.txt", "reached through the link");
  fs::create_symlink(at("behind.txt"), at("dest/link.txt"));
  dir_.write("via.txt", "via");
  got = run(json::Value{
      {"source", at("via.txt")}, {"destination", at("dest/link.txt")}, {"operation", "copy"}});
  EXPECT_EQ(slurp(at("behind.txt")), "via");
  ASSERT_EQ(got.changes.size(), 2u) << got.output;
  const auto& through = std::get<tools::RecoveryPlan::RestoreFile>(
      std::get<tools::Recovery::Auto>(got.changes[1].recovery.value).plan.value);
  // The plan names the file behind the link. Restoring to dest/link.txt instead would record a
  // path whose own entry, the link, was never changed.
  EXPECT_EQ(through.original_path, at("behind.txt"));
  item = safety::quarantine::item_path(safety::quarantine::root(), through.quarantine_id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(slurp(*item), "reached through the link");
}

// mv and cp that fail after the file they would replace was saved (out of
// space half-way, the old file already unlinked): the saved copy is still
// recorded, and its Restore puts the user's file back.
TEST_F(MoveFile, AFailedRunOverAFileStillRecordsItsSavedCopy) {
  fixtures::TempDir programs;
  // The scripts depend on the order of the tool's arguments: the destination is the fourth for cp
  // and the third for mv, whose source is the second. A change to the tool's command lines must be
  // matched here. This cp leaves a file holding just "half", and this mv removes the old file and
  // puts nothing in its place.
  programs.script("bin/cp",
                  "printf 'half' > \"$4\"\necho \"cp: error writing '$4': No space left on "
                  "device\" >&2\nexit 1");
  programs.script("bin/mv",
                  "rm -f -- \"$3\"\necho \"mv: cannot move '$2': I/O error\" >&2\nexit 1");
  // Given the folder that holds the scripts, so this tool runs them in place of the system's cp
  // and mv. The fixture's own tool_ keeps the real ones.
  proc::SystemRunner failing(programs.path());
  MacMoveFile tool(failing);
  ::zarn::safety::recovery::NativeBackend settings;

  struct Case {
    const char* operation;
    const char* said;
  };
  for (const Case& c : {Case{"copy", "No space left on device"}, Case{"move", "I/O error"}}) {
    SCOPED_TRACE(c.operation);
    // Each operation gets its own file, copy.txt or move.txt, so the second round does not start
    // from what the first one left.
    const std::string name = std::string(c.operation) + ".txt";
    dir_.write(name, "new contents");
    dir_.write("dest/" + name, "the only copy of the old contents");
    auto got = tool.execute(json::Value{
        {"source", at(name)}, {"destination", at("dest/" + name)}, {"operation", c.operation}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->output.starts_with(fmt::format("Failed to {} file: ", c.operation)))
        << got->output;
    EXPECT_NE(got->output.find(c.said), std::string::npos) << got->output;
    EXPECT_NE(got->output.find("can be restored from the actions list"), std::string::npos);
    // The transfer failed and is not recorded, so the saved copy is change 0 here, not change 1 as
    // after a run that worked.
    ASSERT_EQ(got->changes.size(), 1u) << got->output;
    const auto* plan = std::get_if<tools::Recovery::Auto>(&got->changes[0].recovery.value);
    ASSERT_NE(plan, nullptr);
    // Runs the recorded plan for real. It has to cope with both leftovers: a half-written file
    // after the copy and no file at all after the move.
    auto back = ::zarn::safety::recovery::execute_plan(::zarn::safety::quarantine::root(),
                                                       plan->plan, settings);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(slurp(at("dest/" + name)), "the only copy of the old contents");
  }
}

// A move or copy onto a file asks first; when the copy of that file cannot
// be taken (too large, a file of /proc whose size says nothing, or one Zarn
// may not read), the call is answered before the question and nothing runs.
TEST_F(MoveFile, AFileThatCannotBeSavedIsAnsweredBeforeTheQuestion) {
  dir_.write("new.txt", "new contents");
  // 1 << 30 is 1073741824 bytes, 64 times the 16777216-byte limit on copies. Being sparse, the
  // file reports that size without filling the disk.
  fixtures::sparse_file(at("dest/disk.img"), std::uint64_t{1} << 30, "image");
  dir_.write("dest/sealed.txt", "sealed");
  // Write permission alone: cp could overwrite the file, but its old contents cannot be read to
  // save them first.
  fs::permissions(at("dest/sealed.txt"), fs::perms::owner_write);
  // A copy writes through this link, so the check has to judge the /proc file behind it, not the
  // link in "dest".
  fs::create_symlink("/proc/self/pagemap", at("dest/map.bin"));
  // Root can read a file whatever its mode, so the sealed.txt case holds only for a process
  // without that right.
  fixtures::PlainUserRights plain;
  struct Case {
    const char* destination;
    const char* operation;
    std::string why;
  };
  // The cases are copies on purpose. A move can keep an oversized file by renaming it aside, which
  // a later test covers, so disk.img would not be refused there.
  const Case cases[] = {
      {"dest/disk.img", "copy",
       "the file is 1073741824 bytes, larger than the 16777216 bytes Zarn keeps a copy of"},
      {"dest/sealed.txt", "copy",
       "Zarn may not read the file (Permission denied), so it cannot keep a copy of it"},
      {"dest/map.bin", "copy",
       "it is in /proc, the system's view of running programs, not a file Zarn keeps a copy of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const json::Value input{{"source", at("new.txt")},
                            {"destination", at(c.destination)},
                            {"operation", c.operation},
                            {"reason", "Put the new file in place"}};
    // The tier alone would lead to a question; it is the early answer from check_input that spares
    // the user from approving something that cannot be done.
    EXPECT_EQ(tool_.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    const std::string want = fmt::format(
        "Not done: Zarn could not save a copy of '{}', which this would replace ({}). Nothing was "
        "changed.",
        at(c.destination), c.why);
    auto early = tool_.check_input(input);
    // Two layers are checked in turn: the optional says that the call was answered, and the Result
    // inside says that the answer is a message and not an error.
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_TRUE(early->has_value()) << early->error().text();
    EXPECT_EQ((*early)->output, want);
    EXPECT_EQ(run(input).output, want);
    EXPECT_EQ(slurp(at("new.txt")), "new contents");
  }
  EXPECT_EQ(fs::file_size(at("dest/disk.img")), std::uint64_t{1} << 30);
}

// A file the system keeps in place (marked immutable or append-only) fails
// mv and cp whatever the user says: a move or copy over it, and a move of
// it, are answered before the question and nothing runs.
TEST_F(MoveFile, WhatTheSystemKeepsInPlaceIsAnsweredBeforeTheQuestion) {
  dir_.write("new.txt", "new contents");
  dir_.write("dest/fixed.txt", "fixed");
  dir_.write("dest/log.txt", "log");
  dir_.write("pinned.txt", "pinned");
  // The marks go on after the files are written, since an immutable file takes no more writes.
  // They are named variables so that they last through the checks below.
  safety::testing::Marked immutable(at("dest/fixed.txt"), FS_IMMUTABLE_FL);
  safety::testing::Marked append_only(at("dest/log.txt"), FS_APPEND_FL);
  safety::testing::Marked pinned(at("pinned.txt"), FS_IMMUTABLE_FL);
  struct Case {
    const char* source;
    const char* destination;
    const char* operation;
    std::string want;
  };
  // Filled in with a path and a mark for three of the cases. As a string built at run time, it
  // needs fmt::runtime to be accepted as a format.
  const std::string replace =
      "Not done: '{}', which this would replace, is marked {}, so the system lets no one replace "
      "it until an administrator takes that mark off. Nothing was changed.";
  // The first three cases are stopped by the file at the destination, the last by its source:
  // dest/pinned.txt does not exist, but moving pinned.txt would take its name out of its old
  // folder, which the mark forbids.
  const Case cases[] = {
      {"new.txt", "dest/fixed.txt", "move",
       fmt::format(fmt::runtime(replace), at("dest/fixed.txt"), "immutable")},
      {"new.txt", "dest/fixed.txt", "copy",
       fmt::format(fmt::runtime(replace), at("dest/fixed.txt"), "immutable")},
      {"new.txt", "dest/log.txt", "move",
       fmt::format(fmt::runtime(replace), at("dest/log.txt"), "append-only")},
      {"pinned.txt", "dest", "move",
       fmt::format("Not done: '{}' is marked immutable, so the system lets no one move it until "
                   "an administrator takes that mark off. Nothing was changed.",
                   at("pinned.txt"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.operation, c.source, c.destination));
    const json::Value input{{"source", at(c.source)},
                            {"destination", at(c.destination)},
                            {"operation", c.operation},
                            {"reason", "Put the file in place"}};
    EXPECT_EQ(tool_.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    auto early = tool_.check_input(input);
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_TRUE(early->has_value()) << early->error().text();
    EXPECT_EQ((*early)->output, c.want);
    EXPECT_TRUE((*early)->changes.empty());
  }
  EXPECT_EQ(slurp(at("dest/fixed.txt")), "fixed");
  EXPECT_EQ(slurp(at("new.txt")), "new contents");
  // A copy of the marked file elsewhere only reads it.
  EXPECT_FALSE(tool_
                   .check_input({{"source", at("pinned.txt")},
                                 {"destination", at("copy.txt")},
                                 {"operation", "copy"}})
                   .has_value());
}

// A move over a file too large to copy keeps that file whole: renamed into
// the quarantine on its own disk (the same inode, no bytes copied), and the
// undo of the move followed by the restore puts everything back.
TEST_F(MoveFile, AMoveOverAFileTooLargeToCopyKeepsItByRenaming) {
  dir_.write("new.img", "new image");
  fixtures::sparse_file(at("dest/disk.img"), std::uint64_t{1} << 30, "old image");
  // Taken before the move, to be compared later with the file found in the quarantine.
  struct stat old {};
  ASSERT_EQ(::stat(at("dest/disk.img").c_str(), &old), 0);
  const json::Value input{{"source", at("new.img")},
                          {"destination", at("dest/disk.img")},
                          {"reason", "Put the new image in place"}};
  // The same size that stops a copy is let through here, because a rename needs no room for the
  // contents.
  EXPECT_FALSE(tool_.check_input(input).has_value());
  auto got = run(input);
  EXPECT_EQ(slurp(at("dest/disk.img")), "new image");
  ASSERT_EQ(got.changes.size(), 2u) << got.output;
  EXPECT_NE(got.output.find("too large to copy, which Zarn kept by moving it aside"),
            std::string::npos)
      << got.output;
  const auto& kept = std::get<tools::RecoveryPlan::RestoreQuarantined>(
      std::get<tools::Recovery::Auto>(got.changes[1].recovery.value).plan.value);
  EXPECT_EQ(kept.original_path, at("dest/disk.img"));
  auto item = safety::quarantine::item_path(safety::quarantine::root(), kept.quarantine_id);
  ASSERT_TRUE(item.has_value());
  struct stat now {};
  ASSERT_EQ(::stat(item->c_str(), &now), 0);
  // Inode numbers are unique only within one disk, so the device is compared too. Together they
  // prove that this is the old file itself and not a copy. This needs the process-wide quarantine
  // to be on the same disk as the temporary folder.
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_dev, old.st_dev);

  const auto root = safety::quarantine::root();
  ::zarn::safety::recovery::NativeBackend settings;
  // Runs the plans in recorded order: the first moves the new image back to new.img, which frees
  // dest/disk.img, and the second returns the old image there.
  for (const auto& change : got.changes) {
    const auto& plan = std::get<tools::Recovery::Auto>(change.recovery.value).plan;
    auto undone = ::zarn::safety::recovery::execute_plan(root, plan, settings);
    ASSERT_TRUE(undone.has_value()) << undone.error().text();
  }
  EXPECT_EQ(slurp(at("new.img")), "new image");
  // The size is enough to tell the two images apart, and it avoids reading a gigabyte into memory.
  EXPECT_EQ(fs::file_size(at("dest/disk.img")), std::uint64_t{1} << 30);
}

// The quarantine on another disk (a real tmpfs): a file too large to copy
// cannot be kept by a rename there, and a small one finds no room on a full
// one. Both are answered before the question and change nothing.
TEST_F(MoveFile, WhatTheQuarantinesDiskCannotTakeIsAnsweredFirst) {
  safety::testing::Mounted disk("tmpfs", safety::testing::kSmallDisk);
  // Where the disk cannot be mounted the test is skipped, not failed.
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  // Shares the fixture's runner but keeps its saved files on the mounted disk, while the files to
  // be moved stay in the temporary folder. No rename can cross between the two, so keeping a file
  // means copying it.
  MacMoveFile elsewhere{runner_, disk.point() / "quarantine"};
  dir_.write("new.txt", "new contents");
  fixtures::sparse_file(at("dest/disk.img"), std::uint64_t{1} << 30, "image");
  // 204800 bytes is far below the 16777216-byte limit, so this file can be refused only for lack
  // of room, not for its size.
  const std::string big(200 * 1024, 'x');
  dir_.write("dest/notes.txt", big);
  struct Case {
    const char* destination;
    std::string want_start;
  };
  // The second text stops at an open bracket: the details of the space that follow are left out of
  // the comparison.
  const Case cases[] = {
      {"dest/disk.img",
       fmt::format("Not done: '{}', which this would replace, is 1073741824 bytes, more than the "
                   "16777216 bytes Zarn keeps a copy of, and Zarn's saved copies are on another "
                   "disk, where it could be kept only by copying it. Nothing was changed.",
                   at("dest/disk.img"))},
      {"dest/notes.txt",
       fmt::format("Not done: Zarn could not save a copy of '{}', which this would replace (there "
                   "is not enough free space for a copy of the file (",
                   at("dest/notes.txt"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const json::Value input{{"source", at("new.txt")},
                            {"destination", at(c.destination)},
                            {"reason", "Put the new file in place"}};
    auto early = elsewhere.check_input(input);
    ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
    EXPECT_TRUE((*early)->output.starts_with(c.want_start)) << (*early)->output;
    auto late = elsewhere.execute(input);
    ASSERT_TRUE(late.has_value());
    // execute is called without heeding the early answer, and must stop at the same point with the
    // same full text.
    EXPECT_EQ(late->output, (*early)->output);
    EXPECT_EQ(slurp(at("new.txt")), "new contents");
  }
  EXPECT_EQ(slurp(at("dest/notes.txt")), big);
  EXPECT_EQ(fs::file_size(at("dest/disk.img")), std::uint64_t{1} << 30);
}

TEST_F(MoveFile, TiersKindsAndGuards) {
  // The operation is matched by exact case: "copy" gives None, while "Copy" and an input with no
  // operation are treated like a move and give Auto. No destination is named in these inputs, so
  // nothing here speaks of a replaced file.
  EXPECT_EQ(tool_.recovery_kind_for_input(json::Value{{"operation", "copy"}}),
            tools::RecoveryKind::None);
  EXPECT_EQ(tool_.recovery_kind_for_input(json::Value{{"operation", "Copy"}}),
            tools::RecoveryKind::Auto);
  EXPECT_EQ(tool_.recovery_kind_for_input(json::Value::object()), tools::RecoveryKind::Auto);
  // A destination that is not a string gives the lower tier instead of an error; execute is where
  // such an input fails.
  EXPECT_EQ(tool_.safety_tier_for_input(json::Value{{"destination", 3}}),
            tools::SafetyTier::SafeAction);
  // Lies in the home folder's .ssh because HOME is the temporary folder. The destination "k" is
  // harmless, so the block comes from the source.
  dir_.write(".ssh/id_ed25519", "key");
  auto got = run(json::Value{{"source", at(".ssh/id_ed25519")}, {"destination", at("k")}});
  EXPECT_TRUE(got.output.starts_with("Blocked: ")) << got.output;
  EXPECT_EQ(got.data, (json::Value{{"blocked", got.output}}));
  EXPECT_TRUE(fs::exists(at(".ssh/id_ed25519")));
  // An unknown operation still returns a result, as run() expects, with an error code in `data`.
  // Neither "a" nor "b" is set up by the test, yet the reply is about the input and not about a
  // missing source.
  got = run(json::Value{{"source", "a"}, {"destination", "b"}, {"operation", "link"}});
  EXPECT_EQ(got.data, (json::Value{{"error", "invalid_input"}}));
}

}  // namespace
}  // namespace zarn::platform::macos::apps
