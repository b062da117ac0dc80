/*
 * Drives the engine against real files, a real Trash inside a temporary home and an in-memory
 * journal, with settings held in a map. The usual course is to create an item, let the Trash, the
 * quarantine or PreWrite produce a genuine plan, disturb the world, run the plan and compare the
 * message. Refusals are checked for what they leave behind as well as for their code, and several
 * tests then let the same plan succeed. The fixture gives each test its own item folder, so
 * quarantine contents and leftovers do not mix.
 */
#include "app/change_safety/recovery.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/change_safety/pre_write.hpp"
#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/testing/trash_home.hpp"
#include "app/change_safety/trash_backend.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/testing/temp_dir.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::safety::recovery {
namespace {
namespace fs = std::filesystem;
using message::RecoveryMessage;
using tools::FileFingerprint;
using tools::Recovery;
using tools::RecoveryPlan;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next fingerprint or read. An existing file is truncated, which lets tests use this for edits
// too.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Brings success and refusal to one type, so a single comparison covers code and parameters, and
// an unexpected success shows up as a mismatch.
RecoveryMessage message_of(const Result<Outcome>& r) {
  return r ? r->message : RecoveryMessage::from_error(r.error());
}

// EXPECT instead of ASSERT, because ASSERT returns without a value and only compiles in void
// functions. On failure an empty fingerprint keeps the test running.
FileFingerprint print_of(const fs::path& p) {
  auto fp = FileFingerprint::of(p);
  EXPECT_TRUE(fp) << p;
  return fp ? *fp : FileFingerprint{};
}

// Settings as the settings tools will hold them, inline.
class FakeSettings final : public SettingBackend {
 public:
  std::map<std::string, json::Value> values;  // "domain|key" -> value
  Result<json::Value> read(std::string_view domain, std::string_view key) override {
    auto it = values.find(std::string(domain) + "|" + std::string(key));
    // An unknown key is an error, while write creates it; a test has to seed a value before a plan
    // can match.
    if (it == values.end()) return fail("no such setting");
    return it->second;
  }
  Result<void> write(std::string_view domain, std::string_view key,
                     const json::Value& value) override {
    values[std::string(domain) + "|" + std::string(key)] = value;
    return {};
  }
};

// Items under the temporary home, on the file system of its Trash, so the
// real Trash takes them by rename as it does for a user's documents.
class RecoveryEngine : public ::testing::Test {
 protected:
  // Declared before root, whose initialiser uses it; members are initialised in declaration order.
  fs::path items = trash_tool::testing::trash_home() / "recovery-items" / uuid_dir();
  fs::path root = items / "quarantine";
  FakeSettings settings;

  // The process id keeps parallel test processes apart, the counter keeps the tests of one process
  // apart.
  static std::string uuid_dir() {
    static int n = 0;
    return std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(items, ec);
  }

  // The plan the Trash tool records for an item it moved.
  RecoveryPlan trash(const fs::path& item) {
    auto moved = trash_tool::NativeTrash().trash(item);
    EXPECT_TRUE(moved && moved->path);
    // The fallback avoids reading an empty result after a failed move; the test then goes on and
    // reports normally. The fingerprint is taken at the new place, after the move, because
    // move_back compares that item with it.
    const fs::path now = moved && moved->path ? fs::path(*moved->path) : fs::path("/missing");
    return RecoveryPlan{RecoveryPlan::MoveBack{now.string(), item.string(), print_of(now)}};
  }

