/*
 * Runs the knowledge commands against a real temporary folder, first as plain functions and
 * finally through a dispatcher. Each test writes its notes with put, calls a command and compares
 * the exact JSON or rejection text, so a changed key order, prefix or message fails here. The
 * fixture is built anew for each test, so no notes carry over.
 */
#include "app/commands/knowledge.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/testing/inline_host.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::knowledge {
namespace {
namespace fs = std::filesystem;

struct KnowledgeCommands : ::testing::Test {
  fixtures::TempDir temp;
  // Must stay below temp: members are initialized in declaration order, and this one needs the
  // folder's path.
  fs::path root = *zarn::knowledge::init_knowledge_dir(temp.path());
  void put(const std::string& rel, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // command reads it. Binary mode keeps line endings as given.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
};

TEST_F(KnowledgeCommands, ListsAllOrOneCategory) {
  put("devices/router.md", "# Router");
  put("issues/wifi.md", "# Wi-Fi");
  auto all = list_knowledge(root, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->dump(),
            R"([{"category":"devices","filename":"router.md","path":"devices/router.md",)"
            R"("title":"Router","source":null},{"category":"issues","filename":"wifi.md",)"
            R"("path":"issues/wifi.md","title":"Wi-Fi","source":null}])");
  EXPECT_EQ(list_knowledge(root, std::string("issues"))->size(), 1u);
  // An unknown category gives an empty list, not an error.
  EXPECT_EQ(list_knowledge(root, std::string("none"))->dump(), "[]");
}

TEST_F(KnowledgeCommands, ReadsUnchangedOrSaysWhy) {
  put("devices/crlf.md", "a\r\nb\r\n");
  EXPECT_EQ(*read_knowledge_file(root, "devices/crlf.md"), json::Ordered("a\r\nb\r\n"));
  EXPECT_EQ(read_knowledge_file(root, "../secret.md").error(),
            "Invalid path: Path traversal rejected: ../secret.md");
  EXPECT_EQ(read_knowledge_file(root, "devices/missing.md").error(),
            "Failed to read file: No such file or directory");
  temp.write("outside.md", "private");
  // The name stays inside root while its target does not, which a check of the text alone could
  // not tell.
  fs::create_symlink(temp.path() / "outside.md", root / "devices/link.md");
  EXPECT_EQ(read_knowledge_file(root, "devices/link.md").error(),
            "Invalid path: Path traversal rejected: devices/link.md");
}

TEST_F(KnowledgeCommands, DeletesOnce) {
  put("devices/x.md", "x");
  EXPECT_EQ(*delete_knowledge_file(root, "devices/x.md"), json::Ordered(nullptr));
  EXPECT_EQ(delete_knowledge_file(root, "devices/x.md").error(),
            "Failed to delete: File not found: devices/x.md");
  // A folder that exists gets past the "File not found" answer and fails at the removal. The
  // prefix appears twice because the underlying message begins with the same words.
  EXPECT_EQ(delete_knowledge_file(root, "devices").error(),
            "Failed to delete: Failed to delete: devices");
  EXPECT_EQ(delete_knowledge_file(root, "/etc/hosts").error(),
            "Failed to delete: Path traversal rejected: /etc/hosts");
}

TEST_F(KnowledgeCommands, DispatchedThroughTheTableWithTheStateFolder) {
  put("devices/router.md", "# Router");
  Dispatcher d;
  register_knowledge_commands(d);
  testing::InlineHost host;
  host.state->knowledge_dir = root;
  auto invoke = [&](std::string name, json::Value args) {
    std::pair<bool, std::string> out;
    shell::Reply reply([&out](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
    EXPECT_TRUE(d.dispatch(host, shell::Invocation{std::move(name), std::move(args), reply}));
    return out;
  };
  // Payloads are JSON text, so a string arrives with its quotes.
  EXPECT_EQ(invoke("read_knowledge_file", {{"path", "devices/router.md"}}),
            (std::pair<bool, std::string>{true, "\"# Router\""}));
  EXPECT_TRUE(invoke("list_knowledge", {{"category", "devices"}})
                  .second.starts_with(R"([{"category":"devices","filename":"router.md")"));
  EXPECT_EQ(invoke("delete_knowledge_file", {{"path", "devices/router.md"}}),
            (std::pair<bool, std::string>{true, "null"}));
}

}  // namespace
}  // namespace zarn::commands::knowledge
