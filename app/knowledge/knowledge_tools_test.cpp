#include "app/knowledge/knowledge_tools.hpp"

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/change_safety/testing/marks.hpp"
#include "app/change_safety/testing/small_disk.hpp"
#include "app/commands/knowledge.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/knowledge_toc.hpp"
#include "app/knowledge/testing/fake_copies.hpp"
#include "app/knowledge/testing/fifo_watch.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;
using json::Value;

struct ToolsFixture : ::testing::Test {
  testing::InstalledHome install;
  // Outside the knowledge folder, for links and notes that must stay out.
  const fs::path& outside = install.home();
  fs::path root = install.knowledge();
  KnowledgeSearchTool search{root};
  KnowledgeReadTool read{root};
  WriteKnowledgeTool write{root, install.copies()};

  void put(const std::string& rel, std::string_view text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string slurp(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  tools::ToolResult ok(const tools::Tool& tool, const Value& input) {
    auto r = tool.execute(input);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(tools::ToolResult{});
  }
  std::string err(const tools::Tool& tool, const Value& input) {
    auto r = tool.execute(input);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().text();
  }
};

TEST_F(ToolsFixture, SearchFilesModeGroupsByCategory) {
  put("devices/router.md", "# Router\nmodel AX3000");
  put("issues/wifi.md", "# Wi-Fi drops\nThe ROUTER reboots");
  auto all = ok(search, {{"pattern", "*"}});
  EXPECT_EQ(all.output,
            "2 file(s):\n### devices\n- Router (`devices/router.md`)\n\n### issues\n"
            "- Wi-Fi drops (`issues/wifi.md`)");
  EXPECT_EQ(json::dump(all.data), R"({"results":[{"path":"devices/router.md","title":"Router"},)"
                                  R"({"path":"issues/wifi.md","title":"Wi-Fi drops"}]})");
  EXPECT_TRUE(all.changes.empty());
  auto by_text = ok(search, {{"pattern", "ROUTER"}});
  EXPECT_EQ(by_text.data["results"].size(), 2u);
  auto none = ok(search, {{"pattern", "Printer"}});
  EXPECT_EQ(none.output, "No knowledge files match 'printer'.");
  EXPECT_EQ(none.data, (Value{{"results", Value::array()}}));
  auto content_star = ok(search, {{"pattern", "*"}, {"output_mode", "content"}});
  EXPECT_EQ(content_star.output, "No knowledge files match '*'.");
  EXPECT_EQ(err(search, {{"path", "devices"}}), "Missing 'pattern'");
}

TEST_F(ToolsFixture, SearchScopesReachIntoPlaybookFolders) {
  put("playbooks/setup-x/configure.md", "# Configure X");
  EXPECT_EQ(ok(search, {{"pattern", "configure"}}).output, "No knowledge files match 'configure'.");
  for (const char* scope : {"playbooks", "playbooks/setup-x"}) {
    SCOPED_TRACE(scope);
    auto r = ok(search, {{"pattern", "configure"}, {"path", scope}});
    EXPECT_EQ(r.output,
              "1 file(s):\n### playbooks\n- Configure X (`playbooks/setup-x/configure.md`)");
  }
  for (const char* scope : {"playbooks/setup-x/configure.md", "missing"}) {
    auto r = ok(search, {{"pattern", "*"}, {"path", scope}});
    EXPECT_EQ(r.output, std::string("Directory not found: ") + scope);
  }
  EXPECT_EQ(err(search, {{"pattern", "*"}, {"path", "../.."}}), "Path traversal rejected: ../..");
  fs::create_directories(outside / "outside");
  std::ofstream(outside / "outside/secret.md") << "# Outside";
  fs::create_directory_symlink(outside / "outside", root / "devices/out");
  EXPECT_EQ(err(search, {{"pattern", "*"}, {"path", "devices/out"}}),
            "Path traversal rejected: devices/out");
  EXPECT_EQ(ok(search, {{"pattern", "outside"}}).output, "No knowledge files match 'outside'.");
}

TEST_F(ToolsFixture, SearchContentModeSnippets) {
  put("issues/a.md", "l1\nl2\nhit3\nhit4\nl5\nl6\n");
  auto one = ok(search, {{"pattern", "hit"}, {"output_mode", "content"}, {"context", 1}});
  EXPECT_EQ(one.output, "Found 1 matching file(s):\n\n### A (`issues/a.md`)\n  l2\nhit3\nhit4");
  EXPECT_EQ(json::dump(one.data),
            R"({"results":[{"path":"issues/a.md","snippets":["l2\nhit3\nhit4"],"title":"A"}]})");
  std::string many;
  for (int i = 1; i <= 30; ++i) many += (i == 1 || i % 10 == 0) ? "match\n" : "x\n";
  put("issues/b.md", many);
  auto three = ok(search, {{"pattern", "MATCH"}, {"output_mode", "content"}, {"context", 0}});
  EXPECT_EQ(three.data["results"][0]["snippets"], (Value{"match", "match", "match"}));
  for (int i = 0; i < 20; ++i) put(fmt::format("software/n{:02}.md", i), "needle");
  auto capped = ok(search, {{"pattern", "needle"}, {"output_mode", "content"}});
  ASSERT_EQ(capped.data["results"].size(), 15u);
  EXPECT_EQ(capped.data["results"][14]["path"], "software/n14.md");
}

TEST_F(ToolsFixture, ReadWindowsAndRefusals) {
  put("devices/five.md", "one\r\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(ok(read, {{"path", "devices/five.md"}}).output, "one\r\ntwo\nthree\nfour\nfive\n");
  auto window = ok(read, {{"path", "devices/five.md"}, {"offset", 2}, {"limit", 2}});
  EXPECT_EQ(window.output, "three\nfour");
  EXPECT_EQ(window.data, (Value{{"content", "three\nfour"}, {"path", "devices/five.md"}}));
  EXPECT_EQ(ok(read, {{"path", "devices/five.md"}, {"offset", 10}}).output, "");
  EXPECT_EQ(ok(read, {{"path", "devices/five.md"},
                      {"offset", 3},
                      {"limit", std::numeric_limits<std::uint64_t>::max()}})
                .output,
            "four\nfive");
  EXPECT_EQ(ok(read, {{"path", "devices/five.md"}, {"offset", -1}, {"limit", 1.5}}).output,
            "one\r\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(err(read, {{"path", 3}}), "Missing 'path'");
  EXPECT_EQ(err(read, {{"path", "../x.md"}}), "Path traversal rejected: ../x.md");
  EXPECT_TRUE(
      err(read, {{"path", "devices/none.md"}}).starts_with("File not found: devices/none.md: "));
  std::ofstream(outside / "outside.md") << "secret";
  fs::create_symlink(outside / "outside.md", root / "devices/link.md");
  EXPECT_EQ(err(read, {{"path", "devices/link.md"}}), "Path traversal rejected: devices/link.md");
}

TEST_F(ToolsFixture, TextForTheModelIsMasked) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'A');
  put("software/api.md", "# API\nANTHROPIC_API_KEY=" + key + "\n");
  auto r = ok(read, {{"path", "software/api.md"}});
  EXPECT_EQ(r.output.find(key), std::string::npos);
  EXPECT_EQ(json::dump(r.data).find(key), std::string::npos);
  auto s = ok(search, {{"pattern", "api_key"}, {"output_mode", "content"}});
  EXPECT_EQ(s.output.find(key), std::string::npos);
  EXPECT_EQ(json::dump(s.data).find(key), std::string::npos);
}

TEST_F(ToolsFixture, WriteSlugsMarksLocalAndRecordsTheChange) {
  auto r = ok(write, {{"category", "Devices"},
                      {"filename", "HP LaserJet Pro"},
                      {"content", "# HP\nmodel"},
                      {"reason", "remember"}});
  EXPECT_EQ(r.output, "Saved knowledge file: devices/hp-laserjet-pro.md");
  EXPECT_EQ(slurp("devices/hp-laserjet-pro.md"), "# HP\nmodel");
  ASSERT_EQ(r.changes.size(), 1u);
  const auto& c = r.changes[0];
  EXPECT_EQ(c.description, "Saved knowledge file devices/hp-laserjet-pro.md");
  EXPECT_EQ(c.target, (tools::ChangeTarget{tools::ChangeTarget::File{
                          (fs::canonical(root) / "devices/hp-laserjet-pro.md").string()}}));
  EXPECT_EQ(json::dump(c.before), R"({"existed":false})");
  EXPECT_EQ(json::dump(c.after), R"({"path":"devices/hp-laserjet-pro.md"})");
  EXPECT_EQ(std::get<tools::Recovery::Auto>(c.recovery.value).plan.kind(), "remove_created");

  auto again =
      ok(write, {{"category", "devices"},
                 {"filename", "hp-laserjet-pro"},
                 {"content", "  ---\ntitle: T\ntype: user\nsource: bundled   \n---\nbody"}});
  EXPECT_EQ(slurp("devices/hp-laserjet-pro.md"), "  ---\nsource: local\ntitle: T\n---\nbody");
  ASSERT_EQ(again.changes.size(), 1u) << again.output;
  EXPECT_EQ(json::dump(again.changes[0].before), R"({"existed":true})");
  EXPECT_EQ(std::get<tools::Recovery::Auto>(again.changes[0].recovery.value).plan.kind(),
            "restore_file");

  ok(write, {{"category", "My Notes"}, {"filename", "hp.md"}, {"content", "x"}});
  EXPECT_TRUE(fs::exists(root / "my-notes/hp-md.md"));
  EXPECT_EQ(err(write, {{"filename", "x"}, {"content", "x"}}), "Missing 'category'");
  EXPECT_EQ(err(write, {{"category", "x"}, {"content", "x"}}), "Missing 'filename'");
  EXPECT_EQ(err(write, {{"category", "x"}, {"filename", "x"}}), "Missing 'content'");
}

TEST_F(ToolsFixture, TheLongestNoteNameIsWrittenAndReplaced) {
  const std::string name(252, 'n');
  const Value note{{"category", "devices"}, {"filename", name}, {"content", "first"}};
  auto made = ok(write, note);
  EXPECT_EQ(made.output, "Saved knowledge file: devices/" + name + ".md");
  Value again = note;
  again["content"] = "second";
  auto replaced = ok(write, again);
  ASSERT_EQ(replaced.changes.size(), 1u);
  EXPECT_EQ(json::dump(replaced.changes[0].before), R"({"existed":true})");
  EXPECT_EQ(slurp("devices/" + name + ".md"), "second");
}

// A FIFO or an oversized file named "*.md" is listed by its name but never
// opened or read, wherever notes are read: the listing, the table of
// contents, both search modes, the read tool and the window's read command.
TEST_F(ToolsFixture, OnlyRegularNotesOfBoundedSizeAreRead) {
  put("devices/router.md", "# Router\nrouter notes");
  put("software/huge.md", "router " + std::string(kMaxNoteBytes, 'x'));
  testing::FifoWatch pipe(root / "devices/pipe.md");

  auto listed = list_knowledge_tree(root, std::nullopt);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> titles;
  for (const auto& e : *listed) titles.push_back(e.path + "=" + e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"devices/pipe.md=Pipe", "devices/router.md=Router",
                                              "software/huge.md=Huge"}));
  EXPECT_NE(knowledge_toc(root).value_or("").find("devices: pipe, router"), std::string::npos);
  EXPECT_EQ(ok(search, {{"pattern", "*"}}).data["results"].size(), 3u);
  auto content = ok(search, {{"pattern", "router"}, {"output_mode", "content"}});
  EXPECT_EQ(
      json::dump(content.data["results"]),
      R"([{"path":"devices/router.md","snippets":["# Router\nrouter notes"],"title":"Router"}])");
  EXPECT_EQ(err(read, {{"path", "devices/pipe.md"}}),
            "File not found: devices/pipe.md: not a regular file");
  EXPECT_EQ(err(read, {{"path", "software/huge.md"}}),
            "File not found: software/huge.md: larger than 1048576 bytes, too large for a note");
  auto command = commands::knowledge::read_knowledge_file(root, "devices/pipe.md");
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error(), "Failed to read file: not a regular file");
  EXPECT_FALSE(pipe.opened());
}

