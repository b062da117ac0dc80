/*
 * Runs the tool against a temporary home folder and compares the exact texts, records and file
 * contents that come back. The fixture builds the home, the tool and a call's input, and the tests
 * then call check_input, which may answer before the user is asked, and execute, which repeats
 * those answers and does the write. Outcomes come in three shapes that the tests keep apart: a
 * result with a change record, a result that refuses under "blocked" or "error", and a failed call
 * with an error text. Faults are brought about through replaced system calls, replaced copy
 * functions, a hook that runs just before the open, and small real mounts. After a failure the
 * tests look at the disk too: the target's old contents, and the quarantine folder for copies left
 * behind.
 */
#include "app/knowledge/write_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/change_safety/recovery.hpp"
#include "app/change_safety/testing/small_disk.hpp"
#include "app/knowledge/testing/fake_copies.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/plain_user.hpp"

namespace zarn::ui_tools {
namespace {
namespace fs = std::filesystem;
using json::Value;

// Sixteen bytes of letters, digits and hyphens. None of them is escaped in JSON, so a plain text
// search in dumped JSON would find the value if it were there.
constexpr const char* kSecret = "sk-TOPSECRET-123";

// Reads in binary so that sizes and newlines compare byte for byte. A file that can't be opened
// gives an empty string, the same as an empty file, so tests that need a file to be absent check
// fs::exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are built in the order they are declared, and both the notes path and the tool come from
// the installed home, so `install` must stay first. The member `knowledge` shares its name with
// the namespace; `knowledge::` still finds the namespace, because a name before `::` is not looked
// up among variables.
struct SecretFixture : ::testing::Test {
  knowledge::testing::InstalledHome install;
  fs::path knowledge = install.knowledge();
  WriteSecretTool tool{knowledge, install.copies()};

  std::string file(std::string_view name) const { return (install.home() / name).string(); }

  // Builds the four members of the tool's schema and adds the secret the way the agent loop would.
  // With `with_secret` false that member is left out altogether, not set to an empty text.
  Value input(const std::string& path, const std::string& format, bool with_secret = true) {
    Value in{{"secret_name", "api_key"},
             {"file_path", path},
             {"format", format},
             {"reason", "Save the key"}};
    if (with_secret) in["__secret_value__"] = kSecret;
    return in;
  }