  Result<Outcome> run(const RecoveryPlan& plan) { return execute_plan(root, plan, settings); }
};

TEST_F(RecoveryEngine, PutsAnItemBackFromTheRealTrashAndRecordsTheUndoOnce) {
  auto db = journal::testing::memory_journal();
  const fs::path doc = items / "docs/report.txt";
  write(doc, "quarterly numbers");
  const RecoveryPlan plan = trash(doc);
  const auto& mb = std::get<RecoveryPlan::MoveBack>(plan.value);
  // Built by hand and not with trash_info_record, so a mistake in that helper cannot hide itself.
  const fs::path info = fs::path(mb.current_path).parent_path().parent_path() / "info" /
                        (fs::path(mb.current_path).filename().string() + ".trashinfo");
  // The record has to exist beforehand, otherwise its absence after the restore would prove
  // nothing.
  ASSERT_TRUE(fs::exists(info));

  tools::ChangeRecord change{"Moved '" + doc.string() + "' to the Trash",
                             tools::ChangeTarget{tools::ChangeTarget::File{doc.string()}},
                             tools::ChangeAction::Moved,
                             nullptr,
                             nullptr,
                             Recovery::automatic(plan)};
  auto id = journal::changes::record_change(db, "s1", "move_to_trash", change);
  ASSERT_TRUE(id);

  // From here the three engine calls run in their required order. The plan comes from the journal
  // row, not from the local variable, so storing and reading it back is covered too.
  auto prepared = recover_prepare(db, "s1", *id);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto outcome = execute_plan(root, prepared->plan, settings);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(fixtures::read_file(doc), "quarterly numbers");
  EXPECT_FALSE(fs::exists(mb.current_path));
  EXPECT_FALSE(fs::exists(info)) << "the Trash keeps no record of an item it no longer holds";
  EXPECT_TRUE(json::equal(outcome->before, json::Value{{"location", "trash"}}));
  EXPECT_TRUE(json::equal(outcome->after, json::Value{{"path", doc.string()}}));

  auto said = recover_finish(db, "s1", *id, prepared->description, *outcome);
  ASSERT_TRUE(said) << said.error().text();
  EXPECT_EQ(*said, RecoveryMessage::make("moved_back").with("path", doc));

  auto changes = journal::changes::get_changes(db, "s1");
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].recovery_note, said->to_json());
  EXPECT_TRUE((*changes)[0].recovered_at);
  const auto& undo = (*changes)[1];
  EXPECT_EQ(undo.tool_name, "recovery");
  EXPECT_EQ(undo.description, "Restored: " + change.description);
  EXPECT_EQ(undo.recovery, Recovery::none("restored_earlier"));
  EXPECT_EQ(undo.target, (tools::ChangeTarget{tools::ChangeTarget::File{doc.string()}}));

  struct Again {
    std::string_view session, change, code;
  };
  // The change is restored by now, so the s2 case also shows that the session is checked before
  // the restored state. The undo row itself is refused because it was recorded with
  // Recovery::none.
  for (const Again& a :
       {Again{"s1", *id, "already_restored"}, Again{"s1", undo.id, "not_auto_recoverable"},
        Again{"s2", *id, "wrong_session"},
        Again{"s1", "6f1c8d2e-0000-4000-8000-000000000000", "change_not_found"}}) {
    SCOPED_TRACE(a.code);
    auto r = recover_prepare(db, a.session, a.change);
    ASSERT_FALSE(r);
    EXPECT_EQ(RecoveryMessage::from_error(r.error()), RecoveryMessage::make(a.code));
  }
}

