/*
 * Checks the elevation helpers through their public functions, with settings served from a map
 * instead of the real environment. Tables of cases cover the accepted modes and the plans that
 * need elevation, and the wording tests compare notes and errors in full or by their start and
 * end. The last test runs adopt_done against a temporary quarantine and reads the files back, so
 * it covers the import as well as the returned records.
 */
#include "app/change_safety/win_elevation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "app/change_safety/quarantine.hpp"
#include "zarn-tools/contract/winpaths.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::win_elevation {
namespace {

using tools::FileFingerprint;
using tools::Recovery;
using tools::RecoveryPlan;

// The map is moved into the lambda, so the returned lookup owns its data. A missing name gives
// nullopt, which is not the same as a name set to empty text.
env::Lookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, ModeAndBounds) {
  auto d = Settings::defaults();
  EXPECT_EQ(d.mode, "prompt");
  EXPECT_EQ(d.connect_timeout_seconds, 20u);
  EXPECT_EQ(d.request_max_bytes, 65536u);
  EXPECT_EQ(d.exit_grace_seconds, 5u);

  // Blank text must act like an unset variable and give the default, and capitals must not be
  // accepted.
  struct Case {
    const char* mode;
    const char* want_mode;  // nullptr: refused
  } modes[] = {{"", "prompt"},       {"   ", "prompt"}, {" off ", "off"},
               {"prompt", "prompt"}, {"Off", nullptr},  {"yes", nullptr}};
  for (const auto& c : modes) {
    // The rows share the same assertions, so the trace tells which mode failed.
    SCOPED_TRACE(c.mode);
    auto s = Settings::from_getter(lookup_of({{"ZARN_WIN_ELEVATION", c.mode}}));
    if (c.want_mode != nullptr) {
      // ASSERT ends the test here on an error, because the next line reads the value.
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ(s->mode, c.want_mode);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), std::string("ZARN_WIN_ELEVATION must be \"prompt\" or \"off\" (got \"") +
                               c.mode + "\")");
    }
  }

  // 1 is just below the lowest accepted value, 2. The message has to give the range and quote the
  // raw text.
  auto low =
      Settings::from_getter(lookup_of({{"ZARN_WIN_ELEVATION_CONNECT_TIMEOUT_SECONDS", "1"}}));
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error(),
            "ZARN_WIN_ELEVATION_CONNECT_TIMEOUT_SECONDS must be a whole number from 2 to 120 (got "
            "\"1\")");

  // 61 is just above the limit of 60. The mode is read before the numbers, so its message must
  // come first in the joined text.
  auto both = Settings::from_getter(
      lookup_of({{"ZARN_WIN_ELEVATION", "yes"}, {"ZARN_WIN_ELEVATION_EXIT_GRACE_SECONDS", "61"}}));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(),
            "ZARN_WIN_ELEVATION must be \"prompt\" or \"off\" (got \"yes\"); "
            "ZARN_WIN_ELEVATION_EXIT_GRACE_SECONDS must be a whole number from 1 to 60 (got "
            "\"61\")");
}

TEST(Notes, ManualStepsAndLanguage) {
  // Steps made only of spaces and a line break trim to nothing, so this note has no manual part
  // and serves as the base for the Spanish one.
  const std::string declined_en = declined_note("en", "  \n ");
  EXPECT_TRUE(declined_en.starts_with("Action declined at the Windows prompt: "));
  EXPECT_TRUE(declined_en.ends_with("and give the manual steps once."));
  EXPECT_EQ(
      declined_note("es", "Open Settings."),
      declined_en + " Answer in Spanish (Español) from here on. Manual steps: Open Settings.");
  // With empty steps the language sentence must be the last thing in the note.
  EXPECT_TRUE(declined_note("zh-Hans", "").ends_with(" Answer in Chinese (中文) from here on."));

  // The steps are padded with spaces to show the trimming, and the reason is the same text that
  // SwitchedOff gives.
  EXPECT_EQ(not_run_note("administrator steps are switched off", " Open the panel. "),
            "Not run: Zarn could not run this step as administrator (administrator steps are "
            "switched off), so nothing was changed. Do not try another way (no runas or similar "
            "helper, no `sc`, `net` or PowerShell variant of the same change) and do not ask for "
            "another approval for it. Mention this skipped step once in your final message, in the "
            "user's language, and carry on with every other step that does not need administrator "
            "rights. Manual steps: Open the panel.");
  EXPECT_TRUE(partly_done_note("x", "").starts_with(
      "The step may be partly done: Zarn sent it to the administrator helper but did not get a "
      "clear answer (x). "));
}

