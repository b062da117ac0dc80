#include "app/change_safety/trash_backend.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/change_safety/testing/trash_home.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::trash_tool {
namespace {
namespace fs = std::filesystem;
using testing::trash_home;

// Items live in the temporary home, on the file system of its Trash.
fs::path make_item(const std::string& relative, std::string_view content) {
  fs::path p = trash_home() / "items" / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

TEST(NativeTrash, MovesIntoTheHomeTrashAndSaysWhere) {
  EXPECT_EQ(home_trash_dir(), trash_home() / ".local/share/Trash");
  const fs::path first = make_item("same/report.txt", "one");
  auto a = NativeTrash().trash(first);
  ASSERT_TRUE(a) << a.error().debug_text();
  ASSERT_TRUE(a->path);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(fixtures::read_file(*a->path), "one");
  EXPECT_EQ(fs::path(*a->path).parent_path(), testing::trash_files());

  // The same name again gets the next free slot, and the answer follows it.
  make_item("same/report.txt", "two");
  auto b = NativeTrash().trash(first);
  ASSERT_TRUE(b && b->path);
  EXPECT_NE(*b->path, *a->path);
  EXPECT_EQ(fixtures::read_file(*b->path), "two");
  EXPECT_EQ(fixtures::read_file(*a->path), "one");
}

TEST(NativeTrash, FolderWithTrailingSlashGoesWhole) {
  make_item("tree/inner/x.txt", "x");
  auto r = NativeTrash().trash((trash_home() / "items/tree").string() + "/");
  ASSERT_TRUE(r && r->path) << (r ? "no path" : r.error().debug_text());
  EXPECT_EQ(fixtures::read_file(fs::path(*r->path) / "inner/x.txt"), "x");
  EXPECT_FALSE(fs::exists(trash_home() / "items/tree"));
}

TEST(NativeTrash, MissingItemIsOtherWithTheSystemsText) {
  auto r = NativeTrash().trash(trash_home() / "items/not-there.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrashError::Kind::Other);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(TrashFailure, SentencesByKind) {
  const TrashError other{TrashError::Kind::Other, "a \"b\" \\c"};
  EXPECT_EQ(other.debug_text(), R"(Other("a \"b\" \\c"))");
  const TrashError recycle{TrashError::Kind::CannotRecycle, ""};
  EXPECT_EQ(recycle.debug_text(), "CannotRecycle");
  auto big = failure_message({TrashError::Kind::CannotRecycle, ""}, "/Users/ann/Movies/big.mov");
  EXPECT_NE(big.find("It is still in the folder 'Movies';"), std::string::npos) << big;
  auto top = failure_message({TrashError::Kind::CannotRecycle, ""}, "/big.mov");
  EXPECT_NE(top.find("in the folder 'its folder';"), std::string::npos) << top;
  // Worded for this desktop: there is no Mac and no System Settings here.
  EXPECT_EQ(failure_message({TrashError::Kind::PermissionDenied, ""}, "/srv/x"),
            "Not moved: Zarn was not allowed to move '/srv/x' to the Trash, and nothing was "
            "changed. Next step: check in the file manager (Properties → Permissions of the "
            "folder that holds it) that your account may change that folder, or ask whoever owns "
            "it, then ask Zarn to try again.");
  EXPECT_EQ(failure_message({TrashError::Kind::Other, "disk gone"}, "/x"),
            "Not moved: the Trash refused '/x' (disk gone), and nothing was changed.");
  EXPECT_EQ(failure_message({TrashError::Kind::Unsupported, ""}, "/x"),
            "Not moved: the Trash cannot take items from that drive (a network, removable or disc "
            "drive), so Zarn will not move '/x' and nothing was changed.");
}

}  // namespace
}  // namespace zarn::trash_tool
