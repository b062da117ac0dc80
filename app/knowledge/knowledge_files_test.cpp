/*
 * Exercises the knowledge folder functions against real files in temporary folders, from making
 * the categories to reading, writing and deleting notes. Most file tests build a fresh
 * KnowledgeFolder, put files in place with its own write helper, call one function and then look
 * at both the result and the disk. Title, frontmatter and slug rules are checked through tables of
 * inputs and expected values, with no files involved. The tests share no folders, so they can run
 * in any order.
 */
#include "app/knowledge/knowledge_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/knowledge/testing/fifo_watch.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;

// The temporary folder is a member, so it lives as long as the fixture does. The constructor
// throws on failure because the fatal ASSERT macros return from their function and cannot be used
// in a constructor.
struct KnowledgeFolder {
  fixtures::TempDir temp;
  fs::path root;
  KnowledgeFolder() {
    auto made = init_knowledge_dir(temp.path() / "data");
    if (!made) throw std::runtime_error(made.error().text());
    root = *made;
  }
  // Writes through a plain stream and makes missing folders, without the functions under test.
  // This lets a test place files they would refuse, and binary mode keeps the bytes exact.
  void write(const std::string& rel, std::string_view text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no set order, so the names are sorted before a test compares them.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KnowledgeDir, MakesTheSixCategoriesAndIsRepeatable) {
  fixtures::TempDir temp;
  auto first = init_knowledge_dir(temp.path());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, temp.path() / "knowledge");
  auto again = init_knowledge_dir(temp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(names_in(*first), (std::vector<std::string>{"devices", "issues", "network", "playbooks",
                                                        "preferences", "software"}));
}

TEST(KnowledgeDir, ACategoryBlockedByAFileNamesIt) {
  fixtures::TempDir temp;
  // A plain file takes the place of a category folder. "devices" comes earlier in the list and is
  // made, so the failure names "issues". Only the context is compared, as the rest is the system's
  // own wording.
  temp.write("knowledge/issues", "not a folder");
  auto made = init_knowledge_dir(temp.path());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().context, "Failed to create knowledge/issues");
}

TEST(SafeResolve, ResolvesAndCreatesFoldersInside) {
  KnowledgeFolder k;
  auto router = safe_resolve(k.root, "devices/router.md");
  ASSERT_TRUE(router.has_value()) << router.error().text();
  // The expected path starts from the canonical root, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(*router, fs::canonical(k.root) / "devices/router.md");
  // "notes" is not one of the six categories: resolving is bound to the knowledge folder, not to
  // the category list.
  auto nested = safe_resolve(k.root, "notes/new/x.md");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(fs::is_directory(k.root / "notes/new"));
  auto back = safe_resolve(k.root, "devices/../issues/x.md");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, fs::canonical(k.root) / "issues/x.md");
  // Folders that a ".." steps back out of are never made.
  for (const char* rel : {"newdir/../devices/x.md", "a/b/../../issues/y.md"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(safe_resolve(k.root, rel).has_value());
  }
  EXPECT_FALSE(fs::exists(k.root / "newdir"));
  EXPECT_FALSE(fs::exists(k.root / "a"));
  k.write("devices/router.md", "x");
  // The system cannot walk through a file, even when ".." follows. Taking the path as mere text
  // would wrongly give "devices/x.md".
  auto through_file = safe_resolve(k.root, "devices/router.md/../x.md");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_TRUE(through_file.error().text().starts_with("Failed to create parent: "));
}

