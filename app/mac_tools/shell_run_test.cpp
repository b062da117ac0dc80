/*
 * Checks the shell tool from the outside: the tier and recovery kind it gives an input, the text
 * and data it returns, and the changes it records. Two tests start real processes through a
 * default-built tool. The other tests that reach a run put in a runner with a prepared answer, so
 * they need no scanner, password prompt or protected folder, and some also look at the program,
 * arguments and limits the plan led to. In these tests a refusal, a failed start and a stop all
 * come back as ordinary results with text; a missing command is an error instead.
 */
#include "app/mac_tools/shell_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers every run with one outcome and keeps the process it was given.
struct FakeRun {
  // Has to stay the first member, because FakeRun fake{outcome(...)} fills it by position. It is
  // read anew on each run, so a value set after tool() still counts.
  shell_exec::Outcome outcome;
  // Grows in step with limits, one entry per run: seen[0] and limits[0] belong to the same
  // process. An empty list shows that the tool never reached its runner.
  std::vector<shell_exec::ProcessSpec> seen;
  std::vector<shell_exec::RunLimits> limits;
  // The runner captures this, so the FakeRun must outlive the tool and stay where it is while the
  // tool is in use. A temporary tool used within one expression is fine, since the fake is a local
  // of the test.
  ShellRun tool() {
    return ShellRun([this](const shell_exec::ProcessSpec& p, const shell_exec::RunLimits& l,
                           std::stop_token) -> Result<shell_exec::Outcome> {
      seen.push_back(p);
      limits.push_back(l);
      return outcome;
    });
  }
};

// Defaults describe a quiet success, exit 0 with nothing on standard error, so a test names just
// what differs.
shell_exec::Outcome outcome(std::string out, int exit = 0, std::string err = "") {
  shell_exec::Outcome o;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  o.exit = exit;
  return o;
}

TEST(ShellRun, RunsALookOnlyCommandThroughZshWithoutAChange) {
  ShellRun tool;  // the real runner and /bin/zsh
  const json::Value input{{"command", "echo hello"}, {"reason", "x"}};
  EXPECT_EQ(tool.safety_tier_for_input(input), tools::SafetyTier::SafeAction);
  EXPECT_EQ(tool.recovery_kind_for_input(input), tools::RecoveryKind::None);
  auto r = tool.execute(input);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The first newline is echo's own; the two after it set off the exit code line.
  EXPECT_EQ(r->output, "hello\n\n\n[exit code: 0]");
  EXPECT_EQ(r->data, (json::Value{{"command", "echo hello"}, {"exit_code", 0}}));
  EXPECT_TRUE(r->changes.empty());
}

// Runs for real, so the masking is checked on output a shell produced. The password stands twice
// in the command and once in the output, and each recorded copy has to be masked.
TEST(ShellRun, AnApprovedCommandIsRecordedWithItsMaskedExcerpt) {
  ShellRun tool;
  const std::string command =
      "printf 'db password: hunter22\\n' > /dev/null; echo 'db password: hunter22'";
  EXPECT_EQ(tool.safety_tier_for_input({{"command", command}}), tools::SafetyTier::NeedsApproval);
  EXPECT_EQ(tool.recovery_kind_for_input({{"command", command}}), tools::RecoveryKind::Unknown);
  auto r = tool.execute({{"command", command}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "db password: [REDACTED]\n\n\n[exit code: 0]");
  ASSERT_EQ(r->changes.size(), 1u);
  const auto& c = r->changes[0];
  // The change log never keeps the password in the clear; the data does, for the model.
  const std::string masked =
      "printf 'db password: [REDACTED]\\n' > /dev/null; echo 'db password: [REDACTED]'";
  EXPECT_EQ(c.description, "Executed shell command: " + masked);
  // Parsed before comparing, so the check is on the content of the target and not on the spacing
  // or key order of its text.
  EXPECT_EQ(*json::parse(c.target.to_json_text()),
            (json::Value{{"kind", "command"}, {"command", masked}}));
  EXPECT_EQ(r->data["command"], command);
  EXPECT_EQ(c.action, tools::ChangeAction::Ran);
  // The excerpt equals the whole output here because the text is short; the cutting test below
  // shows it ending at 500 bytes.
  EXPECT_EQ(c.after, (json::Value{{"exit_code", 0}, {"output_excerpt", r->output}}));
  EXPECT_EQ(c.recovery.kind(), "unknown");
}

// A scan the user is asked about only reads: it has nothing to undo and
// leaves no change behind.
TEST(ShellRun, AnApprovedReaderIsReadOnlyAndRecordsNothing) {
  // The prepared answer stands in for both scanners, so neither has to be installed and no home
  // folder is read.
  FakeRun fake{outcome("Infected files: 0\n")};
  auto tool = fake.tool();
  for (std::string command : {"clamscan -r ~", "exiftool -r ~"}) {
    SCOPED_TRACE(command);
    const json::Value input{{"command", command}, {"reason", "Scan your files."}};
    // Approval and recovery are separate answers: these commands are asked about, yet they count
    // as read-only and so leave changes empty.
    EXPECT_EQ(tool.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    EXPECT_EQ(tool.recovery_kind_for_input(input), tools::RecoveryKind::ReadOnly);
    auto r = tool.execute(input);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->changes.empty());
  }
  // The same scanner removing what it finds is a change.
  const json::Value removing{{"command", "clamscan -r --remove ~"}, {"reason", "Clean up."}};
  // One added option moves the same program from ReadOnly to Unknown, so the kind depends on the
  // arguments and not on the program name alone.
  EXPECT_EQ(tool.recovery_kind_for_input(removing), tools::RecoveryKind::Unknown);
  auto r = tool.execute(removing);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->changes.size(), 1u);
}