TEST_F(RecoveryEngine, MoveBackRefusesWhenTheWorldChangedAndLosesNothing) {
  struct Case {
    std::string name;
    // Changes the world after the move; answers the expected message.
    std::function<RecoveryMessage(const fs::path& doc, const fs::path& trashed)> change;
  };
  // Three cases give item_changed for different reasons: grew_in_the_trash goes from 12 to 21
  // bytes, touched_in_the_trash keeps its 12 bytes and shifts only the time by 5 seconds, and
  // became_a_folder changes the kind. The others remove the item, fill its old place or delete the
  // folder it came from.
  const std::vector<Case> cases = {
      {"emptied_from_trash",
       [](const fs::path& doc, const fs::path& trashed) {
         fs::remove(trashed);
         return RecoveryMessage::make("item_missing_trash").with("path", doc);
       }},
      {"grew_in_the_trash",
       [](const fs::path& doc, const fs::path& trashed) {
         std::ofstream(trashed, std::ios::app) << " and more";
         return RecoveryMessage::make("item_changed").with("path", doc);
       }},
      {"touched_in_the_trash",
       [](const fs::path& doc, const fs::path& trashed) {
         fs::last_write_time(trashed, fs::last_write_time(trashed) + std::chrono::seconds(5));
         return RecoveryMessage::make("item_changed").with("path", doc);
       }},
      {"became_a_folder",
       [](const fs::path& doc, const fs::path& trashed) {
         fs::remove(trashed);
         fs::create_directory(trashed);
         return RecoveryMessage::make("item_changed").with("path", doc);
       }},
      {"place_taken_again",
       [](const fs::path& doc, const fs::path&) {
         write(doc, "a new report the user wrote");
         return RecoveryMessage::make("destination_occupied").with("path", doc);
       }},
      {"folder_deleted",
       [](const fs::path& doc, const fs::path&) {
         fs::remove_all(doc.parent_path());
         return RecoveryMessage::make("folder_missing").with("path", doc.parent_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path doc = items / c.name / "report.txt";
    write(doc, "the original");
    const RecoveryPlan plan = trash(doc);
    const fs::path trashed = std::get<RecoveryPlan::MoveBack>(plan.value).current_path;
    const RecoveryMessage want = c.change(doc, trashed);
    // Read after the disturbance and before the run: this is the state a refusal has to leave.
    // Empty text marks a side that is absent or a folder, and its comparison is skipped.
    const std::string before_doc = fs::exists(doc) ? fixtures::read_file(doc) : "";
    const std::string before_trashed =
        fs::is_regular_file(trashed) ? fixtures::read_file(trashed) : "";

    EXPECT_EQ(message_of(run(plan)), want);
    if (!before_doc.empty()) EXPECT_EQ(fixtures::read_file(doc), before_doc);
    if (!before_trashed.empty()) EXPECT_EQ(fixtures::read_file(trashed), before_trashed);
  }
}

TEST_F(RecoveryEngine, MoveBackReadsItsPathsBeforeTouchingAnything) {
  // This file stays at the original path throughout. Had the destination been tested first, the
  // two missing-item cases would answer destination_occupied.
  const fs::path fp_src = items / "x.txt";
  write(fp_src, "x");
  const FileFingerprint fp = print_of(fp_src);
  const std::string home = trash_tool::testing::trash_home().string();
  struct Case {
    std::string name, current, original;
    RecoveryMessage want;
  };
  // The first two cases are refused by the path checks alone.
  // protected_current_before_bad_original breaks both rules at once, and the current path is the
  // one reported because it is checked first. In recycle_bin_emptied the message names the
  // original path, in moved_elsewhere the current one, since only the former lies in a Trash.
  const std::vector<Case> cases = {
      {"relative_current", "Trash/x.txt", fp_src.string(),
       RecoveryMessage::make("path_not_absolute").with("path", "Trash/x.txt")},
      {"protected_current_before_bad_original", home + "/.ssh/id_rsa", "relative",
       RecoveryMessage::make("protected_path")},
      {"recycle_bin_emptied", "/mnt/c/$Recycle.Bin/S-1-5-21/$R1X2.txt", fp_src.string(),
       RecoveryMessage::make("item_missing_recycle_bin").with("path", fp_src)},
      {"moved_elsewhere", (items / "gone.txt").string(), fp_src.string(),
       RecoveryMessage::make("item_missing").with("path", items / "gone.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryPlan plan{RecoveryPlan::MoveBack{c.current, c.original, fp}};
    auto got = message_of(run(plan));
    // The label's wording belongs to the list of protected places, so only its presence is
    // checked.
    if (c.want.code == "protected_path") {
      EXPECT_EQ(got.code, "protected_path");
      EXPECT_EQ(got.params.count("label"), 1u);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // An app cache folder the app rebuilt: nothing lost, the old copy stays.
  const fs::path cache = items / "Library/Caches/com.example.app";
  // The folder goes to the Trash as a whole and the second write recreates it. The message is
  // destination_rebuilt because the path contains /Library/Caches/, compared without regard to
  // case.
  write(cache / "db", "old cache");
  const RecoveryPlan plan = trash(cache);
  write(cache / "db", "rebuilt cache");
  EXPECT_EQ(message_of(run(plan)),
            RecoveryMessage::make("destination_rebuilt").with("path", cache));
  EXPECT_EQ(fixtures::read_file(cache / "db"), "rebuilt cache");
  EXPECT_EQ(fixtures::read_file(
                fs::path(std::get<RecoveryPlan::MoveBack>(plan.value).current_path) / "db"),
            "old cache");
}

TEST_F(RecoveryEngine, RestoreQuarantinedPutsBackOnlyIntoAnEmptyPlace) {
  const fs::path doc = items / "notes/todo.md";
  write(doc, "buy milk");
  // take_in moves the file away, so the place is empty again and the write below stands for a file
  // created meanwhile.
  auto entry = quarantine::take_in(root, doc);
  ASSERT_TRUE(entry) << entry.error().text();
  const RecoveryPlan plan{RecoveryPlan::RestoreQuarantined{entry->id, doc.string()}};

  // A file that reappeared meanwhile is kept, and so is the saved copy.
  write(doc, "written since");
  EXPECT_EQ(message_of(run(plan)), RecoveryMessage::make("destination_occupied").with("path", doc));
  EXPECT_EQ(fixtures::read_file(doc), "written since");
  EXPECT_EQ(fixtures::read_file(root / entry->id / "item"), "buy milk");

  fs::remove(doc);
  auto done = run(plan);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->message, RecoveryMessage::make("restored").with("path", doc));
  EXPECT_EQ(fixtures::read_file(doc), "buy milk");
  EXPECT_FALSE(fs::exists(root / entry->id));
  EXPECT_TRUE(json::equal(done->before, json::Value{{"location", "Zarn's saved copies"}}));
}

TEST_F(RecoveryEngine, RestoreFileWritesTheSavedCopyBackOnlyOverTheFileZarnWrote) {
  const fs::path doc = items / "hosts.txt";
  write(doc, "old contents");
  // The order matters: capture_in saves the old contents before the write, and recovery() is
  // called after it, so that the plan's fingerprint describes what the tool wrote.
  auto pw = quarantine::PreWrite::capture_in(root, doc.string());
  ASSERT_TRUE(pw) << pw.error().text();
  write(doc, "what the tool wrote");
  const Recovery rec = pw->recovery();
  const RecoveryPlan plan = std::get<Recovery::Auto>(rec.value).plan;

  // Edited by the user after the tool: refused, the user's edit stays.
  const auto written_time = fs::last_write_time(doc);
  write(doc, "what the tool wroteX");
  EXPECT_EQ(message_of(run(plan)).code, "file_changed_overwrite");
  EXPECT_EQ(fixtures::read_file(doc), "what the tool wroteX");
  // Same bytes again but one second later: the time alone is enough for a refusal.
  write(doc, "what the tool wrote");
  fs::last_write_time(doc, written_time + std::chrono::seconds(1));
  EXPECT_EQ(message_of(run(plan)).code, "file_changed_overwrite");
  EXPECT_EQ(fixtures::read_file(doc), "what the tool wrote");

  fs::last_write_time(doc, written_time);
  auto done = run(plan);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->message, RecoveryMessage::make("restored_file").with("path", doc));
  EXPECT_EQ(fixtures::read_file(doc), "old contents");
  // 19 is the length of the replaced text, "what the tool wrote", and not of the 12 bytes that
  // come back.
  EXPECT_TRUE(json::equal(done->before, json::Value{{"size", 19}}));
  EXPECT_EQ(done->action, tools::ChangeAction::Written);
}

TEST_F(RecoveryEngine, RemoveCreatedKeepsTheFileInTheSavedCopies) {
  const fs::path made = items / "new/created.txt";
  // Nothing exists at the path during capture, so the plan becomes RemoveCreated, not RestoreFile.
  auto pw = quarantine::PreWrite::capture_in(root, made.string());
  ASSERT_TRUE(pw);
  write(made, "fresh");
  const RecoveryPlan plan = std::get<Recovery::Auto>(pw->recovery().value).plan;

  // 18 bytes against the recorded 5, so the removal is refused and the edit stays.
  write(made, "fresh, then edited");
  EXPECT_EQ(message_of(run(plan)), RecoveryMessage::make("file_changed_remove"));
  EXPECT_EQ(fixtures::read_file(made), "fresh, then edited");

  write(made, "fresh");
  // Writing the file again gave it a new time. The recorded one is in whole Unix seconds and is
  // converted to the file clock, whose epoch may differ.
  const auto when = std::get<RecoveryPlan::RemoveCreated>(plan.value).expected.mtime_unix;
  fs::last_write_time(made, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(when))));
  auto done = run(plan);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->message, RecoveryMessage::make("removed_created").with("path", made));
  EXPECT_FALSE(fs::exists(made));
  // The outcome does not carry the id of the saved copy, so the quarantine is searched for the
  // contents instead.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(root))
    kept = kept ||
           (fs::exists(e.path() / "item") && fixtures::read_file(e.path() / "item") == "fresh");
  EXPECT_TRUE(kept) << "the removed file stays in the saved copies";

  EXPECT_EQ(message_of(run(plan)), RecoveryMessage::make("file_missing").with("path", made));
}

TEST_F(RecoveryEngine, SetValueWritesBackOnlyAnUnchangedSetting) {
  auto plan = [](std::string domain, json::Value expected) {
    return RecoveryPlan{RecoveryPlan::SetValue{std::move(domain), "com.apple.dock autohide",
                                               json::Value(false), std::move(expected)}};
  };
  settings.values["defaults|com.apple.dock autohide"] = json::Value(1);
  auto done = run(plan("defaults", json::Value(1)));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->message,
            RecoveryMessage::make("restored_setting").with("key", "com.apple.dock autohide"));
  EXPECT_TRUE(json::equal(settings.values["defaults|com.apple.dock autohide"], json::Value(false)));
  EXPECT_EQ(
      done->target,
      (tools::ChangeTarget{tools::ChangeTarget::Setting{"defaults", "com.apple.dock autohide"}}));

  // Numerically equal to the expected 1, yet refused: the number type is part of the comparison.
  settings.values["defaults|com.apple.dock autohide"] = json::Value(1.0);
  EXPECT_EQ(message_of(run(plan("defaults", json::Value(1)))),
            RecoveryMessage::make("setting_changed"));
  EXPECT_TRUE(json::equal(settings.values["defaults|com.apple.dock autohide"], json::Value(1.0)));
  // Domain names are case-sensitive, and the refusal comes before the back end is read.
  EXPECT_EQ(message_of(run(plan("DNS", json::Value(1)))),
            RecoveryMessage::make("unknown_domain").with("domain", "DNS"));

  // Until the settings tools install their access, every domain is refused
  // by the native back end with its own sentence.
  NativeBackend native;
  // Works only while nothing in this test process has called install_settings_access, because an
  // installed access stays for good.
  auto refused = execute_plan(root, plan("registry", json::Value(1)), native);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      RecoveryMessage::from_error(refused.error()),
      RecoveryMessage::failed("Zarn cannot restore settings of type 'registry' on this system."));
}

