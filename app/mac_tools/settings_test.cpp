/*
 * Checks how saved settings of the kinds defaults, launchd and dns are read and written back, and
 * how the apps that own a preference are restarted. A fixture runner answers the program calls
 * from recordings, or from answers a test sets with on(), and keeps the command lines for
 * comparison. The same setting is reached through read_setting and write_setting, which pick the
 * kind by name, and through the narrower functions below them. Launch agent tests also need real
 * plist files, so they run with a temporary home folder. The last two tests leave this pattern:
 * one fills the process-wide recovery seam in a child process, the other uses the real runner.
 */
#include "app/mac_tools/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/change_safety/recovery.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FixtureRunner;
using testing::out;

// What defaults prints to the error stream, with exit code 1, for a key that is not set. This text
// is how an unset preference is told from a failed read.
const std::string kMissingKey =
    "\nThe domain/default pair of (com.apple.dock, autohide) does not exist\n";

TEST(SavedDefaults, ReadsTheRecordedPreferenceAndItsType) {
  FixtureRunner runner;  // defaults read and read-type from the recordings
  // Two runs are needed because "defaults read" prints the value without its type, and writing it
  // back takes both. The value stays as printed, "1", not true.
  auto value = read_setting(runner, "defaults", "com.apple.dock autohide");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, (json::Value{{"type", "bool"}, {"value", "1"}}));
  EXPECT_THAT(runner.calls(), ElementsAre("/usr/bin/defaults read com.apple.dock autohide",
                                          "/usr/bin/defaults read-type com.apple.dock autohide"));
}

TEST(SavedDefaults, AnUnsetPreferenceIsNullAfterOneRun) {
  FixtureRunner runner;
  runner.on({"defaults", "read", "com.apple.dock", "autohide"}, out("", 1, kMissingKey));
  auto value = read_setting(runner, "defaults", "com.apple.dock autohide");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, (json::Value{{"value", nullptr}}));
  // With no value there is no type to ask for, so read-type must not run.
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST(SavedDefaults, RefusesNamesAndTypesItCannotRestore) {
  FixtureRunner runner;
  // A saved defaults name is the domain and the key with a space between; "autohide" alone lacks
  // one of them.
  EXPECT_EQ(read_setting(runner, "defaults", "autohide").error().text(),
            "The saved setting name is not valid.");
  EXPECT_EQ(
      write_setting(runner, "defaults", "autohide", json::Value{{"value", nullptr}}).error().text(),
      "The saved setting name is not valid.");
  EXPECT_EQ(read_setting(runner, "registry", "HKCU x").error().text(),
            "Zarn cannot restore settings of type 'registry' on this system.");
  EXPECT_EQ(write_setting(runner, "registry", "HKCU x", {}).error().text(),
            "Zarn cannot restore settings of type 'registry' on this system.");

  // An array can be read, but its type has no place among the values written back, so the read
  // fails instead of returning something that could not be restored.
  runner.on({"defaults", "read", "com.example.editor", "recent"}, out("(\n    a\n)\n"));
  runner.on({"defaults", "read-type", "com.example.editor", "recent"}, out("Type is array\n"));
  EXPECT_EQ(read_setting(runner, "defaults", "com.example.editor recent").error().text(),
            "com.example.editor recent holds a value type (list, dictionary, data or date) that "
            "Zarn cannot change safely.");
  // Both calls belong to the array; the four refusals before it were answered without running a
  // program.
  EXPECT_TRUE(runner.calls().size() == 2u);
}

