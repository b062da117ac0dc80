/*
 * Takes MoveToTrash through the approval flow against a test home: ask for the safety tier,
 * prepare the approval, merge the plan's additions into the input, then execute. The results are
 * judged by the exact answer texts, the change records and what is left on disk, and two tests
 * also run a record's undo to prove that the item comes back. Moves go to the real Trash unless a
 * scripted back end answers instead, and slow or crowded file systems stand in where measuring has
 * to fail. The fixture gives each test its own numbered folder under a home they share, so
 * whatever a test writes outside that folder can reach the next one.
 */
#include "app/change_safety/move_to_trash.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/change_safety/recovery.hpp"
#include "app/change_safety/testing/trash_home.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::trash_tool {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::RecoveryPlan;

// A back end that answers from a script, call by call: "trash" forwards to
// the real Trash, "throw" fails the worker, the others are refusals.
class ScriptedBackend final : public TrashBackend {
 public:
  // Holds one word for each expected call. A call beyond the end of the script makes at() throw,
  // so a surplus move shows up as a failed worker and not as a silent success.
  explicit ScriptedBackend(std::vector<std::string> script) : script_(std::move(script)) {}
  std::expected<Trashed, TrashError> trash(const fs::path& path) const override {
    // Steps are used up in call order, whatever the path, so a script has to follow the order in
    // which the tool reaches its items. An item the tool drops before the move uses no step.
    const std::string step = script_.at(calls_++);
    if (step == "trash") return NativeTrash().trash(path);
    if (step == "trash_untold") {  // moved for real, but no place reported
      auto done = NativeTrash().trash(path);
      // An empty Trashed leaves the record without a place to move back from, which makes its
      // recovery "guided" and not "auto". A real failure is passed on unchanged.
      if (done) return Trashed{};
      return done;
    }
    // Leaves as an exception and not as a TrashError, so it tests the worker-failure path: an
    // error from execute for a single path, one more uncounted move within a list.
    if (step == "throw") throw std::runtime_error("worker lost");
    if (step == "permission")
      return std::unexpected(TrashError{TrashError::Kind::PermissionDenied, ""});
    if (step == "no_trash") return std::unexpected(TrashError{TrashError::Kind::CannotRecycle, ""});
    // Any other word ends here, including the "other" that scripts use.
    return std::unexpected(TrashError{TrashError::Kind::Other, "device busy"});
  }

 private:
  std::vector<std::string> script_;
  // Mutable because trash() is const, and atomic so that the count holds when the move runs on
  // another thread.
  mutable std::atomic<std::size_t> calls_{0};
};

// The real file system, with every look-up under one folder made slow.
class SlowFs final : public walk::Fs {
 public:
  // Listing stays fast; only meta() is delayed, so the time goes into measuring.
  Result<std::vector<fs::path>> list(const fs::path& dir) const override {
    return walk::RealFs().list(dir);
  }
  Result<walk::Meta> meta(const fs::path& path) const override {
    // One look-up takes 300 ms, six times the 50 ms budget its test sets, so even a single file
    // cannot be measured in time.
    std::this_thread::sleep_for(300ms);
    return walk::RealFs().meta(path);
  }
};

// A folder the file system claims holds far more entries than any budget.
class CrowdedFs final : public walk::Fs {
 public:
  // Has to be set before use and is compared exactly as written, with no normalising, so give it
  // the same spelling the walker will build.
  fs::path crowded;
  Result<std::vector<fs::path>> list(const fs::path& dir) const override {
    if (dir != crowded) return walk::RealFs().list(dir);
    std::vector<fs::path> many;
    // The names are invented and nothing is created on disk, which keeps the test quick.
    for (int i = 0; i < 60000; ++i) many.push_back(dir / ("f" + std::to_string(i)));
    return many;
  }
  Result<walk::Meta> meta(const fs::path& path) const override {
    // The invented children have no file to ask about, so each gets the same fixed answer. Only
    // direct children match; the crowded folder itself still gets its real metadata.
    if (path.parent_path() == crowded) return walk::Meta{10, 4096, false, false};
    return walk::RealFs().meta(path);
  }
};