TEST(SafeResolve, RefusesEscapesBeforeMakingAnyFolder) {
  KnowledgeFolder k;
  fs::create_directories(k.temp.path() / "outside");
  fs::create_directory_symlink(k.temp.path() / "outside", k.root / "linked");
  // The cases fail at different points: "" and "./" name nothing, "/etc/hosts" is absolute, and
  // the linked ones resolve outside. In "a/../../escape/x.md" the first ".." returns to the root
  // and the second would climb above it.
  const char* refused[] = {"../outside.md",       "/etc/hosts",  "",
                           "a/../../escape/x.md", "linked/x.md", "linked/sub/x.md",
                           "devices/../../x.md",  "./",          "newdir/../../../x.md"};
  for (const char* rel : refused) {
    SCOPED_TRACE(rel);
    // Looking up, which creates nothing, refuses the same way.
    auto looked = look_up(k.root, rel);
    ASSERT_FALSE(looked.has_value());
    EXPECT_EQ(looked.error().text(), std::string("Path traversal rejected: ") + rel);
    auto got = safe_resolve(k.root, rel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), std::string("Path traversal rejected: ") + rel);
  }
  // The refused paths begin with folders that do not exist, so finding one here would mean that
  // something was made before the refusal.
  EXPECT_FALSE(fs::exists(k.root / "a"));
  EXPECT_FALSE(fs::exists(k.root / "newdir"));
  EXPECT_FALSE(fs::exists(k.temp.path() / "escape"));
  EXPECT_FALSE(fs::exists(k.temp.path() / "outside/sub"));
}

TEST(SafeResolve, LookingUpCreatesNothing) {
  KnowledgeFolder k;
  // Looking up has to come before safe_resolve, which makes "notes/new" and would hide a folder
  // made by the lookup. The two answers agree because the walk starts from the canonical root.
  auto looked = look_up(k.root, "notes/new/x.md");
  ASSERT_TRUE(looked.has_value()) << looked.error().text();
  EXPECT_FALSE(fs::exists(k.root / "notes"));
  auto made = safe_resolve(k.root, "notes/new/x.md");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*looked, *made);
}

TEST(SafeResolve, NoFileNameAndMissingRoot) {
  KnowledgeFolder k;
  // "devices/.." leads back to the root and does not climb out, so it is refused for lacking a
  // file name and not as a traversal.
  auto dots = safe_resolve(k.root, "devices/..");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().text(), "Missing filename");
  auto gone = safe_resolve(k.temp.path() / "nowhere", "devices/x.md");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(),
            "Knowledge dir not found: " + (k.temp.path() / "nowhere").string());
}

struct TitleCase {
  const char* name;
  const char* text;
  const char* file;
  const char* want;
};
// Rows whose text holds no usable heading show the file name fallback: dashes become spaces, each
// trailing ".md" goes, and the first letter is raised. The last row shows one letter becoming two.
constexpr TitleCase kTitles[] = {
    {"heading_after_frontmatter", "---\ndescription: x\n---\n# Router\n", "r.md", "Router"},
    {"first_heading_wins", "intro\n  #  Spaced  \n# Second\n", "r.md", "Spaced"},
    {"no_space_and_h2_ignored", "#Router\n## Router\n", "wifi-drops.md", "Wifi drops"},
    {"empty_heading_skipped", "# \n#   \n", "hp-laserjet-pro.md", "Hp laserjet pro"},
    {"repeated_suffix", "", "a.md.md", "A"},
    {"only_suffix", "", ".md", "Untitled"},
    {"unicode_first_letter", "", "ßeta.md", "SSeta"},
};

TEST(ExtractTitle, Cases) {
  for (const auto& c : kTitles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_title(c.text, c.file), c.want);
  }
}

struct FrontCase {
  const char* name;
  const char* text;
  std::optional<std::string> description, source, emoji;
};
// An empty optional means the key must be absent, which differs from an empty string. The last row
// joins several rules: space before the block, a carriage return, an empty second "description:"
// that keeps the first value, and a closing line with text after the dashes.
const FrontCase kFronts[] = {
    {"source_kept", "---\nsource: system\n---\n", {}, "system", {}},
    {"type_system", "---\ntype: system\n---\n", {}, "bundled", {}},
    {"type_user", "---\ntype: user\n---\n", {}, "local", {}},
    {"type_other", "---\ntype: custom\n---\n", {}, "custom", {}},
    {"source_beats_type_after", "---\nsource: mine\ntype: user\n---\n", {}, "mine", {}},
    {"source_beats_type_before", "---\ntype: user\nsource: mine\n---\n", {}, "mine", {}},
    {"capital_key_ignored", "---\nSource: x\n---\n", {}, {}, {}},
    {"no_close", "---\ndescription: d\n", {}, {}, {}},
    {"all_three_and_leading_space",
     "\n  ---  \r\n description:  Fix Wi-Fi \nemoji: 📶\ndescription:\n---x\n# T",
     "Fix Wi-Fi",
     {},
     "📶"},
};

