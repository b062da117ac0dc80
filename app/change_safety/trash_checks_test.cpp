#include "app/change_safety/trash_checks.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/change_safety/testing/inode_flags.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::trash_tool {
namespace {
namespace fs = std::filesystem;

const std::string kMain =
    "Not moved: That is one of your main folders (such as Documents, Desktop, Downloads or "
    "Library) or holds one, so Zarn will not move it whole. Name a specific file or folder "
    "inside it.";

// A home folder of the test's own with the usual folders in it.
class TrashChecks : public ::testing::Test {
 protected:
  fixtures::TempDir home;
  CheckPlaces places{home.path().string(), {(home.path() / "AppData/zarn").string()}, {}};

  json::Value paths(std::vector<std::string> list) {
    return json::Value{{"paths", list}, {"reason", "tidy up"}};
  }
  std::string refusal(const json::Value& input) {
    auto r = check_all(places, input);
    return r ? "<passed>" : r.error();
  }
};

TEST_F(TrashChecks, OneItemWrittenTwoWaysCountsOnce) {
  home.write("Desktop/a.png", "png");
  auto items = check_all(places, paths({"~/Desktop/a.png", (home.path() / "Desktop/a.png").string(),
                                        "  ~/Desktop/a.png "}));
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items, (std::vector<CheckedItem>{{(home.path() / "Desktop/a.png").string(), false}}));

  home.write("Desktop/folder/inner.txt", "x");
  EXPECT_EQ(refusal(paths({"~/Desktop/folder/inner.txt", "~/Desktop/folder/"})),
            "Not moved: '" + (home.path() / "Desktop/folder/inner.txt").string() + "' is inside '" +
                (home.path() / "Desktop/folder").string() +
                "', which is also in the list. List only the outer folder.");
}

// The item is named as the move and its undo use it: trimmed, "~" expanded,
// and a folder by its own name, never with a trailing "/".
TEST_F(TrashChecks, AFolderIsNamedWithoutItsTrailingSlash) {
  home.write("Desktop/old-project/notes.txt", "x");
  for (std::string_view written : {"~/Desktop/old-project/", " ~/Desktop/old-project//\t"}) {
    SCOPED_TRACE(written);
    auto item = check_raw(places, written);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(*item, (CheckedItem{(home.path() / "Desktop/old-project").string(), true}));
  }
}

TEST_F(TrashChecks, TheDesktopsOwnMainFoldersAndVolumesAreRefused) {
  home.write(".config/user-dirs.dirs",
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n");
  home.write("Dokumente/brief.odt", "x");
  places.desktop = desktop_places(places.home, home.path() / ".config", "ann",
                                  home.path() / ".local/share/Trash");
  EXPECT_EQ(check_raw(places, "~/Dokumente").error(), kMain);
  EXPECT_EQ(check_raw(places, "~/Videos").error(), kMain) << "a default name counts too";
  EXPECT_TRUE(check_raw(places, "~/Dokumente/brief.odt"));
  // Reached through a link, the localised folder is still the main folder.
  fs::create_directories(home.path() / "Arbeitsfläche");
  fs::create_symlink(home.path(), home.path() / "Arbeitsfläche/home-alias");
  EXPECT_EQ(check_raw(places, "~/Arbeitsfläche/home-alias/Dokumente").error(), kMain);

  const std::string kVolume =
      "Not moved: That is a whole disk or volume. Zarn only moves single files or folders to the "
      "Trash.";
  for (std::string_view volume : {"/media/ann/USB", "/run/media/ann/USB", "/media/ann"}) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(check_raw(places, volume).error(), kVolume);
  }
}

