#include "app/tools/folder_file.hpp"

#include <gtest/gtest.h>

#include "app/knowledge/testing/installed_home.hpp"

namespace zarn::folder_file {
namespace {

namespace fs = std::filesystem;
using Why = Refusal::Why;

// In a home laid out as a machine has it: a file inside the folder is
// opened; a link out of it is refused as such; a folder that is itself a
// link into a credential store shows nothing of what lies there, in the
// read tool's own words.
TEST(FolderFile, OpensOnlyWhatLiesInsideAndMayBeShown) {
  knowledge::testing::InstalledHome home("rosa");
  const fs::path logs = home.home() / "Library/Logs";
  home.write("Library/Logs/app.log", "started\n");
  const auto pgpass = home.write(".pgpass", "db:5432:*:rosa:hunter2\n");
  fs::create_symlink(pgpass, logs / "db.log");
  home.write(".ssh/known.log", "host key\n");
  fs::create_symlink(home.home() / ".ssh", home.home() / "Library/SshLogs");
  auto opened = open(logs, "app.log");
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(opened->read_prefix(100).value(), "started\n");

  auto out = open(logs, "db.log");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().why, Why::LinkOut);
  EXPECT_EQ(out.error().text, "db.log is a link that leads out of " + logs.string());

  auto keys = open(home.home() / "Library/SshLogs", "known.log");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().why, Why::NotShown);
  EXPECT_EQ(keys.error().text,
            "Zarn never reads that file: it holds passwords, keys, sign-in data or history. If it "
            "matters, ask the user to check it themselves.");

  auto missing = open(logs, "none.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().why, Why::System);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

}  // namespace
}  // namespace zarn::folder_file