// An absent command and one of the wrong type, here the number 3, are treated alike. Tier and
// recovery fall back to the cautious answers, approval needed and recovery unknown, while execute
// returns an error.
TEST(ShellRun, WithoutACommand) {
  ShellRun tool;
  for (const json::Value& input : {json::Value::object(), json::Value{{"command", 3}}}) {
    EXPECT_EQ(tool.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    EXPECT_EQ(tool.recovery_kind_for_input(input), tools::RecoveryKind::Unknown);
    EXPECT_EQ(tool.execute(input).error().text(), "Missing required parameter: command");
  }
}

// The match is narrow: one target, exact case, no path before killall. Extra white space is the
// one freedom, so "  killall  Finder " passes and "killall Dock Finder" does not.
TEST(ShellRun, UiAppRestarts) {
  EXPECT_TRUE(is_ui_app_restart("killall Dock"));
  EXPECT_TRUE(is_ui_app_restart("  killall  Finder "));
  EXPECT_FALSE(is_ui_app_restart("killall Dock Finder"));
  EXPECT_FALSE(is_ui_app_restart("killall dock"));
  EXPECT_FALSE(is_ui_app_restart("KILLALL Dock"));
  EXPECT_FALSE(is_ui_app_restart("/usr/bin/killall Dock"));

  FakeRun fake;
  auto tool = fake.tool();
  // An accepted restart counts as nothing to recover from, so the run below leaves no change
  // although the command did reach the runner.
  EXPECT_EQ(tool.recovery_kind_for_input({{"command", "killall Dock"}}), tools::RecoveryKind::None);
  auto r = tool.execute({{"command", "killall Dock"}});
  EXPECT_TRUE(r->changes.empty());
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].program, "/bin/zsh");
  // The command travels as one argument after -c, so zsh does the word splitting. The -f keeps zsh
  // from reading the user's startup files, which could change what the command does.
  EXPECT_EQ(fake.seen[0].args, (std::vector<std::string>{"-f", "-c", "killall Dock"}));
}

// The refusal is the output and is repeated under error in the data. The empty seen list proves
// that the refusal came before the runner was called.
TEST(ShellRun, ARefusedPlanRunsNothing) {
  FakeRun fake;
  auto r = fake.tool().execute({{"command", "sudo -u root ls"}});
  EXPECT_EQ(r->output, "Unsupported sudo option '-u'. Run the command as root without options.");
  EXPECT_EQ(r->data, (json::Value{{"command", "sudo -u root ls"}, {"error", r->output}}));
  EXPECT_TRUE(r->changes.empty());
  EXPECT_TRUE(fake.seen.empty());
}

