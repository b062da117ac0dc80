/*
 * Exercises the playbook registry from frontmatter parsing up to the activation tool, on real
 * files below a temporary directory. RegistryFixture lays out a resources folder as the shipped
 * side and knowledge/playbooks as the user's side; init() merges the first into the second and
 * builds the catalogue. ActivateFixture leaves init() out and points a shared registry straight at
 * the folder, so lookups meet the files exactly as written. One diag stream gathers the messages
 * of a whole test. The last suite runs the same start-up over the playbooks in the source tree.
 */
#include "app/knowledge/playbook_registry.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/knowledge/activate_playbook.hpp"
#include "app/knowledge/playbook_state.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::playbooks {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and the other bytes as they are on disk. A file that cannot be opened
// gives an empty string, so a missing copy shows up as a content mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `extra` lands inside the block, so each of its lines must bring its own newline; without it the
// closing dashes would be glued to the last value.
std::string book(std::string_view name, std::string_view extra = "", std::string_view body = "") {
  return fmt::format("---\nname: {}\ndescription: About {}\n{}---\n{}", name, name, extra, body);
}

TEST(PlaybookFrontmatter, Parses) {
  // Blank lines and an indent before the opening dashes are accepted.
  auto meta = parse_frontmatter("\n  ---\nname: wifi\ndescription: Fix it\n---\n# Body");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "wifi");
  EXPECT_EQ(meta->platform, "all");
  EXPECT_EQ(meta->source, PlaybookSource::Bundled);
  EXPECT_FALSE(meta->author || meta->emoji || meta->last_reviewed);
  // The hash covers the leading whitespace too, so hashing a trimmed text would fail here.
  EXPECT_EQ(meta->content_hash,
            content_hash("\n  ---\nname: wifi\ndescription: Fix it\n---\n# Body"));
  // A fixed digest pins the algorithm and the lower-case digits, which comparing content_hash with
  // itself could not.
  EXPECT_EQ(content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    const char* name;
    const char* text;
    bool parses;
  };
  // The last row is the one that parses: a line of four dashes still closes the block. A byte
  // order mark, unlike blank lines, is not skipped before the opening dashes.
  const Case refused[] = {
      {"bom", "\xEF\xBB\xBF---\nname: a\ndescription: b\n---\n", false},
      {"unclosed", "---\nname: a\ndescription: b\n", false},
      {"empty_block", "---\n---\n", false},
      {"no_description", "---\nname: a\n---\n", false},
      {"capital_key", "---\nName: a\ndescription: b\n---\n", false},
      {"space_before_colon", "---\nname : a\ndescription: b\n---\n", false},
      {"fleet", "---\nname: a\ndescription: b\nsource: fleet\n---\n", false},
      {"four_dashes_close", "---\nname: a\ndescription: b\n----\n", true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_frontmatter(c.text).has_value(), c.parses);
  }

  // Values are taken raw: the quotes stay in the name, and an empty description still counts as
  // present. Of two platform lines the later wins, so windows followed by macos gives macos.
  auto quoted = parse_frontmatter(
      "---\nname: \"q\"\ndescription:\nplatform: windows\nplatform: macos\n---\n");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->name, "\"q\"");
  EXPECT_EQ(quoted->description, "");
  EXPECT_EQ(quoted->platform, "macos");

  // "type: user" makes a playbook local, but "source: user" is no known source and falls back to
  // bundled. A source of local outranks "type: system", and of two source lines the later one
  // decides.
  const std::pair<const char*, PlaybookSource> sources[] = {
      {"type: user\n", PlaybookSource::Local},
      {"type: system\n", PlaybookSource::Bundled},
      {"source: user\n", PlaybookSource::Bundled},
      {"source: local\ntype: system\n", PlaybookSource::Local},
      {"source: fleet\nsource: local\n", PlaybookSource::Local},
  };
  for (const auto& [extra, want] : sources) {
    SCOPED_TRACE(extra);
    auto m = parse_frontmatter(book("n", extra));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->source, want);
  }
  // The same text parsed as local just above, yet it still counts as fleet here, because one
  // matching line is enough. The purge would therefore delete such a file.
  EXPECT_TRUE(declares_fleet_source(book("n", "source: fleet\nsource: local\n")));
  EXPECT_FALSE(declares_fleet_source(book("n", "source: local\n")));
}

