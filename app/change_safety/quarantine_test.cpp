/*
 * Runs the quarantine store against real files in temporary folders. A replaceable rename function
 * stands in for a move between file systems, so the copy fallback and the rollback can be reached
 * on one disk. make_entry builds an entry whose saved content is chosen by the test, and
 * sized_entry builds one of a given size and age for pruning. Refusals are compared by code, and
 * the tests then look at the disk to see what was kept, moved or removed.
 */
#include "app/change_safety/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/change_safety/message.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::safety::quarantine {
namespace {
namespace fs = std::filesystem;
using fixtures::TempDir;
using message::RecoveryMessage;

std::string code_of(const Error& e) { return RecoveryMessage::from_error(e).code; }

// Fails without touching the disk. EXDEV is not one of the errors move_path takes as an occupied
// target, so a move through this goes on to the tree copy.
int cross_device(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// A root that does not exist gives an empty list rather than an exception, through the error_code
// form of the iterator.
std::vector<fs::path> entries_of(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); ++it)
    out.push_back(it->path());
  return out;
}

TEST(Quarantine, ParseIdRefusesAnythingButAUuid) {
  // The first four are stopped by the separator and ".." checks; the last two get as far as the
  // UUID parser.
  for (const char* bad : {"a/b", "a\\b", "..", "0123..", "not-a-uuid", ""}) {
    SCOPED_TRACE(bad);
    auto r = parse_id(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), "invalid_quarantine_id");
  }
  // Upper case is accepted, and entry_dir keeps that spelling in the folder name.
  EXPECT_TRUE(parse_id("0F8E2F9A-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
  auto dir = entry_dir("/q", "0F8E2F9A-1B2C-4D3E-8F90-A1B2C3D4E5F6");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/q/0F8E2F9A-1B2C-4D3E-8F90-A1B2C3D4E5F6");
}

TEST(Quarantine, TakeInRefusesBeforeTouchingAnything) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  // A relative path is refused before its existence is looked at, so no such file is needed.
  auto relative = take_in(root, "some/file");
  ASSERT_FALSE(relative);
  EXPECT_EQ(RecoveryMessage::from_error(relative.error()),
            RecoveryMessage::make("path_not_absolute").with("path", "some/file"));

  auto missing = take_in(root, tmp.path() / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().context, (tmp.path() / "gone.txt").string() + " does not exist.");

  // The file exists, so the refusal comes from its protected place and not from a failed stat.
  tmp.write(".ssh/id_ed25519", "key");
  auto secret = take_in(root, tmp.path() / ".ssh/id_ed25519");
  ASSERT_FALSE(secret);
  EXPECT_EQ(code_of(secret.error()), "protected_path");
  // Checked after all three refusals: new_entry makes the root only once the path has passed.
  EXPECT_FALSE(fs::exists(root));
}