// Sets up the folder, the files and a configured tool for each test. GoogleTest builds a new
// fixture object per test, so the members below start afresh while the counter carries on.
class MoveToTrashTool : public ::testing::Test {
 protected:
  fs::path home = testing::trash_home();
  // Uses home, so it must stay declared after it: members are initialised in declaration order.
  fs::path dir = home / "mtt" / std::to_string(++counter());

  // A function-local static outlives the fixture objects, so the numbers run 1, 2, 3 and no two
  // tests in one process share a folder.
  static int& counter() {
    static int n = 0;
    return n;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of TearDown. Only dir is
    // removed; anything a test puts elsewhere under home it must clear itself.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes a file under dir, making its parent folders, and returns the full path. The stream is a
  // temporary that closes at the end of its statement, so the content is on disk on return. The
  // default "hello" is 5 bytes, which the size totals below count on: 11 items give 55 bytes.
  fs::path item(const std::string& rel, std::string_view content = "hello") {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  MoveToTrash tool(std::shared_ptr<const TrashBackend> backend = native_backend(),
                   std::shared_ptr<const walk::Fs> fs = walk::real_fs()) {
    MoveToTrash t(std::move(backend), std::move(fs));
    // Points the tool at the test home, so that "~" and the protected main folders are worked out
    // from there and not from the account running the tests.
    t.home_override = home.string();
    // Zarn's own folders where an installed copy has them, as start-up
    // records them.
    fs::create_directories(testing::data_root());
    t.app_data_override =
        std::vector<std::string>{testing::app_data_dir().string(), testing::data_root().string()};
    return t;
  }
  // What the approval flow does before execute.
  static json::Value approved(json::Value input, const tools::ApprovalPlan& plan) {
    // Works on a copy, so the caller's input stays unapproved and can still be used to show what
    // an unasked run does. An added key replaces one of the same name.
    for (auto& [k, v] : plan.input_additions.items()) input[k] = v;
    return input;
  }
};

TEST_F(MoveToTrashTool, OneItemMovesOnlyWithItsApprovalAndComesBack) {
  const fs::path a = item("a.txt", "draft");
  auto t = tool();
  const json::Value input{{"path", a.string()}, {"reason", "The user wants the draft gone."}};
  EXPECT_EQ(t.safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
  auto plan = t.prepare_approval(input);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->note_en, "");
  EXPECT_FALSE(plan->skip_prompt);

  // The path itself is fine; what is lacking is the approved path that the plan adds, and without
  // it execute must refuse.
  auto unasked = t.execute(input);
  ASSERT_TRUE(unasked);
  EXPECT_EQ(unasked->output, "Not moved: this item was not approved, so nothing was moved.");
  EXPECT_TRUE(fs::exists(a));

  auto done = t.execute(approved(input, *plan));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->output,
            "Moved '" + a.string() +
                "' to the Trash. It can be put back with the Restore button under this change in "
                "the actions list. If the user asks to put it back, tell them to press Restore "
                "there; give manual steps only if they ask for them, and never mention Put Back. "
                "Nothing was deleted permanently.");
  EXPECT_TRUE(json::equal(done->data, json::Value{{"moved", a.string()}, {"bin", "Trash"}}));
  ASSERT_EQ(done->changes.size(), 1u);
  const auto& record = done->changes[0];
  EXPECT_EQ(record.description, "Moved '" + a.string() + "' to the Trash");
  // "draft" is 5 bytes, measured before the move.
  EXPECT_EQ(record.before["size_bytes"], 5);
  EXPECT_FALSE(fs::exists(a));

  safety::recovery::NativeBackend settings;
  // std::get throws when the record holds another kind of recovery, so this line also checks that
  // the undo is automatic.
  const auto& plan_back = std::get<tools::Recovery::Auto>(record.recovery.value).plan;
  EXPECT_EQ(fs::path(std::get<RecoveryPlan::MoveBack>(plan_back.value).current_path).parent_path(),
            testing::trash_files());
  auto back = safety::recovery::execute_plan(dir / "q", plan_back, settings);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(fixtures::read_file(a), "draft");
}

// An item in a folder the user may not change (a shared folder of another
// owner, here one of mode 0555) cannot be taken out of it: the move's own
// answer comes before the question, and nothing is asked or moved.
TEST_F(MoveToTrashTool, AnItemInAFolderTheUserCannotChangeIsAnsweredBeforeTheQuestion) {
  const fs::path a = item("shared/report.txt", "report");
  const fs::path b = item("mine.txt", "mine");
  // Taking an entry out of a folder needs write permission on the folder, not on the file, so
  // removing the write bits here is enough to block the move.
  fs::permissions(dir / "shared", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  auto t = tool();
  // Built by the same function that words a failed move, so the early answer and the late one
  // cannot drift apart.
  const std::string want =
      failure_message(TrashError{TrashError::Kind::PermissionDenied, {}}, a.string());
  {
    // Mode bits do not hold back root, so a run as root would see no refusal without this. It
    // lasts to the end of the block.
    fixtures::PlainUserRights plain;
    const json::Value one{{"path", a.string()}, {"reason", "The user wants it gone."}};
    EXPECT_EQ(t.safety_tier_for_input(one), tools::SafetyTier::ReadOnly);
    EXPECT_EQ(t.check_all(one).error(), want);
    EXPECT_FALSE(t.prepare_approval(one));
    auto answer = t.execute(one);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->output, want);
    const json::Value both{{"paths", json::Value::array({b.string(), a.string()})},
                           {"reason", "The user wants them gone."}};
    // The first item could move by itself, but one refused item makes the whole list ReadOnly.
    EXPECT_EQ(t.safety_tier_for_input(both), tools::SafetyTier::ReadOnly);
    EXPECT_NE(t.check_all(both).error().find("Zarn was not allowed to move '" + a.string()),
              std::string::npos);
  }
  // Write permission has to come back before TearDown, which could not empty the folder otherwise
  // and would leave it behind without a word.
  fs::permissions(dir / "shared", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// ".." or "." as the item's own name, with white space of any kind after
// it, names a folder above: refused before the question, nothing moves.
TEST_F(MoveToTrashTool, DotNamesAreRefusedHoweverTheyAreSpaced) {
  item("Documents/Old/draft.txt");
  auto t = tool();
  // For the item Documents/Old, "/.." names Documents and "/." names Old itself. The spaced forms,
  // one of them with a no-break space, must not slip past a comparison with the bare dots.
  for (std::string_view tail : {"/.. ", "/..\t", "/..\xC2\xA0", "/.", "/. ", "/./"}) {
    const std::string path = (dir / "Documents/Old").string() + std::string(tail);
    SCOPED_TRACE(path);
    const json::Value input{{"path", path}, {"reason", "Remove the old folder."}};
    EXPECT_EQ(t.safety_tier_for_input(input), tools::SafetyTier::ReadOnly);
    EXPECT_FALSE(t.prepare_approval(input));
    auto r = t.execute(input);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->output.starts_with("Not moved: The path must")) << r->output;
    EXPECT_TRUE(r->changes.empty());
  }
  EXPECT_EQ(fixtures::read_file(dir / "Documents/Old/draft.txt"), "hello");
}

// A folder written with a trailing "/" is recorded by its own name, so its
// undo finds the folder it goes back into; an older record that kept the
// "/" is read the same way.
TEST_F(MoveToTrashTool, AFolderGivenWithATrailingSlashComesBack) {
  item("Desktop/old-project/src/main.c", "int main;");
  const fs::path folder = dir / "Desktop/old-project";
  auto t = tool();
  const json::Value input{{"path", folder.string() + "/"}, {"reason", "Old project."}};
  // The plan is dereferenced unchecked, so this relies on the request passing its checks.
  auto done = t.execute(approved(input, *t.prepare_approval(input)));
  ASSERT_TRUE(done && done->changes.size() == 1u) << (done ? done->output : done.error().text());
  const auto& record = done->changes[0];
  EXPECT_EQ(record.target, (tools::ChangeTarget{tools::ChangeTarget::Dir{folder.string()}}));
  EXPECT_EQ(record.before["path"], folder.string());
  auto plan = std::get<RecoveryPlan::MoveBack>(
      std::get<tools::Recovery::Auto>(record.recovery.value).plan.value);
  EXPECT_EQ(plan.original_path, folder.string());
  // The folder has to be gone first, or finding it after the undo would prove nothing.
  ASSERT_FALSE(fs::exists(folder));

  safety::recovery::NativeBackend settings;
  // For a path ending in "/", parent_path() gives the folder itself and not the one it sat in. An
  // undo that used it directly would look for a parent that has been moved away.
  plan.original_path += "/";  // as records made before kept it
  auto back = safety::recovery::execute_plan(testing::data_root() / "quarantine",
                                             RecoveryPlan{plan}, settings);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(fixtures::read_file(folder / "src/main.c"), "int main;");
}

// A list refused as a whole runs unasked; its answer names the refused item
// and asks for the others alone, never that the user declined.
TEST_F(MoveToTrashTool, AListWithARefusedItemSaysWhichAndWhy) {
  const fs::path png = item("Desktop/a.png", "png");
  const fs::path journal = testing::data_root() / "journal.db";
  auto t = tool();
  // Written only after tool(), which creates the data folder; before that the stream might have
  // nowhere to write.
  std::ofstream(journal) << "db";
  const json::Value input{{"paths", {png.string(), journal.string()}}, {"reason", "Tidy up."}};
  EXPECT_EQ(t.safety_tier_for_input(input), tools::SafetyTier::ReadOnly);
  EXPECT_FALSE(t.prepare_approval(input));
  auto r = t.execute(input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output,
            "Not moved: nothing was moved, because these cannot be moved: '" + journal.string() +
                "' (That is where Zarn keeps its own records and saved copies. Zarn will not move "
                "it). Call move_to_trash again with only the others, if the user still wants them "
                "moved.");
  EXPECT_TRUE(json::equal(r->data, json::Value{{"refused", r->output}}));
  EXPECT_TRUE(fs::exists(png) && fs::exists(journal));
}

// Only items whose record has a Restore button are promised one.
TEST_F(MoveToTrashTool, ABatchPromisesRestoreOnlyWhereThereIsOne) {
  const fs::path a = item("a.txt"), b = item("b.txt"), c = item("c.txt");
  // The second step moves b.txt without telling where, so one list yields both kinds of recovery
  // and the answer has to name the exception.
  auto mixed = tool(std::make_shared<ScriptedBackend>(
      std::vector<std::string>{"trash", "trash_untold", "trash"}));
  const json::Value input{{"paths", {a.string(), b.string(), c.string()}}, {"reason", "r"}};
  auto r = mixed.execute(approved(input, *mixed.prepare_approval(input)));
  ASSERT_TRUE(r && r->changes.size() == 3u);
  EXPECT_EQ(r->changes[1].recovery.kind(), "guided");
  EXPECT_EQ(r->output,
            "Moved 3 items to the Trash (about 0.0 MB): a.txt, b.txt, c.txt. Each one has its own "
            "Restore button in the actions list except b.txt, which has none: if the user asks to "
            "undo that one, give the click-by-click steps straight away and run no commands or "
            "checks. Nothing was deleted permanently.");

  const fs::path cached = item("Caches/big", std::string(2048, 'b'));
  auto untold = tool(std::make_shared<ScriptedBackend>(std::vector<std::string>{"trash_untold"}));
  // The numbers after the entries are small, over_limit, refused, skipped and max_items, in that
  // order.
  auto run = untold.run_entries(EntryPlan{{{cached.string(), 2048}}, 0, 0, 0, 0, 50},
                                (dir / "Caches").string(), "user cache folder", 0);
  EXPECT_TRUE(run.output.starts_with(
      "Moved 1 item (about 0.0 MB) from the user cache folder to the Trash. There is no Restore "
      "button for it: if the user asks to undo this, give the click-by-click steps straight away "
      "and run no commands or checks. Nothing was deleted permanently."))
      << run.output;
}

// This desktop's main folders (named in user-dirs.dirs, perhaps localised)
// and its removable volumes are refused like the macOS ones.
TEST_F(MoveToTrashTool, TheDesktopsMainFoldersAndVolumesStay) {
  const fs::path config = home / ".config/user-dirs.dirs";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  // The folder must exist, so that the refusal can only come from its being a main folder and not
  // from its being missing.
  fs::create_directories(home / "Dokumente");
  auto t = tool();
  const json::Value docs{{"path", "~/Dokumente"}, {"reason", "r"}};
  EXPECT_EQ(t.safety_tier_for_input(docs), tools::SafetyTier::ReadOnly);
  EXPECT_TRUE(t.execute(docs)->output.starts_with("Not moved: That is one of your main folders"));
  EXPECT_TRUE(fs::is_directory(home / "Dokumente"));
  // The home is shared, so a configuration left here would change which folders later tests find
  // protected.
  fs::remove(config);

  const std::string user = [] {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // pw_name points into the local buffer, so the name is copied before the buffer goes.
    return found ? std::string(found->pw_name) : std::string();
  }();
  // Neither volume is created here, so the refusal has to come from the form of the path and not
  // from what is on disk.
  for (const std::string& volume : {"/media/" + user + "/USB", "/run/media/" + user + "/USB"}) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(t.check_raw(volume).error(),
              "Not moved: That is a whole disk or volume. Zarn only moves single files or folders "
              "to the Trash.");
  }
}

// Covers the gap between the question and the run: the tier is worked out while the file is
// missing, and the file exists by the time execute checks again.
TEST_F(MoveToTrashTool, APathRefusedWhenAskedIsNotMovedWhenItAppearsLater) {
  const fs::path later = dir / "later.txt";
  auto t = tool();
  const json::Value input{{"path", later.string()}, {"reason", "Remove it."}};
  EXPECT_EQ(t.safety_tier_for_input(input), tools::SafetyTier::ReadOnly);
  EXPECT_FALSE(t.prepare_approval(input));
  // From here the path would pass its checks, so the missing approval is the one thing that stops
  // the move.
  item("later.txt", "appeared meanwhile");
  auto r = t.execute(input);  // a ReadOnly call runs without a question
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "Not moved: this item was not approved, so nothing was moved.");
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(fixtures::read_file(later), "appeared meanwhile");
}