// A sudo command is planned as an osascript process, which shows the password dialog. Exit 1
// together with "User canceled. (-128)" is turned into the declined text, while the data keeps the
// exit code 1.
TEST(ShellRun, ACancelledPasswordPromptIsDeclined) {
  FakeRun fake;
  fake.outcome = outcome("", 1, "0:62: execution error: User canceled. (-128)\n");
  auto r = fake.tool().execute({{"command", "sudo dscacheutil -flushcache"}});
  EXPECT_EQ(r->output, "User declined administrator access. The command was not executed.");
  EXPECT_EQ(r->data["exit_code"], 1);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].program, "/usr/bin/osascript");
  // The dialog waits for a person, so this plan runs under the administrator timeout.
  EXPECT_EQ(fake.limits[0].timeout, shell_exec::limits().admin_timeout);
}

// All three runs get the same denial from the fake, so the command alone makes the difference: it
// has to name a protected folder such as Desktop, in either case. The last command names none and
// gets no note, even though the error text mentions Desktop.
TEST(ShellRun, PrivacyDenialsGetTheNote) {
  FakeRun fake;
  fake.outcome = outcome("", 1, "ls: /Users/avery/Desktop: Operation not permitted\n");
  auto tool = fake.tool();
  EXPECT_THAT(tool.execute({{"command", "ls ~/Desktop"}})->output,
              HasSubstr("\n\n[macOS TCC denial detected."));
  EXPECT_THAT(tool.execute({{"command", "ls ~/DESKTOP"}})->output, HasSubstr("TCC denial"));
  EXPECT_THAT(tool.execute({{"command", "ls /private/var/db"}})->output,
              ::testing::Not(HasSubstr("TCC denial")));
}

TEST(ShellRun, CutsAtTenThousandBytesOnACharacterBoundary) {
  FakeRun fake;
  const std::string tail = "\n\n[exit code: 0]";
  // The tail takes 16 bytes, so 9984 letters plus the tail come to exactly 10000, which is still
  // returned whole.
  fake.outcome = outcome(std::string(10000 - tail.size(), 'a'));
  EXPECT_EQ(fake.tool().execute({{"command", "x"}})->output.size(), 10000u);

  // The é takes two bytes in UTF-8, at positions 10000 and 10001. A cut at 10000 would split it,
  // so the whole character goes and 9999 letters remain before the truncation text.
  fake.outcome = outcome(std::string(9999, 'a') + "é");
  auto r = fake.tool().execute({{"command", "x"}});
  EXPECT_EQ(r->output, std::string(9999, 'a') + "...\n\n(output truncated at 10000 chars)");
  // The excerpt in the change log has its own, shorter limit of 500 bytes.
  const auto excerpt = r->changes.at(0).after["output_excerpt"].get<std::string>();
  EXPECT_EQ(excerpt, std::string(500, 'a'));
}

// The runner's error becomes text for the model, and the exit code is null because no process
// ended. The change is recorded all the same.
TEST(ShellRun, AStartFailureIsText) {
  ShellRun tool([](const shell_exec::ProcessSpec&, const shell_exec::RunLimits&,
                   std::stop_token) -> Result<shell_exec::Outcome> {
    return std::unexpected(Error{"No such file or directory (os error 2)"});
  });
  auto r = tool.execute({{"command", "rm -rf /tmp/zarn-nothing"}});
  EXPECT_EQ(r->output, "Failed to execute command: No such file or directory (os error 2)");
  EXPECT_EQ(r->data["exit_code"], nullptr);
  ASSERT_EQ(r->changes.size(), 1u);
}

// A stop reaches the run, which ends the command's group; the model reads
// that the command was stopped, and the change log keeps that it ran.
TEST(ShellRun, AStoppedCommandSaysSo) {
  std::stop_source stop;
  bool saw_stop = false;
  ShellRun tool([&](const shell_exec::ProcessSpec&, const shell_exec::RunLimits&,
                    std::stop_token token) -> Result<shell_exec::Outcome> {
    // The stop is requested before the call, so the token must already show it here. That proves
    // execute_stoppable hands the caller's token on to the runner.
    saw_stop = token.stop_requested();
    return fail("the run was cancelled");
  });
  stop.request_stop();
  auto r =
      tool.execute_stoppable({{"command", "sleep 30 && touch /tmp/zarn-late"}}, stop.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(saw_stop);
  // The runner's own error, "the run was cancelled", does not show; the stop text takes its place.
  EXPECT_EQ(r->output,
            "The command was stopped before it finished: this step was stopped, and the command "
            "and everything it started were ended.");
  EXPECT_EQ(r->data["exit_code"], nullptr);
  ASSERT_EQ(r->changes.size(), 1u);
}

}  // namespace
}  // namespace zarn::platform::macos::diagnostics
