/*
 * Runs the path rules against a real directory tree, built anew for each test: a temporary home
 * with HOME pointing at it, so that "~" in a case expands into that tree. Links inside it separate
 * what a path says from where it leads. Refusals are compared by their beginning only, kinds of
 * entry by their exact words.
 */
#include "app/tools/tool_paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::tool_paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDisk = "Refused: erasing a disk";
constexpr std::string_view kKeyring = "Refused: this targets your desktop keyring";

// A home as a machine lays it out, with links that lead where the text
// does not say: into the keyring's folder and into /dev.
class ToolPaths : public ::testing::Test {
 protected:
  ToolPaths() {
    home_ = root_.path() / "home/rosa";
    fs::create_directories(home_ / "Documents");
    fs::create_directories(home_ / ".local/share/keyrings");
    fs::create_symlink(home_ / ".local/share/keyrings", home_ / "keys");
    fs::create_symlink("/dev", home_ / "devices");
    // The cases written with "~" depend on this: without it they would expand to the home of
    // whoever runs the tests.
    env_.set("HOME", home_.c_str());
  }
  fixtures::TempDir root_;
  fs::path home_;
  fixtures::EnvGuard env_;
};

TEST_F(ToolPaths, HardLimitsHoldByNameAndWhereLinksLead) {
  struct Case {
    std::string path;
    std::string_view want;  // the refusal's beginning; empty: no limit
  };
  const Case cases[] = {
      {"/dev/sda", kDisk},
      {"/dev/mapper/vault", kDisk},
      {"/dev/null", ""},
      {"~/.local/share/keyrings/login.keyring", kKeyring},
      {(home_ / ".local/share/keyrings/login.keyring").string(), kKeyring},
      // Not there yet, behind a link to the store.
      {"~/keys/new.keyring", kKeyring},
      {(home_ / "devices/sda").string(), kDisk},
      {"~/Documents/report.txt", ""},
      {"~/Documents/new/deeper/notes.txt", ""},
      {"~", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = hard_limit(c.path);
    if (c.want.empty()) {
      // The streamed `*got` is evaluated only when the expectation fails, which is when there is a
      // value to read.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->starts_with(c.want)) << *got;
    }
  }
}

TEST_F(ToolPaths, OnlyAFileOrWhereAcceptedAFolderCanBeWrittenInto) {
  const fs::path file = home_ / "Documents/report.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // looked at.
  std::ofstream(file) << "r";
  const fs::path pipe = home_ / "Documents/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The kind reported for this link is that of its target, because stat follows links.
  fs::create_symlink("/dev/null", home_ / "Documents/sink");
  struct Case {
    fs::path path;
    Accepts accepts;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {file, Accepts::File, std::nullopt},
      {home_ / "Documents/missing.txt", Accepts::File, std::nullopt},
      {home_ / "Documents", Accepts::FileOrFolder, std::nullopt},
      {home_ / "Documents", Accepts::File, "a folder"},
      {pipe, Accepts::FileOrFolder, "a named pipe (FIFO)"},
      {home_ / "Documents/sink", Accepts::File, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(unwritable_kind(c.path, c.accepts), c.want);
  }
  EXPECT_EQ(expand("~/Documents"), (home_ / "Documents").string());
  EXPECT_EQ(expand("~"), home_.string());
  // Only a "~" that stands alone or before "/" is expanded; "~rosa" stays plain text.
  EXPECT_EQ(expand("~rosa/Documents"), "~rosa/Documents");
}

}  // namespace
}  // namespace zarn::tool_paths