TEST_F(MoveToTrashTool, ApprovalNotesNameTheItemsAndTheirSize) {
  auto t = tool();
  const fs::path one = item("only.txt", "12345");
  // A list gets notes even when it holds one path, unlike a single "path", whose notes stay empty.
  auto single = t.prepare_approval(json::Value{{"paths", {one.string()}}, {"reason", "r"}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->note_en, "Will move 1 item to the Trash: only.txt (about 5 bytes).");
  EXPECT_EQ(single->note_zh, "将把 1 项移到废纸篓：only.txt（约 5 bytes）。");
  EXPECT_EQ(single->note_es, "Se moverán 1 elemento a la Papelera: only.txt (unos 5 bytes).");
  // This key carries the approval into execute, which moves only listed paths that are named here
  // too.
  EXPECT_EQ(single->input_additions["__approved_paths"], json::Value::array({one.string()}));

  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i)
    eleven.push_back(item("shots/s" + std::to_string(i) + ".png").string());
  // Eight names are written out and the rest are counted: 11 - 8 = 3 more. The size still covers
  // all eleven, 11 x 5 = 55 bytes.
  auto many = t.prepare_approval(json::Value{{"paths", eleven}, {"reason", "r"}});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->note_en,
            "Will move 11 items to the Trash: s0.png, s1.png, s2.png, s3.png, s4.png, s5.png, "
            "s6.png, s7.png and 3 more (about 55 bytes).");
  EXPECT_NE(many->note_zh.find(" 等另外 3 项"), std::string::npos);
  EXPECT_NE(many->note_es.find(" y 3 más"), std::string::npos);

  // Units are powers of 1024: 4509715660 / 1024^3 is 4.2, where powers of 1000 would give 4.5.
  // Spanish takes a decimal comma.
  const auto phrases = size_phrases(4509715660ull, true);
  EXPECT_EQ(phrases.en, "about 4.2 GB or more");
  EXPECT_EQ(phrases.zh, "约 4.2 GB 或更多");
  EXPECT_EQ(phrases.es, "unos 4,2 GB o más");
}