// `temp` must stay the first member: the two paths are initialised from it, in declaration order.
struct RegistryFixture : ::testing::Test {
  fixtures::TempDir temp;
  fs::path knowledge = temp.path() / "knowledge";
  fs::path resources = temp.path() / "resources";
  std::ostringstream diag;

  void resource(const std::string& rel, std::string_view text) {
    temp.write("resources/" + rel, text);
  }
  void user(const std::string& rel, std::string_view text) {
    temp.write("knowledge/playbooks/" + rel, text);
  }
  fs::path dir() const { return knowledge / "playbooks"; }
  // EXPECT does not stop the test, so a failed start hands back an empty registry instead of
  // reading a missing value. The error text is evaluated only on failure.
  PlaybookRegistry init() {
    auto r = PlaybookRegistry::init(knowledge, resources, diag);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(PlaybookRegistry{});
  }
};

// A playbook is read only from inside the playbooks folder: one that is a
// link out of it (to a file elsewhere, a folder elsewhere) is neither
// listed nor read, whatever its text says.
TEST_F(RegistryFixture, APlaybookLinkedOutOfTheFolderIsNotRead) {
  user("wifi.md", "---\nname: wifi\ndescription: Fix the Wi-Fi\n---\n# Wi-Fi\n");
  const auto outside =
      temp.write("elsewhere/notes.md", "---\nname: leak\ndescription: db password hunter2\n---\n");
  temp.write("elsewhere/kit/playbook.md", "---\nname: kit\ndescription: outside kit\n---\n");
  // The links need dir() to exist, which the write of wifi.md has seen to. They cover both
  // layouts, a single file and a folder with a playbook.md.
  fs::create_symlink(outside, dir() / "leak.md");
  fs::create_symlink(temp.path() / "elsewhere/kit", dir() / "kit");
  const auto metas = scan_metas(dir(), diag);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].name, "wifi");
  // Reading is checked apart from the catalogue because read_playbook searches the folder itself,
  // so absence from the list would not prove that a name is refused.
  auto registry = init();
  EXPECT_FALSE(registry.read_playbook("leak", diag).has_value());
  EXPECT_FALSE(registry.read_playbook("kit", diag).has_value());
  EXPECT_TRUE(registry.read_playbook("wifi", diag).has_value());
}

TEST_F(RegistryFixture, SeedsRespectingLocalCopiesPlatformsAndNames) {
  resource("wifi.md", book("wifi", "", "v2"));
  resource("printer.md", book("printer"));
  resource("mine.md", book("mine", "", "shipped"));
  // The shipped win.md is for another platform, while the user's win.md below has no type or
  // source and so counts as bundled; seeding removes it.
  resource("win.md", book("win", "platform: windows\n"));
  // These name patterns are skipped only at the top level; the same kinds of name inside setup-x
  // are module files and are copied. "ab" is shorter than the ".md" suffix, which a suffix check
  // has to survive.
  resource("TEMPLATE.md", book("t"));
  resource("TODO-x.md", book("x"));
  resource("_draft.md", book("d"));
  resource("ab", "short");
  resource("setup-x/playbook.md", book("setup-x", "platform: macos\n"));
  resource("setup-x/TEMPLATE.md", "module");
  resource("setup-x/_part.md", "module");
  // Without a type or source this copy counts as bundled and is overwritten, whereas "type: user"
  // in mine.md makes it local and keeps the edits.
  user("printer.md", book("printer", "", "old shipped copy"));
  user("mine.md", book("mine", "type: user\n", "my edits"));
  user("win.md", book("win"));
  // The file sits in a subfolder, so the purge has to descend to find it.
  user("old/fleet.md", book("old", "source: fleet\n"));

  auto registry = init();
  EXPECT_EQ(registry.playbooks_dir, dir());
  EXPECT_EQ(slurp(dir() / "wifi.md"), book("wifi", "", "v2"));
  EXPECT_EQ(slurp(dir() / "printer.md"), book("printer"));
  EXPECT_EQ(slurp(dir() / "mine.md"), book("mine", "type: user\n", "my edits"));
  EXPECT_FALSE(fs::exists(dir() / "win.md"));
  for (const char* skipped : {"TEMPLATE.md", "TODO-x.md", "_draft.md", "ab"})
    EXPECT_FALSE(fs::exists(dir() / skipped)) << skipped;
  EXPECT_TRUE(fs::exists(dir() / "setup-x/TEMPLATE.md"));
  EXPECT_TRUE(fs::exists(dir() / "setup-x/_part.md"));
  EXPECT_FALSE(fs::exists(dir() / "old/fleet.md"));
  EXPECT_NE(diag.str().find("[playbooks] removing leftover fleet playbook: " +
                            (dir() / "old/fleet.md").string() + "\n"),
            std::string::npos);

  std::vector<std::string> names;
  for (const auto& m : registry.metas) names.push_back(m.name);
  // The module files of setup-x have no frontmatter and add no entries; win, the skipped names and
  // the purged fleet file are gone as well.
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "printer", "setup-x", "wifi"}));
  EXPECT_EQ(registry.metas[0].source, PlaybookSource::Local);

  // A second start changes nothing more.
  auto again = init();
  EXPECT_EQ(again.metas.size(), 4u);
  EXPECT_EQ(slurp(dir() / "mine.md"), book("mine", "type: user\n", "my edits"));
}