// A main folder kept on a second disk behind a link (~/Documents to
// /data/Documents, a localised XDG folder, ~/Library/Mail) is that main
// folder under its target's name too, however the item is written.
TEST_F(TrashChecks, AMainFolderBehindALinkIsProtectedUnderItsTargetsName) {
  fixtures::TempDir disk;
  disk.write("Documents/report.odt", "x");
  disk.write("Dokumente/brief.odt", "x");
  disk.write("Mail/V10/box", "mail");
  fs::create_directory_symlink(disk.path() / "Documents", home.path() / "Documents");
  fs::create_directory_symlink(disk.path() / "Dokumente", home.path() / "Dokumente");
  fs::create_directories(home.path() / "Library");
  fs::create_directory_symlink(disk.path() / "Mail", home.path() / "Library/Mail");
  home.write(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  places.desktop = desktop_places(places.home, home.path() / ".config", "ann",
                                  home.path() / ".local/share/Trash");

  const std::string kLibrary =
      "Not moved: That is a whole library (Photos, Music, TV, Mail or Messages) or something "
      "inside one, so Zarn will not move it. Manage it in its own app.";
  const std::string d = disk.path().string();
  const std::pair<std::string, std::string> kCases[] = {
      {d + "/Documents", kMain},         {d + "/Documents/", kMain},
      {d + "/./Documents", kMain},       {d, kMain},
      {d + "/Dokumente", kMain},         {d + "/Mail", kMain},
      {d + "/Mail/V10", kLibrary},       {"~/Documents", kMain},
      {d + "/Documents/report.odt", ""}, {"~/Documents/report.odt", ""},
      {d + "/Dokumente/brief.odt", ""},
  };
  for (const auto& [path, want] : kCases) {
    SCOPED_TRACE(path);
    auto got = check_raw(places, path);
    EXPECT_EQ(got ? "" : got.error(), want);
  }
  // The whole request is refused, not only the one item.
  EXPECT_TRUE(refusal(json::Value{{"path", d + "/Documents"}, {"reason", "x"}}) == kMain);
  EXPECT_TRUE(refusal(paths({d + "/Documents/report.odt", d + "/Dokumente"}))
                  .starts_with("Not moved: nothing was moved"));
}

// Image-based desktops keep homes in /var/home and link /home to it: the
// main folders are protected under both names, whichever one HOME gives.
TEST_F(TrashChecks, TheHomeBehindALinkedFolderOfHomesKeepsItsMainFolders) {
  fixtures::TempDir machine;
  machine.write("var/home/rosa/Documents/old.txt", "x");
  fs::create_directory_symlink("var/home", machine.path() / "home");
  const fs::path m = machine.path();
  for (const fs::path home_dir : {m / "home/rosa", m / "var/home/rosa"}) {
    CheckPlaces here{home_dir.string(), {}, {}};
    for (const fs::path base : {m / "home/rosa", m / "var/home/rosa"}) {
      SCOPED_TRACE(home_dir.string() + " " + base.string());
      auto folder = check_raw(here, (base / "Documents").string());
      EXPECT_EQ(folder ? "" : folder.error(), kMain);
      auto item = check_raw(here, (base / "Documents/old.txt").string());
      EXPECT_TRUE(item) << item.error();
      auto whole = check_raw(here, base.string());
      ASSERT_FALSE(whole);
      EXPECT_TRUE(whole.error().starts_with("Not moved: That is your whole home folder"));
    }
  }
}

TEST_F(TrashChecks, RequestShapeAndCount) {
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("/nope/" + std::to_string(i));
  EXPECT_EQ(refusal(paths(many)),
            "Not moved: at most 20 items per call; split the list into more than one call.");
  many.pop_back();
  EXPECT_TRUE(
      refusal(paths(many))
          .starts_with("Not moved: nothing was moved, because these cannot be moved: '/nope/0' "
                       "('/nope/0' does "
                       "not exist. Check the exact path with a read-only look first); '/nope/1'"))
      << refusal(paths(many));
  EXPECT_EQ(refusal(json::Value{{"path", ""}, {"paths", {"/a"}}}),
            "Not moved: give either `path` or `paths`, not both.");
  EXPECT_EQ(refusal(json::Value{{"paths", json::Value::array()}}), "Not moved: no path was given.");
  EXPECT_EQ(refusal(json::Value{{"paths", {"/a", 3}}}),
            "Not moved: every item of `paths` must be a text path.");
  EXPECT_EQ(refusal(json::Value{{"reason", "x"}}), "Missing required parameter: path (or paths)");
  EXPECT_EQ(refusal(json::Value{{"path", "~/gone.txt"}}),
            "Not moved: '~/gone.txt' does not exist. Check the exact path with a read-only look "
            "first.");
  EXPECT_EQ(refusal(json::Value{{"path", "~/Documents"}}),
            "Not moved: That is one of your main folders (such as Documents, Desktop, Downloads or "
            "Library) or holds one, so Zarn will not move it whole. Name a specific file or "
            "folder inside it.");
}

TEST_F(TrashChecks, LinksLeadNeitherPastThePolicyNorToSecrets) {
  home.write("Documents/keep.txt", "x");
  home.write("Library/Mail/V10/box", "mail");
  home.write(".ssh/id_ed25519", "key");
  fs::create_directories(home.path() / "Desktop");
  fs::create_symlink(home.path() / "Documents", home.path() / "Desktop/docs-link");
  fs::create_symlink(home.path() / "Library/Mail", home.path() / "Desktop/mail-alias");
  fs::create_symlink(home.path() / ".ssh/id_ed25519", home.path() / "Desktop/key-link");

  // The link itself is the item: its folder is the Desktop, its target no secret.
  auto link = check_raw(places, "~/Desktop/docs-link");
  ASSERT_TRUE(link) << link.error();
  EXPECT_FALSE(link->is_dir);

  auto through = check_raw(places, "~/Desktop/mail-alias/V10");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(),
            "Not moved: That is a whole library (Photos, Music, TV, Mail or Messages) or something "
            "inside one, so Zarn will not move it. Manage it in its own app.");

  auto key = check_raw(places, "~/Desktop/key-link");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(),
            "Not moved: That points at passwords, keys or other sign-in secrets. Zarn never "
            "touches those.");

  home.write("AppData/zarn/journal.db", "db");
  fs::create_symlink(home.path() / "AppData", home.path() / "Desktop/app-alias");
  auto own = check_raw(places, "~/Desktop/app-alias/zarn/journal.db");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(),
            "Not moved: That is where Zarn keeps its own records and saved copies. Zarn will not "
            "move it.");

  EXPECT_EQ(resolved_item(home.path() / "Desktop/app-alias/zarn"), home.path() / "AppData/zarn");
  EXPECT_EQ(resolved_item("/no/such/parent/x"), fs::path("/no/such/parent/x"));
}

}  // namespace
}  // namespace zarn::trash_tool

