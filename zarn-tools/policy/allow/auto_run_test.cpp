#include "zarn-tools/policy/allow/auto_run.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/policy/places/fs_lookup.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::shell_policy {
namespace {

using testing::EnvGuard;

struct Rewrite {
  std::string_view command;
  std::optional<std::string_view> want;  // nothing: not auto-runnable
};

TEST(RewriteAuto, MakesProgramsAbsoluteOrRefuses) {
  EnvGuard home("HOME", "/Users/ann");
  std::string long_command = "echo";  // 4000 bytes: 20 arguments within echo's limits
  for (int i = 0; i < 19; ++i) long_command += " " + std::string(200, 'a');
  long_command += " " + std::string(176, 'a');
  const Rewrite cases[] = {
      {"ls -la", "/bin/ls -la"},
      {"ls -la | wc -l", "/bin/ls -la | /usr/bin/wc -l"},
      {"echo hi; date", "/bin/echo hi; /bin/date"},
      {"ls $HOME/Library", "/bin/ls $HOME/Library"},
      {"ls x$HOME", std::nullopt},
      {"ls 2>/dev/null", "/bin/ls 2>/dev/null"},
      {"ls 2>&1 | head", "/bin/ls 2>&1 | /usr/bin/head"},
      {"ls &", std::nullopt},
      {"ls > out.txt", std::nullopt},
      {"ls && date", "/bin/ls && /bin/date"},
      {"ls &&& date", std::nullopt},
      {"ls ; rm x", std::nullopt},
      {"\"ls\" -la", std::nullopt},
      {"echo \"a#b\"", std::nullopt},
      {"ls\t-la", "/bin/ls\t-la"},
      {"ls\n-la", std::nullopt},
      {"ls;", std::nullopt},
      {"ls | rm x", std::nullopt},
      {"ls | cat", std::nullopt},
      {"echo $(whoami)", std::nullopt},
      {"echo `id`", std::nullopt},
      {"cat ~/.ssh/id_rsa", std::nullopt},
      {"ls //server/share", std::nullopt},
      {"ls /Network/x", std::nullopt},
      {"ls smb://x", std::nullopt},
      {"ls ~/Library/Application\\ Support", "/bin/ls ~/Library/Application\\ Support"},
      {"ls \uE001", std::nullopt},
      {"free -h", std::nullopt},
      {"/bin/ls", std::nullopt},
      {"FOO=1 ls", std::nullopt},
      {"echo token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = rewrite_auto(c.command, Os::MacOs);
    if (c.want)
      EXPECT_EQ(got.value_or("<none>"), *c.want);
    else
      EXPECT_EQ(got, std::nullopt);
  }
  EXPECT_EQ(rewrite_auto(long_command, Os::MacOs).value_or("").size(), 4000u + 5u);
  EXPECT_EQ(rewrite_auto(long_command + "a", Os::MacOs), std::nullopt);
}

TEST(RewriteAuto, OtherPosixRunsFromUsrBin) {
  EXPECT_EQ(rewrite_auto("free -h", Os::Posix).value_or(""), "/usr/bin/free -h");
  EXPECT_EQ(rewrite_auto("ls -la", Os::Posix).value_or(""), "/usr/bin/ls -la");
  EXPECT_EQ(rewrite_auto("mount", Os::Posix), std::nullopt);
}

TEST(LookOnlyForm, AcceptsTheFixedForms) {
  for (std::string_view command :
       {"defaults read com.apple.Spotlight", "defaults read com.apple.Spotlight orderedItems",
        "open x-apple.systempreferences:com.apple.preference.security", "brew list",
        "softwareupdate -l", "softwareupdate --list 2>&1"})
    EXPECT_TRUE(look_only_form(command, Os::MacOs)) << command;
  for (std::string_view command :
       {"defaults read com.apple.dock", "defaults read com.apple.Spotlight passwordKey",
        "open https://example.com", "brew install x", "defaults write com.apple.Spotlight x",
        "brew list; rm x", "open x-apple.systempreferences:a b"})
    EXPECT_FALSE(look_only_form(command, Os::MacOs)) << command;
  EXPECT_FALSE(look_only_form("brew list", Os::Windows));
}

TEST(RewriteAuto, WindowsProgramsRunFromTheSystemFolder) {
  const Rewrite cases[] = {
      {"IPCONFIG.EXE", "C:\\Windows\\System32\\ipconfig.exe"},
      {"tasklist /fo csv /nh | findstr /i chrome & ver",
       "C:\\Windows\\System32\\tasklist.exe /fo csv /nh | C:\\Windows\\System32\\findstr.exe "
       "/i chrome & ver"},
      {"netstat -ano | more",
       "C:\\Windows\\System32\\netstat.exe -ano | C:\\Windows\\System32\\more.com"},
      {"dir %TEMP% 2>nul", "dir %TEMP% 2>nul"},
      {"dir 2>&1 | sort /r", "dir 2>&1 | C:\\Windows\\System32\\sort.exe /r"},
      {"echo \"a & b\"", "echo \"a & b\""},
      {"ver && whoami", "ver && C:\\Windows\\System32\\whoami.exe"},
      {"Type x", std::nullopt},
      {"type.exe x", std::nullopt},
      {"dir %PATH%", std::nullopt},
      {"echo \"a ^ b\"", std::nullopt},
      {"ver &&& ver", std::nullopt},
      {"ver > out.txt", std::nullopt},
      {"echo 'x'", std::nullopt},
      {"dir \"\"", std::nullopt},
      {"dir C:\\\\x", std::nullopt},
      {"dir \\\\server\\share", std::nullopt},
      {"dir C:\\DavWWWRoot", std::nullopt},
      {"dir nul", std::nullopt},
      {"echo x | echo y", std::nullopt},
      {"cmd /c ver", std::nullopt},
      {"powershell Get-Date", std::nullopt},
      {"dir C:\\Users\\me\\.ssh", std::nullopt},
      {"ipconfig\u00a0/all", std::nullopt},
      {"ipconfig \u2060/all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = rewrite_auto(c.command, Os::Windows);
    if (c.want)
      EXPECT_EQ(got.value_or("<none>"), *c.want);
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST(LookOnlyForm, WindowsForms) {
  for (std::string_view command :
       {"where notepad.exe", "start ms-settings:network-wifi", "WHERE.EXE ipconfig",
        "reg query HKLM\\SOFTWARE\\Microsoft /v Version",
        "reg query \"HKCU\\Control Panel\\Desktop\" /v WallPaper", "reg query HKCU\\Console /ve"})
    EXPECT_TRUE(look_only_form(command, Os::Windows)) << command;
  for (std::string_view command :
       {"where", "where a b", "start https://example.com", "start ms-settings:a_b",
        "reg query HKCU\\Software\\SimonTatham\\PuTTY\\Sessions", "reg add HKCU\\x",
        "reg query hkcu\\x", "reg query HKCU\\x /v ApiToken", "where x & ver",
        "reg query HKCU\\x /s"})
    EXPECT_FALSE(look_only_form(command, Os::Windows)) << command;
}

TEST(LookOnlyBodyScript, RelaxesThenFallsBackToForms) {
  EnvGuard home("HOME", "/Users/ann");
  fs_lookup::Scoped no_brew({[] { return std::optional<std::string>("/tmp"); },
                             [](const std::string&) { return false; }});
  EXPECT_EQ(look_only_body_script("ls -la", Os::MacOs).value_or(""), "/bin/ls -la");
  EXPECT_EQ(look_only_body_script("ls *.log", Os::MacOs).value_or(""), "/bin/ls *.log");
  EXPECT_EQ(look_only_body_script("cat /Users/ann/notes.txt", Os::MacOs).value_or(""),
            "/bin/cat /Users/ann/notes.txt");
  EXPECT_EQ(look_only_body_script(
                "  open x-apple.systempreferences:com.apple.preference.security  ", Os::MacOs)
                .value_or(""),
            "/usr/bin/open x-apple.systempreferences:com.apple.preference.security");
  EXPECT_EQ(look_only_body_script("brew list", Os::MacOs).value_or(""), "brew list");
  EXPECT_EQ(look_only_body_script("rm x", Os::MacOs), std::nullopt);
  {
    fs_lookup::Scoped intel_brew({[] { return std::optional<std::string>("/tmp"); },
                                  [](const std::string& p) { return p == "/usr/local/bin/brew"; }});
    EXPECT_EQ(look_only_body_script("brew list", Os::MacOs).value_or(""),
              "/usr/local/bin/brew list");
  }
}

}  // namespace
}  // namespace zarn::tools::shell_policy