TEST(ExtractFrontmatter, Cases) {
  for (const auto& c : kFronts) {
    SCOPED_TRACE(c.name);
    auto got = extract_frontmatter(c.text);
    EXPECT_EQ(got.description, c.description);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.emoji, c.emoji);
  }
}

TEST(Slugify, Cases) {
  // Runs of separators give one dash and none at the ends. Accented letters, "½" and "東京" are
  // kept, as they count as letters or numbers, and the dot in "hp.md" is a separator like the
  // others.
  const std::pair<const char*, const char*> cases[] = {
      {"HP LaserJet Pro M404n", "hp-laserjet-pro-m404n"},
      {"  Wi-Fi: drops!  ", "wi-fi-drops"},
      {"***", "untitled"},
      {"", "untitled"},
      {"Café Über ½ 東京", "café-über-½-東京"},
      {"hp.md", "hp-md"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(slugify(in), want);
  }
}

TEST(ListKnowledge, OrderSourcesAndDepth) {
  KnowledgeFolder k;
  // The files are written out of order so that the result shows the sorting. Having both "A.md"
  // and "a.md" needs a file system that tells case apart.
  k.write("devices/b.md", "# Bee");
  k.write("devices/A.md", "");
  k.write("devices/a.md", "---\nsource: local\ndescription: lower a\n---\n");
  k.write("devices/notes.txt", "no");
  k.write("playbooks/setup/playbook.md", "---\nemoji: 🛠\n---\n# Setup");
  k.write("playbooks/setup/configure.md", "");
  k.write("playbooks/x/y/z.md", "");
  k.write("playbooks/wifi.md", "---\nsource: local\n---\n");
  auto list = list_knowledge_tree(k.root, std::nullopt);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> paths;
  for (const auto& e : *list) paths.push_back(e.path);
  // Capitals sort before small letters by byte value, and the "setup" folder's files stand where
  // the folder's name falls, before "wifi.md". The text file is left out for its ending and "z.md"
  // for lying too deep.
  EXPECT_EQ(paths, (std::vector<std::string>{"devices/A.md", "devices/a.md", "devices/b.md",
                                             "playbooks/setup/configure.md",
                                             "playbooks/setup/playbook.md", "playbooks/wifi.md"}));
  const auto& lower_a = (*list)[1];
  // The note says "source: local", yet the source is null because it is not a playbook. There is
  // no emoji, so that key is missing altogether.
  EXPECT_EQ(lower_a.to_json().dump(),
            R"({"category":"devices","filename":"a.md","path":"devices/a.md","title":"A",)"
            R"("source":null,"description":"lower a"})");
  EXPECT_EQ((*list)[2].title, "Bee");
  const auto& setup = (*list)[4];
  EXPECT_EQ(setup.filename, "playbook.md");
  // This playbook gives no source, so it gets the default, while "wifi.md" keeps the one it
  // states.
  EXPECT_EQ(setup.source, "bundled");
  EXPECT_EQ(setup.emoji, "🛠");
  EXPECT_EQ((*list)[5].source, "local");

  auto issues = list_knowledge_tree(k.root, std::string("issues"));
  ASSERT_TRUE(issues.has_value());
  EXPECT_TRUE(issues->empty());
  auto missing = list_knowledge_tree(k.root, std::string("nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(ListKnowledge, CategoriesAndNotesLeadingOutsideShowNothingOfOutside) {
  KnowledgeFolder k;
  k.temp.write("outside/secret.md", "---\ndescription: private\n---\n# Private");
  fs::create_directory_symlink(k.temp.path() / "outside", k.root / "linked");
  fs::create_symlink(k.temp.path() / "outside/secret.md", k.root / "devices/leak.md");
  // "linked" is a plain name but resolves outside; the others are turned away as names before the
  // disk is asked.
  for (const char* category : {"linked", "..", "../outside", "devices/..", ""}) {
    SCOPED_TRACE(category);
    auto list = list_knowledge_tree(k.root, std::string(category));
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
  }
  auto all = list_knowledge_tree(k.root, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);  // the linked folder is not a category
  // The linked note is still listed, but its title comes from the file name and not from the
  // heading "Private", which shows that its text was not used.
  EXPECT_EQ((*all)[0].path, "devices/leak.md");
  EXPECT_EQ((*all)[0].title, "Leak");
  EXPECT_FALSE((*all)[0].description.has_value());
}

TEST(DeleteKnowledge, RemovesOnceThenNamesTheMissingFile) {
  KnowledgeFolder k;
  k.write("devices/x.md", "x");
  ASSERT_TRUE(delete_knowledge_file(k.root, "devices/x.md").has_value());
  EXPECT_FALSE(fs::exists(k.root / "devices/x.md"));
  auto again = delete_knowledge_file(k.root, "devices/x.md");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "File not found: devices/x.md");
  // A folder exists, so it passes the existence check and fails at unlink. The context alone is
  // compared because the system's message for this differs between platforms.
  auto folder = delete_knowledge_file(k.root, "devices");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().context, "Failed to delete: devices");
  EXPECT_TRUE(fs::is_directory(k.root / "devices"));
}

TEST(DeleteKnowledge, ALinkGoesNotItsTarget) {
  KnowledgeFolder k;
  auto target = k.temp.write("outside.md", "keep");
  fs::create_symlink(target, k.root / "devices/link.md");
  ASSERT_TRUE(delete_knowledge_file(k.root, "devices/link.md").has_value());
  EXPECT_TRUE(fs::exists(target));
  // The link's own status is asked for. A plain exists would follow the link and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(k.root / "devices/link.md")));
}

TEST(WriteTextAtomic, ReplacesKeepingModeAndLeavesNoTemporary) {
  KnowledgeFolder k;
  k.write("devices/n.md", "old");
  // Owner-only permissions differ from the 0644 of a new note, so the check below can tell a kept
  // mode from the default.
  fs::permissions(k.root / "devices/n.md", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_text_atomic(k.root / "devices/n.md", "new text").has_value());
  EXPECT_EQ(*read_text(k.root / "devices/n.md"), "new text");
  EXPECT_EQ(fs::status(k.root / "devices/n.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The folder is listed directly, so a temporary file left behind would show up as a second name.
  EXPECT_EQ(names_in(k.root / "devices"), std::vector<std::string>{"n.md"});
  auto blocked = write_text_atomic(k.root / "nowhere/n.md", "x");
  EXPECT_FALSE(blocked.has_value());

  // The longest name a folder takes: the temporary file beside it must not
  // be longer.
  const std::string longest = std::string(252, 'n') + ".md";
  auto written = write_text_atomic(k.root / "devices" / longest, "long");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*read_text(k.root / "devices" / longest), "long");
  EXPECT_EQ(names_in(k.root / "devices"), (std::vector<std::string>{"n.md", longest}));
}

TEST(ReadText, RefusesFoldersAndInvalidUtf8) {
  KnowledgeFolder k;
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8, so this fails at the text check after a
  // successful read.
  k.write("devices/bad.md", "\xff\xfe");
  EXPECT_EQ(read_text(k.root / "devices/bad.md").error().text(),
            "stream did not contain valid UTF-8");
  EXPECT_FALSE(read_text(k.root / "devices").has_value());
  EXPECT_FALSE(read_text(k.root / "devices/none.md").has_value());
}

TEST(ReadText, OnlyRegularFilesUpToTheCap) {
  KnowledgeFolder k;
  {
    // Opening a FIFO for reading normally waits for a writer, so the test also checks that the
    // pipe was not opened, and not just that an error came back.
    testing::FifoWatch pipe(k.root / "devices/pipe.md");
    auto fifo = read_text(k.root / "devices/pipe.md");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().text(), "not a regular file");
    EXPECT_FALSE(pipe.opened());
  }
  EXPECT_EQ(read_text("/dev/null").error().text(), "not a regular file");
  // The two sizes lie on either side of the limit: exactly 1048576 bytes are read in full, and one
  // byte more is refused.
  k.write("devices/full.md", std::string(kMaxNoteBytes, 'a'));
  EXPECT_EQ(read_text(k.root / "devices/full.md").value_or("").size(), kMaxNoteBytes);
  k.write("devices/over.md", std::string(kMaxNoteBytes + 1, 'a'));
  auto over = read_text(k.root / "devices/over.md");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "larger than 1048576 bytes, too large for a note");
}

}  // namespace
}  // namespace zarn::knowledge