TEST(SavedDefaults, WritingBackRestartsTheOwningApp) {
  FixtureRunner runner;
  // The Dock comes back under a new process id: the restart is confirmed.
  runner.on({"ps", "-axo", "pid=,comm="},
            out("  612 /System/Library/CoreServices/Dock.app/Contents/MacOS/Dock\n"));
  // Answers set for the same command are used in order: the first ps is the look before killall,
  // this one the look after. The id going from 612 to 9001 shows that a new Dock is running.
  runner.on({"ps", "-axo", "pid=,comm="},
            out("  9001 /System/Library/CoreServices/Dock.app/Contents/MacOS/Dock\n"));
  ASSERT_TRUE(write_setting(runner, "defaults", "com.apple.dock autohide",
                            json::Value{{"type", "bool"}, {"value", "1"}})
                  .has_value());
  // The saved "1" goes out as "true", the word passed after -bool. The preference must be written
  // before killall, so that the restarted Dock reads the new value.
  EXPECT_THAT(
      runner.calls(),
      ElementsAre("/usr/bin/defaults write com.apple.dock autohide -bool true",
                  "/bin/ps -axo pid=,comm=", "/usr/bin/killall Dock", "/bin/ps -axo pid=,comm="));

  // A null value means the key was unset before, so putting it back deletes the key. killall
  // finding no Dock is not an error: the write still counts as done.
  FixtureRunner deleting;
  deleting.on({"killall", "Dock"},
              out("", 1, "No matching processes belonging to you were found\n"));
  ASSERT_TRUE(write_setting(deleting, "defaults", "com.apple.dock autohide",
                            json::Value{{"value", nullptr}})
                  .has_value());
  EXPECT_EQ(deleting.calls().front(), "/usr/bin/defaults delete com.apple.dock autohide");
  EXPECT_EQ(deleting.count("killall"), 1u);

  // A value without a type cannot be turned into a -bool, -int or similar argument, so the write
  // is refused instead of guessing.
  FixtureRunner typeless;
  EXPECT_EQ(
      write_setting(typeless, "defaults", "com.apple.dock autohide", json::Value{{"value", "1"}})
          .error()
          .text(),
      "The saved value has no type.");
}

TEST(SavedDefaults, ALineBreakIsNotRestorable) {
  // Null counts as restorable because it is put back by deleting the key, with no value to pass.
  EXPECT_TRUE(defaults_value_restorable(json::Value{{"value", nullptr}}));
  EXPECT_TRUE(defaults_value_restorable(json::Value{{"type", "bool"}, {"value", "1"}}));
  EXPECT_FALSE(defaults_value_restorable(json::Value{{"type", "string"}, {"value", "a\nb"}}));
}

// The lookup ignores case, a folder in front and a .plist ending, so one preference file gives one
// app however it is written. Global preferences have no single owner, and ".plist" leaves no name
// at all.
TEST(SavedDefaults, OwningApps) {
  EXPECT_EQ(owning_app("com.apple.Dock"), "Dock");
  EXPECT_EQ(owning_app("com.apple.dock.plist"), "Dock");
  EXPECT_EQ(owning_app("/Users/avery/Library/Preferences/com.apple.finder.plist"), "Finder");
  EXPECT_EQ(owning_app("com.apple.menuextra.clock"), "SystemUIServer");
  EXPECT_EQ(owning_app("NSGlobalDomain"), std::nullopt);
  EXPECT_EQ(owning_app(".plist"), std::nullopt);
}

TEST(RestartApp, SaysRequestedWithoutAReadBack) {
  FixtureRunner runner;  // ps is missing: nothing can confirm the restart
  // killall succeeds, but without ps there is no process id to compare, so the result may claim no
  // more than that the restart was asked for.
  runner.on({"killall", "Dock"}, out(""));
  EXPECT_EQ(restart_app(runner, "Dock").value(), Restart::Requested);
  // Restarting is limited to a known set of apps; another name is an error and does not reach
  // killall.
  EXPECT_EQ(restart_app(runner, "Safari").error().text(), "Safari is not an app Zarn restarts.");

  FixtureRunner refusing;
  // Only the "No matching processes" message is forgiven; another killall failure is passed on,
  // without its final line break.
  refusing.on({"killall", "Finder"}, out("", 1, "killall: permission denied\n"));
  EXPECT_EQ(restart_app(refusing, "Finder").error().text(),
            "Could not restart Finder: killall: permission denied");
}

// A home folder with Library/LaunchAgents, made HOME for the test.
class LaunchAgents : public ::testing::Test {
 protected:
  LaunchAgents() : env_("HOME", home_.path().c_str()) {}
  // Writes a plist into the folder that HOME now leads to and returns its full path.
  fs::path agent(const std::string& file, const std::string& body) {
    return home_.write("Library/LaunchAgents/" + file, body);
  }
  // Must stay declared before env_: members are built in this order, and env_ takes the path from
  // the folder made here.
  fixtures::TempDir home_;
  fixtures::EnvGuard env_;
};

