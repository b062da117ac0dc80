#include "app/mac_tools/crash_logs.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/knowledge/testing/installed_home.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/policy/allow/auto_run.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"

namespace zarn::platform::macos::crash_logs {
namespace {

namespace fs = std::filesystem;
using testing::FixtureRunner;

class CrashReports : public ::testing::Test {
 protected:
  fs::path report(const std::string& name, std::string_view text, int age_minutes) {
    auto p = home_.write("Library/Logs/DiagnosticReports/" + name, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
    return p;
  }
  json::Value run(const json::Value& input, std::string* output) {
    auto got = CrashLogReader().execute(input);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    if (!got) return {};
    *output = got->output;
    EXPECT_TRUE(got->changes.empty());
    return got->data;
  }

  fixtures::TempDir home_;
  fixtures::EnvGuard env_{"HOME", home_.path().c_str()};
  FixtureRunner runner_;
};

constexpr std::string_view kMailReport = R"(Process:               Mail [123]
Path:                  /System/Applications/Mail.app/Contents/MacOS/Mail
Exception Type:        EXC_BAD_ACCESS (SIGSEGV)
Exception Codes:       KERN_INVALID_ADDRESS at 0x0000000000000010
Crashed Thread:        0  Dispatch queue: com.apple.main-thread

Thread 0 Crashed:: Dispatch queue: com.apple.main-thread
0   libobjc.A.dylib   objc_msgSend + 29
1   Mail              frame 1
2   Mail              frame 2
3   Mail              frame 3
4   Mail              frame 4
5   Mail              frame 5
6   Mail              frame 6
7   Mail              frame 7
8   Mail              frame 8
9   Mail              frame 9
10  Mail              frame 10
11  Mail              frame 11

Thread 1:
0   libsystem_kernel.dylib  __workq_kernreturn + 10
)";

TEST_F(CrashReports, FindsTheNewestThreeReportsOfAnApp) {
  report("Safari-2024-05-01-101010.ips", "x", 50);
  report("safari_2024.crash", "y", 40);
  report("Safari.log", "z", 1);
  report("Safari.ips.bak", "z", 1);
  report("Safari-a.diag", "a", 30);
  report("SAFARI-b.ips", "b", 20);
  report("Safari-c.ips", "c", 10);
  std::string output;
  auto data = run(json::Value{{"app_name", "Safari"}}, &output);
  EXPECT_EQ(data, (json::Value{{"app_name", "safari"}, {"reports_found", 3}}));
  EXPECT_TRUE(output.starts_with("Found 3 crash report(s) for 'safari':\n\n--- Safari-c.ips ---"))
      << output;
  const auto b = output.find("--- SAFARI-b.ips ---");
  const auto a = output.find("--- Safari-a.diag ---");
  EXPECT_TRUE(b != std::string::npos && a != std::string::npos && b < a) << output;
  EXPECT_EQ(output.find("safari_2024"), std::string::npos);

  data = run(json::Value{{"app_name", "Pages"}}, &output);
  EXPECT_EQ(output, "No crash reports found for 'pages'.");
  EXPECT_EQ(data["reports_found"], 0);
}

TEST_F(CrashReports, CondensesATextReport) {
  EXPECT_EQ(condense_report("Mail.crash", kMailReport),
            "--- Mail.crash ---\n"
            "Process: Mail [123]\n"
            "Exception Type: EXC_BAD_ACCESS (SIGSEGV)\n"
            "Exception Codes: KERN_INVALID_ADDRESS at 0x0000000000000010\n"
            "Crashed Thread:        0  Dispatch queue: com.apple.main-thread\n"
            "Top stack frames:\n"
            "  0   libobjc.A.dylib   objc_msgSend + 29\n"
            "  1   Mail              frame 1\n"
            "  2   Mail              frame 2\n"
            "  3   Mail              frame 3\n"
            "  4   Mail              frame 4\n"
            "  5   Mail              frame 5\n"
            "  6   Mail              frame 6\n"
            "  7   Mail              frame 7\n"
            "  8   Mail              frame 8\n"
            "  9   Mail              frame 9");
}

TEST_F(CrashReports, CondensesJsonReportsAndFallsBackToFirstLines) {
  EXPECT_EQ(
      condense_report("Mail.ips", R"({"procName": "Mail", "exception": {"type": "EXC_CRASH"}})"),
      "--- Mail.ips ---\nProcess: Mail\nException Type: \"EXC_CRASH\"");
  // A header line followed by a second document is not one JSON value.
  std::string two = "{\"app_name\":\"Mail\"}\n{\"procName\":\"Mail\"}";
  EXPECT_EQ(condense_report("two.ips", two),
            "--- two.ips ---\n(Could not parse structured data, showing first lines:)\n" + two);
  std::string junk;
  for (int i = 0; i < 30; ++i) junk += i % 2 ? fmt::format("junk {}\n", i) : std::string("\n");
  const std::string got = condense_report("junk.diag", junk);
  EXPECT_TRUE(got.ends_with("junk 17\njunk 19")) << got;  // 20 lines looked at, blanks included
}

TEST_F(CrashReports, ReadsTheEndOfAnAllowedLogFileMasked) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += fmt::format("entry {}\n", i);
  text += "token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n";
  home_.write("Library/Logs/app.log", text);
  std::string output;
  auto data = run(json::Value{{"log_path", "~/Library/Logs/app.log"}}, &output);
  EXPECT_EQ(data, (json::Value{{"path", "~/Library/Logs/app.log"}, {"total_lines", 251}}));
  EXPECT_TRUE(output.starts_with("(Showing last 100 of 251 lines)\nentry 152\n")) << output;
  EXPECT_EQ(output.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << output;

  home_.write("Library/Logs/short.log", "a\nb\n");
  run(json::Value{{"log_path", "~/Library/Logs/short.log"}, {"app_name", "ignored"}}, &output);
  EXPECT_EQ(output, "a\nb\n");
}

TEST_F(CrashReports, ReadsOnlyTheEndOfABigLogFile) {
  // The head holds a byte that is not UTF-8: a reader that took in the whole
  // file would fall back to tail (which has no answer here) and fail.
  std::string text = "\xFF head\n" + std::string(3 * 1024 * 1024, 'x') + "\n";
  for (int i = 1; i <= 150; ++i) text += fmt::format("entry {}\n", i);
  home_.write("Library/Logs/big.log", text);
  std::string output;
  auto data = run(json::Value{{"log_path", "~/Library/Logs/big.log"}}, &output);
  EXPECT_EQ(data, (json::Value{{"path", "~/Library/Logs/big.log"}, {"total_bytes", text.size()}}));
  EXPECT_TRUE(output.starts_with(
      fmt::format("(Showing last 100 lines of a {}-byte file)\nentry 51\nentry 52\n", text.size())))
      << output.substr(0, 200);
  EXPECT_TRUE(output.ends_with("\nentry 150")) << output.substr(output.size() - 100);
  EXPECT_TRUE(runner_.calls().empty());

  // One line longer than the part read: the cut-off line is left out.
  const std::string endless = std::string(3 * 1024 * 1024, 'y') + "\nlast words\n";
  home_.write("Library/Logs/endless.log", endless);
  run(json::Value{{"log_path", "~/Library/Logs/endless.log"}}, &output);
  EXPECT_EQ(output,
            fmt::format("(Showing last 1 lines of a {}-byte file)\nlast words", endless.size()));
}

TEST_F(CrashReports, RefusesFilesOutsideTheLogFolders) {
  home_.write("notes.txt", "private");
  std::string output;
  auto data = run(json::Value{{"log_path", "~/notes.txt"}}, &output);
  EXPECT_EQ(output,
            "Access denied: '~/notes.txt' is outside the folders Zarn reads without asking "
            "(/var/log, /Library/Logs, ~/Library/Logs, /etc/hosts, /etc/resolv.conf).");
  EXPECT_EQ(data, (json::Value{{"error", "access_denied"}, {"path", "~/notes.txt"}}));
  EXPECT_TRUE(runner_.calls().empty());
}

// What tail would show of a file that is not text, read from the file that
// was opened and checked: its last lines, invalid bytes replaced.
TEST_F(CrashReports, ShowsTheEndOfATextThatIsNotUtf8) {
  auto bad = home_.write("Library/Logs/bin.log", "ok\xFF\xFE\n");
  std::string output;
  auto data = run(json::Value{{"log_path", bad.string()}}, &output);
  EXPECT_EQ(output, "ok\xEF\xBF\xBD\xEF\xBF\xBD\n");
  EXPECT_EQ(data, (json::Value{{"path", bad.string()}}));

  std::string text;
  for (int i = 1; i <= 150; ++i) text += fmt::format("line {} \xC3\n", i);
  home_.write("Library/Logs/many.log", text);
  run(json::Value{{"log_path", "~/Library/Logs/many.log"}}, &output);
  EXPECT_TRUE(output.starts_with("line 51 \xEF\xBF\xBD\nline 52 ")) << output.substr(0, 40);
  EXPECT_TRUE(output.ends_with("line 150 \xEF\xBF\xBD\n"));

  const auto missing = (home_.path() / "Library/Logs/none.log").string();
  data = run(json::Value{{"log_path", missing}}, &output);
  EXPECT_EQ(output, fmt::format("Cannot read {}: No such file or directory (os error 2)", missing));
  EXPECT_EQ(data, (json::Value{{"error", "No such file or directory (os error 2)"}}));
  EXPECT_TRUE(runner_.calls().empty());
}

// A report larger than what is read is condensed from its head, and the
// answer says how much was really read (the condensed part is only the
// lines whole within it).
TEST_F(CrashReports, CondensesTheHeadOfAHugeReport) {
  const auto path = home_.path() / "Library/Logs/DiagnosticReports/Mail-huge.crash";
  fixtures::sparse_file(path, std::uint64_t{2} << 30, kMailReport);
  std::string output;
  const auto spent = fixtures::io_spent_by([&] {
    run(json::Value{{"app_name", "mail"}}, &output);
  });
  EXPECT_TRUE(
      output.starts_with("Found 1 crash report(s) for 'mail':\n\n--- Mail-huge.crash ---\n"
                         "Process: Mail [123]\n"))
      << output.substr(0, 300);
  EXPECT_TRUE(
      output.ends_with(fmt::format("\n(Only the first {} bytes of this {}-byte report were read.)",
                                   4u << 20, std::uint64_t{2} << 30)))
      << output.substr(output.size() - 200);
  EXPECT_LT(spent.read_bytes, 8u << 20);
  EXPECT_LT(spent.peak_rise_bytes, 64u << 20);
}

// A report is read only from inside its folder, and only when the file-read
// tool would show it: a report that is a link to the user's database
// password file or to the process's environment is skipped; so is every
// report of a reports folder that is itself a link into the SSH keys.
TEST(CrashReportLinks, NoReportLeadsOutOfItsFolder) {
  knowledge::testing::InstalledHome home("rosa");
  const fs::path reports = home.home() / "Library/Logs/DiagnosticReports";
  home.write("Library/Logs/DiagnosticReports/Safari-0.ips", std::string(kMailReport));
  const auto pgpass = home.write(".pgpass", "db.example:5432:*:rosa:hunter2-PGPASS\n");
  fs::create_symlink(pgpass, reports / "Safari-1.ips");
  fs::create_symlink("/proc/self/environ", reports / "Safari-2.ips");
  fixtures::EnvGuard env("ZARN_TEST_MARKER", "environ-SECRET-71");
  auto got = CrashLogReader().execute(json::Value{{"app_name", "Safari"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->output.find("--- Safari-0.ips ---"), std::string::npos) << got->output;
  for (const char* secret : {"hunter2-PGPASS", "environ-SECRET-71"})
    EXPECT_EQ(got->output.find(secret), std::string::npos) << secret << "\n" << got->output;
  // Counted among those found, each says why it is not shown.
  for (const char* name : {"Safari-1.ips", "Safari-2.ips"})
    EXPECT_NE(got->output.find(fmt::format("--- {0} ---\n(Not shown: {0} is a link that leads out "
                                           "of {1}.)",
                                           name, reports.string())),
              std::string::npos)
        << got->output;

  // The folder itself a link into a credential store: nothing is shown.
  const fs::path keys = home.home() / ".ssh";
  fs::create_directories(keys);
  home.write(".ssh/Safari-key.ips", "Process: -----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::remove_all(reports);
  fs::create_symlink(keys, reports);
  got = CrashLogReader().execute(json::Value{{"app_name", "Safari"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->output.find("OPENSSH"), std::string::npos) << got->output;
  EXPECT_NE(got->output.find("--- Safari-key.ips ---\n(Not shown: "), std::string::npos)
      << got->output;
}

// A hard link to ~/.pgpass placed among the user's logs is read by nothing
// without a question: the crash reader does not show it (it cannot ask),
// the shell's log reads (cat, tail, head) ask, and the read tool asks with
// a question that says the file has other names. A log with one name is
// still read at once by all three.
TEST(LogLinks, ALogWithOtherNamesIsReadOnlyWhenAsked) {
  knowledge::testing::InstalledHome home("rosa");
  const auto pgpass = home.write(".pgpass", "db.example:5432:*:rosa:hunter2-PGPASS\n");
  const fs::path linked = home.home() / "Library/Logs/app.log";
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(pgpass, linked);
  home.write("Library/Logs/plain.log", "started\n");

  for (const std::string path : {std::string("~/Library/Logs/app.log"), linked.string()}) {
    SCOPED_TRACE(path);
    auto got = CrashLogReader().execute(json::Value{{"log_path", path}});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->output,
              fmt::format("Not shown: '{}' has 2 names (hard links), and Zarn cannot tell whether "
                          "another of them is a file it shows only when asked. Read it with "
                          "mac_read_file, which asks the user first.",
                          path));
    EXPECT_EQ(got->data, (json::Value{{"error", "other_names"}, {"path", path}}));
    for (const char* form : {"cat {}", "tail -n 20 {}", "head {}", "tail {} | grep -i pass"}) {
      const std::string line = fmt::format(fmt::runtime(form), path);
      EXPECT_FALSE(tools::shell_policy::rewrite_auto(line, tools::shell_policy::Os::MacOs)) << line;
    }
    const json::Value input{{"path", path}, {"reason", "See the app's log"}};
    diagnostics::MacReadFile read_tool;
    EXPECT_EQ(read_tool.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    EXPECT_EQ(read_tool.execute(input)->output,
              "Not read: this file needs the user's approval first.");
    auto plan = read_tool.prepare_approval(input);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->file->name, "app.log");
    EXPECT_EQ(plan->note_en,
              "This file has 2 names (hard links): the same contents are also kept under another "
              "name, which may be a private file.");
    EXPECT_NE(plan->note_es.find("2 nombres"), std::string::npos);
    EXPECT_NE(plan->note_zh.find("2 个名称"), std::string::npos);
  }

  auto plain = CrashLogReader().execute(json::Value{{"log_path", "~/Library/Logs/plain.log"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->output, "started\n");
  EXPECT_TRUE(tools::shell_policy::rewrite_auto("cat ~/Library/Logs/plain.log",
                                                tools::shell_policy::Os::MacOs));
  EXPECT_EQ(
      diagnostics::MacReadFile().safety_tier_for_input({{"path", "~/Library/Logs/plain.log"}}),
      tools::SafetyTier::ReadOnly);
}

// A report with another name (a hard link to ~/.pgpass, as another user can
// plant one in the system's folder), and the folder a link to ~/Documents,
// whose files the read tool shows only when asked: neither is shown, and
// the answer counts them and says why.
TEST(CrashReportLinks, OtherNamesAndAFolderLinkedElsewhereAreCountedNotShown) {
  knowledge::testing::InstalledHome home("rosa");
  const fs::path reports = home.home() / "Library/Logs/DiagnosticReports";
  home.write("Library/Logs/DiagnosticReports/Safari-0.ips", std::string(kMailReport));
  const auto pgpass = home.write(".pgpass", "db.example:5432:*:rosa:hunter2-PGPASS\n");
  fs::create_hard_link(pgpass, reports / "Safari-1.ips");
  auto got = CrashLogReader().execute(json::Value{{"app_name", "Safari"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->output.starts_with("Found 2 crash report(s) for 'safari':")) << got->output;
  EXPECT_NE(got->output.find("Process: Mail [123]"), std::string::npos) << got->output;
  EXPECT_NE(got->output.find("--- Safari-1.ips ---\n(Not shown: it has 2 names (hard links), and "
                             "Zarn cannot tell whether another of them is a file it shows only "
                             "when asked.)"),
            std::string::npos)
      << got->output;
  EXPECT_EQ(got->output.find("hunter2"), std::string::npos) << got->output;

  home.write("Documents/Safari-tax-2024.ips",
             "Process: Safari\nIBAN DE89 3704 0044 0532 0130 00\n");
  fs::remove_all(reports);
  fs::create_symlink(home.home() / "Documents", reports);
  got = CrashLogReader().execute(json::Value{{"app_name", "Safari"}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->output.find("IBAN"), std::string::npos) << got->output;
  EXPECT_NE(got->output.find(fmt::format("(Not shown: {} is a link to {}, whose files Zarn shows "
                                         "only when asked.)",
                                         reports.string(), (home.home() / "Documents").string())),
            std::string::npos)
      << got->output;
}

TEST_F(CrashReports, NeedsOneOfTheTwoInputs) {
  for (const auto& input :
       {json::Value::object(), json::Value{{"app_name", ""}}, json::Value{{"log_path", 4}}}) {
    auto got = CrashLogReader().execute(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "Either 'app_name' or 'log_path' must be provided.");
  }
}

}  // namespace
}  // namespace zarn::platform::macos::crash_logs
