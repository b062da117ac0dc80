/*
 * Drives the three setting tools against a scripted runner that answers `networksetup`,
 * `defaults`, `launchctl`, `ps` and `killall` with prepared text, then checks the wording, the
 * recorded change and the programs counted. A test registers the answers that matter with `on` and
 * leaves other commands to the runner's own recording. Several answers for one command are used in
 * the order registered, which is how a setting can read differently before and after a write.
 * Three outcomes recur: a refusal is a normal result with a sentence in `output`, a missing or
 * mistyped parameter is an error, and a write that cannot be confirmed is still recorded, but with
 * guided recovery.
 */
#include "app/mac_tools/settings_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::platform::macos::settings {
namespace {

namespace fs = std::filesystem;
using testing::FixtureRunner;
using testing::out;

// What `defaults read` prints on failure for a preference that was never set. Paired with exit
// code 1 it has to be told apart from a real read failure: this one means the earlier value is
// null, and the write goes ahead.
const std::string kMissingKey =
    "\nThe domain/default pair of (com.apple.dock, autohide) does not exist\n";
// The servers the runner's recording lists for Wi-Fi. Tests that register no first read of their
// own depend on this list matching the recording, in the same order.
const std::vector<std::string> kRecordedDns{"198.51.100.1", "198.51.100.2", "2001:db8:100::53"};

// An empty `servers` list means automatic DNS. The change must hold the three old addresses as
// `before` and an empty array as `after`, so that an undo knows what to put back.
TEST(MacSetDns, GoingAutomaticRecordsTheOldServers) {
  FixtureRunner runner;
  // The order of these two registrations matters: the first answer is the state before the write,
  // the second the state read afterwards. Swapped, the tool would see automatic DNS first and the
  // three servers last.
  runner.on({"networksetup", "-getdnsservers", "Wi-Fi"},
            out("198.51.100.1\n198.51.100.2\n2001:db8:100::53\n"));
  // With no servers set, `networksetup` prints a sentence instead of nothing. It must be read as
  // an empty list and not as a server name, or `after` below would not be an empty array.
  runner.on({"networksetup", "-getdnsservers", "Wi-Fi"},
            out("There aren't any DNS Servers set on Wi-Fi.\n"));
  // `networksetup` takes the word Empty to clear the list, so an empty array becomes this
  // argument. A call that merely left the addresses out would not match this registration.
  runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}, out(""));
  MacSetDns tool(runner);
  auto r = tool.execute({{"service", "Wi-Fi"}, {"servers", json::Value::array()}, {"reason", "x"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->output,
            "DNS servers for Wi-Fi changed from 198.51.100.1, 198.51.100.2, 2001:db8:100::53 to "
            "automatic.");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].description, "Changed the DNS servers for Wi-Fi");
  EXPECT_EQ(r->changes[0].before, (json::Value{{"servers", kRecordedDns}}));
  EXPECT_EQ(r->changes[0].after, (json::Value{{"servers", json::Value::array()}}));
  EXPECT_EQ(r->data,
            (json::Value{
                {"service", "Wi-Fi"}, {"before", kRecordedDns}, {"after", json::Value::array()}}));
}

// The write is made even when the list is unchanged. Whether a change is recorded depends on
// comparing the servers before and after, so equal lists give a plain answer and nothing to undo.
TEST(MacSetDns, SameServersStillWriteOnceAndRecordNothing) {
  FixtureRunner runner;
  // Each address is an argument of its own, in the order given. The reads are not registered, so
  // the recording answers them with the same three servers before and after.
  runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "198.51.100.1", "198.51.100.2",
             "2001:db8:100::53"},
            out(""));
  MacSetDns tool(runner);
  auto r = tool.execute({{"service", "Wi-Fi"}, {"servers", kRecordedDns}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "Wi-Fi already uses those DNS servers.");
  EXPECT_TRUE(r->changes.empty());
  // Read before, the one write, its own read-back, read after.
  EXPECT_EQ(runner.count("networksetup"), 4u);
}