TEST(Quarantine, TakeInAcrossFileSystemsCopiesTheTreeThenRemovesTheSource) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  tmp.write("src/a.txt", "alpha");
  tmp.write("src/ro/b.txt", "bravo!");
  // A relative target shows whether the link was copied as text; it must read "a.txt" in the saved
  // tree too.
  fs::create_symlink("a.txt", tmp.path() / "src/link");
  ::chmod((tmp.path() / "src/ro").c_str(), 0555);

  auto entry = take_in(root, tmp.path() / "src", cross_device);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_FALSE(fs::exists(tmp.path() / "src"));
  const fs::path item = root / entry->id / "item";
  EXPECT_EQ(fixtures::read_file(item / "a.txt"), "alpha");
  EXPECT_EQ(fixtures::read_file(item / "ro/b.txt"), "bravo!");
  EXPECT_TRUE(fs::is_symlink(item / "link"));
  EXPECT_EQ(fs::read_symlink(item / "link"), "a.txt");
  // copy_tree makes folders with wide permissions and applies the source's bits after filling
  // them, so 0555 here checks that last step.
  struct stat st {};
  ASSERT_EQ(::stat((item / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(entry->mode, QuarantineMode::Moved);
  EXPECT_TRUE(entry->is_dir);
  EXPECT_EQ(entry->size_bytes, 5u + 6u + 5u);  // two files and the link's own length
  auto meta = read_meta(root, entry->id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->original_path, (tmp.path() / "src").string());
  // The entry folder is private whatever the permissions of the item inside it.
  struct stat rs {};
  ASSERT_EQ(::stat((root / entry->id).c_str(), &rs), 0);
  EXPECT_EQ(rs.st_mode & 0777, 0700u);
}

TEST(Quarantine, CopyThatFailsHalfWayLosesNoByte) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  tmp.write("src/a.txt", "alpha");
  tmp.write("src/z/b.txt", "bravo");
  ASSERT_EQ(::mkfifo((tmp.path() / "src/z/pipe").c_str(), 0600), 0);  // cannot be copied

  // The rename fails, the copy stops at the pipe, move_path removes the partial item, and take_in
  // then finds no item and drops the entry folder. The source is untouched, since removal comes
  // after a complete copy.
  auto r = take_in(root, tmp.path() / "src", cross_device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "Failed to move the item to quarantine");
  EXPECT_EQ(fixtures::read_file(tmp.path() / "src/a.txt"), "alpha");
  EXPECT_EQ(fixtures::read_file(tmp.path() / "src/z/b.txt"), "bravo");
  EXPECT_TRUE(entries_of(root).empty());
}

TEST(Quarantine, RollbackKeepsTheOnlyCompleteCopyAndSaysWhere) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path src = tmp.write("doc.txt", "precious");
  // Tells the move in (first call) from the rollback (second), as take_in uses the same function
  // for both.
  int calls = 0;
  auto script = [&](const char* from, const char* to) {
    if (++calls == 1) {
      // The move in works, but the metadata cannot be written afterwards.
      int r = ::rename(from, to);
      // A folder with the name of the metadata file makes opening it for writing fail, so
      // write_meta fails after a successful move.
      fs::create_directory(fs::path(to).parent_path() / "meta.json");
      return r;
    }
    // The way back fails across devices, and its copy finds the place taken.
    std::ofstream(to) << "";
    // EXDEV alone would lead to a copy, but the file just made at `to` makes move_path answer that
    // the place is occupied, and take_in then keeps the entry.
    errno = EXDEV;
    return -1;
  };
  auto r = take_in(root, src, script);
  ASSERT_FALSE(r);
  auto entries = entries_of(root);
  ASSERT_EQ(entries.size(), 1u);
  // The saved item is now the one place that holds the content, because the original path has just
  // an empty file.
  EXPECT_EQ(fixtures::read_file(entries[0] / "item"), "precious");
  EXPECT_NE(r.error().context.find((entries[0] / "item").string()), std::string::npos)
      << r.error().context;
}

// `original` must exist, because new_entry checks it. `content` may differ from that file, which
// lets a test tell the saved bytes from the original ones; size_bytes describes the original.
std::string make_entry(const fs::path& root, const fs::path& original, std::string_view content) {
  auto made = new_entry(root, original, QuarantineMode::Copied);
  EXPECT_TRUE(made) << made.error().text();
  std::ofstream(made->second / "item", std::ios::binary) << content;
  EXPECT_TRUE(write_meta(made->second, made->first));
  return made->first.id;
}

TEST(Quarantine, RestoreInPutsBackOnlyWhereNothingIs) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path original = tmp.write("a/b.txt", "old");
  const std::string id = make_entry(root, original, "saved");
  fs::remove(original);
  fs::create_symlink(tmp.path() / "nowhere", original);  // dangling, still something

  auto occupied = restore_in(root, id, original);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(RecoveryMessage::from_error(occupied.error()),
            RecoveryMessage::make("destination_occupied").with("path", original));
  EXPECT_TRUE(fs::exists(root / id / "item"));

  // The path comparison comes before the look at the destination, so the wrong letter case is
  // reported rather than an occupied or empty place.
  auto upper = restore_in(root, id, tmp.path() / "A/b.txt");
  ASSERT_FALSE(upper);
  EXPECT_EQ(code_of(upper.error()), "saved_copy_wrong_path");

  fs::remove(original);
  // The parent folder goes as well, so the restore below has to create it again.
  fs::remove(tmp.path() / "a");
  // The doubled separator and "." vanish when the path is split, so this still matches the
  // recorded path.
  const fs::path messy = tmp.path().string() + "//a/./b.txt";
  ASSERT_TRUE(restore_in(root, id, messy));
  EXPECT_EQ(fixtures::read_file(original), "saved");
  EXPECT_FALSE(fs::exists(root / id));
}