// The clash is on the name in the frontmatter, not on the file names a.md and b.md. No resource is
// written, so the start also has to cope without shipped playbooks.
TEST_F(RegistryFixture, BundledShadowsLocalInTheCatalogue) {
  user("a.md", book("same", "source: local\n"));
  user("b.md", book("same"));
  auto registry = init();
  ASSERT_EQ(registry.metas.size(), 1u);
  EXPECT_EQ(registry.metas[0].source, PlaybookSource::Bundled);
  EXPECT_NE(diag.str().find("[playbooks] 'same' shadowed: bundled overrides local\n"),
            std::string::npos);
}

TEST_F(RegistryFixture, OneFileThatCannotBeSeededDoesNotStopTheStart) {
  resource("aa.md", book("aa"));
  resource("zz.md", book("zz"));
  resource("setup-y/playbook.md", book("setup-y"));
  fs::create_directories(dir() / "aa.md");            // a folder where a file should go
  temp.write("knowledge/playbooks/setup-y", "file");  // a file where a folder should go
  auto registry = init();
  EXPECT_TRUE(fs::exists(dir() / "zz.md"));
  // Only the text up to the colon is pinned, as the reason after it comes from the system. A
  // module file is reported with its folder.
  EXPECT_NE(diag.str().find("[playbooks] could not seed aa.md: "), std::string::npos);
  EXPECT_NE(diag.str().find("[playbooks] could not seed setup-y/playbook.md: "), std::string::npos);
}

TEST_F(RegistryFixture, APlaybooksFolderThatCannotBeMadeFails) {
  // A plain file occupies the folder's path. init is called directly because the fixture's helper
  // would count the failure as a test failure.
  temp.write("knowledge/playbooks", "a file");
  EXPECT_FALSE(PlaybookRegistry::init(knowledge, resources, diag).has_value());
}

TEST_F(RegistryFixture, PurgeEndsOnLinkCycles) {
  user("loop/fleet.md", book("f", "source: fleet\n"));
  // loop/back leads to the folder that holds loop, so following it would walk loop/back/loop/back
  // without end. Returning at all is half of what is tested.
  fs::create_directory_symlink(dir(), dir() / "loop/back");
  purge_fleet_playbooks(dir(), diag);
  EXPECT_FALSE(fs::exists(dir() / "loop/fleet.md"));
}

// `shared` must be declared before `tool`, which is built from it. SetUp then fills in the folder
// through the same pointer, and the metas stay empty, so lookups here cannot lean on the
// catalogue.
struct ActivateFixture : RegistryFixture {
  std::shared_ptr<SharedRegistry> shared = std::make_shared<SharedRegistry>();
  ActivatePlaybookTool tool{shared};
  void SetUp() override {
    fs::create_directories(dir());
    shared->registry.playbooks_dir = dir();
  }
  std::string text(std::string_view name) {
    auto r = tool.execute({{"name", name}});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? r->output : "";
  }
  // Takes the whole input object, not just a name, so that tests can leave the name out or give it
  // another type.
  std::string error(const json::Value& input) {
    auto r = tool.execute(input);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().text();
  }
};