TEST_F(MoveToTrashTool, AnUnmeasuredItemIsUnknownNotZero) {
  const fs::path slow = item("slow.bin", std::string(3000, 's'));
  auto t = tool(native_backend(), std::make_shared<SlowFs>());
  t.budget_override = 50ms;
  const json::Value input{{"paths", {slow.string()}}, {"reason", "r"}};
  auto plan = t.prepare_approval(input);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->note_en, "Will move 1 item to the Trash: slow.bin (size unknown).");
  EXPECT_EQ(plan->note_es, "Se moverán 1 elemento a la Papelera: slow.bin (tamaño desconocido).");
  // An unknown size does not stop the move; it only changes what is said and recorded.
  auto r = t.execute(approved(input, *plan));
  ASSERT_TRUE(r && r->changes.size() == 1u);
  // Null keeps "not measured" apart from an empty file, which would be 0. The total in data below
  // is a plain sum and so stays 0.
  EXPECT_TRUE(r->changes[0].before["size_bytes"].is_null());
  EXPECT_TRUE(r->output.starts_with("Moved 1 item to the Trash (size unknown): slow.bin."))
      << r->output;
  EXPECT_EQ(r->data["bytes"], 0);
}

TEST_F(MoveToTrashTool, ABatchMovesWhatWasApprovedAndCountsTheRest) {
  const fs::path a = item("a.txt"), b = item("b.txt"), c = item("c.txt"), d = item("d.txt");
  // The item is the folder, not the file inside it; its 5 bytes come from inner.txt.
  const fs::path folder = item("folder/inner.txt").parent_path();
  auto t = tool();
  const json::Value input{{"paths", {a.string(), b.string(), c.string(), folder.string() + "/"}},
                          {"reason", "Free up space on the Mac."}};
  auto plan = t.prepare_approval(input);
  ASSERT_TRUE(plan);
  // Approval is fixed at this point, so the two changes that follow fall between the question and
  // the run.
  json::Value run = approved(input, *plan);
  run["paths"].push_back(d.string());  // added after the question: not approved
  fs::remove(b);                       // gone between the question and the run

  auto r = t.execute(run);
  ASSERT_TRUE(r) << r.error().text();
  // Five paths are asked for: d was never approved and b is gone, which leaves a, c and the
  // folder. Their sizes make the 15 bytes in data, 5 each. The closing advice on disk space
  // appears because the reason speaks of freeing it.
  ASSERT_EQ(r->changes.size(), 3u);
  EXPECT_TRUE(
      r->output.starts_with("Moved 3 items to the Trash (about 0.0 MB): a.txt, c.txt, "
                            "folder. Each one has its own Restore button in the actions "
                            "list; nothing was deleted permanently. Not moved: 1 were not "
                            "in the approved list; 1 no longer allowed or gone. If the "
                            "user's goal is freeing disk space:"))
      << r->output;
  EXPECT_EQ(r->changes[2].target.kind(), "dir");
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(json::equal(r->data, json::Value{{"moved", 3}, {"bytes", 15}, {"bin", "Trash"}}));

  // With no approved path at all, the whole list is refused with one text and nothing is counted
  // item by item.
  const json::Value unapproved{{"paths", {d.string()}}, {"reason", "ahorrar espacio en disco"}};
  EXPECT_EQ(t.execute(unapproved)->output,
            "Not moved: this list was not approved, so nothing was moved.");
  EXPECT_TRUE(reason_is_about_space(unapproved));
  EXPECT_FALSE(reason_is_about_space(json::Value{{"reason", "old drafts"}}));
}