TEST(Quarantine, RestoreOverInChecksTheFileFirst) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path file = tmp.write("notes.txt", "before");
  const std::string id = make_entry(root, file, "before");
  // "after!" is as long as "before", so the length check passes, the byte comparison fails and the
  // staged copy is used.
  std::ofstream(file) << "after!";
  auto fp = tools::FileFingerprint::of(file);
  ASSERT_TRUE(fp);

  auto later = *fp;
  // One second off is enough to stand for a write that happened after the caller took its
  // fingerprint.
  later.mtime_unix += 1;
  auto changed = restore_over_in(root, id, file, later);
  ASSERT_FALSE(changed);
  EXPECT_EQ(code_of(changed.error()), "file_changed_overwrite");
  EXPECT_EQ(fixtures::read_file(file), "after!");

  ASSERT_TRUE(restore_over_in(root, id, file, *fp));
  EXPECT_EQ(fixtures::read_file(file), "before");
  EXPECT_TRUE(fs::exists(root / id / "item"));
  // The staged file was renamed over the target, so no file with its prefix may be left.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".zarn-restore-"), std::string::npos);

  tmp.write("dir/x", "x");
  // is_dir is taken from the original, a folder here, although the saved item is a plain file. The
  // refusal comes before the fingerprint is compared, so the one from another file does no harm.
  const std::string dir_id = make_entry(root, tmp.path() / "dir", "");
  auto folder = restore_over_in(root, dir_id, tmp.path() / "dir", *fp);
  ASSERT_FALSE(folder);
  EXPECT_EQ(code_of(folder.error()), "only_files_in_place");
}