TEST_F(ToolsFixture, WriteWithoutASavedCopyWritesNothing) {
  put("devices/router.md", "old");
  WriteKnowledgeTool refusing{root, testing::failing_copies("disk full")};
  auto r = ok(refusing, {{"category", "devices"}, {"filename", "router"}, {"content", "new"}});
  const std::string want =
      "Not saved: could not keep a copy of devices/router.md first (disk full).";
  EXPECT_EQ(r.output, want);
  EXPECT_EQ(r.data, (Value{{"error", want}}));
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(slurp("devices/router.md"), "old");
}

// Replacing a note asks the user; a note whose copy cannot be kept (too
// large, or not readable by Zarn) is answered before that question.
TEST_F(ToolsFixture, WriteAnswersBeforeTheQuestionWhenNoCopyCanBeKept) {
  fixtures::sparse_file(root / "devices/huge.md", (16u << 20) + 1, "# Huge\n");
  put("devices/sealed.md", "# Sealed");
  fs::permissions(root / "devices/sealed.md", fs::perms::owner_write);
  fixtures::PlainUserRights plain;
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"huge",
       "Not saved: could not keep a copy of devices/huge.md first (the file is 16777217 bytes, "
       "larger than the 16777216 bytes Zarn keeps a copy of)."},
      {"sealed",
       "Not saved: could not keep a copy of devices/sealed.md first (Zarn may not read the file "
       "(Permission denied), so it cannot keep a copy of it)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value input{
        {"category", "devices"}, {"filename", c.name}, {"content", "# New"}, {"reason", "Update"}};
    EXPECT_EQ(write.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    auto early = write.check_input(input);
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_TRUE(early->has_value()) << early->error().text();
    EXPECT_EQ((*early)->output, c.want);
    EXPECT_EQ((*early)->data, (Value{{"error", c.want}}));
    EXPECT_EQ(ok(write, input).output, c.want);
  }
  EXPECT_EQ(fs::file_size(root / "devices/huge.md"), (16u << 20) + 1);
  EXPECT_FALSE(fs::exists(install.quarantine()));
}

