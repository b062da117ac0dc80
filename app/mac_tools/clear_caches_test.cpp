#include "app/mac_tools/clear_caches.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/change_safety/testing/trash_home.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos::performance {
namespace {

namespace fs = std::filesystem;

void fill(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ClearCaches, PreviewReportsTheSelectionAndMovesNothing) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  const fs::path caches = home / "Library/Caches";
  fs::remove_all(caches);
  fill(caches / "big/data", 3 * 1048576);
  fill(caches / "mid/data", 2 * 1048576);
  fill(caches / "small", 400 * 1024);
  MacClearCaches tool;
  EXPECT_EQ(tool.safety_tier_for_input(json::Value{{"preview", true}}),
            tools::SafetyTier::ReadOnly);
  EXPECT_EQ(tool.safety_tier_for_input(json::Value{{"preview", "true"}}),
            tools::SafetyTier::NeedsApproval);
  auto got = tool.execute(json::Value{{"preview", true}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->output.starts_with(
      "Preview of the user cache folder: 2 items would move to the Trash, about "))
      << got->output;
  EXPECT_NE(got->output.find("Biggest: big (3.0 MB), mid (2.0 MB). Left alone: 1 under 1 MB."),
            std::string::npos)
      << got->output;
  EXPECT_EQ(got->data["count"], 2);
  EXPECT_EQ(got->data["left_small"], 1);
  EXPECT_TRUE(got->changes.empty());
  EXPECT_TRUE(fs::exists(caches / "big/data"));

  // The approval pins the same selection, and the run moves exactly that.
  auto approval = tool.prepare_approval(json::Value::object());
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->note_en, "Will move 2 items, about 5 MB.");
  EXPECT_FALSE(approval->skip_prompt);
  EXPECT_EQ(approval->input_additions,
            (json::Value{{"__approved_paths", json::Value::array({(caches / "big").string(),
                                                                  (caches / "mid").string()})}}));
  auto moved = tool.execute(approval->input_additions);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->data["moved"], 2) << moved->output;
  EXPECT_EQ(moved->changes.size(), 2u);
  EXPECT_TRUE(fs::exists(caches / "small"));
}

TEST(ClearCaches, AMissingOrEmptyFolderMovesNothing) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  const fs::path caches = home / "Library/Caches";
  fs::remove_all(caches);
  MacClearCaches tool;
  auto preview = tool.execute(json::Value{{"preview", true}});
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->output, "Folder not found: " + caches.string());
  EXPECT_FALSE(tool.prepare_approval(json::Value::object()).has_value());
  auto run = tool.execute(json::Value::object());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "Cache directory not found: " + caches.string());
  EXPECT_EQ(run->data, (json::Value{{"error", "directory_not_found"}, {"path", caches.string()}}));

  fs::create_directories(caches);
  preview = tool.execute(json::Value{{"preview", true}});
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->output,
            "Preview of the user cache folder: nothing qualifies, so there is nothing to move.");
  auto approval = tool.prepare_approval(json::Value::object());
  ASSERT_TRUE(approval.has_value());
  EXPECT_TRUE(approval->skip_prompt);
  run = tool.execute(approval->input_additions);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->output.starts_with("Nothing was moved from the user cache folder."))
      << run->output;
  EXPECT_TRUE(run->changes.empty());
}

TEST(ClearCaches, MovesOnlyTheApprovedItemsThatAreStillThere) {
  const fs::path home = trash_tool::testing::trash_home();
  fixtures::EnvGuard env("HOME", home.c_str());
  const fs::path caches = home / "Library/Caches";
  fs::remove_all(caches);
  fill(caches / "approved/data", 2 * 1048576);
  fill(caches / "new-since/data", 2 * 1048576);
  auto got = MacClearCaches().execute(
      json::Value{{"__approved_paths",
                   json::Value::array({(caches / "approved").string(), "~/Library/Caches/approved",
                                       (home / "elsewhere").string(), caches.string(),
                                       (caches / "..").string()})}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data["moved"], 1) << got->output;
  EXPECT_EQ(got->data["skipped_gone"], 4) << got->output;
  EXPECT_EQ(got->changes.size(), 1u);
  EXPECT_FALSE(fs::exists(caches / "approved"));
  EXPECT_TRUE(fs::exists(caches / "new-since"));
}

}  // namespace
}  // namespace zarn::platform::macos::performance
