/*
 * Pins down what the planner decides for a command: the program and arguments it would start, the
 * rewritten command text, whether it may run without asking, and any refusal. The tests build
 * plans as plain values and compare them; they start none of the planned programs. Most go through
 * the plan() helper or call is_look_only and steer_to_read_tool directly. Where an answer depends
 * on the user's home, HOME is set by a guard before the first plan is made. Table loops print the
 * command or the row's name, so a failure points at its input.
 */
#include "zarn-tools/policy/allow/planner.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::shell_policy {
namespace {

using testing::EnvGuard;

// The system defaults to macOS, so a test that names none takes the zsh and osascript branches,
// even when its paths look like Linux ones.
ExecPlan plan(std::string_view command, Os os = Os::MacOs) {
  // Passing the shared English prompt lets the administrator test build its expected script from
  // the same string.
  return plan_execution_with_admin_prompt(command, os, english_admin_prompt());
}

using Args = std::vector<std::string>;

// Another user's files reached through a process's view of the root or its
// folder, the administrator's home, and the KDE desktop's network mounts,
// are asked about, never run at once.
TEST(Planner, AsksAboutOtherUsersAndNetworkPlacesUnderEveryName) {
  // Makes /home/rosa the user's own folder and /home/alice somebody else's. The guard is a named
  // local, so it lasts until the test ends; the lines expected to run at once rely on it too.
  EnvGuard home("HOME", "/home/rosa");
  // These lines reach a place under another spelling, so comparing path prefixes is not enough.
  // /proc/self/root leads to "/", so /proc/self/root/home/alice is /home/alice, and ".." at the
  // root stays there. /proc/self/cwd/../../home/alice climbs out of a folder that the text does
  // not tell.
  for (std::string_view line :
       {"ls /proc/self/root/home/alice", "cat /proc/1/root/home/alice/notes.txt",
        "ls /run/user/1000/kio-fuse-XaBcD/smb/nas/docs", "ls /root", "ls -la /root/",
        "ls /var/root", "ls /private/var/root/Library", "ls /proc/self/root/root",
        "ls /proc/self/cwd/../../home/alice", "ls /proc/thread-self/cwd/../../home/alice",
        "ls /proc/1/cwd/notes", "cat /proc/self/fd/3/../../home/alice/notes.txt", "ls /dev/fd/4/..",
        "ls /proc/self/root/../home/alice"})
    EXPECT_FALSE(plan(line).auto_run) << line;
  // The process files themselves, and the user's own folders, still only look.
  for (std::string_view line : {"ls /proc/self/cwd", "ls -l /proc/1234/fd",
                                "ls /home/rosa/Documents", "ls /var/log", "ls -la /tmp"})
    EXPECT_TRUE(plan(line).auto_run) << line;
}

TEST(Planner, PlansShellRuns) {
  ExecPlan ls = plan("ls -la");
  EXPECT_EQ(ls.program, "/bin/zsh");
  // -f makes zsh skip the user's start-up files, and the full path /bin/ls leaves no room for an
  // alias or another ls on the PATH.
  EXPECT_EQ(ls.args, (Args{"-f", "-c", "/bin/ls -la"}));
  EXPECT_EQ(ls.command, "/bin/ls -la");
  EXPECT_TRUE(ls.auto_run);
  EXPECT_TRUE(ls.clear_env);
  EXPECT_EQ(ls.kind, ExecKind::PosixShell);
  // Vectors compare in order, so reordering the kept names fails here as much as dropping one.
  EXPECT_EQ(ls.keep_env, (Args{"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"}));
  EXPECT_EQ(ls.env,
            (std::vector<EnvPair>{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"TERM", "dumb"}}));
  EXPECT_FALSE(ls.refusal.has_value());

  ExecPlan rm = plan("rm -rf build");
  // The text stays as typed: rm gets no full path here. Having to ask is not a refusal, so the
  // plan is still complete.
  EXPECT_EQ(rm.args, (Args{"-f", "-c", "rm -rf build"}));
  EXPECT_FALSE(rm.auto_run);
  EXPECT_FALSE(rm.refusal.has_value());

  // Outside macOS there is no administrator prompt: "sudo" stays in the text, goes to /bin/sh like
  // another command, and the user is asked.
  ExecPlan posix = plan("sudo ls", Os::Posix);
  EXPECT_EQ(posix.program, "/bin/sh");
  EXPECT_EQ(posix.args, (Args{"-c", "sudo ls"}));
  EXPECT_FALSE(posix.auto_run);
}

