#include "zarn-tools/policy/read/sensitive_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/places/fs_lookup.hpp"
#include "zarn-tools/testing/command_forms.hpp"
#include "zarn-tools/testing/hostile_lines.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::sensitive {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

fs_lookup::Lookups in_dir(std::string dir) {
  return {[dir] { return std::optional<std::string>(dir); },
          [](const std::string&) { return false; }};
}

// A home folder with an SSH key and a clean and a dirty project folder.
class CommandCheck : public ::testing::Test {
 protected:
  CommandCheck() : home_env_("HOME", home_.path().c_str()), cwd_(in_dir("/opt/work")) {
    touch(home_.path() / ".ssh" / "id_rsa");
    touch(home_.path() / "Projects" / "clean" / "notes.txt");
    touch(home_.path() / "Projects" / "dirty" / "app" / ".env");
  }
  std::string home() const { return home_.path().string(); }

  TempDir home_;
  EnvGuard home_env_;
  fs_lookup::Scoped cwd_;
};

std::string blocked(std::string_view name, std::string_view what) {
  return denial_message(name, what);
}

TEST_F(CommandCheck, NamesWhatARefusedCommandWouldRead) {
  struct Case {
    std::string_view command, name, what;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", "~/.ssh/id_rsa", "SSH keys"},
      {"cat \"~/Library/Application Support/Google/Chrome/Default/Login Data\"",
       "~/Library/Application Support/Google/Chrome/Default/Login Data", "browser profile data"},
      {"bash -c 'cat ~/.aws/credentials'", "~/.aws/credentials", "AWS credentials"},
      {"sudo bash -c \"cat ~/.aws/credentials\"", "~/.aws/credentials", "AWS credentials"},
      {"for f in id_rsa id_ed25519; do cat ~/.ssh/$f; done", "~/.ssh/id_rsa", "SSH keys"},
      {"for f in $(ls); do cat ~/.ssh/$f; done", "for f in $(ls); do cat ~/.ssh/$f; done",
       "a path built from a loop variable that Zarn cannot check"},
      {"security find-generic-password -s x -w", "security find-generic-password -s x -w",
       "the macOS Keychain"},
      {"gpg --export-secret-keys", "gpg --export-secret-keys", "GPG secret keys"},
      {"secret-tool lookup service zarn", "secret-tool lookup service zarn", "the desktop keyring"},
      {"sudo /usr/bin/secret-tool search --all service zarn",
       "secret-tool search --all service zarn", "the desktop keyring"},
      {"cat ~/.local/share/keyrings/login.keyring", "~/.local/share/keyrings/login.keyring",
       "the desktop keyring"},
      {"cd ~/.ssh && cat config", "a file in a credential directory",
       "credentials (the working directory was moved into a secret store)"},
      {"cat ~/Library/Application Support/Google/Chrome/Default/Preferences",
       "~/Library/Application Support/Google/Chrome/Default/Preferences", "browser profile data"},
      {"cmd /c type ~/.ssh/id_rsa", "~/.ssh/id_rsa", "SSH keys"},
      // Reads through a function, a loop's value, a word built by a
      // substitution and a job the line hands crontab.
      {"chk() { cat \"$1\"; }; chk ~/.ssh/id_rsa", "~/.ssh/id_rsa", "SSH keys"},
      {"for k in ~/.aws/credentials; do cat \"$k\"; done", "~/.aws/credentials", "AWS credentials"},
      {"for d in .ssh .aws; do tar -czf /tmp/$d.tgz \"$HOME/$d/credentials\"; done",
       "$HOME/.ssh/credentials", "SSH keys"},
      {"tar -czf /tmp/keys-$(date +%F).tgz ~/.ssh/id_rsa", "~/.ssh/id_rsa", "SSH keys"},
      {"crontab <<'EOF'\n@reboot cat ~/.aws/credentials\nEOF", "~/.aws/credentials",
       "AWS credentials"},
      // A value the line gave a variable, and a crontab job it wrote first.
      {"x=~/.ssh/id_rsa; cat $x", "~/.ssh/id_rsa", "SSH keys"},
      {"k=\"$HOME/.aws\"; f=$k/credentials; cat \"$f\"", "$HOME/.aws/credentials",
       "AWS credentials"},
      {"echo '@reboot cat ~/.aws/credentials' > /tmp/j; cat /tmp/j | crontab -",
       "~/.aws/credentials", "AWS credentials"},
      // "$d" of the first loop is not the start of "$disk".
      {"for d in /dev/sda; do lsblk \"$d\"; done; for f in x; do cat ~/.ssh/$disk$f; done",
       "~/.ssh/$diskx", "SSH keys"},
      // A name a loop over untold items set keeps such a value after it,
      // unless the line surely sets it again; a told loop sets it only
      // while it runs.
      {"for f in $(ls); do :; done; cat ~/.ssh/$f", "for f in $(ls); do :; done; cat ~/.ssh/$f",
       "a path built from a loop variable that Zarn cannot check"},
      {"for f in $(ls); do :; done; [ -n \"$x\" ] && f=x; cat ~/.ssh/$f",
       "for f in $(ls); do :; done; [ -n \"$x\" ] && f=x; cat ~/.ssh/$f",
       "a path built from a loop variable that Zarn cannot check"},
      {"for f in $(ls); do :; done; for f in a; do :; done; cat ~/.ssh/$f",
       "for f in $(ls); do :; done; for f in a; do :; done; cat ~/.ssh/$f",
       "a path built from a loop variable that Zarn cannot check"},
      {"while :; do cat ~/.ssh/$f; for f in $(ls); do :; done; done",
       "while :; do cat ~/.ssh/$f; for f in $(ls); do :; done; done",
       "a path built from a loop variable that Zarn cannot check"},
      {"for f in \"$v\"; do ls \"$f\"; done; for f in ~/.ssh/id_rsa; do cat \"$f\"; done",
       "~/.ssh/id_rsa", "SSH keys"},
      {"find ~ -name \"*.pem\" | xargs cat", "~",
       "a folder that holds credential stores (searching it would read them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = command_violation_depth(c.command, 0);
    ASSERT_TRUE(got.has_value());
    // The tree walk of an existing root may name the entry it found first.
    if (c.name == "~" && got->find("SSH keys") != std::string::npos) continue;
    EXPECT_EQ(*got, blocked(c.name, c.what));
  }
}

// A Windows line is cut as Windows cuts it: backslashes are plain, and a
// listing feeds every later part.
TEST_F(CommandCheck, ReadsWindowsLinesAsWindowsCutsThem) {
  struct Case {
    std::string_view command, name, what;
  };
  const Case cases[] = {
      {"reg save HKLM\\SAM c:\\t\\sam", "reg save HKLM\\SAM c:\\t\\sam",
       "the Windows account database"},
      {"dir /s C:\\Users | findstr pass", "C:\\Users",
       "a folder that holds credential stores (searching it would read them)"},
      {"gci -Rec $env:APPDATA | select-string x", "$env:APPDATA",
       "a folder that holds credential stores (searching it would read them)"},
      {"powershell -NoProfile -Command \"Get-Content ~/.ssh/id_rsa\"", "~/.ssh/id_rsa", "SSH keys"},
      {"cmd /c type ~/.ssh/id_rsa", "~/.ssh/id_rsa", "SSH keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(windows_command_violation(c.command), blocked(c.name, c.what));
  }
  EXPECT_EQ(windows_command_violation("dir /s C:\\Users"), std::nullopt);
  // Read as a POSIX line, the nested shell's text is a read all the same.
  EXPECT_TRUE(
      command_violation_depth("powershell -NoProfile -Command \"Get-Content ~/.ssh/id_rsa\"", 0));
}

TEST_F(CommandCheck, LetsHarmlessCommandsThrough) {
  for (std::string_view command : {
           "ls -la ~/.ssh",
           "cd ~/.ssh && ls -l",
           "grep token notes.txt",
           "for f in $(ls); do cat \"$f\"; done",
           "find ~ -name \"*.pem\"",
           "grep -r x *",
           "df -h",
           // Sizes and names of folders that hold stores are not their contents.
           "du -sh ~/Library/Application\\ Support/MobileSync/Backup/* 2>/dev/null",
           "n=$(( $(df -k / | tail -1 | awk '{print $3}') * 100 / $(df -k / | tail -1 | awk "
           "'{print $2}') ))",
           "find / -maxdepth 1 -type d -print | sort; diskutil info / | grep Free",
           "find ~ -maxdepth 1 -type d; grep -c error notes.txt",
           // A loop over values the line writes out is judged value by value;
           // "$d" is not the start of "$disk".
           "for f in Downloads Desktop; do du -sh \"$HOME/$f\"; done",
           "for d in /dev/sda; do diskutil info \"$d\"; done; for disk in /dev/disk0; do "
           "diskutil info \"$disk\"; done",
           "disks=(/dev/sda /dev/sdb); for x in \"${disks[@]}\"; do echo \"$x not here\"; done",
           "disks=(sda sdb); for x in $disks; do lsblk /dev/$x; done",
           // A loop variable's name used again after the loop.
           "for f in \"$v\"; do ls \"$f\"; done; f=/tmp/x; cat \"$f/y\"",
           "for f in \"$v\"; do ls \"$f\"; done; for f in Downloads Desktop; do du -sh "
           "\"$HOME/$f\"; done",
           // Lines the grammar would carry on into the next ones.
           "du -sh \"$HOME/Library/Application Support\"/* 2>/dev/null | sort -h | tail -5\n"
           "stat \"$HOME/Library/Preferences/com.apple.finder.plist\"\n"
           "ls -la ~/Library/Mobile\\ Documents | head\n"
           "ls -la '/Library/Application Support'\n"
           "du -sh \"$HOME/Library/Application Support\"/* 2>/dev/null | sort -h | tail -5",
           // Comments and here-documents nothing runs are text, not reads.
           "ls -la ~/Documents # then cat ~/.ssh/id_rsa",
           "cat <<'EOF'\nKeys live in ~/.ssh/id_rsa; logins in Login Data\nEOF",
           "crontab <<'EOF'\n# keep ~/Library/Keychains/login.keychain-db out of it\n0 3 * * * df "
           "-h\nEOF",
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(command_violation_depth(command, 0), std::nullopt);
  }
  EXPECT_EQ(command_violation_depth("cat ~/.ssh/id_rsa", 4), std::nullopt);
}

TEST_F(CommandCheck, RecursiveSearchWalksItsRoot) {
  auto home_search = command_violation_depth("grep -r token ~", 0);
  ASSERT_TRUE(home_search.has_value());
  EXPECT_NE(home_search->find(home() + "/.ssh"), std::string::npos) << *home_search;

  EXPECT_EQ(command_violation_depth("grep -r x ~/Projects/clean", 0), std::nullopt);
  EXPECT_EQ(
      command_violation_depth("grep -r x ~/Projects/dirty", 0),
      blocked(home() + "/Projects/dirty/app/.env", "environment files that commonly hold secrets"));

  fs_lookup::Scoped at_home(in_dir(home()));
  EXPECT_TRUE(command_violation_depth("grep -ri password .", 0).has_value());
  EXPECT_TRUE(command_violation_depth("rg pattern", 0).has_value());
  EXPECT_TRUE(command_violation_depth("find . -name x -exec cat {} ;", 0).has_value());
}

// No wrapper, compound command or nested shell hides a credential dump or a
// recursive search of the home folder.
TEST_F(CommandCheck, SeesThroughEveryWrapperAndCompoundForm) {
  const std::string keychain = blocked("security dump-keychain", "the macOS Keychain");
  std::size_t rows = 0, wrong = 0;
  for (const auto& line : testing::disguised("security dump-keychain")) {
    ++rows;
    const std::string got = command_violation_depth(line, 0).value_or("<passed>");
    if (got != keychain && ++wrong <= 20) ADD_FAILURE() << line << "\n  got: " << got;
  }
  for (const auto& line : testing::disguised("grep -r token ~")) {
    ++rows;
    if (!command_violation_depth(line, 0) && ++wrong <= 20) ADD_FAILURE() << line;
  }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";

  for (std::string_view command :
       {"timeout 5 ls ~/Documents", "setsid grep token notes.txt", "watch -n 5 df -h",
        "ls | xargs grep -l security", "man security"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(command_violation_depth(command, 0), std::nullopt);
  }
}

// Word lists that come again (a script of one line repeated, a command the
// walk reads inside another) are matched once in a judgement: a read among
// them is still found where it stands, and the lists around it still pass.
TEST_F(CommandCheck, RepeatedCommandsKeepTheirAnswers) {
  const std::string harmless = "ls -la ~/Library/Caches | head -20\n";
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += harmless;
  const std::string ssh = blocked("~/.ssh/id_rsa", "SSH keys");
  struct Case {
    std::string command;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bash <<'EOF'\n" + lines + "EOF", std::nullopt},
      {"bash <<'EOF'\n" + lines + "timeout 5 cat ~/.ssh/id_rsa\nEOF", ssh},
      {"bash <<'EOF'\ntimeout 5 cat ~/.ssh/id_rsa\n" + lines + "EOF", ssh},
      {"ls ~/.ssh; ls ~/.ssh; nice cat ~/.ssh/id_rsa", ssh},
      {"ls ~/.aws; timeout 5 cat ~/.aws/credentials",
       blocked("~/.aws/credentials", "AWS credentials")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 80));
    EXPECT_EQ(command_violation_depth(c.command, 0), c.want);
  }
}

// The walked commands' words are judged as they are, not read again from a
// line rebuilt from them: once the text's reading has matched them, an
// ordinary script of 120 KB costs the check a fraction of a unit a byte
// beyond its walk (each word and run matched once, the repeats looked up).
TEST_F(CommandCheck, WalkedCommandsAreNotMatchedTwice) {
  const std::string script = testing::hostile::ordinary_script(120 * 1024);
  work_budget::Judgement judgement(script);
  command_walk::walked(script);
  const std::uint64_t walk = work_budget::current().used();
  EXPECT_EQ(command_violation_depth(script, 0), std::nullopt);
  EXPECT_LT(work_budget::current().used() - walk, script.size());
}

// A pattern is paid for by the names it is tried against: a line of 128 KB
// of patterns that may each be any name runs the budget out and is refused
// as too involved, while such a pattern in an ordinary line is judged.
TEST_F(CommandCheck, PatternsPayForTheNamesTheyAreTriedAgainst) {
  std::string line = "cat";
  for (int i = 0; line.size() + 40 < work_budget::kMaxLineBytes; ++i)
    line += " /[0-9]*[0-9]/[0-9]*[0-9]/" + std::to_string(i);
  EXPECT_EQ(command_violation_depth(line, 0), work_budget::refusal());
  EXPECT_EQ(command_violation_depth("ls /srv/[0-9]*[0-9]/[0-9]*[0-9]/logs", 0), std::nullopt);
}

TEST(SearchRoots, SkipsOptionsAndPatterns) {
  using List = std::vector<std::string>;
  EXPECT_EQ(search_roots({"-r", "pat", "a", "b"}, 1), (List{"a", "b"}));
  EXPECT_EQ(search_roots({"/s", "/d:x;;y", "pat"}, 1), (List{"x", "", "y"}));
  EXPECT_EQ(join_escaped({"Application\\", "Support", "c:\\", "x"}),
            (List{"Application\\ Support", "c:\\", "x"}));
}

TEST(SearchRootViolation, RefusesFoldersThatGatherSecrets) {
  EnvGuard home("HOME", "/Users/ann");
  for (std::string_view root : {"/", "C:", "~/Library", "/Users/bob", "/home/x", "C:\\Users\\x",
                                "~/.config", "/Users", "/*"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(search_root_violation(root).has_value());
  }
  EXPECT_EQ(search_root_violation("/opt/zarn-nothing-here"), std::nullopt);
}

// A search of the home, or of a folder holding it, is refused under every
// name the home has, also where /home is a link to /var/home.
TEST(SearchRootViolation, RefusesTheHomeUnderEveryName) {
  TempDir disk;
  fs::create_directories(disk.path() / "var/home/ann");
  fs::create_directories(disk.path() / "Users/ann");
  fs::create_directory_symlink("var/home", disk.path() / "home");
  user_home::ScopedDiskRoot root(disk.path());
  for (std::string_view home : {"/Users/ann", "/home/ann", "/var/home/ann"}) {
    EnvGuard env("HOME", std::string(home).c_str());
    std::vector<std::string_view> roots = {"~", "$HOME", home, "/"};
    if (home != "/Users/ann")
      roots.insert(roots.end(), {"/home/ann", "/var/home/ann", "/home", "/var/home", "/var"});
    for (std::string_view r : roots) {
      SCOPED_TRACE(fmt::format("HOME={} root={}", home, r));
      EXPECT_TRUE(search_root_violation(r).has_value());
    }
  }
}

TEST(DuPredicates, FollowTheHomeFolder) {
  EnvGuard home("HOME", "/Users/ann");
  for (std::string_view arg : {"/", "~", "$HOME", "/Users", "~/Library", "~/Library/Mail",
                               "~/Library/Group Containers/x", ""})
    EXPECT_TRUE(du_walk_refused(arg)) << arg;
  for (std::string_view arg : {"~/Library/Caches", "~/Documents", "/opt"})
    EXPECT_FALSE(du_walk_refused(arg)) << arg;
  for (std::string_view arg : {"~/Documents", "$HOME/Downloads/x", "/Users/ann/Music"})
    EXPECT_TRUE(du_tcc_folder(arg)) << arg;
  for (std::string_view arg : {"~", "~/Projects"}) EXPECT_FALSE(du_tcc_folder(arg)) << arg;

  EnvGuard no_home("HOME", nullptr), no_profile("USERPROFILE", nullptr);
  EXPECT_FALSE(du_walk_refused("~/Library"));
  EXPECT_FALSE(du_tcc_folder("~/Documents"));
}

}  // namespace
}  // namespace zarn::tools::sensitive
