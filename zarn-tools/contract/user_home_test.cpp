/*
 * Checks which paths Home counts as inside a home folder, and how links on disk add further
 * spellings of it. The first test sets no scoped root, so building its Home consults the real
 * disk. The second lays out a machine in a temporary folder and redirects this thread's lookups
 * there before building any Home.
 */
#include "zarn-tools/contract/user_home.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::user_home {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct BelowCase {
  std::string_view path;
  std::optional<std::string_view> want;
};

TEST(UserHome, APathIsInTheHomeByItsComponents) {
  const BelowCase kCases[] = {
      {"/home/rosa", ""},
      {"/home/rosa/", ""},
      {"/home/rosa/Documents/a.txt", "Documents/a.txt"},
      {"//home//rosa/./Documents", "Documents"},
      {"/home/other/../rosa/x", "x"},
      {"/System/Volumes/Data/home/rosa/x", "x"},
      {"/home/rosa/../other/x", std::nullopt},
      {"/home/Rosa/x", std::nullopt},
      {"/home/rosa2/x", std::nullopt},
      {"/home", std::nullopt},
      {"home/rosa/x", std::nullopt},
      {"~/x", std::nullopt},
  };
  const Home home("/home/rosa/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(home.below(c.path), c.want);
  }
  // A home that would hold other homes, or everything, holds nothing.
  for (std::string_view wide : {"/", "/home", "", "relative/home"}) {
    // The first two have fewer than two components and the last two are not absolute, so no form
    // is stored.
    SCOPED_TRACE(wide);
    EXPECT_FALSE(Home(wide).below("/home/rosa/x"));
    EXPECT_TRUE(Home(wide).forms().empty());
  }
}

// Laid out as an image-based desktop: homes in /var/home, /home a link to it.
TEST(UserHome, TheHomeIsFoundUnderEveryFolderOfHomesThatLeadsToIt) {
  TempDir machine;
  machine.write("var/home/rosa/x", "x");
  machine.write("var/home/other/x", "x");
  // The relative target resolves inside the temporary folder; an absolute one would lead to the
  // real machine's /var/home.
  fs::create_directory_symlink("var/home", machine.path() / "home");
  ScopedDiskRoot disk(machine.path());

  EXPECT_EQ(canonical("/home/rosa/x"), "/var/home/rosa/x");
  EXPECT_EQ(canonical("/nowhere"), std::nullopt);
  EXPECT_EQ(on_disk("/home/rosa"), machine.path() / "home/rosa");
  EXPECT_EQ(on_disk("relative"), fs::path("relative"));

  // From /home/rosa the second form comes by resolving the link; from /var/home/rosa, by trying
  // /home/rosa and finding it resolves to the same folder.
  for (std::string_view written : {"/home/rosa", "/var/home/rosa"}) {
    SCOPED_TRACE(written);
    const Home home(written);
    EXPECT_EQ(home.below("/home/rosa/x"), "x");
    EXPECT_EQ(home.below("/var/home/rosa/x"), "x");
    EXPECT_FALSE(home.below("/home/other/x"));
    EXPECT_FALSE(home.below("/var/home/other/x"));
  }
}

}  // namespace
}  // namespace zarn::tools::user_home