// The two ways a replacing write failed after the question: the quarantine's
// disk (a real tmpfs of 256 KiB) has no room for the old note's copy, and
// the note's folder (mode 0555) takes no new name for the write beside it.
TEST_F(ToolsFixture, WriteAnswersBeforeTheQuestionWhatWouldFailAfterIt) {
  safety::testing::Mounted disk("tmpfs", safety::testing::kSmallDisk);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  SavedCopies copies = install.copies();
  copies.root = [q = disk.point() / "quarantine"] { return q; };
  WriteKnowledgeTool on_full_disk{root, copies};
  const std::string big(200 * 1024, 'x');
  put("devices/big.md", big);
  put("locked/note.md", "# Locked");
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fixtures::PlainUserRights plain;

  const Value onto_big{
      {"category", "devices"}, {"filename", "big"}, {"content", "# New"}, {"reason", "Update"}};
  auto early = on_full_disk.check_input(onto_big);
  ASSERT_TRUE(early.has_value()) << "asked about it";
  ASSERT_TRUE(early->has_value()) << early->error().text();
  EXPECT_TRUE((*early)->output.starts_with(
      "Not saved: could not keep a copy of devices/big.md first (there is not enough free space "
      "for a copy of the file ("))
      << (*early)->output;
  EXPECT_EQ(ok(on_full_disk, onto_big).output, (*early)->output);
  EXPECT_EQ(slurp("devices/big.md"), big);
  // A new note needs no copy, so the full disk does not stop it.
  EXPECT_FALSE(
      on_full_disk
          .check_input({{"category", "devices"}, {"filename", "fresh"}, {"content", "# Fresh"}})
          .has_value());

  const Value onto_locked{
      {"category", "locked"}, {"filename", "note"}, {"content", "# New"}, {"reason", "Update"}};
  auto locked = write.check_input(onto_locked);
  ASSERT_TRUE(locked.has_value()) << "asked about it";
  ASSERT_FALSE(locked->has_value());
  EXPECT_EQ(locked->error().text(), "Failed to write locked/note.md: Permission denied");
  EXPECT_EQ(err(write, onto_locked), "Failed to write locked/note.md: Permission denied");
  EXPECT_EQ(slurp("locked/note.md"), "# Locked");
  fs::permissions(root / "locked", fs::perms::owner_all);
}