// The nested Label comes before the real one on purpose. A search for the first Label in the text
// would give "nested.not.this"; the reader has to take the one at the top level.
constexpr std::string_view kSyncAgentXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>KeepAlive</key>
	<dict>
		<key>Label</key>
		<string>nested.not.this</string>
	</dict>
	<key>Label</key>
	<string>com.northwind.syncagent</string>
	<key>ProgramArguments</key>
	<array><string>/Applications/Northwind.app/Contents/MacOS/sync</string></array>
</dict>
</plist>
)";

TEST_F(LaunchAgents, StateIsReadByThePlistsLabel) {
  // The file name differs from the label launchd knows the job by.
  auto plist = agent("northwind-sync.plist", std::string(kSyncAgentXml));
  FixtureRunner runner;  // launchctl list from the recording: the agent runs
  EXPECT_EQ(launch_agent_label(runner, plist).value(), "com.northwind.syncagent");
  auto loaded = read_setting(runner, "launchd", plist.string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, (json::Value{{"loaded", true}}));

  // Without a readable Label the file name stands for it.
  auto bare = agent("com.example.agent.plist", "not a plist");
  EXPECT_EQ(launch_agent_label(runner, bare).value(), "com.example.agent");
  // The name stands in the label column of one row and in the process id column of another. The
  // next list keeps just the second row and must read as not loaded, so a match on the whole line
  // would be wrong.
  runner.on({"launchctl", "list"},
            out("PID\tStatus\tLabel\n-\t0\tcom.example.agent\ncom.example.agent\t0\tother\n"));
  EXPECT_EQ(read_launch_agent(runner, bare.string()).value(), true);
  runner.on({"launchctl", "list"}, out("PID\tStatus\tLabel\ncom.example.agent\t0\tother\n"));
  EXPECT_EQ(read_launch_agent(runner, bare.string()).value(), false);
}

TEST_F(LaunchAgents, ABinaryPlistsLabelComesFromDefaults) {
  // The explicit length of 10 covers the eight letters of the binary plist marker and two raw
  // bytes. There is no XML to search here, so the label has to come from another program.
  auto plist = agent("sync.plist", std::string("bplist00\x01\x02", 10));
  FixtureRunner runner;
  // defaults is given the path without .plist, hence "sync" and not "sync.plist".
  runner.on({"defaults", "read", (plist.parent_path() / "sync").string(), "Label"},
            out("com.northwind.syncagent\n"));
  EXPECT_EQ(launch_agent_label(runner, plist).value(), "com.northwind.syncagent");
}

TEST_F(LaunchAgents, WriteIsVerifiedAndAMissingFileIsNamed) {
  auto plist = agent("com.northwind.syncagent.plist", std::string(kSyncAgentXml));
  FixtureRunner runner;
  // Only the unload is answered here; the list that follows comes from the recording, where the
  // agent is still loaded.
  runner.on({"launchctl", "unload", "-w", plist.string()}, out(""));
  // launchctl exits 0 but the job is still listed.
  EXPECT_EQ(write_setting(runner, "launchd", plist.string(), json::Value{{"loaded", false}})
                .error()
                .text(),
            "launchctl unload did not take effect:  ");
  // The label is gone from this list, so the same unload now counts as done. Success rests on the
  // list, not on the exit code.
  runner.on({"launchctl", "list"}, out("PID\tStatus\tLabel\n-\t0\tcom.apple.Finder\n"));
  EXPECT_TRUE(
      write_setting(runner, "launchd", plist.string(), json::Value{{"loaded", false}}).has_value());
  // The saved state has to be a JSON boolean; the string "no" is not read as false.
  EXPECT_EQ(write_setting(runner, "launchd", plist.string(), json::Value{{"loaded", "no"}})
                .error()
                .text(),
            "The saved launch agent state is not valid.");

  // With the file gone there is no label to look up, so the answer names the path instead of
  // reporting the agent as not loaded.
  fs::remove(plist);
  EXPECT_EQ(read_setting(runner, "launchd", plist.string()).error().text(),
            "The plist file " + plist.string() + " does not exist.");
}

