/*
 * Runs the cache tool against real folders in a test home, covering a successful move, a policy
 * refusal and unusable input. Each test points HOME at that home before calling the tool, since
 * the cache path is derived from HOME during the call. The assertions look at the reply, the
 * change records and the disk, because a refusal has to leave all three consistent.
 */
#include "app/mac_tools/app_cache.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/change_safety/testing/trash_home.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos::apps {
namespace {

namespace fs = std::filesystem;

TEST(ClearAppCache, MovesOneCacheFolderToTheTrashWithItsUndo) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  const fs::path cache = home / "Library/Caches/com.example.app";
  fs::create_directories(cache);
  { std::ofstream(cache / "blob", std::ios::binary) << std::string(12582912, 'x'); }
  // The stream above sits in its own block so that it is closed and flushed first; otherwise the
  // measured size could fall short of 12582912 bytes, which is exactly 12.0 MB.
  auto got = MacClearAppCache().execute(json::Value{{"app_name", "com.example.app"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->output.starts_with(
      "Moved the cache for 'com.example.app' to the Trash (about 12.0 MB). It can be put back "
      "with the Restore button"))
      << got->output;
  // Asserted before indexing, as the next lines read the first record.
  ASSERT_EQ(got->changes.size(), 1u);
  EXPECT_EQ(got->changes[0].description, "Moved the cache for 'com.example.app' to the Trash");
  EXPECT_TRUE(std::holds_alternative<tools::Recovery::Auto>(got->changes[0].recovery.value));
  EXPECT_EQ(got->data["bin"], "Trash");
  EXPECT_EQ(got->data["size_bytes"], 12582912);
  EXPECT_FALSE(fs::exists(cache));
}

// The name itself is acceptable and the entry exists, so the refusal comes from the Trash's
// checks: the link in Caches leads to the .ssh folder.
TEST(ClearAppCache, AFolderTheTrashPolicyRefusesStaysWithoutARecord) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "Library/Caches");
  const fs::path link = home / "Library/Caches/Keys";
  // Clears a link left from an earlier run, since creating one over an existing entry fails.
  // Removing a link does not touch its target.
  fs::remove(link);
  fs::create_directory_symlink(home / ".ssh", link);
  auto got = MacClearAppCache().execute(json::Value{{"app_name", "Keys"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->output.starts_with("Not moved: ")) << got->output;
  EXPECT_EQ(got->data, (json::Value{{"app_name", "Keys"}, {"failed", got->output}}));
  EXPECT_TRUE(got->changes.empty());
  // Examines the link itself, so it proves the entry was left in place.
  EXPECT_TRUE(fs::is_symlink(link));
}

// Contrasts the two outcomes: an absent folder is a successful call with an explanatory result,
// while "a..b" is an error. That name satisfies the schema's pattern and is stopped by the folder
// name test.
TEST(ClearAppCache, MissingFoldersAndBadNamesChangeNothing) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  auto got = MacClearAppCache().execute(json::Value{{"app_name", "Nothing Here"}});
  ASSERT_TRUE(got.has_value());
  const std::string folder = (home / "Library/Caches/Nothing Here").string();
  EXPECT_EQ(got->output, fmt::format("Cache directory not found: {}", folder));
  EXPECT_EQ(got->data, (json::Value{{"error", "directory_not_found"}, {"path", folder}}));
  auto bad = MacClearAppCache().execute(json::Value{{"app_name", "a..b"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Invalid app_name: must be a single folder name");
}

}  // namespace
}  // namespace zarn::platform::macos::apps