TEST_F(RecoveryEngine, ConfirmPresentGivesUpAfterItsSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto r = confirm_present(items / "never", 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(RecoveryMessage::from_error(r.error()),
            RecoveryMessage::make("restore_unconfirmed").with("path", items / "never"));
  // Only a lower bound is checked; an upper one could fail on a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(1));
  write(items / "there", "");
  EXPECT_TRUE(confirm_present(items / "there", 1));
}

TEST_F(RecoveryEngine, FinishWritesBothRowsOrNeither) {
  auto db = journal::testing::memory_journal();
  // The guided recovery does not matter here: recover_prepare would refuse it, but recover_finish
  // does not look at it.
  tools::ChangeRecord change{"Wrote a note",
                             tools::ChangeTarget{tools::ChangeTarget::File{"/n"}},
                             tools::ChangeAction::Written,
                             nullptr,
                             nullptr,
                             Recovery::guided()};
  auto id = journal::changes::record_change(db, "s", "write_knowledge", change);
  ASSERT_TRUE(id);
  // Installed after the first row is in. Marking the change still works, then the insert of the
  // undo row aborts, which places the failure exactly between the two writes.
  ASSERT_TRUE(db.exec_batch(
      "CREATE TRIGGER no_more BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END;"));
  Outcome outcome{RecoveryMessage::make("removed_created").with("path", "/n"),
                  tools::ChangeTarget{tools::ChangeTarget::File{"/n"}}, nullptr, nullptr,
                  tools::ChangeAction::Deleted};
  auto r = recover_finish(db, "s", *id, "Wrote a note", outcome);
  ASSERT_FALSE(r);
  EXPECT_EQ(RecoveryMessage::from_error(r.error()).code, "restore_failed");
  auto row = journal::changes::get_change(db, *id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->recovered_at) << "the mark was rolled back with the failed record";
}

TEST(RecoveryHelpers, PlacesOfTheTrashAndOfCaches) {
  const std::string home_trash = trash_tool::home_trash_dir().string();
  struct Case {
    std::string path;
    bool trash;
  };
  // The cases cover the dotted names on their own, a volume Trash with a user id, the home Trash
  // and, as a counter-example, a folder plainly named Trash. None of these paths has to exist,
  // since in_trash looks at names only.
  for (const Case& c :
       {Case{"/Users/ann/.Trash/a.txt", true}, Case{"/Volumes/USB/.Trashes/501/a", true},
        Case{"/mnt/d/$Recycle.Bin/S-1/$Rabc.txt", true},
        Case{"/media/usb/.Trash-1000/files/a", true}, Case{home_trash + "/files/a.txt", true},
        Case{"/home/ann/Trash/a.txt", false}, Case{"/home/ann/Documents/a.txt", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(in_trash(c.path), c.trash);
  }
  EXPECT_TRUE(is_cache_location("/Users/ann/Library/CACHES/x"));
  EXPECT_TRUE(is_cache_location("C:\\Users\\ann\\AppData\\Local\\x"));
  // No slash follows Caches, so the folder itself does not count.
  EXPECT_FALSE(is_cache_location("/Users/ann/Library/Caches"));

  EXPECT_EQ(recycle_bin_record("/mnt/c/$Recycle.Bin/S-1-5/$RAB12.txt"),
            fs::path("/mnt/c/$Recycle.Bin/S-1-5/$IAB12.txt"));
  EXPECT_FALSE(recycle_bin_record("/mnt/c/$Recycle.Bin/S-1-5/AB12.txt"));
  EXPECT_FALSE(recycle_bin_record("/mnt/c/$Recycle.Bin2/S-1-5/$RAB12.txt"));
  EXPECT_EQ(target_for("/a/b", true), (tools::ChangeTarget{tools::ChangeTarget::Dir{"/a/b"}}));
}

}  // namespace
}  // namespace zarn::safety::recovery