TEST(Planner, PlansAdministratorRunsAndSudoRefusals) {
  ExecPlan refused = plan("sudo -u root ls");
  // value_or("") turns a missing refusal into an ordinary mismatch instead of a read of an empty
  // optional.
  EXPECT_EQ(refused.refusal.value_or(""),
            "Unsupported sudo option '-u'. Run the command as root without options.");
  EXPECT_TRUE(refused.program.empty());
  EXPECT_TRUE(refused.args.empty());
  // A refused plan keeps the command as typed, with "sudo" and its options, while an accepted one
  // below carries the text with "sudo " taken off.
  EXPECT_EQ(refused.command, "sudo -u root ls");
  EXPECT_FALSE(refused.auto_run || refused.clear_env || refused.verbatim_args);
  EXPECT_TRUE(refused.env.empty() && refused.keep_env.empty());
  EXPECT_EQ(refused.kind, ExecKind::MacAdmin);
  EXPECT_TRUE(is_mac_admin_command("sudo -u root ls"));

  // The space after "sudo" decides the branch. "sudo " enters it with nothing left to run and is
  // refused; "sudo" alone does not, and is planned as an ordinary shell command that is not
  // refused.
  EXPECT_EQ(plan("sudo ").refusal.value_or(""), "No command given after sudo.");
  EXPECT_FALSE(plan("sudo").refusal.has_value());
  EXPECT_EQ(plan("sudo").kind, ExecKind::PosixShell);
  EXPECT_FALSE(is_mac_admin_command("sudo"));

  ExecPlan admin = plan("sudo ls /var/root");
  EXPECT_EQ(admin.program, "/usr/bin/osascript");
  // The script is one argument after -e. "sudo " is gone from it because the AppleScript clause
  // itself asks for the rights.
  EXPECT_EQ(admin.args,
            (Args{"-e", "do shell script \"ls /var/root\" with prompt \"" + english_admin_prompt() +
                            "\" with administrator privileges"}));
  EXPECT_EQ(admin.command, "ls /var/root");
  EXPECT_FALSE(admin.auto_run);
  // A root shell gets the same small environment as an ordinary run.
  EXPECT_TRUE(admin.clear_env);
  EXPECT_EQ(admin.env.front().first, "PATH");

  // The command holds real quotes and a real line end. In the script they must appear as \" and as
  // a backslash followed by n, or the quote would close the AppleScript string early. args[1] is
  // the script, after "-e".
  ExecPlan quoted = plan("sudo echo \"a\"\nb");
  EXPECT_NE(quoted.args[1].find("echo \\\"a\\\"\\nb"), std::string::npos) << quoted.args[1];
}

TEST(Planner, ExpandsLoopsIntoBodyScripts) {
  EnvGuard home("HOME", "/Users/ann");
  ExecPlan loop = plan("for f in a.log b.log; do ls -la \"$f\"; done");
  // The loop is unrolled: "$f" becomes a.log, then b.log, and the two bodies are joined with "; ".
  // The unrolled text still asks first, although it counts as look-only because both bodies do.
  EXPECT_EQ(loop.command, "/bin/ls -la a.log; /bin/ls -la b.log");
  EXPECT_FALSE(loop.auto_run);
  EXPECT_TRUE(is_look_only("for f in a.log b.log; do ls -la \"$f\"; done", Os::MacOs));
  EXPECT_FALSE(is_look_only("for f in a b; do rm \"$f\"; done", Os::MacOs));
  ExecPlan mixed = plan("for f in a b; do rm \"$f\"; done");
  // With rm as its body the loop is not unrolled, and the plan keeps the text as typed.
  EXPECT_EQ(mixed.command, "for f in a b; do rm \"$f\"; done");
}

// One row of the Windows table. The fields are views, so a string built for a row must outlive the
// table.
struct WinPlanCase {
  std::string_view name;
  std::string_view command;
  ExecKind kind;
  std::string_view runs;  // the plan's command
  bool auto_run;
};

// The folder expected in front of listed programs. cmd.exe looks in the current folder before the
// PATH, so a bare name could start a different file.
const std::string kSys = "C:\\Windows\\System32\\";