// Value checks run inside `execute` too, so a call that skipped `check_input` is still stopped
// before a program starts.
TEST(MacSetDns, RefusalsComeBeforeAnyProgram) {
  FixtureRunner runner;
  MacSetDns tool(runner);
  // Nine addresses is one more than the limit of 8. That all nine are the same does not help:
  // duplicates are counted, not merged.
  auto nine =
      tool.execute({{"service", "Wi-Fi"}, {"servers", std::vector<std::string>(9, "192.0.2.1")}});
  EXPECT_EQ(nine->output, "At most 8 DNS servers are allowed.");
  // A refusal by the checks repeats its sentence under `blocked` in the data, so a caller can tell
  // it from a finished change without parsing the text.
  EXPECT_EQ(nine->data, (json::Value{{"blocked", "At most 8 DNS servers are allowed."}}));
  EXPECT_EQ(tool.execute({{"service", "Wi-Fi;x"}, {"servers", json::Value::array()}})->output,
            "The network service name contains characters that are not allowed.");
  EXPECT_TRUE(runner.calls().empty());
  // From here on the input itself is malformed, and the result carries an error instead of an
  // output. An absent `servers` is such an error, while an empty array is valid and means
  // automatic.
  EXPECT_EQ(tool.execute({{"servers", json::Value::array()}}).error().text(),
            "Missing required parameter: service");
  EXPECT_EQ(tool.execute({{"service", "Wi-Fi"}}).error().text(),
            "Missing required parameter: servers");
  EXPECT_EQ(tool.execute({{"service", "Wi-Fi"}, {"servers", {1}}}).error().text(),
            "servers must be strings");
}

// `networksetup` can report a failure in its output and still exit with 0, so the exit code alone
// does not prove success. The "** Error" text makes this a refusal with no change recorded, unlike
// a write that was accepted but could not be confirmed.
TEST(MacSetDns, ANetworksetupErrorWithExitZeroIsARefusal) {
  FixtureRunner runner;
  runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "192.0.2.53"},
            out("** Error: Unable to commit changes to network database.\n"));
  MacSetDns tool(runner);
  auto r = tool.execute({{"service", "Wi-Fi"}, {"servers", {"192.0.2.53"}}});
  // The program's line break is trimmed before its text is joined into the sentence, and the hint
  // about administrator rights follows it.
  EXPECT_EQ(r->output,
            "Could not set DNS servers for Wi-Fi: ** Error: Unable to commit changes to network "
            "database. macOS may require administrator rights for this change.");
  EXPECT_TRUE(r->changes.empty());
}