// A file a tool only added to is cut back to the saved copy in place: the
// same file, its other names kept, and no room needed. A file whose start
// differs from the copy gets the copy staged and renamed over it.
TEST(Quarantine, RestoreOverInCutsBackWhatWasOnlyAppended) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  struct Case {
    const char* name;
    const char* written;
    bool same_file;
  };
  // Both new contents are 12 bytes against 6 saved, so length does not decide. The second one
  // differs at the fifth byte, within the part that is compared.
  for (const Case c :
       {Case{"appended", "KEY=1\nNEW=2\n", true}, Case{"rewritten", "KEY=9\nNEW=2\n", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.write(c.name, "KEY=1\n");
    const std::string id = make_entry(root, file, "KEY=1\n");
    const fs::path other_name = tmp.path() / (std::string(c.name) + ".link");
    fs::create_hard_link(file, other_name);
    // Truncates and writes the same file, so the hard link sees the new content as well.
    std::ofstream(file, std::ios::binary) << c.written;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto fp = tools::FileFingerprint::of(file);
    ASSERT_TRUE(fp);
    ASSERT_TRUE(restore_over_in(root, id, file, *fp));
    EXPECT_EQ(fixtures::read_file(file), "KEY=1\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Cutting in place keeps the inode. The staged file gets another one, because it is created
    // while the old file still exists.
    EXPECT_EQ(after.st_ino == before.st_ino, c.same_file);
    // After a staged restore the second name still points to the old file and keeps the written
    // content.
    EXPECT_EQ(fixtures::read_file(other_name), c.same_file ? "KEY=1\n" : c.written);
  }
}

TEST(Quarantine, ExportAndImportKeepTheirLimits) {
  TempDir tmp;
  const fs::path root = tmp.path() / "q";
  const fs::path file = tmp.write("f.bin", "x");
  // The original is one byte long while the saved item is exactly at the limit, so export has to
  // go by the item's real size and not by size_bytes.
  const std::string id = make_entry(root, file, std::string(kMaxExportBytes, 'a'));
  auto exported = export_entry(root, id);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->item_bytes.size(), kMaxExportBytes);
  // One byte more puts the item over the limit.
  std::ofstream(root / id / "item", std::ios::app) << "b";
  auto big = export_entry(root, id);
  ASSERT_FALSE(big);
  EXPECT_EQ(code_of(big.error()), "saved_copy_unavailable");

  const fs::path other = tmp.path() / "q2";
  // A valid id, but not the one inside the metadata; the import is refused before the new root is
  // made.
  auto wrong_id = import_entry(other, "0f8e2f9a-1b2c-4d3e-8f90-a1b2c3d4e5f6", exported->meta_json,
                               "x", file.string());
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(code_of(wrong_id.error()), "saved_copy_wrong_path");
  auto damaged = import_entry(other, id, "{}", "x", file.string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(code_of(damaged.error()), "saved_copy_damaged");
  ASSERT_TRUE(
      import_entry(other, id, exported->meta_json, "content", tmp.path().string() + "//f.bin"));
  EXPECT_EQ(fixtures::read_file(other / id / "item"), "content");
  EXPECT_EQ(fixtures::read_file(other / id / "meta.json"), exported->meta_json);
  // The folder from the first import makes mkdir fail, so an entry is not replaced even by
  // identical content.
  auto again = import_entry(other, id, exported->meta_json, "content", file.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), "saved_copy_unavailable");
}

// An entry whose item is a sparse file just under `gib` GiB (room for its
// metadata), made `days_old` days ago.
void sized_entry(const fs::path& root, const std::string& id, int gib, int days_old) {
  fs::create_directories(root / id);
  int fd = ::open((root / id / "item").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the logical size without writing data, and path_size counts logical bytes. For
  // 3 GiB this is 3221225472 - 4096 = 3221221376. The cast comes before the shift because a
  // shifted int would overflow at 2 GiB.
  ASSERT_EQ(::ftruncate(fd, gib > 0 ? (static_cast<off_t>(gib) << 30) - 4096 : 0), 0);
  ::close(fd);
  QuarantineEntry e;
  e.id = id;
  e.original_path = "/x";
  // prune reads this time from the metadata, so the folder's real age, a few moments, does not
  // matter.
  e.created_at = rfc3339::format(rfc3339::now() - std::chrono::hours(24 * days_old));
  ASSERT_TRUE(write_meta(root / id, e));
}

TEST(Quarantine, PruneRemovesOldestWhileOverTheSizeLimit) {
  struct Case {
    const char* name;
    std::vector<int> gib;  // oldest first
    std::uint64_t removed;
  };
  // With a 2 GiB limit, sizes 1, 2, 3 go from about 6 to 5 to 3 to 0, so all are removed. Sizes 3,
  // 1, 1 go from about 5 to 2 and stop.
  for (const Case& c : {Case{"all_three", {1, 2, 3}, 3}, Case{"stops_at_exactly", {3, 1, 1}, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Ages run 10, 9, 8 days, oldest first. All are under the 30-day limit, so size alone decides.
    for (std::size_t i = 0; i < c.gib.size(); ++i)
      sized_entry(tmp.path(), "e" + std::to_string(i), c.gib[i], 10 - static_cast<int>(i));
    auto report = prune(tmp.path(), kPruneMaxAge, kPruneMaxBytes);
    EXPECT_EQ(report.removed, c.removed);
    EXPECT_EQ(entries_of(tmp.path()).size(), c.gib.size() - c.removed);
  }
}

TEST(Quarantine, PruneByAgeUsesMetadataThenFolderTime) {
  TempDir tmp;
  // One day on either side of the 30-day limit, with empty items so that size plays no part.
  sized_entry(tmp.path(), "old", 0, 31);
  sized_entry(tmp.path(), "young", 0, 29);
  // No meta.json here, so prune has to use the folder's modification time, set to 40 days ago.
  fs::create_directory(tmp.path() / "no-meta");
  fs::last_write_time(tmp.path() / "no-meta",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  tmp.write("stray-file", "ignored");
  auto report = prune(tmp.path(), kPruneMaxAge, kPruneMaxBytes);
  // The removed two are "old" by its metadata and "no-meta" by its folder time.
  EXPECT_EQ(report.removed, 2u);
  EXPECT_TRUE(fs::exists(tmp.path() / "young"));
  EXPECT_TRUE(fs::exists(tmp.path() / "stray-file"));

  // A root that was never made gives an empty report, not an error.
  auto none = prune(tmp.path() / "missing", kPruneMaxAge, kPruneMaxBytes);
  EXPECT_EQ(none.removed, 0u);
  EXPECT_EQ(none.bytes, 0u);
  // With an age limit of zero the 29-day-old entry goes too; the stray file is not a folder and is
  // not counted.
  EXPECT_EQ(prune(tmp.path(), std::chrono::nanoseconds(0), kPruneMaxBytes).removed, 1u);
}

}  // namespace
}  // namespace zarn::safety::quarantine