TEST(ElevateError, Texts) {
  EXPECT_EQ(ElevateError{ElevateError::SwitchedOff{}}.text(),
            "administrator steps are switched off");
  // The comma inside the braces would split the macro argument, hence the extra parentheses.
  EXPECT_EQ((ElevateError{ElevateError::Refused{"E1", "no"}}.text()),
            "the administrator helper refused (E1): no");
  EXPECT_EQ(ElevateError{ElevateError::CouldNotStart{"gone"}}.text(),
            "the administrator helper could not start: gone");
  EXPECT_EQ(to_string(AdminPrompt::Consent), "consent");
  EXPECT_EQ(to_string(AdminPrompt::Credentials), "credentials");
}

TEST(NoRunner, RefusesEveryElevatedStep) {
  NoRunner runner;
  auto tool = runner.run_tool("mac_set_dns", json::Value::object());
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error().text(), "administrator steps are switched off");
  // A complete plan with a backup at hand is refused just like the tool call above.
  auto undo = runner.run_recovery(RecoveryPlan{RecoveryPlan::RestoreQuarantined{"q", "/a"}},
                                  Backup::from_entry("q", "{}", "x"));
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error().text(), "administrator steps are switched off");
}

TEST(PlanNeedsElevation, SystemSettingsAndTheProtectedFile) {
  // Built from the system directory, while the hosts_restore row spells its path by hand. The
  // check of that directory after the loop confirms that the two belong together.
  const std::string hosts = tools::winpaths::system_directory() + "\\drivers\\etc\\hosts";
  const FileFingerprint fp{1, 1, false};
  // The last three rows name the protected path in other plan kinds and still expect false, since
  // only RestoreFile has its path compared. The hosts_restore row mixes slashes, capitals and a
  // trailing separator.
  struct Case {
    const char* name;
    RecoveryPlan plan;
    bool want;
  } cases[] = {
      {"dns", {RecoveryPlan::SetValue{"dns", "Wi-Fi", nullptr, nullptr}}, true},
      {"time_sync", {RecoveryPlan::SetValue{"time_sync", "k", 1, 2}}, true},
      {"printer_state", {RecoveryPlan::SetValue{"printer_state", "k", 1, 2}}, true},
      {"service_startup", {RecoveryPlan::SetValue{"service_startup", "k", 1, 2}}, true},
      {"dns_capitals", {RecoveryPlan::SetValue{"DNS", "Wi-Fi", nullptr, nullptr}}, false},
      {"defaults_domain", {RecoveryPlan::SetValue{"com.apple.dock", "k", 1, 2}}, false},
      {"hosts_restore",
       {RecoveryPlan::RestoreFile{"q", "c:/windows/SYSTEM32/drivers/etc/hosts/", fp}},
       true},
      {"other_restore", {RecoveryPlan::RestoreFile{"q", "C:\\notes.txt", fp}}, false},
      {"move_back", {RecoveryPlan::MoveBack{hosts, hosts, fp}}, false},
      {"restore_quarantined", {RecoveryPlan::RestoreQuarantined{"q", hosts}}, false},
      {"remove_created", {RecoveryPlan::RemoveCreated{hosts, fp}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_needs_elevation(c.plan, hosts), c.want);
  }
  EXPECT_EQ(tools::winpaths::system_directory(), "C:\\Windows\\System32");
  // One differing letter must keep two paths apart, whatever the normalising does.
  EXPECT_FALSE(same_path("C:\\Windows\\hosts", "C:\\Windows\\hostz"));
}

TEST(AdoptDone, ImportsTheSavedCopiesIntoTheQuarantine) {
  fixtures::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "quarantine";
  const FileFingerprint fp{3, 9, false};
  // Only the parts that adopt_done may alter vary between the records: `after` and the recovery.
  auto change = [&](json::Value after, Recovery recovery) {
    tools::ChangeRecord c;
    c.description = "changed";
    c.target = tools::ChangeTarget{tools::ChangeTarget::File{"C:\\x"}};
    c.action = tools::ChangeAction::Written;
    c.after = std::move(after);
    c.recovery = std::move(recovery);
    return c;
  };
  auto restore = [&](const std::string& id) {
    return Recovery::automatic(RecoveryPlan{RecoveryPlan::RestoreFile{id, "C:\\x", fp}});
  };
  // The size of 5 is the length of "saved", the content stored for q1.
  auto meta = [](const std::string& id) {
    safety::quarantine::QuarantineEntry e;
    e.id = id;
    e.original_path = "C:\\x";
    e.size_bytes = 5;
    e.created_at = "2026-01-02T03:04:05+00:00";
    return e.to_json_text();
  };
  const std::string q1 = "0b6f0d5e-1f2a-4b3c-8d4e-5f6a7b8c9d01";
  const std::string q2 = "0b6f0d5e-1f2a-4b3c-8d4e-5f6a7b8c9d02";
  const std::string q3 = "0b6f0d5e-1f2a-4b3c-8d4e-5f6a7b8c9d03";
  const std::string q4 = "0b6f0d5e-1f2a-4b3c-8d4e-5f6a7b8c9d04";
  // The five changes cover one import that works, three undos that lose their copy for different
  // reasons, and one that was guided from the start.
  ElevatedToolResult done;
  done.result.output = "ok";
  done.result.changes = {
      change(json::Value{{"path", "C:\\x"}, {"ran_as_administrator", false}}, restore(q1)),
      change(nullptr, restore(q2)),  // its backup does not decode
      change("text", restore(q3)),   // no backup at all
      change(json::Value::array(), Recovery::guided()),
      change(nullptr, restore(q4)),  // the metadata names another entry: refused
  };
  // The second backup is built directly because from_entry would encode its text and make it
  // decodable. The last one does decode, so it is the id q1 in its metadata that must stop the
  // import under q4.
  done.backups = {Backup::from_entry(q1, meta(q1), "saved"), Backup{q2, meta(q2), "not base64!"},
                  Backup::from_entry(q4, meta(q1), "x")};
  auto result = adopt_done(std::move(done), root);
  ASSERT_EQ(result.changes.size(), 5u);
  EXPECT_EQ(result.output, "ok");
  EXPECT_EQ(json::dump(result.changes[0].after), R"({"path":"C:\\x","ran_as_administrator":true})");
  // The whole recovery is compared: after a good import the undo must come back unchanged.
  EXPECT_EQ(result.changes[0].recovery, restore(q1));
  EXPECT_EQ(json::dump(result.changes[1].after), R"({"ran_as_administrator":true})");
  EXPECT_EQ(result.changes[1].recovery.kind(), "guided");
  EXPECT_EQ(json::dump(result.changes[2].after), R"("text")");
  EXPECT_EQ(result.changes[2].recovery.kind(), "guided");
  EXPECT_EQ(json::dump(result.changes[3].after), "[]");
  EXPECT_EQ(result.changes[4].recovery.kind(), "guided");

  // The one imported copy is a complete entry the recovery engine can read.
  auto read = safety::quarantine::read_meta(root, q1);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->original_path, "C:\\x");
  // Opened as binary so that the bytes are compared exactly as stored.
  std::ifstream item(root / q1 / "item", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(item)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "saved");
  // The q2 copy fails before import_entry is called and the q4 copy inside it; neither may leave a
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(root / q2));
  EXPECT_FALSE(std::filesystem::exists(root / q4));
}

}  // namespace
}  // namespace zarn::win_elevation