TEST_F(ActivateFixture, FindsByFolderStemOrName) {
  user("setup-x/playbook.md", book("setup-x"));
  user("setup-x/add-y.md", "module y");
  user("setup-z/configure/playbook.md", "module folder");
  user("by-stem.md", "---\nname: other\n---\nno description");
  user("file-name.md", book("by-name", "", "\r\nexact bytes"));
  EXPECT_EQ(text("setup-x"), book("setup-x"));
  EXPECT_EQ(text("setup-x/add-y"), "module y");
  EXPECT_EQ(text("setup-z/configure"), "module folder");
  EXPECT_EQ(text("by-stem"), "---\nname: other\n---\nno description");
  // The carriage return must survive, so the text is returned without newline conversion.
  EXPECT_EQ(text("by-name"), book("by-name", "", "\r\nexact bytes"));
  auto r = tool.execute({{"name", "by-name"}});
  EXPECT_EQ(json::dump(r->data), R"({"loaded":true,"playbook":"by-name"})");
  EXPECT_TRUE(r->changes.empty());
}

// Three files answer to "dup", the last only through its frontmatter name. Which of the two
// bundled ones wins is left open, but either way 3 - 1 = 2 others are counted.
TEST_F(ActivateFixture, BundledWinsAndTheOthersAreCounted) {
  user("dup/playbook.md", book("dup", "source: local\n", "folder local"));
  user("dup.md", book("dup", "", "flat bundled"));
  user("also.md", book("dup", "", "second bundled"));
  auto got = shared->registry.read_playbook("dup", diag);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == book("dup", "", "flat bundled") || *got == book("dup", "", "second bundled"));
  EXPECT_EQ(diag.str(),
            "[playbooks] 'dup': returning bundled version, shadowing 2 other source(s)\n");
}

// A name with a slash gets the module message, one without gets the plain message, which is why
// ".." belongs to the first group. The fleet file exists but is answered as not found.
TEST_F(ActivateFixture, RefusalsAndFleet) {
  user("gone.md", book("gone", "source: fleet\n"));
  // From knowledge/playbooks, "../../secret" leads to this file, so the refusal below cannot be
  // due to a missing target.
  temp.write("secret.md", "outside");
  const std::string plain =
      "Playbook '{}' not found. Use `list_knowledge` with category 'playbooks' to see what's "
      "available.";
  EXPECT_EQ(error({{"name", "gone"}}), fmt::format(fmt::runtime(plain), "gone"));
  EXPECT_EQ(error({{"name", ".."}}), fmt::format(fmt::runtime(plain), ".."));
  for (const char* name : {"../../secret", "/etc/hosts", "setup-x/missing"}) {
    EXPECT_EQ(error({{"name", name}}),
              fmt::format("Playbook module '{}' not found. Check the available modules in the "
                          "parent playbook.",
                          name));
  }
  EXPECT_EQ(error(json::Value::object()), "Missing required parameter: name");
  // A name that is not a string is answered like a missing one.
  EXPECT_EQ(error({{"name", 5}}), "Missing required parameter: name");
}

}  // namespace
}  // namespace zarn::playbooks

namespace zarn::playbooks {
namespace {

// Adding a shipped playbook means adding its name to the sorted list below. Each one needs the
// macos platform, an emoji and at least five step headings that from_content recognises.
TEST(ShippedPlaybooks, LoadInTheRegistryAndHaveSteps) {
  fixtures::TempDir temp;
  std::ostringstream diag;
  auto registry =
      PlaybookRegistry::init(temp.path() / "knowledge",
                             std::filesystem::path(ZARN_SOURCE_DIR) / "resources/playbooks", diag);
  ASSERT_TRUE(registry.has_value()) << registry.error().text();
  std::vector<std::string> names;
  for (const auto& m : registry->metas) {
    names.push_back(m.name);
    EXPECT_EQ(m.source, PlaybookSource::Bundled) << m.name;
    EXPECT_EQ(m.platform, "macos") << m.name;
    EXPECT_TRUE(m.emoji.has_value()) << m.name;
    auto text = registry->read_playbook(m.name, diag);
    ASSERT_TRUE(text.has_value()) << m.name;
    auto state = PlaybookState::from_content(m.name, *text);
    EXPECT_GE(state.total_steps, 5u) << m.name;
    EXPECT_EQ(state.description, m.description);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"crashing-app", "full-disk", "mail-problems",
                                             "printer-problems", "slow-computer",
                                             "wifi-troubleshooting"}));
  // init and every read wrote to this stream, so an empty one rules out failed copies, fleet
  // leftovers and two files competing for a name.
  EXPECT_EQ(diag.str(), "");
}

}  // namespace
}  // namespace zarn::playbooks