TEST_F(MoveToTrashTool, ALaterFailureKeepsTheRecordsOfWhatAlreadyMoved) {
  const fs::path a = item("a.txt"), b = item("b.txt"), c = item("c.txt"), d = item("d.txt"),
                 e = item("e.txt");
  // One step each for a to e. Only a moves; c counts as protected, d as unable to go to the Trash,
  // and the lost worker for b joins e in "2 could not be moved".
  auto t = tool(std::make_shared<ScriptedBackend>(
      std::vector<std::string>{"trash", "throw", "permission", "no_trash", "other"}));
  const json::Value input{{"paths", {a.string(), b.string(), c.string(), d.string(), e.string()}},
                          {"reason", "r"}};
  auto r = t.execute(approved(input, *t.prepare_approval(input)));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].recovery.kind(), "auto");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b) && fs::exists(c) && fs::exists(d) && fs::exists(e));
  EXPECT_TRUE(r->output.ends_with(
      "Not moved: 1 in use or protected; 1 cannot go to the Trash; 2 could not be moved."))
      << r->output;

  // With a single path there are no earlier records to keep, so the worker's failure comes back as
  // execute's own error, with the exception's text after the prefix.
  auto lone = tool(std::make_shared<ScriptedBackend>(std::vector<std::string>{"throw"}));
  const json::Value one{{"path", b.string()}, {"reason", "r"}};
  auto failed = lone.execute(approved(one, *lone.prepare_approval(one)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the worker failed: worker lost");
}

TEST_F(MoveToTrashTool, PlansTheLargestEntriesOfAFolder) {
  const fs::path cache = dir / "Caches";
  // Sizes run from 0 for e0 to 5980 bytes for e299 in steps of 20. e50 has exactly 1000 bytes and
  // is kept, so the minimum is inclusive.
  for (int i = 0; i < 300; ++i) item("Caches/e" + std::to_string(i), std::string(i * 20, 'c'));
  fs::create_directories(cache / "crowded");
  auto crowded = std::make_shared<CrowdedFs>();
  crowded->crowded = cache / "crowded";
  auto t = tool(native_backend(), crowded);
  auto plan = t.plan_entries(cache.string(), 50, 1000);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->entries.size(), 50u);
  // An entry too crowded to measure sorts ahead of every measured one, so it is not lost behind
  // the limit for want of a size.
  EXPECT_EQ(plan->entries[0].path, (cache / "crowded").string());
  EXPECT_FALSE(plan->entries[0].size);
  EXPECT_EQ(plan->entries[1].size, 299u * 20);
  EXPECT_EQ(plan->small, 50u);        // e0 .. e49 are under 1000 bytes
  EXPECT_EQ(plan->over_limit, 201u);  // 251 candidates, 50 planned
  // The 49 measured entries are e251 to e299: 49 x 275 x 20 = 269500 bytes, or 263 KB at 1024
  // bytes each. "Or more" stands for the crowded folder, which adds nothing to the sum.
  EXPECT_EQ(plan_notes(*plan).en, "Will move 50 items, about 263 KB or more.");

  auto missing = t.plan_entries((dir / "none").string(), 50, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Not moved: Zarn could not look inside '" +
                                          (dir / "none").string() + "' ("))
      << missing.error();
}