namespace zarn::trash_tool {
namespace {

using safety::testing::InodeFlags;

// What the system refuses to take out of its folder, whoever asks, is
// answered by the checks before the question; what it allows passes.
TEST_F(TrashChecks, WhatTheSystemWillNotMoveIsAnsweredFirst) {
  constexpr uid_t kOther = 65534;
  const fs::path shared = home.path() / "Desktop/shared";
  home.write("Desktop/shared/theirs.txt", "theirs");
  home.write("Desktop/shared/mine.txt", "mine");
  ASSERT_EQ(::chown((shared / "theirs.txt").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(shared.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  home.write("Desktop/fixed.txt", "fixed");
  home.write("Desktop/log/app.log", "log");
  InodeFlags immutable(home.path() / "Desktop/fixed.txt", FS_IMMUTABLE_FL);
  InodeFlags append_only(home.path() / "Desktop/log", FS_APPEND_FL);

  // Root may take another's file out of a sticky folder; a user may not.
  EXPECT_TRUE(check_raw(places, "~/Desktop/shared/theirs.txt").has_value());
  fixtures::PlainUserRights plain;
  EXPECT_EQ(check_raw(places, "~/Desktop/shared/theirs.txt").error(),
            "Not moved: '~/Desktop/shared/theirs.txt' belongs to another user and lies in a shared "
            "folder where only its owner may move or delete it.");
  EXPECT_TRUE(check_raw(places, "~/Desktop/shared/mine.txt").has_value());
  if (!immutable.ok() || !append_only.ok())
    GTEST_SKIP() << "this file system takes no immutable or append-only mark (chattr)";
  EXPECT_EQ(check_raw(places, "~/Desktop/fixed.txt").error(),
            "Not moved: '~/Desktop/fixed.txt' is marked immutable, so the system lets no one move "
            "or delete it until an administrator takes that mark off.");
  EXPECT_EQ(check_raw(places, "~/Desktop/log/app.log").error(),
            "Not moved: the folder of '~/Desktop/log/app.log' is marked append-only, so the "
            "system lets no one take anything out of it until an administrator takes that mark "
            "off.");
}

}  // namespace
}  // namespace zarn::trash_tool