TEST(SavedDns, ReadsTheRecordedServersAndAutomatic) {
  FixtureRunner runner;
  EXPECT_EQ(read_setting(runner, "dns", "Wi-Fi").value(),
            (json::Value{{"servers", {"198.51.100.1", "198.51.100.2", "2001:db8:100::53"}}}));
  // This sentence is the normal answer for automatic DNS and becomes an empty list. Text that is
  // neither it nor a list of addresses is an error, as the unknown service below shows.
  runner.on({"networksetup", "-getdnsservers", "Ethernet"},
            out("There aren't any DNS Servers set on Ethernet.\n"));
  EXPECT_EQ(read_dns(runner, "Ethernet").value(), std::vector<std::string>{});
  runner.on({"networksetup", "-getdnsservers", "Wi-Fi 2"},
            out("Wi-Fi 2 is not a recognized network service.\n** Error: The parameters were not "
                "valid.\n"));
  EXPECT_EQ(read_dns(runner, "Wi-Fi 2").error().text(),
            "Unexpected DNS settings output: Wi-Fi 2 is not a recognized network service.\n** "
            "Error: The parameters were not valid.");
}

TEST(SavedDns, WriteFailsOnTheErrorMarkerTheExitCodeOrTheReadBack) {
  const std::string note = "macOS may require administrator rights for this change.";
  {
    // networksetup reports "** Error:" with a space, and may still exit 0.
    FixtureRunner runner;
    // An empty list is sent as the word Empty, which tells networksetup to drop its servers. The
    // error marker counts although the exit code is 0.
    runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
              out("** Error: The parameters were not valid.\n"));
    EXPECT_EQ(
        write_dns(runner, "Wi-Fi", {}).error().text(),
        "Could not set DNS servers for Wi-Fi: ** Error: The parameters were not valid. " + note);
  }
  {
    FixtureRunner runner;
    // Here the exit code alone gives the failure away, as the text has no "** Error:" in it.
    runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
              out("", 14, "You must run this tool as root.\n"));
    EXPECT_EQ(write_dns(runner, "Wi-Fi", {}).error().text(),
              "Could not set DNS servers for Wi-Fi: You must run this tool as root. " + note);
  }
  {
    // Exit 0 and no message, but the servers read back are the old ones.
    FixtureRunner runner;
    // No answer is set for reading the servers, so the recording still gives the old three where
    // an empty list was asked for.
    runner.on({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}, out(""));
    EXPECT_EQ(write_dns(runner, "Wi-Fi", {}).error().text(),
              "The DNS servers for Wi-Fi did not change. " + note);
  }
  {
    FixtureRunner runner;  // the recorded set, then the read-back
    runner.on({"networksetup", "-getdnsservers", "Wi-Fi"}, out("198.51.100.1\n198.51.100.2\n"));
    // The 7 among the saved servers is not a string and is skipped; the two addresses are written
    // and then match the list read back.
    EXPECT_TRUE(write_setting(runner, "dns", "Wi-Fi",
                              json::Value{{"servers", {"198.51.100.1", 7, "198.51.100.2"}}})
                    .has_value());
    EXPECT_EQ(runner.calls().front(),
              "/usr/sbin/networksetup -setdnsservers Wi-Fi 198.51.100.1 198.51.100.2");
  }
}

// The seam is process-wide and set once, so it is filled in a child process.
void install_and_read_back() {
  // Static, because the installed access goes on using the runner after this function's own
  // variables would be gone.
  static FixtureRunner runner;
  install_recovery_access(runner);
  safety::recovery::NativeBackend backend;
  auto read = backend.read("defaults", "com.apple.dock autohide");
  const json::Value want{{"type", "bool"}, {"value", "1"}};
  // The reading is tested first, so the comparison never dereferences a failed one. Both a known
  // kind and a refused kind must come through the backend with the answers of read_setting.
  const bool ok = read && *read == want &&
                  backend.read("registry", "x").error().text() ==
                      "Zarn cannot restore settings of type 'registry' on this system.";
  // Ends the child at once, without destructors or exit handlers, and hands the outcome to the
  // parent as its exit code.
  std::_Exit(ok ? 0 : 1);
}

TEST(SavedSettings, FillTheRecoveryEnginesSeam) {
  // The statement runs in a child process, so the seam stays unfilled for the other tests in this
  // program.
  EXPECT_EXIT(install_and_read_back(), ::testing::ExitedWithCode(0), "");
}

TEST(SavedSettings, AMissingProgramIsAnErrorNotACrash) {
  // The program cannot be started at all here, which is different from one that starts and exits
  // with an error. That too must come back as an error text naming the program.
  proc::SystemRunner real;  // no macOS programs on this machine
  auto read = read_setting(real, "dns", "Wi-Fi");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().text().starts_with("Could not run networksetup: "))
      << read.error().text();
}

}  // namespace
}  // namespace zarn::platform::macos::settings