  // Searches the parts of a result that are shown or stored: the output, the data, and for each
  // change its description, both states and the recovery plan. JSON parts are dumped to text
  // first, so a value nested at any depth is found.
  static void expect_no_secret(const tools::ToolResult& r) {
    EXPECT_EQ(r.output.find(kSecret), std::string::npos);
    EXPECT_EQ(json::dump(r.data).find(kSecret), std::string::npos);
    for (const auto& c : r.changes) {
      EXPECT_EQ(c.description.find(kSecret), std::string::npos);
      EXPECT_EQ(json::dump(c.before).find(kSecret), std::string::npos);
      EXPECT_EQ(json::dump(c.after).find(kSecret), std::string::npos);
      EXPECT_EQ(c.recovery.to_json_text().find(kSecret), std::string::npos);
    }
  }
};

TEST_F(SecretFixture, CreatesANewOwnerOnlyFile) {
  const std::string path = file("app/.env");
  // The parent folder has to exist beforehand: the tool creates the file but not the folders above
  // it, as ErrorsOfTheCall shows.
  fs::create_directories(install.home() / "app");
  auto r = tool.execute(input(path, "API_KEY={{value}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(path), std::string("API_KEY=") + kSecret + "\n");
  EXPECT_EQ(r->output, "Secret written to " + path + " (value redacted)");
  // Compared as dumped text, which pins the member name and also shows that nothing else was added
  // to the data.
  EXPECT_EQ(json::dump(r->data), R"({"written_to":")" + path + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner and nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(r->changes.size(), 1u);
  const auto& c = r->changes[0];
  EXPECT_EQ(c.description, "Appended a secret line to " + path + " (value not logged)");
  EXPECT_EQ(c.target, (tools::ChangeTarget{tools::ChangeTarget::File{path}}));
  EXPECT_EQ(c.action, tools::ChangeAction::Written);
  // The state before is recorded for a new file too, with size 0, so the record tells "created"
  // from "appended to".
  EXPECT_EQ(json::dump(c.before), R"({"existed":false,"size":0})");
  // The record keeps the template with its placeholder, not the line that was written, so it can
  // be logged without the value.
  EXPECT_EQ(json::dump(c.after), R"({"appended_line_format":"API_KEY={{value}}"})");
  EXPECT_EQ(c.recovery.kind(), "auto");
  // With no earlier contents to restore, the undo of a new file is to remove it, and no saved copy
  // is needed.
  EXPECT_EQ(std::get<tools::Recovery::Auto>(c.recovery.value).plan.kind(), "remove_created");
  expect_no_secret(*r);
}

// "~/" is the home folder, as for every other tool: the record and the
// answers name the file that was written.
TEST_F(SecretFixture, APathUnderTheHomeFolderIsWritten) {
  fs::create_directories(install.home() / "projects/site");
  const std::string full = file("projects/site/.env");
  auto r = tool.execute(input("~/projects/site/.env", "API_KEY={{value}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(full), std::string("API_KEY=") + kSecret + "\n");
  EXPECT_EQ(r->output, "Secret written to " + full + " (value redacted)");
  EXPECT_EQ(r->data, (Value{{"written_to", full}}));
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].target, (tools::ChangeTarget{tools::ChangeTarget::File{full}}));
  // Guards against "~" being taken as an ordinary folder name under the home.
  EXPECT_FALSE(fs::exists(install.home() / "~"));
}

TEST_F(SecretFixture, AppendsToAnExistingFileKeepingItsContent) {
  // 119 letters plus the newline make the 120 bytes expected below as the recorded size.
  const std::string body(119, 'x');
  auto path = install.write("cfg/settings.env", body + "\n").string();
  ::chmod(path.c_str(), 0644);
  // Two placeholders in one template: both must be replaced, not just the first.
  auto r = tool.execute(input(path, "A={{value}} B={{value}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(path), body + "\nA=" + kSecret + " B=" + kSecret + "\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The owner-only mode is for files the tool creates. A file that was there keeps the permissions
  // its owner gave it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(json::dump(r->changes[0].before), R"({"existed":true,"size":120})");
  EXPECT_EQ(std::get<tools::Recovery::Auto>(r->changes[0].recovery.value).plan.kind(),
            "restore_file");
  expect_no_secret(*r);

  // A template without a placeholder is accepted and written as it stands. The check for a newline
  // before it shows that the previous append ended its line, so two calls never share one.
  auto plain = tool.execute(input(path, "NO_PLACEHOLDER"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(slurp(path).ends_with("\nNO_PLACEHOLDER\n"));
}

TEST_F(SecretFixture, RefusalsComeBackAsResultsAndTouchNothing) {
  fs::create_directories(install.home() / "Library/Logs");
  // A target that would be accepted, so in the multi-line case the format alone can be the reason
  // for refusing.
  const std::string existing = install.write("keep.env", "KEEP\n").string();
  // `want` is the whole text of the answer, and it names the path as the caller typed it: a "~/"
  // path is quoted unexpanded, although the rules are applied to the place it stands for.
  struct Case {
    const char* name;
    std::string path;
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"startup_file", file(".zshrc"), "X={{value}}",
       "Blocked: `" + file(".zshrc") +
           "` is a shell startup or scheduler file. write_secret never writes there."},
      {"multi_line_format", existing, "A={{value}}\nB=1",
       "Blocked: write_secret `format` must be a single line (no newlines)."},
      {"relative", "config/.env", "X={{value}}",
       "Blocked: `config/.env` is not a full path. write_secret needs the full path of the file "
       "(starting with / or ~/); nothing was written."},
      {"other_users_home", "~root/.env", "X={{value}}",
       "Blocked: `~root/.env` is not a full path. write_secret needs the full path of the file "
       "(starting with / or ~/); nothing was written."},
      {"tilde_startup_file", "~/.zshrc", "X={{value}}",
       "Blocked: `~/.zshrc` is a shell startup or scheduler file. write_secret never writes "
       "there."},
      {"tilde_user_logs", "~/Library/Logs/app.log", "X={{value}}",
       "Blocked: `~/Library/Logs/app.log` is in a log folder that Zarn reads without asking. "
       "write_secret never writes there."},
      // In an install the notes lie in Zarn's data folder, which the shared
      // check already refuses, before the tool's own rule on the notes.
      {"knowledge_folder", (knowledge / "devices/keys.md").string(), "X={{value}}",
       "Blocked: `" + (knowledge / "devices/keys.md").string() +
           "` holds Zarn's own sign-in data. Zarn never reads credential stores, even when "
           "asked. If you are troubleshooting, ask the user to check that item themselves or "
           "work from non-secret evidence (file existence, permissions, logs)."},
      {"user_logs", file("Library/Logs/app.log"), "X={{value}}",
       "Blocked: `" + file("Library/Logs/app.log") +
           "` is in a log folder that Zarn reads without asking. write_secret never writes "
           "there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.execute(input(c.path, c.format));
    // A policy refusal is a successful call whose result says "Blocked", so it reaches the model
    // as an answer and not as a failed call.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->output, c.want);
    // The same text stands in the data under "blocked", with no other member beside it.
    EXPECT_EQ(r->data, (Value{{"blocked", c.want}}));
    EXPECT_TRUE(r->changes.empty());
  }
  // Checked after the loop, so one look covers all the cases: the existing file is unchanged and
  // none of the refused files came into being.
  EXPECT_EQ(slurp(existing), "KEEP\n");
  EXPECT_FALSE(fs::exists(install.home() / ".zshrc"));
  EXPECT_FALSE(fs::exists(knowledge / "devices/keys.md"));
  EXPECT_FALSE(fs::exists(install.home() / "Library/Logs/app.log"));
}

// What the call would meet after the question is answered before it: a
// place that is no file of the user's (a write to /proc/self/comm renames
// the process for everyone to see), a file too large to keep a copy of,
// and one that may be written but not read, so that no copy can be taken.
TEST_F(SecretFixture, RefusedBeforeTheQuestionWhatWouldFailOrLeakAfterIt) {
  const std::string big = install.home().string() + "/projects/site/.env";
  // 16u << 20 is 16777216, the largest size a copy is kept of. One byte more, 16777217, is the
  // smallest size that must be refused.
  fixtures::sparse_file(big, (16u << 20) + 1, "A=1\n");
  const std::string sealed = install.write("projects/drop/.env", "B=2\n").string();
  // Write permission without read permission: an append would succeed, but the old contents could
  // not be copied first.
  fs::permissions(sealed, fs::perms::owner_write);
  // A link with a harmless name in the user's own folder. The answer must go by where the link
  // leads, while still naming the path that was given.
  fs::create_symlink("/proc/self/comm", install.home() / "projects/name.env");
  // The unreadable file counts on permission bits being enforced, and Linux does not enforce them
  // for root. It comes after the files are set up and lasts until the test ends.
  fixtures::PlainUserRights plain;
  const std::string proc = "/proc, the system's view of running programs";
  struct Case {
    std::string path;
    std::string want;
    // The member of the data that holds the text: "blocked" where a rule forbids the target,
    // "error" where the target is allowed but no copy of it can be kept.
    const char* key;
  };
  const Case cases[] = {
      {"/proc/self/comm",
       "Blocked: `/proc/self/comm` is in " + proc +
           ", not a file of the user's. write_secret writes only into the user's own files.",
       "blocked"},
      {"/proc/self/mem",
       "Blocked: `/proc/self/mem` is in " + proc +
           ", not a file of the user's. write_secret writes only into the user's own files.",
       "blocked"},
      {"/proc/self/clear_refs",
       "Blocked: `/proc/self/clear_refs` is in " + proc +
           ", not a file of the user's. write_secret writes only into the user's own files.",
       "blocked"},
      {"/sys/kernel/mm/transparent_hugepage/enabled",
       "Blocked: `/sys/kernel/mm/transparent_hugepage/enabled` is in /sys, the kernel's own "
       "settings, not a file of the user's. write_secret writes only into the user's own files.",
       "blocked"},
      {"~/projects/name.env",
       "Blocked: `~/projects/name.env` is in " + proc +
           ", not a file of the user's. write_secret writes only into the user's own files.",
       "blocked"},
      {big,
       "Not written: could not save a copy of " + big +
           " first (the file is 16777217 bytes, larger than the 16777216 bytes Zarn keeps a copy "
           "of).",
       "error"},
      {sealed,
       "Not written: could not save a copy of " + sealed +
           " first (Zarn may not read the file (Permission denied), so it cannot keep a copy of "
           "it).",
       "error"},
  };
  // Read before any call, because a write that got through would change the name of this very test
  // process. It is compared again after the loop.
  const std::string comm = slurp("/proc/self/comm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto early = tool.check_input(input(c.path, "KEY={{value}}"));
    // The outer optional says whether the check has an answer at all; empty would mean the user
    // gets asked. The inner result then says whether that answer is a result or a failure.
    ASSERT_TRUE(early.has_value()) << "asked about it";
    ASSERT_TRUE(early->has_value()) << early->error().text();
    EXPECT_EQ((*early)->output, c.want);
    EXPECT_EQ((*early)->data, (Value{{c.key, c.want}}));
    // execute is called without regard to the early answer and must give the same one, so the
    // refusal does not depend on check_input having been run before.
    auto r = tool.execute(input(c.path, "KEY={{value}}"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->output, c.want);
    EXPECT_TRUE(r->changes.empty());
  }
  EXPECT_EQ(slurp("/proc/self/comm"), comm);
  EXPECT_EQ(fs::file_size(big), (16u << 20) + 1);
  // The folder may not have been made yet or may be empty. Both mean that no refused call left a
  // copy.
  EXPECT_TRUE(!fs::exists(install.quarantine()) || fs::is_empty(install.quarantine()));
}

// Sets the seam between the checks and the open for one scope.
struct BeforeOpen {
  explicit BeforeOpen(std::function<void(const fs::path&)> hook) {
    tools::user_file::set_before_write_open(std::move(hook));
  }
  ~BeforeOpen() { tools::user_file::set_before_write_open({}); }
};

// The checks passed on the user's file; right before the open, its name is
// swapped (a real link, a real rename, through the seam). The secret goes
// nowhere: not into the process's name, not into the file put there.
TEST_F(SecretFixture, TheFileIsOpenedOnceAndJudgedThere) {
  const std::string path = install.write("projects/.env", "A=1\n").string();
  const fs::path keys = install.write("keys/id", "KEY\n");
  const std::string comm = slurp("/proc/self/comm");
  // `swap` gets the path about to be opened and changes what lies there; `why` is the reason
  // expected after the "Failed to open" text.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
    std::string why;
  };
  const Case cases[] = {
      {"link_to_the_process_name",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/proc/self/comm", p);
       },
       "it was replaced by a link after it was checked"},
      {"link_to_a_key",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(keys, p);
       },
       "it was replaced by a link after it was checked"},
      {"another_file_renamed_over_it",
       [&](const fs::path& p) {
         // The new file is prepared beside the target and renamed over it, so the name never goes
         // missing and still leads to a regular file. A check for links would see nothing here;
         // what gives it away is that it is a different file from the one checked.
         fs::copy_file(keys, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       },
       "it was replaced after it was checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the link or file the previous case left. Without this, writing the starting contents
    // could go through the link and change the key file or the process's name.
    fs::remove(path, ec);
    install.write("projects/.env", "A=1\n");
    // Set after the file has been put back and gone at the end of the iteration, so the swap
    // happens within this case's call only.
    BeforeOpen swap(c.swap);
    auto r = tool.execute(input(path, "KEY={{value}}"));
    // Unlike the refusals, this is a failed call: the checks had passed and the open itself was
    // turned down.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Failed to open " + path + ": " + c.why);
    EXPECT_EQ(slurp("/proc/self/comm"), comm);
    EXPECT_EQ(slurp(keys), "KEY\n");
    // symlink_status looks at the entry itself and does not follow it, so the two link cases skip
    // this part. In the rename case the file now at the path must still hold just the key's text.
    if (fs::is_regular_file(fs::symlink_status(path))) {
      EXPECT_EQ(slurp(path), "KEY\n");
    }
  }
  // The calls failed before anything was written, so a saved copy would have no change to belong
  // to.
  EXPECT_TRUE(!fs::exists(install.quarantine()) || fs::is_empty(install.quarantine()));
}

// Files of the kernel's own file systems mounted outside /proc and /sys,
// and a saved copy the quarantine's disk (a real 256 KiB tmpfs) has no room
// for: answered before the question, nothing written.
TEST_F(SecretFixture, KernelFilesAndAFullQuarantineDiskAreAnsweredFirst) {
  safety::testing::Mounted tracefs("tracefs");
  safety::testing::Mounted cgroup("cgroup2");
  safety::testing::Mounted disk("tmpfs", safety::testing::kSmallDisk);
  // Mounting needs rights that the test may not have. Without all three mounts the test is skipped
  // with the reasons, not failed.
  if (!tracefs.ok() || !cgroup.ok() || !disk.ok())
    GTEST_SKIP() << tracefs.error() << cgroup.error() << disk.error();
  const std::string marker = (tracefs.point() / "trace_marker").string();
  const std::string procs = (cgroup.point() / "cgroup.procs").string();
  for (const auto& [path, fs_name] : {std::pair{marker, "tracefs"}, std::pair{procs, "cgroup2"}}) {
    SCOPED_TRACE(path);
    const std::string want = fmt::format(
        "Blocked: `{}` is in {}, the kernel's own interface, not a file of the user's. "
        "write_secret writes only into the user's own files.",
        path, fs_name);
    auto early = tool.check_input(input(path, "KEY={{value}}"));
    ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
    EXPECT_EQ((*early)->output, want);
    EXPECT_EQ(tool.execute(input(path, "KEY={{value}}"))->output, want);
  }

  knowledge::SavedCopies copies = install.copies();
  // The root is a function, so the copies can be sent to the small disk by replacing it. The path
  // is captured by value and does not depend on the mount object.
  copies.root = [q = disk.point() / "quarantine"] { return q; };
  WriteSecretTool on_full_disk{knowledge, copies};
  // 200 KiB alone would fit on the empty 256 KiB disk, so the refusal expected here means that the
  // check asks for more room than the file's own size.
  const std::string body(200 * 1024, 'x');
  const std::string path = install.write("big/.env", body).string();
  auto early = on_full_disk.check_input(input(path, "KEY={{value}}"));
  ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
  // Only the start is compared, because the byte counts in the brackets depend on the mounted
  // disk. The later call must then repeat the whole text, counts included.
  EXPECT_TRUE((*early)->output.starts_with(
      "Not written: could not save a copy of " + path +
      " first (there is not enough free space for a copy of the file ("))
      << (*early)->output;
  EXPECT_EQ((*early)->data, (Value{{"error", (*early)->output}}));
  EXPECT_EQ(on_full_disk.execute(input(path, "KEY={{value}}"))->output, (*early)->output);
  EXPECT_EQ(slurp(path), body);
}

// The line must fit on the file's disk (a seam for its free space; the
// saved copies lie on a disk with room): a new file, or a line longer than
// what the file's last block has left, on a disk with no room is answered
// before the question, and nothing is written.
TEST_F(SecretFixture, AFullDiskForTheFileIsAnsweredFirst) {
  const fs::path full = install.home() / "full";
  fs::create_directories(full);
  knowledge::SavedCopies copies = install.copies();
  // Reports no free space for this one folder and gives no figure for any other, so the target's
  // disk is full while the saved copies still have room. The match is by exact path, which is the
  // folder the target lies in.
  copies.free_space = [full](const fs::path& disk) -> std::optional<std::uint64_t> {
    if (disk == full) return 0;
    return std::nullopt;
  };
  WriteSecretTool on_full_disk{knowledge, copies};
  const std::string fresh = (full / "new.env").string();
  // Fills a block of 4096 bytes to the end, so even a short line needs a new one. With a few bytes
  // less the line might fit and the case would test nothing.
  const std::string block(4096, 'a');
  const std::string old = install.write("full/.env", block).string();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {fresh, fmt::format("Failed to write to {}: there is not enough free space on its disk (0 "
                          "bytes free on the disk of {}, {} needed)",
                          fresh, full.string(),
                          std::string_view("KEY=\n").size() + std::string_view(kSecret).size())},
      {old, fmt::format("Failed to write to {}: there is not enough free space on its disk (0 "
                        "bytes free on the disk of {}, ",
                        old, full.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto early = on_full_disk.check_input(input(c.path, "KEY={{value}}"));
    ASSERT_TRUE(early.has_value()) << "asked about it";
    // Lack of room for the line is a failed call, while lack of room for the saved copy, in the
    // test above, is a result with "error".
    ASSERT_FALSE(early->has_value());
    EXPECT_TRUE(early->error().text().starts_with(c.want)) << early->error().text();
    auto late = on_full_disk.execute(input(c.path, "KEY={{value}}"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text(), early->error().text());
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(slurp(old), block);
  // Not even the folder exists: the room for the line is judged before any copy is started.
  EXPECT_FALSE(fs::exists(install.quarantine()));
}

// A line that fits in what the file's last block has left is written on a
// full disk (a real tmpfs of 256 KiB, filled up; the saved copies lie on
// another disk), and its undo takes the secret back out there: cutting the
// file back to its old length needs no room, and keeps the file itself.
TEST_F(SecretFixture, TheUndoOfALineOnAFullDiskNeedsNoRoom) {
  safety::testing::Mounted disk("tmpfs", safety::testing::kSmallDisk);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const fs::path env = disk.point() / ".env";
  // Six bytes, written before the disk is filled so that the file already owns its block. On a
  // disk with 4096-byte blocks that leaves 4090 bytes, plenty for the 21 of the line. The unnamed
  // stream closes at the end of the statement, which flushes it.
  std::ofstream(env, std::ios::binary) << "OLD=1\n";
  {
    const int fd = ::open((disk.point() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    // Writes until the disk takes nothing more. A short write counts as progress and the loop goes
    // on, so it ends on a call that failed.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // errno still belongs to the last write here. It has to be read before the close, which may
    // change it, and it proves the loop stopped for lack of room and not for another reason.
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  struct stat before {};
  ASSERT_EQ(::stat(env.c_str(), &before), 0);

  auto written = tool.execute(input(env.string(), "KEY={{value}}"));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  ASSERT_EQ(written->output, "Secret written to " + env.string() + " (value redacted)");
  EXPECT_EQ(slurp(env), std::string("OLD=1\nKEY=") + kSecret + "\n");

  const auto& recovery = written->changes.at(0).recovery;
  ASSERT_EQ(recovery.kind(), "auto");
  safety::recovery::NativeBackend settings;
  // Runs the recorded plan itself, against the quarantine that holds the saved copy, so the test
  // shows that the record is enough to undo the change.
  auto undone = safety::recovery::execute_plan(
      install.quarantine(), std::get<tools::Recovery::Auto>(recovery.value).plan, settings);
  ASSERT_TRUE(undone.has_value()) << undone.error().text();
  EXPECT_EQ(slurp(env), "OLD=1\n");
  struct stat after {};
  ASSERT_EQ(::stat(env.c_str(), &after), 0);
  // The same inode means the file was shortened in place. Putting a restored copy in its place
  // would give a new inode and need a block that this disk does not have.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(SecretFixture, ErrorsOfTheCall) {
  const std::string ok = file("a.env");
  // The other three members are valid, so the missing secret is what fails the call.
  auto no_secret = tool.execute(input(ok, "X={{value}}", false));
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().text(), "Secret not found. Was it collected via secure_input?");
  Value no_format = input(ok, "X");
  no_format.erase("format");
  EXPECT_EQ(tool.execute(no_format).error().text(), "missing format");
  Value no_path = input(ok, "X");
  no_path.erase("file_path");
  EXPECT_EQ(tool.execute(no_path).error().text(), "missing file_path");

  // The error is the system's own reason for the folder that is not there, and the check below
  // shows that the tool did not create it on the way.
  const std::string missing_dir = file("nowhere/.env");
  auto r = tool.execute(input(missing_dir, "X={{value}}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to open " + missing_dir + ": No such file or directory");
  EXPECT_FALSE(fs::exists(install.home() / "nowhere"));
  // An entry of the right name but the wrong kind: a folder where the file should be.
  fs::create_directories(install.home() / "folder.env");
  auto folder = tool.execute(input(file("folder.env"), "X={{value}}"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "Failed to open " + file("folder.env") + ": Is a directory");
  EXPECT_EQ(folder.error().text().find(kSecret), std::string::npos);
}

TEST_F(SecretFixture, NoSavedCopyMeansNoWrite) {
  // The copy function fails with a given reason, which must turn up in the answer. The order
  // matters: since the copy comes before the append, its failure leaves the file as it was.
  WriteSecretTool refusing{knowledge, knowledge::testing::failing_copies("disk full")};
  const std::string path = install.write("b.env", "OLD\n").string();
  auto r = refusing.execute(input(path, "X={{value}}"));
  ASSERT_TRUE(r.has_value());
  const std::string want = "Not written: could not save a copy of " + path + " first (disk full).";
  EXPECT_EQ(r->output, want);
  EXPECT_EQ(r->data, (Value{{"error", want}}));
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(slurp(path), "OLD\n");
}

// The saved copies in the quarantine folder that no recorded change names:
// old contents, secrets included, that nobody could find or restore.
std::vector<std::string> unrecorded_copies(const fs::path& quarantine,
                                           const std::vector<tools::ChangeRecord>& recorded) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw. If the folder does not exist, the iterator starts at the
  // end and the list is empty, which is right: no folder, no copies.
  for (fs::directory_iterator it(quarantine, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    // A copy counts as recorded when its entry name occurs in the text of some change's recovery
    // plan. With no changes passed in, every entry is reported.
    const bool named = std::any_of(recorded.begin(), recorded.end(), [&](const auto& change) {
      return change.recovery.to_json_text().find(id) != std::string::npos;
    });
    if (!named) out.push_back(id);
  }
  return out;
}

// Every way the call can fail once it has begun on the file, through the
// system-call seam: either the whole line is there and the change is
// recorded, or the file is as it was and the call fails. Only when the file
// cannot be put back is the change recorded with the failure, so that
// Restore can. Whatever the outcome, no saved copy stays unrecorded.
TEST_F(SecretFixture, AFailedAppendIsWholeAndRecordedOrTakenBack) {
  // Takes any arguments, so one helper can stand in for open, write, fsync, ftruncate or unlink.
  // It follows their convention: -1, with the cause in errno.
  auto failing = [](int err) {
    return [err](auto&&...) {
      errno = err;
      return -1;
    };
  };
  // Four bytes go in, then the disk is full.
  auto part_then_full_disk = [] {
    return
        [calls = std::make_shared<int>(0)](int fd, const void* data, std::size_t size) -> ssize_t {
          if ((*calls)++ > 0) {
            errno = ENOSPC;
            return -1;
          }
          return ::write(fd, data, std::min<std::size_t>(size, 4));
        };
  };
  // Opens for appending are refused, as on a read-only file; a create is not.
  auto read_only = [](const char* path, int flags, mode_t mode) {
    // O_CREAT is what tells the two kinds of open apart, so the tool must open a file it knows to
    // exist without that flag for this case to be refused.
    if ((flags & O_CREAT) == 0) {
      errno = EACCES;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  // `recorded` decides which half of the loop applies. True with an empty `error` is a completed
  // write; true with a text is a write that could not be taken back.
  struct Case {
    const char* name;
    bool existing;
    std::function<void(AppendCalls&)> break_it;
    bool recorded;
    std::string error;  // after the path: the call's error, or the recorded output's cause
  };
  const std::string line = std::string("API_KEY=") + kSecret + "\n";
  const Case cases[] = {
      {"open_refused_read_only", true, [&](AppendCalls& c) { c.open = read_only; }, false,
       "Failed to open {}: Permission denied"},
      {"create_refused", false, [&](AppendCalls& c) { c.open = failing(EACCES); }, false,
       "Failed to open {}: Permission denied"},
      {"close_after_whole_write", true,
       [&](AppendCalls& c) {
         // The descriptor is gone all the same, as on Linux.
         c.close = [](int fd) {
           ::close(fd);
           // Set after the real close, which could otherwise overwrite it. The line was already
           // written and synced, so the call counts as done despite this error.
           errno = EIO;
           return -1;
         };
       },
       true, ""},
      {"write_refused", true, [&](AppendCalls& c) { c.write = failing(ENOSPC); }, false,
       "Failed to write to {}: No space left on device"},
      {"sync_existing", true, [&](AppendCalls& c) { c.fsync = failing(EIO); }, false,
       "Failed to write to {}: Input/output error"},
      {"sync_new", false, [&](AppendCalls& c) { c.fsync = failing(EIO); }, false,
       "Failed to write to {}: Input/output error"},
      {"disk_full_partway", true, [&](AppendCalls& c) { c.write = part_then_full_disk(); }, false,
       "Failed to write to {}: No space left on device"},
      {"disk_full_partway_new", false, [&](AppendCalls& c) { c.write = part_then_full_disk(); },
       false, "Failed to write to {}: No space left on device"},
      {"cannot_cut_back", true,
       [&](AppendCalls& c) {
         // Two faults together: after the short write the file holds "OLD=1\nAPI_", and cutting it
         // back to 6 bytes fails. The part stays, so the change has to be recorded.
         c.write = part_then_full_disk();
         c.ftruncate = failing(EIO);
       },
       true, "Failed to write to {}: No space left on device"},
      {"cannot_remove_new", false,
       [&](AppendCalls& c) {
         // The same for a new file, where taking back means removing it. The plan is then
         // "remove_created", as after a success.
         c.write = part_then_full_disk();
         c.unlink = failing(EIO);
       },
       true, "Failed to write to {}: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = install.home() / "project" / (std::string(c.name) + ".env");
    fs::create_directories(path.parent_path());
    if (c.existing) install.write("project/" + std::string(c.name) + ".env", "OLD=1\n");
    // Starts from the real calls each time, so a case replaces just the ones it names and nothing
    // carries over from the case before.
    AppendCalls calls = system_append_calls();
    c.break_it(calls);
    WriteSecretTool broken{knowledge, install.copies(), calls};
    auto r = broken.execute(input(path.string(), "API_KEY={{value}}"));
    // The text comes from the table at run time, so fmt needs to be told to skip its compile-time
    // check. An empty text stays empty.
    const std::string failure = fmt::format(fmt::runtime(c.error), path.string());
    if (!c.recorded) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), failure);
      if (c.existing)
        EXPECT_EQ(slurp(path), "OLD=1\n");
      else
        EXPECT_FALSE(fs::exists(path));
      // A failed call returns no changes, so the list is empty and a single copy left in the
      // quarantine fails the test, even one of a file that was put back correctly.
      EXPECT_EQ(unrecorded_copies(install.quarantine(), {}), std::vector<std::string>());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->changes.size(), 1u);
    EXPECT_EQ(std::get<tools::Recovery::Auto>(r->changes[0].recovery.value).plan.kind(),
              c.existing ? "restore_file" : "remove_created");
    if (c.error.empty()) {
      EXPECT_EQ(r->output, "Secret written to " + path.string() + " (value redacted)");
      EXPECT_EQ(slurp(path), "OLD=1\n" + line);
    } else {
      // A result and not an error, because only a result can carry the change that Restore needs.
      // The call's cause still leads the text.
      EXPECT_EQ(r->output, failure +
                               ". The file may now end with part of the line; Restore in the "
                               "change log puts it back as it was.");
      EXPECT_EQ(r->data, (Value{{"error", r->output}}));
    }
    expect_no_secret(*r);
    // The copy this change names stays for Restore; nothing else is left.
    EXPECT_EQ(unrecorded_copies(install.quarantine(), r->changes), std::vector<std::string>());
    std::error_code ignored;
    // This case's copy is named by this case's change alone. If it stayed, the next case would
    // count it as unrecorded.
    fs::remove_all(install.quarantine(), ignored);
  }
}

TEST_F(SecretFixture, TierAndRecoveryKindIgnoreTheInput) {
  // An empty object, a call with a relative path and a bare string: approval and recovery kind
  // must hold even for input that the tool would turn down.
  for (const Value& in : {Value::object(), input("relative", "x"), Value("junk")}) {
    EXPECT_EQ(tool.safety_tier_for_input(in), tools::SafetyTier::NeedsApproval);
    EXPECT_EQ(tool.recovery_kind_for_input(in), tools::RecoveryKind::Auto);
    EXPECT_FALSE(tool.prepare_approval(in).has_value());
  }
  auto schema = tool.input_schema();
  // `__secret_value__` is not among the required members: the agent loop adds it, and the model is
  // not asked for it.
  EXPECT_EQ(schema["required"], (Value{"secret_name", "file_path", "format", "reason"}));
  EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace zarn::ui_tools