TEST_F(MoveToTrashTool, RunsAPlanEntryByEntry) {
  auto t = tool();
  const fs::path kept = item("Caches/big", std::string(2048, 'b'));
  // The plan's note gives 2048 bytes as 2 KB, while the run's answer counts in MB to one decimal
  // and so says 0.0 MB.
  EntryPlan one{{{kept.string(), 2048}}, 0, 0, 0, 0, 50};
  EXPECT_EQ(plan_notes(one).en, "Will move 1 item, about 2 KB.");
  auto r = t.run_entries(one, (dir / "Caches").string(), "user cache folder", 0);
  EXPECT_TRUE(
      r.output.starts_with("Moved 1 item (about 0.0 MB) from the user cache folder to "
                           "the Trash. Each one has its own Restore button"))
      << r.output;
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(r.data["moved"], 1);

  // Neither x nor y is ever created, so both fail the check made again before each move. max_items
  // is 0 here, yet the text gives the limit as 50.
  EntryPlan gone{
      {{(dir / "Caches/x").string(), 5}, {(dir / "Caches/y").string(), 5}}, 0, 3, 0, 0, 0};
  auto none = t.run_entries(gone, (dir / "Caches").string(), "user cache folder", 1);
  EXPECT_EQ(none.output,
            "Nothing was moved from the user cache folder. Skipped: 3 over the limit of 50 per "
            "call (run it again for more); 1 no longer there; 2 not allowed by Zarn's safety "
            "rules.");
  // The failed checks count as refused even though the files are missing; the gone figure is the 1
  // passed in by the caller.
  EXPECT_EQ(none.data["skipped_refused"], 2);
  EXPECT_EQ(none.data["skipped_gone"], 1);
}

}  // namespace
}  // namespace zarn::trash_tool