TEST(Planner, PlansWindowsCommandsForCmdOrPowerShell) {
  // These strings are named locals because the rows keep views of them; a temporary built inside a
  // row would be gone before the loop reads it.
  const std::string ipconfig = kSys + "ipconfig.exe /all";
  const std::string sc = kSys + "sc.exe query wuauserv";
  // dir gets no path because it is built into cmd.exe and has no program file; findstr is a
  // program and gets one.
  const std::string findstr = "dir C:\\Users | " + kSys + "findstr.exe x";
  const std::string ipconfig_upper = kSys + "ipconfig.exe /all";
  // An explicit PowerShell line is unwrapped when its script can be told apart: "powershell
  // -NoProfile -Command Get-Process" becomes the script Get-Process. With -File, -enc or no script
  // at all, the whole line goes to cmd.exe unchanged and asks.
  const WinPlanCase cases[] = {
      {"allow_listed", "ipconfig /all", ExecKind::CmdExe, ipconfig, true},
      {"allow_listed_upper", "IPCONFIG.EXE /all", ExecKind::CmdExe, ipconfig_upper, true},
      {"unlisted", "net user", ExecKind::CmdExe, "net user", false},
      {"cmd_c_dropped", "cmd /C ipconfig /all", ExecKind::CmdExe, ipconfig, true},
      {"cmd_c_quoted", "cmd /c \"ipconfig\"", ExecKind::CmdExe, "cmd /c \"ipconfig\"", false},
      {"sc_query", "sc query wuauserv", ExecKind::CmdExe, sc, true},
      {"sc_stop", "sc stop wuauserv", ExecKind::PowerShell, "sc stop wuauserv", false},
      {"pipeline", "dir C:\\Users | findstr x", ExecKind::CmdExe, findstr, true},
      {"built_in_written_otherwise", "Type x.log", ExecKind::CmdExe, "Type x.log", false},
      {"accepted_variable", "echo %TEMP%", ExecKind::CmdExe, "echo %TEMP%", true},
      {"other_variable", "echo %PATH%", ExecKind::CmdExe, "echo %PATH%", false},
      {"single_quote", "echo 'x'", ExecKind::CmdExe, "echo 'x'", false},
      {"typographic_quotes", "echo \u201ca & del x\u201d", ExecKind::CmdExe,
       "echo \u201ca & del x\u201d", false},
      {"cmdlet", "Get-Process", ExecKind::PowerShell, "Get-Process", false},
      {"alias", "gci C:\\x", ExecKind::PowerShell, "gci C:\\x", false},
      {"variable", "$x = 1", ExecKind::PowerShell, "$x = 1", false},
      {"explicit_read_only", "powershell -NoProfile -Command Get-Process", ExecKind::PowerShell,
       "Get-Process", true},
      {"explicit_quoted", "pwsh.exe -NoLogo \"Get-Service | Where-Object Status -eq Running\"",
       ExecKind::PowerShell, "Get-Service | Where-Object Status -eq Running", true},
      {"explicit_inner_quote", "pwsh \"Write-Output \"x\"\"", ExecKind::PowerShell,
       "Write-Output \"x\"", false},
      {"explicit_escaped_quote", "pwsh Write-Output \\\"x", ExecKind::PowerShell,
       "Write-Output \\\"x", false},
      {"explicit_changes", "powershell -Command Remove-Item x", ExecKind::PowerShell,
       "Remove-Item x", false},
      {"explicit_credential", "powershell Get-ChildItem C:\\Users\\me\\.ssh", ExecKind::PowerShell,
       "Get-ChildItem C:\\Users\\me\\.ssh", false},
      {"explicit_file", "powershell -File x.ps1", ExecKind::CmdExe, "powershell -File x.ps1",
       false},
      {"explicit_encoded", "powershell -enc AAAA", ExecKind::CmdExe, "powershell -enc AAAA", false},
      {"explicit_empty", "powershell -NoProfile", ExecKind::CmdExe, "powershell -NoProfile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecPlan p = plan(c.command, Os::Windows);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.command, c.runs);
    EXPECT_EQ(p.auto_run, c.auto_run);
    EXPECT_EQ(p.env, windows_env());
    EXPECT_FALSE(p.refusal.has_value());
    if (c.kind == ExecKind::CmdExe) {
      EXPECT_EQ(p.program, "cmd.exe");
      // /d skips the AutoRun commands from the registry. /s makes cmd.exe strip the outer pair of
      // quotes and keep the inner ones, so a command with quotes of its own, such as cmd /c
      // "ipconfig", arrives whole.
      EXPECT_EQ(p.args, (Args{"/d", "/s", "/c", "\"" + std::string(c.runs) + "\""}));
      // The last argument is already quoted for cmd.exe, which does not read \" as an escaped
      // quote; quoting it again would change the command.
      EXPECT_TRUE(p.verbatim_args);
    } else {
      EXPECT_EQ(p.program, "powershell.exe");
      EXPECT_EQ(p.args, (Args{"-NoProfile", "-NonInteractive", "-Command", std::string(c.runs)}));
      EXPECT_FALSE(p.verbatim_args);
    }
  }
}

TEST(Planner, WindowsLookOnlyAndReadSteering) {
  EXPECT_TRUE(is_look_only("reg query HKLM\\SOFTWARE\\Microsoft /v Version", Os::Windows));
  // The same reg query verb as above fails here, so the key being read decides, not the verb
  // alone.
  EXPECT_FALSE(is_look_only("reg query HKCU\\Software\\SimonTatham\\PuTTY\\Sessions", Os::Windows));
  EXPECT_TRUE(is_look_only("start ms-settings:display", Os::Windows));
  EXPECT_TRUE(is_look_only("where notepad", Os::Windows));
  EXPECT_TRUE(is_look_only("type C:\\Users\\me\\notes.txt", Os::Windows));
  EXPECT_FALSE(is_look_only("del C:\\Users\\me\\notes.txt", Os::Windows));

  auto steer = steer_to_read_tool("type C:\\Users\\me\\notes.txt", Os::Windows);
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(steer.has_value());
  EXPECT_NE(steer->find("`win_read_file`"), std::string::npos);
  EXPECT_TRUE(
      steer_to_read_tool("powershell -Command Get-Content C:\\Users\\me\\notes.txt", Os::Windows)
          .has_value());
  // A log under the Windows folder is not steered away, and neither is a print piped into another
  // program, which is more than a plain file print.
  EXPECT_EQ(steer_to_read_tool("type C:\\Windows\\Logs\\CBS\\CBS.log", Os::Windows), std::nullopt);
  EXPECT_EQ(steer_to_read_tool("type a.txt | more", Os::Windows), std::nullopt);
}

TEST(AdminPrompt, PicksTheLanguage) {
  EXPECT_EQ(admin_prompt("es", "Zarn"),
            "Zarn necesita permisos de administrador para aplicar esta solución. macOS pide tu "
            "contraseña de inicio de sesión del Mac; Zarn nunca la ve.");
  // Language codes are matched whole: "zh-Hans" is not "zh" and falls back to English.
  EXPECT_EQ(admin_prompt("zh-Hans", "Zarn"), english_admin_prompt());
  EXPECT_EQ(english_admin_prompt(),
            "Zarn needs administrator rights to run this fix. macOS is asking for your Mac login "
            "password; Zarn never sees it.");
  EXPECT_EQ(admin_prompt("zh", "Zarn"),
            "Zarn 需要管理员权限来执行这项修复。此密码窗口由 macOS 显示，Zarn 不会看到您的密码。");
  // Five characters are escaped: backslash, quote, line feed, carriage return and tab, so 11
  // characters become 16. A backslash added for a quote must not be doubled in turn.
  EXPECT_EQ(applescript_escape("a\\b\"c\nd\re\tf"), "a\\\\b\\\"c\\nd\\re\\tf");
}

TEST(LookOnly, CombinesTheThreeTests) {
  EnvGuard home("HOME", "/Users/ann");
  EXPECT_TRUE(is_look_only("ls -la", Os::MacOs));
  EXPECT_TRUE(is_look_only("ls *.log", Os::MacOs));
  EXPECT_TRUE(is_look_only("defaults read com.apple.Spotlight", Os::MacOs));
  EXPECT_FALSE(is_look_only("rm -rf x", Os::MacOs));
  // The wildcard makes the difference between the tests: "ls *.log" may not run at once, but the
  // relaxed plan accepts it, and so it counts as look-only.
  EXPECT_FALSE(is_auto_runnable("ls *.log", Os::MacOs));
  EXPECT_TRUE(relaxed_plan("ls *.log", Os::MacOs).auto_run);
}

// Commands that still ask first but only read: the approval calls them reads
// and the change log keeps no entry for them.
TEST(LookOnly, ReadsThatStillAsk) {
  EnvGuard home("HOME", "/Users/ann");
  for (std::string_view command :
       {"tree ~", "du -sh ~", "du -sh ~ 2>/dev/null", "du -sh /", "tree -L 2 -a ~/Documents",
        "tree --du -h ~", "du -sh ~/* | sort -h", "du -sh ~/* | sort -rh | head -20",
        "tree ~ | head -50", "df -h; du -sh ~", "stat -c %s ~/notes.txt", "wc -l ~/big.log",
        "du -sh \"$HOME\"/Library", "sort -n ~/sizes.txt", "ls -la ~/Library/Logs/*.log",
        // Disk readers, alone or in a loop over disks.
        "udisksctl info -b /dev/sda", "lsblk /dev/sda", "findmnt /mnt/usb",
        "for d in /dev/sda /dev/sdb; do lsblk \"$d\"; done"}) {
    // Both halves matter. If a command here became auto-runnable, this check would fail even
    // though it still only reads.
    EXPECT_FALSE(is_auto_runnable(command, Os::MacOs)) << command;
    EXPECT_TRUE(is_look_only(command, Os::MacOs)) << command;
  }
  // Many of these are near misses of the reads above. In "sort -rho out" the letters r and h are
  // flags and o takes "out" as the file to write; "./du" is not the system's du; "tree -L" lacks
  // its number.
  for (std::string_view command :
       {"tree -o tree.txt ~", "tree -R ~", "tree -ao x ~", "tree -H . ~", "tree $OPTS ~", "tree -L",
        "du -sh ~ > sizes.txt", "du -sh ~ >> /tmp/sizes", "du -sh ~ | sort -o out",
        "du -sh ~ | sort -rho out", "du -sh ~ | sort --output=out", "sudo du -sh /", "env du -sh ~",
        "./du -sh ~", "$DU -sh ~", "du -sh ~ && rm -rf ~/x", "du -sh ~ | xargs rm",
        "du -sh ~ | tee sizes.txt", "find ~ -delete", "tree ~ | sh",
        // Programs that run code or commands from a file.
        "cmake -P ~/scripts/cleanup.cmake", "vim -S ~/session.vim", "gdb -batch -x ~/gdbcmds",
        "emacs --script ~/x.el", "sed -f ~/fix.sed notes.txt", "awk -f ~/sum.awk data.txt",
        "make -f ~/Makefile", "sftp -b ~/cmds host", "reboot", "sort $X notes.txt",
        // Programs that run the commands or code they are handed.
        "ex -s notes.txt <<< 'wq'", "ex -s notes.txt < cmds.txt", "ftp host <<< 'ls'",
        "crontab /tmp/jobs.cron", "perl -e \"$CODE\"", "make -f Makefile test",
        "perl -e 'print qx{ls}'", "expect -c 'spawn ls'",
        "osascript <(printf 'do shell script \"ls\"')", "awk '{ cmd | getline x }' f",
        "awk 'BEGIN { system(\"ls\") }'", "rename 's/a/b/' x.txt",
        "printf '<key>Program</key><string>/bin/ls</string>' > /tmp/x.plist; launchctl load "
        "/tmp/x.plist",
        "udisksctl mount -b /dev/sdb1", "udisksctl power-off -b /dev/sdb"})
    EXPECT_FALSE(is_look_only(command, Os::MacOs)) << command;
  // The system is part of the answer: the du -sh form accepted above is not look-only on Windows.
  EXPECT_FALSE(is_look_only("du -sh C:\\Users", Os::Windows));
}

TEST(SteerToReadTool, SendsPlainFilePrintsToTheReadTool) {
  EnvGuard home("HOME", "/Users/ann");
  // The whole message is compared, so a change to its wording must be made here too.
  const std::string mac_steer =
      "Not run. To look at a file's contents use `mac_read_file` with the file's full path and a "
      "one-sentence `reason`: it reads the file and asks the user first when the file is outside "
      "the system log folders. Do not use cat, type or Get-Content for this.";
  EXPECT_EQ(steer_to_read_tool("cat /Users/ann/notes.txt", Os::MacOs).value_or(""), mac_steer);
  // The option and its value 5 are not taken for files, so head is steered just as cat is.
  EXPECT_EQ(steer_to_read_tool("head -n 5 /Users/ann/notes.txt", Os::MacOs).value_or(""),
            mac_steer);
  // A file in the system log folder may be printed directly, which agrees with the message's own
  // exception for those folders.
  EXPECT_EQ(steer_to_read_tool("cat /var/log/system.log", Os::MacOs), std::nullopt);
  EXPECT_EQ(steer_to_read_tool("cat a | grep x", Os::MacOs), std::nullopt);
  EXPECT_EQ(steer_to_read_tool("ls *.txt", Os::MacOs), std::nullopt);
  // grep searches the file rather than printing it whole, so it is left alone even though the path
  // is the one steered above.
  EXPECT_EQ(steer_to_read_tool("grep x /Users/ann/notes.txt", Os::MacOs), std::nullopt);
}

}  // namespace
}  // namespace zarn::tools::shell_policy
