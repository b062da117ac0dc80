/*
 * Checks the refusals for shell, move, read, secret-writing and app-folder tools, mostly by their
 * full text. Inputs go through tool_input_violation as JSON, and persistence_target is also asked
 * directly. Tests that depend on links or folder contents build them in a temporary folder, and
 * those that need a known home set HOME for their own duration.
 */
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::sensitive {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Parsing real JSON text lets a case supply missing fields, wrong types and escapes just as a tool
// call would.
std::optional<std::string> check(std::string_view tool, std::string_view input) {
  return tool_input_violation(tool, json::Value::parse(input));
}

// The credential-store refusal, written out as the user and the model read
// it, not rebuilt by the function under test.
std::string blocked(std::string_view name, std::string_view what) {
  return "Blocked: `" + std::string(name) + "` holds " + std::string(what) +
         ". Zarn never reads credential stores, even when asked. If you are troubleshooting, ask "
         "the user to check that item themselves or work from non-secret evidence (file "
         "existence, permissions, logs).";
}

// Pins denial_message itself, so the `blocked` texts expected in the other tests rest on a wording
// checked here.
TEST(DenialMessage, IsTheCredentialStoreRefusal) {
  EXPECT_EQ(denial_message("~/.ssh/id_rsa", "SSH keys"),
            "Blocked: `~/.ssh/id_rsa` holds SSH keys. Zarn never reads credential stores, even "
            "when asked. If you are troubleshooting, ask the user to check that item themselves "
            "or work from non-secret evidence (file existence, permissions, logs).");
}

// Goes through the credential check, the planned command and the deletion check, along with input
// that has nothing to judge.
TEST(ToolInputViolation, ShellCommands) {
  EXPECT_EQ(check("shell_run", R"({"command": "cat ~/.ssh/id_rsa"})").value_or(""),
            blocked("~/.ssh/id_rsa", "SSH keys"));
  // An absent command and a numeric one both come back from string_field as nullopt, so neither is
  // refused and neither throws.
  EXPECT_EQ(check("shell_run", R"({})"), std::nullopt);
  EXPECT_EQ(check("shell_run", R"({"command": 5})"), std::nullopt);
  EXPECT_EQ(check("shell_run", R"({"command": "ls -la"})"), std::nullopt);
  // Only the opening is compared, because the rest of the deletion text belongs to another check.
  auto deletion = check("shell_run", R"({"command": "rm -rf build"})");
  ASSERT_TRUE(deletion.has_value());
  EXPECT_TRUE(deletion->starts_with("Not run: Zarn never deletes"));
  // The text that really runs is judged too: sudo is taken off first.
  EXPECT_TRUE(check("shell_run", R"({"command": "sudo cat ~/.aws/credentials"})").has_value());
}

// The folders are real because move_rule searches a source only if it exists on disk.
TEST(ToolInputViolation, CopiesAndMoves) {
  TempDir tmp;
  // Placing HOME inside the temporary folder makes that folder a parent of the home, which the
  // `parent` case below needs. Declared after `tmp`, the guard is destroyed first, so HOME is put
  // back before the folder goes.
  EnvGuard home("HOME", (tmp.path() / "home").c_str());
  fs::create_directories(tmp.path() / "home" / ".ssh");
  fs::create_directories(tmp.path() / "proj" / "app");
  // Lies one level below `proj`, so the source's own name gives nothing away and only a search of
  // the tree can find it.
  std::ofstream(tmp.path() / "proj" / "app" / ".env") << "A=1";
  fs::create_directories(tmp.path() / "clean");

  EXPECT_EQ(check("mac_move_file", R"({"source": "~/Library/Keychains"})").value_or(""),
            blocked("~/Library/Keychains", "the macOS Keychain"));
  const std::string parent = tmp.path().string();
  // The components of `parent` are the beginning of those of the home, so the whole home would
  // move with it.
  EXPECT_EQ(tool_input_violation("mac_move_file", {{"source", parent}}).value_or(""),
            blocked(parent, "the home folder and the credential stores inside it"));
  // The source is harmless here; the destination alone causes the refusal.
  EXPECT_EQ(check("mac_move_file",
                  R"({"source": "/tmp/x", "destination": "~/Library/LaunchAgents/x.plist"})")
                .value_or(""),
            "Blocked: `~/Library/LaunchAgents/x.plist` is a macOS launch agents folder. Zarn never "
            "writes, moves or copies files there.");
  // Without a source, the destination is still judged.
  EXPECT_EQ(check("move_file", R"({"destination": "/etc/hosts"})").value_or(""),
            "Blocked: `/etc/hosts` is a system configuration folder. Zarn never writes, moves or "
            "copies files there.");
  EXPECT_TRUE(check("win_copy_file", R"({"destination": "/private/etc/hosts"})").has_value());
  // `etc` is the third component here, not the first, so it is not the system folder.
  EXPECT_EQ(check("move_file", R"({"destination": "/usr/local/etc/x"})"), std::nullopt);
  const std::string proj = (tmp.path() / "proj").string();
  // The refusal names the `.env` file, not the `proj` folder that was asked for.
  EXPECT_EQ(tool_input_violation("mac_move_file", {{"source", proj}}).value_or(""),
            blocked(proj + "/app/.env", "environment files that commonly hold secrets"));
  // An existing but empty folder passes each step: it does not contain the home and holds nothing
  // sensitive.
  EXPECT_EQ(tool_input_violation("mac_move_file", {{"source", (tmp.path() / "clean").string()}}),
            std::nullopt);
}

TEST(ToolInputViolation, ReadsFollowLinks) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".ssh");
  std::ofstream(tmp.path() / ".ssh" / "id_ed25519") << "k";
  // The link is called just `k`, but it lies beside `.ssh`, not in it, so its typed path passes
  // and only the resolved target is recognised.
  fs::create_symlink(tmp.path() / ".ssh" / "id_ed25519", tmp.path() / "k");
  const std::string link = (tmp.path() / "k").string();
  // The text quotes the link as typed, although its target decided the answer.
  EXPECT_EQ(tool_input_violation("read_file", {{"path", link}}).value_or(""),
            blocked(link, "SSH keys"));
  // The prefixed name reaches the same rule through its suffix.
  EXPECT_TRUE(tool_input_violation("mac_read_file", {{"path", link}}).has_value());
  EXPECT_EQ(tool_input_violation("mac_read_file", {{"path", "/var/log/system.log"}}), std::nullopt);
}