// networksetup answers success, so the servers may have changed although the
// read-back differs or fails: the change is kept for a by-hand undo.
TEST(MacSetDns, AnUnconfirmedWriteIsRecordedWithTheServersBefore) {
  // The two rounds differ in the read-back: with false it works but still shows the old servers,
  // with true it exits with 4. Both must end in the same record.
  for (bool read_back_fails : {false, true}) {
    SCOPED_TRACE(read_back_fails);
    FixtureRunner runner;  // the recording lists the three servers before
    runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "192.0.2.53"}, out(""));
    // This answer serves the read before the write. In the first round it also serves the
    // read-back, where the three old addresses differ from the requested 192.0.2.53.
    runner.on({"networksetup", "-getdnsservers", "Wi-Fi"},
              out("198.51.100.1\n198.51.100.2\n2001:db8:100::53\n"));
    // Registered second, so it is used for the read-back. Registered ahead of the other answer it
    // would fail the first read, and there would be no earlier value to record.
    if (read_back_fails)
      runner.on({"networksetup", "-getdnsservers", "Wi-Fi"},
                out("", 4, "** Error: The parameters were not valid."));
    MacSetDns tool(runner);
    auto r = tool.execute({{"service", "Wi-Fi"}, {"servers", {"192.0.2.53"}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_THAT(r->output, ::testing::HasSubstr(
                               "The change may have been made all the same, so Zarn recorded it "
                               "in the change log. Before, the DNS setting of Wi-Fi was "
                               "198.51.100.1, 198.51.100.2, 2001:db8:100::53. To put it back: "
                               "networksetup -setdnsservers Wi-Fi 198.51.100.1 198.51.100.2 "
                               "2001:db8:100::53."));
    ASSERT_EQ(r->changes.size(), 1u);
    const auto& c = r->changes[0];
    EXPECT_EQ(c.description, "Changed the DNS servers for Wi-Fi (could not be confirmed)");
    // Guided recovery leaves the undo to the user, because the tool cannot say what state an
    // automatic undo would start from. The command to type is in the output checked above.
    EXPECT_EQ(c.recovery.kind(), "guided");
    EXPECT_EQ(c.target.to_json_text(), R"({"kind":"setting","domain":"dns","key":"Wi-Fi"})");
    EXPECT_EQ(c.before, (json::Value{{"servers", kRecordedDns}}));
    // `after` holds the servers that were asked for, not those read back, and `verified` false
    // marks them as unproven. A confirmed change has no such field.
    EXPECT_EQ(c.after, (json::Value{{"servers", {"192.0.2.53"}}, {"verified", false}}));
    EXPECT_EQ(r->data["verified"], false);
  }
}

// Covers a write that `defaults` accepts but whose read-back fails. The result is still a success
// value with a recorded change, since the preference may now be different.
TEST(MacDefaultsWrite, AValueWrittenButNotVerifiedIsRecordedWithTheValueBefore) {
  FixtureRunner runner;  // the recording reads 1 (bool) before
  // The input says "no", but the program is given "false": spellings of a bool are brought to one
  // form before the write. The record's `after` uses that form as well.
  runner.on({"defaults", "write", "com.apple.dock", "autohide", "-bool", "false"}, out(""));
  // First the earlier value, then the failing read-back. The type comes from the recording, which
  // is why `before` can say bool although plain `read` prints just 1.
  runner.on({"defaults", "read", "com.apple.dock", "autohide"}, out("1\n"));
  runner.on({"defaults", "read", "com.apple.dock", "autohide"},
            out("", 1, "Could not open preferences"));
  MacDefaultsWrite tool(runner);
  auto r = tool.execute(
      {{"domain", "com.apple.dock"}, {"key", "autohide"}, {"type", "bool"}, {"value", "no"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The earlier value is shown as `defaults` printed it, 1, while the command to restore it uses
  // the form that `-bool` is written with, true.
  EXPECT_EQ(r->output,
            "The value was written but could not be verified: Could not read com.apple.dock "
            "autohide: Could not open preferences The change may have been made all the same, so "
            "Zarn recorded it in the change log. Before, com.apple.dock autohide was 1 (bool). To "
            "put it back: defaults write com.apple.dock autohide -bool true.");
  ASSERT_EQ(r->changes.size(), 1u);
  const auto& c = r->changes[0];
  EXPECT_EQ(c.recovery.kind(), "guided");
  EXPECT_EQ(c.before, (json::Value{{"type", "bool"}, {"value", "1"}}));
  EXPECT_EQ(c.after, (json::Value{{"type", "bool"}, {"value", "false"}, {"verified", false}}));
  // The owning app is not restarted when the value could not be confirmed.
  EXPECT_EQ(runner.count("killall"), 0u);
}

// Follows a confirmed change from an unset key to the restart of the owning app. "YES" is echoed
// as typed in the output, while the record stores what was read back, 1.
TEST(MacDefaultsWrite, SettingAnUnsetPreferenceRestartsTheDockAndUndoes) {
  FixtureRunner runner;
  // Exit code 1 together with the missing-key text counts as "not set". The next answer is the
  // value after the write.
  runner.on({"defaults", "read", "com.apple.dock", "autohide"}, out("", 1, kMissingKey));
  runner.on({"defaults", "read", "com.apple.dock", "autohide"}, out("1\n"));
  // The Dock's process number goes from 612 to 9001 between the two listings. That shows a new
  // process has replaced the old one, which the sentence about the restart relies on.
  runner.on({"ps", "-axo", "pid=,comm="},
            out("612 /System/Library/CoreServices/Dock.app/Contents/MacOS/Dock\n"));
  runner.on({"ps", "-axo", "pid=,comm="},
            out("9001 /System/Library/CoreServices/Dock.app/Contents/MacOS/Dock\n"));
  MacDefaultsWrite tool(runner);
  auto r = tool.execute({{"domain", "com.apple.dock"},
                         {"key", "autohide"},
                         {"type", "bool"},
                         {"value", "YES"},
                         {"reason", "x"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->output,
            "Set com.apple.dock autohide to YES. Dock was restarted so the change shows.");
  ASSERT_EQ(r->changes.size(), 1u);
  const auto& c = r->changes[0];
  EXPECT_EQ(c.description, "Changed the autohide setting of com.apple.dock");
  // Null stands for "was not set" and comes without a type. It differs from an empty string, which
  // would be a real value to write back.
  EXPECT_EQ(c.before, (json::Value{{"value", nullptr}}));
  EXPECT_EQ(c.after, (json::Value{{"type", "bool"}, {"value", "1"}}));
  // The automatic plan carries both ends: `previous` is what to restore, and `expected` is what
  // the setting held right after this change. The text is compared whole, so the order of the
  // fields matters here too.
  EXPECT_EQ(c.recovery.to_json_text(),
            R"({"kind":"auto","plan":{"kind":"set_value","domain":"defaults",)"
            R"("key":"com.apple.dock autohide","previous":{"value":null},)"
            R"("expected":{"type":"bool","value":"1"}}})");
  EXPECT_EQ(runner.count("killall"), 1u);
}

// "true" and the recorded 1 are the same bool, so comparing must go by meaning and not by
// spelling. Nothing is recorded and the Dock is left running.
TEST(MacDefaultsWrite, TheSameValueTwiceChangesNothing) {
  FixtureRunner runner;  // the recording already reads 1
  MacDefaultsWrite tool(runner);
  auto r = tool.execute(
      {{"domain", "com.apple.dock"}, {"key", "autohide"}, {"type", "bool"}, {"value", "true"}});
  EXPECT_EQ(r->output, "com.apple.dock autohide already had that value.");
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(r->data,
            (json::Value{{"domain", "com.apple.dock"}, {"key", "autohide"}, {"value", "1"}}));
  EXPECT_EQ(runner.count("killall"), 0u);
}

// An earlier value that spans lines is kept in full in `before`, but its recovery is guided
// instead of automatic. The change itself goes through.
TEST(MacDefaultsWrite, AnEarlierValueWithALineBreakIsManualRecovery) {
  FixtureRunner runner;
  // One line break at the end belongs to the program's output and is dropped; the one between the
  // words is part of the value. So "Hello\nWorld\n" is recorded as "Hello\nWorld".
  runner.on({"defaults", "read", "com.example.editor", "banner"}, out("Hello\nWorld\n"));
  runner.on({"defaults", "read", "com.example.editor", "banner"}, out("Hi\n"));
  runner.on({"defaults", "read-type", "com.example.editor", "banner"}, out("Type is string\n"));
  runner.on({"defaults", "write", "com.example.editor", "banner", "-string", "Hi"}, out(""));
  MacDefaultsWrite tool(runner);
  auto r = tool.execute(
      {{"domain", "com.example.editor"}, {"key", "banner"}, {"type", "string"}, {"value", "Hi"}});
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].recovery.kind(), "guided");
  EXPECT_EQ(r->changes[0].before, (json::Value{{"type", "string"}, {"value", "Hello\nWorld"}}));
  EXPECT_THAT(r->output,
              ::testing::StartsWith(
                  "Set com.example.editor banner to Hi. Some apps need a restart to notice."));
  EXPECT_THAT(r->output, ::testing::HasSubstr("needs manual steps"));
}

// Groups the refusals that depend on the type held now or on the domain, then the notes shown with
// the approval question.
TEST(MacDefaultsWrite, RefusalsAndApprovalNotes) {
  FixtureRunner runner;
  // The key holds an array now, though the input asks for a string. The type on the Mac decides,
  // because writing a string would replace the list.
  runner.on({"defaults", "read", "com.example.editor", "recent"}, out("(\n)\n"));
  runner.on({"defaults", "read-type", "com.example.editor", "recent"}, out("Type is array\n"));
  MacDefaultsWrite tool(runner);
  auto list = tool.execute(
      {{"domain", "com.example.editor"}, {"key", "recent"}, {"type", "string"}, {"value", "x"}});
  EXPECT_EQ(list->output,
            "com.example.editor recent holds a value type (list, dictionary, data or date) that "
            "Zarn cannot change safely.");
  // The two calls are `read` and `read-type`. A third would mean that the write was tried in spite
  // of the type.
  EXPECT_EQ(runner.count("defaults"), 2u);  // nothing written
  EXPECT_EQ(
      tool.execute(
              {{"domain", "com.apple.loginwindow"}, {"key", "x"}, {"type", "bool"}, {"value", "1"}})
          ->output,
      "Zarn will not change security-related settings (com.apple.loginwindow).");
  EXPECT_EQ(
      tool.execute({{"domain", "com.apple.dock"}, {"key", "x"}, {"type", "bool"}}).error().text(),
      "Missing required parameter: value");

  // The note depends on the domain alone, so it can be made from an input that lacks the key, type
  // and value.
  auto dock = tool.prepare_approval({{"domain", "com.apple.dock"}});
  ASSERT_TRUE(dock.has_value());
  EXPECT_EQ(dock->note_en, "The Dock will restart briefly.");
  EXPECT_EQ(dock->note_for("es"), "El Dock se reiniciará brevemente.");
  EXPECT_FALSE(dock->remember_key.has_value());
  EXPECT_FALSE(dock->skip_prompt);
  EXPECT_EQ(tool.prepare_approval({{"domain", "com.apple.screencapture"}})->note_en,
            "The menu bar will refresh briefly.");
  // A domain without an app to restart gives no plan, and neither does an input without a domain.
  // The latter must not fail here, since reporting missing parameters is left to the other calls.
  EXPECT_FALSE(tool.prepare_approval({{"domain", "com.example.editor"}}).has_value());
  EXPECT_FALSE(tool.prepare_approval(json::Value::object()).has_value());
}

// Gives each test its own home folder with one launch agent in it, so "~/" and the folder check
// resolve there and not in the real home.
class LaunchAgentTool : public ::testing::Test {
 protected:
  LaunchAgentTool() : env_("HOME", home_.path().c_str()) {
    plist_ = home_.write("Library/LaunchAgents/com.northwind.syncagent.plist",
                         "<plist><dict><key>Label</key><string>com.northwind.syncagent</string>"
                         "</dict></plist>");
  }
  // Must be declared before `env_`, whose initializer takes the path from it. Members are
  // destroyed in reverse, so HOME is restored before the folder object goes away.
  fixtures::TempDir home_;
  fixtures::EnvGuard env_;
  fs::path plist_;
};

// The link lies directly in the home folder, outside the launch agent folders, yet it is accepted
// because the check looks at the file it leads to. The command, the change's key and the data must
// then name that real file.
TEST_F(LaunchAgentTool, UnloadsThroughALinkAndRecordsTheRealFile) {
  const fs::path link = home_.path() / "sync-link.plist";
  fs::create_symlink(plist_, link);
  FixtureRunner runner;
  // Whether the agent is loaded is decided by its label in this list, taken from the plist.
  // Present in the first answer and gone from the second, it confirms the unload.
  runner.on({"launchctl", "list"}, out("PID\tStatus\tLabel\n1448\t0\tcom.northwind.syncagent\n"));
  runner.on({"launchctl", "list"}, out("PID\tStatus\tLabel\n"));
  runner.on({"launchctl", "unload", "-w", plist_.string()}, out(""));
  MacLaunchAgent tool(runner);
  auto r = tool.execute({{"plist", link.string()}, {"action", "unload"}, {"reason", "x"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->output, "Unloaded com.northwind.syncagent.plist.");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].description, "Unloaded the launch agent com.northwind.syncagent.plist");
  EXPECT_EQ(r->changes[0].target.to_json_text(),
            R"({"kind":"setting","domain":"launchd","key":")" + plist_.string() + R"("})");
  EXPECT_EQ(r->changes[0].before, (json::Value{{"loaded", true}}));
  EXPECT_EQ(r->data, (json::Value{{"plist", plist_.string()}, {"loaded", false}}));
}

TEST_F(LaunchAgentTool, ALoadThatDidNotTakeEffectIsRecordedForAByHandUndo) {
  // -w has already marked the agent enabled for the next login, whatever the
  // list shows now; a launchctl failure counts the same way.
  for (int exit : {0, 5}) {
    SCOPED_TRACE(exit);
    FixtureRunner runner;
    // One answer without the agent serves both the read before and the read after, so the load
    // never appears to take effect. Without it the recording would show the agent as already
    // running.
    runner.on({"launchctl", "list"}, out("PID\tStatus\tLabel\n"));
    runner.on({"launchctl", "load", "-w", plist_.string()}, out("", exit, "Load failed: 5"));
    MacLaunchAgent tool(runner);
    auto r = tool.execute({{"plist", plist_.string()}, {"action", "load"}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Just the end is compared, as the part before it can depend on how the load failed. The undo
    // is the opposite action on the same file, with `-w` again so that the enabled mark is taken
    // back too.
    EXPECT_THAT(r->output,
                ::testing::EndsWith("Before, the launch agent com.northwind.syncagent.plist was "
                                    "unloaded. To put it back: launchctl unload -w " +
                                    plist_.string() + "."));
    ASSERT_EQ(r->changes.size(), 1u);
    EXPECT_EQ(r->changes[0].recovery.kind(), "guided");
    EXPECT_EQ(r->changes[0].before, (json::Value{{"loaded", false}}));
    EXPECT_EQ(r->changes[0].after, (json::Value{{"loaded", true}, {"verified", false}}));
  }
}

TEST_F(LaunchAgentTool, AlreadyLoadedAndRefusals) {
  FixtureRunner runner;  // the recorded list shows the agent running
  MacLaunchAgent tool(runner);
  auto r = tool.execute({{"plist", plist_.string()}, {"action", "load"}});
  EXPECT_EQ(r->output, plist_.string() + " is already loaded.");
  EXPECT_TRUE(r->changes.empty());
  // Written from the home folder, the path names the same file.
  EXPECT_EQ(tool.execute({{"plist", "~/Library/LaunchAgents/com.northwind.syncagent.plist"},
                          {"action", "load"}})
                ->output,
            plist_.string() + " is already loaded.");
  // The action is compared exactly, so a capital letter is enough for a refusal.
  EXPECT_EQ(tool.execute({{"plist", plist_.string()}, {"action", "Load"}})->output,
            "action must be 'load' or 'unload'.");
  auto elsewhere = home_.write("Downloads/x.plist", "");
  EXPECT_EQ(tool.execute({{"plist", elsewhere.string()}, {"action", "load"}})->output,
            "The plist must be inside ~/Library/LaunchAgents or /Library/LaunchAgents.");
  // One `list` for each of the two "already loaded" answers. The wrong action and the plist in
  // Downloads add none, which shows that they were refused before `launchctl` was started.
  EXPECT_EQ(runner.count("launchctl"), 2u);
}

// A plist larger than any launch agent's, and a plist path with a line
// break in its name, are answered before the question with what is wrong;
// no program runs.
TEST_F(LaunchAgentTool, WhatTheLoadWouldRefuseIsAnsweredBeforeTheQuestion) {
  const fs::path big = home_.path() / "Library/LaunchAgents/com.northwind.big.plist";
  // The size is 1048576 + 1 bytes, the smallest that breaks the limit. The file does start like a
  // plist, so its size is what gets it refused.
  fixtures::sparse_file(big, (1u << 20) + 1, "<?xml version=\"1.0\"?>\n");
  // The file exists under this name, so the refusal cannot be blamed on a missing file. The case
  // with a tab has no file at all and gets the same answer, so the name is checked before the file
  // is looked up.
  home_.write("Library/LaunchAgents/com.northwind.two\nlines.plist", "<plist/>");
  const std::string control =
      "The plist path contains a control character (such as a line break or a tab), which no "
      "launch agent's file name holds.";
  struct Case {
    std::string plist;
    std::string want;
  };
  const Case cases[] = {
      {big.string(), big.string() +
                         " is larger than 1048576 bytes, more than a launch agent's property "
                         "list holds; Zarn does not read it."},
      {(home_.path() / "Library/LaunchAgents/com.northwind.two\nlines.plist").string(), control},
      {"~/Library/LaunchAgents/com.northwind.two\nlines.plist", control},
      {"~/Library/LaunchAgents/com.northwind.tab\t.plist", control},
  };
  FixtureRunner runner;
  MacLaunchAgent tool(runner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plist);
    const json::Value input{{"plist", c.plist}, {"action", "load"}, {"reason", "Start it"}};
    // A plist that will be refused does not change the tier. The early answer comes from
    // `check_input` alone.
    EXPECT_EQ(tool.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    auto early = tool.check_input(input);
    // Two layers are unwrapped: an empty optional would mean "nothing to object, go and ask", and
    // an error inside it would be a failed call. A refusal is a value in both layers.
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_TRUE(early->has_value()) << early->error().text();
    EXPECT_EQ((*early)->output, c.want);
    // Both entry points must give the same sentence, so a call that reaches `execute` directly
    // learns the same reason.
    EXPECT_EQ(tool.execute(input)->output, c.want);
  }
  EXPECT_TRUE(runner.calls().empty());
}

// launchctl and the label lookup read the plist once approved: a folder of
// launch agents that is a link into ~/.ssh, and a plist no one but root may
// read (mode 0200), are answered before the question, each in one sentence.
TEST(LaunchAgentReads, WhatCannotBeReadIsAnsweredBeforeTheQuestion) {
  fixtures::TempDir home;
  fixtures::EnvGuard env("HOME", home.path().c_str());
  const fs::path ssh = home.path() / ".ssh";
  home.write(".ssh/com.northwind.keys.plist",
             "<plist><dict><key>Label</key><string>com.northwind.keys</string></dict></plist>");
  fs::create_directories(home.path() / "Library");
  // The whole LaunchAgents folder is a link, so the plist's path looks right until it is resolved.
  // This is why the test builds its own home: the shared fixture creates that folder as a real
  // one. Library has to exist before the link can be made in it.
  fs::create_directory_symlink(ssh, home.path() / "Library/LaunchAgents");

  fixtures::TempDir other;
  const fs::path sealed =
      other.write("Library/LaunchAgents/com.northwind.sealed.plist", "<plist/>");
  // Replaces the mode instead of adding to it, leaving the owner write permission and no read
  // permission. The file is written first, while its mode is still the usual one.
  fs::permissions(sealed, fs::perms::owner_write);

  FixtureRunner runner;
  MacLaunchAgent tool(runner);
  const json::Value into_ssh{{"plist", "~/Library/LaunchAgents/com.northwind.keys.plist"},
                             {"action", "load"},
                             {"reason", "Start it"}};
  auto early = tool.check_input(into_ssh);
  ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
  // The answer names the file behind the link, not the path that was typed, so the user sees where
  // it really leads.
  const std::string real = (fs::canonical(ssh) / "com.northwind.keys.plist").string();
  EXPECT_TRUE((*early)->output.starts_with("Zarn does not read " + real + ": "))
      << (*early)->output;
  // The reason is joined into the sentence from another text, so this guards against a missing
  // full stop as well as a doubled one.
  EXPECT_TRUE((*early)->output.ends_with(".") && !(*early)->output.ends_with(".."))
      << (*early)->output;
  EXPECT_EQ(tool.execute(into_ssh)->output, (*early)->output);

  // The sealed plist is in the second folder, and "inside ~/Library/LaunchAgents" is judged by
  // HOME. Without this switch the location would be refused before the read permission was looked
  // at. The guards unwind in reverse order, so the original HOME comes back last.
  fixtures::EnvGuard other_home("HOME", other.path().c_str());
  // Root reads a file whatever its mode, so the expected "Permission denied" can only appear when
  // the test runs with an ordinary user's rights.
  fixtures::PlainUserRights plain;
  const json::Value unreadable{{"plist", sealed.string()}, {"action", "load"}, {"reason", "Start"}};
  auto refused = tool.check_input(unreadable);
  ASSERT_TRUE(refused.has_value() && refused->has_value()) << "asked about it";
  EXPECT_EQ((*refused)->output, "Zarn cannot read " + fs::canonical(sealed).string() +
                                    ", and launchctl would not either: Permission denied.");
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace zarn::platform::macos::settings