// What the system lets no one do, whoever asks, is answered before the
// question: replacing a note marked immutable, replacing another user's
// note in a shared (sticky) folder, and replacing a note whose disk has no
// room for the new text (a seam for its free space; the saved copies lie
// on a disk with room).
TEST_F(ToolsFixture, WriteAnswersBeforeTheQuestionWhatTheSystemRefuses) {
  constexpr uid_t kOther = 65534;
  put("devices/fixed.md", "# Fixed");
  safety::testing::Marked immutable(root / "devices/fixed.md", FS_IMMUTABLE_FL);
  put("shared/theirs.md", "# Theirs");
  ASSERT_EQ(::chown((root / "shared/theirs.md").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((root / "shared").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
  put("full/router.md", "# Router");
  SavedCopies copies = install.copies();
  copies.free_space = [full = root / "full"](const fs::path& disk) -> std::optional<std::uint64_t> {
    if (disk == full) return 0;
    return std::nullopt;
  };
  WriteKnowledgeTool on_full_disk{root, copies};
  fixtures::PlainUserRights plain;
  struct Case {
    const WriteKnowledgeTool& tool;
    const char* category;
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {write, "devices", "fixed",
       "Failed to write devices/fixed.md: the note is marked immutable, so the system lets no one "
       "replace it until an administrator takes that mark off"},
      {write, "shared", "theirs",
       "Failed to write shared/theirs.md: the note belongs to another user and lies in a shared "
       "folder where only its owner may replace it"},
      {on_full_disk, "full", "router",
       fmt::format("Failed to write full/router.md: there is not enough free space on its disk (0 "
                   "bytes free on the disk of {}, ",
                   (root / "full").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value input{
        {"category", c.category}, {"filename", c.name}, {"content", "# New"}, {"reason", "Update"}};
    const std::string rel = fmt::format("{}/{}.md", c.category, c.name);
    const std::string before = slurp(rel);
    EXPECT_EQ(c.tool.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    auto early = c.tool.check_input(input);
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_FALSE(early->has_value());
    EXPECT_TRUE(early->error().text().starts_with(c.want)) << early->error().text();
    EXPECT_EQ(err(c.tool, input), early->error().text());
    EXPECT_EQ(slurp(rel), before);
  }
  EXPECT_FALSE(fs::exists(install.quarantine()));
}

// The note's folder swapped for a link to a folder outside while the old
// note's copy is taken (through the copy's seam): the write goes through
// the folder opened before, and as that folder's name no longer leads to
// it, not at all; never outside, and no saved copy is left behind.
TEST_F(ToolsFixture, AFolderSwappedForALinkMeanwhileTakesNoNote) {
  const fs::path elsewhere = outside / "elsewhere";
  fs::create_directories(elsewhere);
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "replacing" : "new");
    fs::remove(root / "notes");
    fs::remove_all(root / "notes-old");
    fs::create_directories(root / "notes");
    if (existed) put("notes/n.md", "# Old");
    SavedCopies copies = install.copies();
    copies.capture_in = [real = copies.capture_in, this, elsewhere](const fs::path& quarantine,
                                                                    std::string_view path) {
      auto taken = real(quarantine, path);
      fs::rename(root / "notes", root / "notes-old");
      fs::create_directory_symlink(elsewhere, root / "notes");
      return taken;
    };
    WriteKnowledgeTool racing{root, copies};
    EXPECT_EQ(err(racing, {{"category", "notes"}, {"filename", "n"}, {"content", "# New"}}),
              "Failed to write notes/n.md: its folder was replaced by a link after it was checked");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (existed)
      EXPECT_EQ(slurp("notes-old/n.md"), "# Old");
    else
      EXPECT_FALSE(fs::exists(root / "notes-old/n.md"));
    EXPECT_TRUE(!fs::exists(install.quarantine()) || fs::is_empty(install.quarantine()));
  }
}

// A note with a second name elsewhere may be a credential store planted as
// a hard link: neither read nor searched, while its other name stays as it is.
TEST_F(ToolsFixture, ANoteWithAnotherNameIsNotShown) {
  std::ofstream(outside / ".pgpass") << "db:5432:*:ann:hunter2\n";
  fs::create_hard_link(outside / ".pgpass", root / "devices/router.md");
  put("devices/printer.md", "# Printer");
  const std::string refused = err(read, {{"path", "devices/router.md"}});
  EXPECT_TRUE(refused.starts_with("File not found: devices/router.md: it has 2 names (hard links)"))
      << refused;
  EXPECT_EQ(refused.find("hunter2"), std::string::npos);
  auto found = ok(search, {{"pattern", "ann"}, {"output_mode", "content"}});
  EXPECT_EQ(found.output.find("hunter2"), std::string::npos);
  EXPECT_NE(ok(read, {{"path", "devices/printer.md"}}).output.find("Printer"), std::string::npos);
}

TEST_F(ToolsFixture, WriteRefusesANoteLinkedOutside) {
  std::ofstream(outside / "outside.md") << "keep";
  fs::create_symlink(outside / "outside.md", root / "devices/link.md");
  EXPECT_EQ(err(write, {{"category", "devices"}, {"filename", "link"}, {"content", "x"}}),
            "Path traversal rejected: devices/link.md");
  std::ifstream in(outside / "outside.md");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(ToolsFixture, WriteTiers) {
  const Value fresh{{"category", "devices"}, {"filename", "new-one"}};
  EXPECT_EQ(write.safety_tier_for_input(fresh), tools::SafetyTier::SafeAction);
  put("devices/new-one.md", "x");
  EXPECT_EQ(write.safety_tier_for_input(fresh), tools::SafetyTier::NeedsApproval);
  EXPECT_EQ(write.safety_tier_for_input({{"category", "Playbooks"}, {"filename", "z"}}),
            tools::SafetyTier::NeedsApproval);
  EXPECT_EQ(write.recovery_kind_for_input(Value::object()), tools::RecoveryKind::Auto);
  EXPECT_EQ(search.safety_tier_for_input(Value::object()), tools::SafetyTier::ReadOnly);
}

TEST(MarkLocal, Cases) {
  EXPECT_EQ(mark_local("no frontmatter"), "no frontmatter");
  EXPECT_EQ(mark_local("---\nunclosed"), "---\nunclosed");
  EXPECT_EQ(mark_local("---  \n  Name: x  \n\n  TYPE: system\n---\nbody"),
            "---\nsource: local\n  Name: x\n\n---\nbody");
}

}  // namespace
}  // namespace zarn::knowledge