TEST(ToolInputViolation, SecretWriterAndAppData) {
  // A fixed home gives `~` the same meaning on every machine.
  EnvGuard home("HOME", "/Users/ann");
  // `.env` is a sensitive name for a move or a read, but this tool may write to it.
  EXPECT_EQ(check("write_secret", R"({"file_path": "~/project/.env"})"), std::nullopt);
  // The exemption covers environment files only; npm tokens are still refused.
  EXPECT_EQ(check("write_secret", R"({"file_path": "~/.npmrc"})").value_or(""),
            blocked("~/.npmrc", "npm auth tokens"));
  EXPECT_EQ(check("write_secret", R"({"file_path": "~/.zshrc"})").value_or(""),
            "Blocked: `~/.zshrc` is a shell startup or scheduler file. write_secret never writes "
            "there.");
  // In the raw string `\n` stays two characters until the JSON parser turns it into a newline,
  // which is what the rule looks for. The path itself is accepted, so the check of `format` is
  // reached.
  EXPECT_EQ(
      check("write_secret", R"({"file_path": "/tmp/x.env", "format": "A=\n{}"})").value_or(""),
      "Blocked: write_secret `format` must be a single line (no newlines).");
  // The folder put in front for the check does not appear in the refusal, which quotes the name as
  // given.
  EXPECT_EQ(check("mac_app_support_ls", R"({"app_name": "Google/Chrome"})").value_or(""),
            blocked("Google/Chrome", "browser profile data"));
  EXPECT_TRUE(check("mac_app_support_ls", R"({"app_name": "1Password 7"})").has_value());
  EXPECT_EQ(check("mac_app_support_ls", R"({"app_name": "Notes"})"), std::nullopt);
  // No rule matches this tool name, so its `command` field is never looked at.
  EXPECT_EQ(check("mac_set_dns", R"({"command": "cat ~/.ssh/id_rsa"})"), std::nullopt);
}

// Covers folder rows, the system folder, prefixed names and paths that must give nothing.
TEST(PersistenceTarget, NamesStartUpPlaces) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> what;
  };
  // The fish case would also match by file name, so it fixes the order of the checks. The Windows
  // case needs backslashes split and case folded before its three-part row can match.
  const Case cases[] = {
      {"/Library/LaunchDaemons/x.plist", "a macOS launch daemons folder"},
      {"/var/spool/cron/x", "the cron spool"},
      {"~/.config/fish/config.fish", "fish shell startup files"},
      {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk",
       "the Windows Startup folder"},
      {"repo/.git/hooks/pre-commit", "git hooks"},
      {"/etc/hosts", "a system configuration folder"},
      {"~/.bashrc.local", "a shell startup or scheduler file"},
      {"/x/cron.d/job", "a shell startup or scheduler file"},
      {"/usr/local/etc/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the path to a failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(persistence_target(c.path), c.what);
  }
}

}  // namespace
}  // namespace zarn::tools::sensitive
