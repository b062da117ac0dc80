#include "zarn-tools/policy/limits/wipe_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::wipe_guard {
namespace {

TEST(WipeReach, TheSystemTheHomeAndWhatHoldsIt) {
  struct Case {
    std::string path, cwd;
    Reach want;
  };
  for (std::string_view home : {"/Users/bob", "/home/bob", "/var/home/bob"}) {
    SCOPED_TRACE(home);
    const std::string h(home);
    const Case cases[] = {
        {"/", "", Reach::Whole},
        {"/*", "", Reach::Whole},
        {"/etc", "", Reach::Whole},
        {"/var/", "", Reach::Whole},
        {"/Users", "", Reach::Whole},
        {"/home/*", "", Reach::Whole},
        {"/private", "", Reach::Whole},
        {"~", "", Reach::Whole},
        {"~/.", "", Reach::Whole},
        {"~/..", "", Reach::Whole},
        {"~/*", "", Reach::Whole},
        {h, "", Reach::Whole},
        {h + "/../bob/", "", Reach::Whole},
        {h.substr(0, h.rfind('/')), "", Reach::Whole},  // the folder of homes
        {".", "~", Reach::Whole},
        {"*", "~", Reach::Whole},
        {"..", "~/Downloads", Reach::Whole},
        {"/usr/local/bin", "", Reach::Inside},
        {"/System/Library", "", Reach::Inside},
        {"~/Downloads", "", Reach::None},
        {"~/Downloads/*", "", Reach::None},
        {"/home/alice", "", Reach::None},
        {"/Users/alice", "", Reach::None},
        {"/etc/hosts", "", Reach::None},
        {"/var/log", "", Reach::None},
        {"/tmp", "", Reach::None},
        {"notes", "", Reach::None},
        {"*", "", Reach::None},  // relative to a folder the text does not give
        {"-rf", "", Reach::None},
    };
    for (const auto& c : cases)
      EXPECT_EQ(reach(c.path, c.cwd, home), c.want) << c.path << " in " << c.cwd;
  }
  // Without a home folder, what could be it counts as the home (an empty
  // base, "~"), as the deletion rule has it.
  EXPECT_EQ(reach("~", "", ""), Reach::Whole);
  EXPECT_EQ(reach("~/x", "", ""), Reach::None);
}

TEST(WipeReach, ReadsTheHomesOtherSpellingsAndTheLinesVariables) {
  constexpr std::string_view home = "/Users/bob";
  const Assigned assigned = {{"H", "~"}, {"TOP", "/"}, {"D", "/tmp/x"}};
  struct Case {
    std::string_view word;
    Reach want;
  };
  const Case cases[] = {
      {"${HOME}", Reach::Whole},
      {"${HOME}/", Reach::Whole},
      {"${HOME}/*", Reach::Whole},
      {"${HOME:-/tmp}", Reach::Whole},
      {"${HOME%/}", Reach::Whole},
      {"${HOME:-${TMPDIR}}", Reach::Whole},
      {"${HOME}/Downloads", Reach::None},
      {"~bob", Reach::Whole},
      {"~BOB/", Reach::Whole},
      {"~bob/Downloads", Reach::None},
      {"~alice", Reach::None},
      {"$H", Reach::Whole},
      {"${H}/", Reach::Whole},
      {"$TOP", Reach::Whole},
      {"$D", Reach::None},
      {"$HX", Reach::None},  // another variable
      {"$H/Downloads", Reach::None},
  };
  for (const auto& c : cases) EXPECT_EQ(reach_of(c.word, "", home, assigned), c.want) << c.word;
  // A folder the line moved to by another spelling of the home.
  EXPECT_EQ(reach_of("*", "${HOME}", home, {}), Reach::Whole);
}

// The home and the folder of homes under another name they have on this
// disk: a link to the folder of homes, as /home is to /var/home.
TEST(WipeReach, KnowsTheHomeUnderALinkedName) {
  testing::TempDir root;
  const auto real = root.path() / "var" / "home";
  std::filesystem::create_directories(real / "rosa" / "Documents");
  std::filesystem::create_directory_symlink(real, root.path() / "home");
  const std::string home = (real / "rosa").string();
  const std::string linked = (root.path() / "home").string();
  EXPECT_EQ(reach(linked + "/rosa", "", home), Reach::Whole);
  EXPECT_EQ(reach(linked + "/rosa/", "", home), Reach::Whole);
  EXPECT_EQ(reach(linked, "", home), Reach::Whole);
  EXPECT_EQ(reach(linked + "/rosa/Documents", "", home), Reach::None);
  EXPECT_EQ(reach(linked + "/alice", "", home), Reach::None);
}

}  // namespace
}  // namespace zarn::tools::wipe_guard
