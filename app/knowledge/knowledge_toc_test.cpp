/*
 * Builds small knowledge folders on disk and compares the whole index text, so order, blank lines
 * and separators are checked along with the names.
 */
#include "app/knowledge/knowledge_toc.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/knowledge/knowledge_files.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::knowledge {
namespace {

struct TocFixture : ::testing::Test {
  fixtures::TempDir temp;
  // Declared after `temp` because members are initialised in order and this one needs the
  // temporary folder to exist.
  std::filesystem::path root = *init_knowledge_dir(temp.path());
  void write(const std::string& rel, std::string_view text = "") {
    // An output stream does not create missing folders, so they are made first.
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  std::string toc() {
    auto got = knowledge_toc(root);
    EXPECT_TRUE(got.has_value());
    // On failure the EXPECT above has already recorded it; the empty text lets the test go on
    // without reading a missing value.
    return got.value_or("");
  }
};

TEST_F(TocFixture, EmptyFolderGivesNothing) { EXPECT_EQ(toc(), ""); }

TEST_F(TocFixture, CategoriesByNameWithFileNames) {
  write("devices/router.md", "# The Router");
  write("devices/printer.md");
  write("software/notes.md.md");
  EXPECT_EQ(toc(),
            "## Knowledge Base\n"
            "Use knowledge_search to find files, knowledge_read to read them.\n"
            "devices: printer, router\n"
            "software: notes");
}

TEST_F(TocFixture, PlaybooksStandBetweenTheirNeighbours) {
  write("network/home.md");
  write("playbooks/setup-x/playbook.md", "---\ndescription: Set up \"X\" **now**\n---\n");
  // A second file in setup-x must not add a second bullet, and the description must still come
  // from playbook.md.
  write("playbooks/setup-x/configure.md");
  // A folder without playbook.md is still listed, by its name alone.
  write("playbooks/setup-y/configure.md");
  write("playbooks/setup-z/playbook.md", "# no description");
  write("playbooks/wifi-fix.md", "---\nname: wifi\ndescription: Fix Wi-Fi\n---\n");
  write("playbooks/printer.md");
  write("preferences/language.md");
  EXPECT_EQ(toc(),
            "## Knowledge Base\n"
            "Use knowledge_search to find files, knowledge_read to read them.\n"
            "network: home\n"
            "\n"
            "playbooks:\n"
            "- printer\n"
            "- setup-x \u2014 Set up \"X\" **now**\n"
            "- setup-y\n"
            "- setup-z\n"
            "- wifi-fix \u2014 Fix Wi-Fi\n"
            "preferences: language");
}

}  // namespace
}  // namespace zarn::knowledge
