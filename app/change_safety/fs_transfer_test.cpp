/*
 * Runs preflight, the source listing, the folder text and the containment check, mostly against
 * real trees in a temporary folder. Each test builds its own tree, so none depends on another.
 * Inside the listing test the order matters: the link and the extra level are added after the
 * listing that has to succeed without them.
 */
#include "app/change_safety/fs_transfer.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::fs_transfer {
namespace {
namespace fs = std::filesystem;

// An accepted plan becomes "<plan>", so a refusal that did not happen shows up as a text mismatch
// instead of reading an error that is not there.
std::string error_of(const Result<Plan>& r) { return r ? "<plan>" : r.error().text(); }

TEST(FsTransfer, PreflightResolvesTheDestinationAndRefusesUnsoundMoves) {
  fixtures::TempDir tmp;
  const fs::path x = tmp.write("a/x.txt", "x");
  fs::create_directories(tmp.path() / "b/sub");
  // This x.txt is a folder, unlike the plain file d/x.txt, so the two kinds of name clash can be
  // told apart.
  fs::create_directories(tmp.path() / "c/x.txt");
  tmp.write("d/x.txt", "other");

  auto into = preflight(x, tmp.path() / "b");
  ASSERT_TRUE(into) << into.error().text();
  EXPECT_EQ(into->destination, tmp.path() / "b/x.txt");
  // Only "b" exists here; the missing "new/deeper/y.txt" has to come back appended to it.
  auto deep = preflight(x, tmp.path() / "b/new/deeper/y.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->resolved, tmp.path() / "b/new/deeper/y.txt");
  EXPECT_EQ(deep->source, x);
  EXPECT_TRUE(preflight(x, tmp.path() / "d"));  // an existing file there is not refused here

  EXPECT_EQ(error_of(preflight(x, x)), "the destination is the file itself");
  EXPECT_EQ(error_of(preflight(tmp.path() / "a", tmp.path() / "a/sub")),
            "a folder cannot go inside itself");
  // Containment has to be found for a target whose folders are not there yet, not just for an
  // existing one.
  EXPECT_EQ(error_of(preflight(tmp.path() / "a", tmp.path() / "a/none/deeper")),
            "a folder cannot go inside itself");
  EXPECT_EQ(error_of(preflight(x, tmp.path() / "c")),
            "a folder with that name already exists there");
  EXPECT_EQ(error_of(preflight(x, "nowhere-folder/y.txt")),
            "the destination folder does not exist");
  EXPECT_FALSE(preflight(tmp.path() / "missing", tmp.path() / "b"));
}

TEST(FsTransfer, SourceListingRefusesLinksAndDeepTrees) {
  fixtures::TempDir tmp;
  tmp.write("src/a.txt", "aaa");
  tmp.write("src/sub/b.txt", "bb");
  auto listed = list_source_with(tmp.path() / "src", false);
  ASSERT_TRUE(listed) << listed.error().text();
  // 3 bytes of "aaa" plus 2 of "bb"; folders add nothing. The four items below are src, a.txt, sub
  // and sub/b.txt.
  EXPECT_EQ(listed->total, 5u);
  EXPECT_EQ(listed->items.front(), (Item{"", 0, true}));
  EXPECT_EQ(listed->items.size(), 4u);

  fs::create_symlink("a.txt", tmp.path() / "src/sub/link");
  EXPECT_EQ(list_source_with(tmp.path() / "src", false).error().text(),
            "it contains a link, which is not copied or moved");
  EXPECT_EQ(list_source_with(tmp.path() / "src/sub/link", false).error().text(),
            "it is a link, which is not copied or moved");
  auto with_links = list_source_with(tmp.path() / "src", true);
  ASSERT_TRUE(with_links);
  // The second 5 is the length of the link's target text, "a.txt". The link sits in src/sub, where
  // no a.txt exists, so nothing behind it could be counted.
  EXPECT_EQ(with_links->total, 5u + 5u);  // the link's own size

  fs::path chain = tmp.path() / "deep";
  // "deep" itself plus 63 levels of "d" is the deepest tree accepted; the one folder added below
  // tips it over.
  for (int i = 0; i < 63; ++i) chain /= "d";
  fs::create_directories(chain);
  EXPECT_TRUE(list_source_with(tmp.path() / "deep", false));
  fs::create_directory(chain / "d");
  EXPECT_EQ(list_source_with(tmp.path() / "deep", false).error().text(),
            "the folder is nested more than 64 levels deep");
}

TEST(FsTransfer, ListDirAndContainment) {
  fixtures::TempDir tmp;
  tmp.write("Zebra", "zz");
  tmp.write("apple", "a");
  fs::create_directory(tmp.path() / "zdir");
  auto text = list_dir(tmp.path());
  ASSERT_TRUE(text);
  // The folder comes first, then the files without regard to case: by plain bytes "Zebra" would
  // stand before "apple".
  EXPECT_EQ(*text, "Folder of " + tmp.path().string() +
                       "\n         <DIR>  zdir\n             1  apple\n             2  Zebra\n3 "
                       "item(s)");
  // 600 files against a cap of 500: the closing count tells what was listed, not what the folder
  // holds.
  for (int i = 0; i < 600; ++i) tmp.write("many/f" + std::to_string(i), "");
  EXPECT_TRUE(list_dir(tmp.path() / "many")->ends_with("\n500 item(s)"));
  EXPECT_FALSE(list_dir(tmp.path() / "nope"));
  EXPECT_TRUE(free_space(tmp.path()).value_or(0) > 0);

  EXPECT_TRUE(is_inside("/Users/Ann/Docs/x", "/users/ann/docs"));
  EXPECT_FALSE(is_inside("/users/ann/docs", "/users/ann/docs/x"));
  EXPECT_TRUE(is_inside("/a/b", "/"));
  // ".." is compared as written, not resolved, so the first components "a" and "b" already differ.
  EXPECT_FALSE(is_inside("a/../b", "b"));
}

}  // namespace
}  // namespace zarn::fs_transfer
