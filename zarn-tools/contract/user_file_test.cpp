#include "zarn-tools/contract/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/change_safety/testing/small_disk.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/testing/fixtures.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/not_files.hpp"

namespace zarn::tools::user_file {
namespace {

namespace fs = std::filesystem;

TEST(UserFile, OpensARegularFileOrALinkToOneForPlainReads) {
  fixtures::TempDir dir;
  const auto file = dir.write("Library/Logs/app.log", "first\nsecond\n");
  fs::create_symlink(file, dir.path() / "latest.log");
  for (const fs::path& path : {file, dir.path() / "latest.log"}) {
    SCOPED_TRACE(path.string());
    auto opened = open_for_reading(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->size_bytes(), 13u);
    EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(opened->read_prefix(5).value(), "first");
    EXPECT_EQ(opened->read_prefix(100).value(), "\nsecond\n");
    EXPECT_TRUE(opened->still_at(path));
  }
}

// Each kind is refused by its name, before the open: a pipe is never
// opened, so nothing waits on it and nothing is written into it.
TEST(UserFile, RefusesEveryEntryThatIsNotAFile) {
  fixtures::TempDir dir;
  for (const auto& kind : fixtures::not_files()) {
    SCOPED_TRACE(std::string(kind.name));
    const fs::path path = dir.path() / (std::string(kind.name) + ".log");
    auto pipe = kind.make(path);
    std::optional<fixtures::PipeGuard> guard;
    if (pipe) guard.emplace(*pipe);
    auto opened = open_for_reading(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().not_a_file());
    EXPECT_EQ(opened.error().kind, kind.kind);
    if (kind.kind == "a folder") {
      EXPECT_EQ(opened.error().error_number, EISDIR);
      EXPECT_EQ(opened.error().text(), "Is a directory");
    } else {
      EXPECT_EQ(opened.error().error_number, 0);
      EXPECT_EQ(opened.error().text(), "not a regular file");
    }
  }
}

TEST(UserFile, AMissingOrSwappedFileIsTheSystemsAnswer) {
  fixtures::TempDir dir;
  auto missing = open_for_reading(dir.path() / "none.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_FALSE(missing.error().not_a_file());
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // A name that meanwhile names another entry is no longer the opened file.
  const auto file = dir.write("a.log", "a");
  auto opened = open_for_reading(file);
  ASSERT_TRUE(opened.has_value());
  fs::remove(file);
  dir.write("a.log", "b");
  EXPECT_FALSE(opened->still_at(file));
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(opened->still_at(file));
}

// The head is what fits the limit; `cut` tells a file that held more,
// however it is read: from the start, whatever was read before.
TEST(UserFile, ReadsAtMostTheHeadAndSaysWhenTheFileHeldMore) {
  fixtures::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"empty", "", 4, "", false},
      {"shorter", "ab", 4, "ab", false},
      {"exactly_the_limit", "abcd", 4, "abcd", false},
      {"one_more", "abcde", 4, "abcd", true},
      {"zero_limit", "a", 0, "", true},
      {"more_than_a_block", std::string(200 * 1024, 'x') + "y", 200 * 1024,
       std::string(200 * 1024, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(std::string(c.name) + ".log", c.text);
    auto opened = open_for_reading(path);
    ASSERT_TRUE(opened.has_value());
    (void)opened->read_prefix(1);  // the offset moved; the head still starts at 0
    auto head = opened->read_head(c.limit);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->bytes, c.want);
    EXPECT_EQ(head->cut, c.cut);
    EXPECT_EQ(head->size_bytes, c.text.size());
  }
}

TEST(UserFile, TheHeadOfAHugeFileCostsOnlyTheHead) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "huge.log";
  fixtures::sparse_file(path, std::uint64_t{8} << 30, "first line\n");
  auto opened = open_for_reading(path);
  ASSERT_TRUE(opened.has_value());
  std::expected<UserFile::Head, int> head;
  const auto spent = fixtures::io_spent_by([&] { head = opened->read_head(1 << 20); });
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->bytes.starts_with("first line\n"));
  EXPECT_EQ(head->bytes.size(), 1u << 20);
  EXPECT_TRUE(head->cut);
  EXPECT_EQ(head->size_bytes, std::uint64_t{8} << 30);
  // The count is the kernel's: the head itself shows in it, the rest never.
  EXPECT_GE(spent.read_bytes, 1u << 20);
  EXPECT_LE(spent.read_bytes, (1u << 20) + 64 * 1024);
  EXPECT_LT(spent.peak_rise_bytes, 16u << 20);
}

// A file found by listing a folder is opened beneath it: a link that stays
// inside is followed, one that leads out (to a password file, the process's
// environment) or a ".." is refused, whatever the name is; an entry that
// is not a file is refused without being opened.
TEST(UserFile, OpensInsideAFolderOnly) {
  fixtures::TempDir dir;
  const fs::path reports = dir.path() / "DiagnosticReports";
  const auto report = dir.write("DiagnosticReports/Safari-1.ips", "Process: Safari\n");
  const auto secret = dir.write(".pgpass", "db:5432:*:ann:hunter2\n");
  fs::create_symlink(report, reports / "Safari-latest.ips");
  fs::create_directory(reports / "Retired");
  fs::create_symlink("../Safari-1.ips", reports / "Retired/Safari-old.ips");
  fs::create_symlink(secret, reports / "Safari-2.ips");
  fs::create_symlink("../.pgpass", reports / "Safari-3.ips");
  fs::create_symlink("/proc/self/environ", reports / "Safari-4.ips");
  fs::create_symlink(dir.path(), reports / "up");

  for (const char* inside : {"Safari-1.ips", "Safari-latest.ips", "Retired/Safari-old.ips"}) {
    SCOPED_TRACE(inside);
    auto opened = open_inside(reports, inside);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->read_prefix(100).value(), "Process: Safari\n");
    EXPECT_EQ(opened->real_path(), report);
    EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
  }
  for (const char* out : {"Safari-2.ips", "Safari-3.ips", "Safari-4.ips", "../.pgpass",
                          "up/.pgpass", "Retired/../../.pgpass"}) {
    SCOPED_TRACE(out);
    auto opened = open_inside(reports, out);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().error_number, EXDEV);
  }
  EXPECT_EQ(open_inside(reports, secret).error().error_number, EXDEV);
  EXPECT_EQ(open_inside(reports, "none.ips").error().error_number, ENOENT);
  EXPECT_EQ(open_inside(dir.path() / "none", "Safari-1.ips").error().error_number, ENOENT);

  for (const auto& kind : fixtures::not_files()) {
    SCOPED_TRACE(std::string(kind.name));
    const std::string name = std::string(kind.name) + ".ips";
    auto pipe = kind.make(reports / name);
    std::optional<fixtures::PipeGuard> guard;
    if (pipe) guard.emplace(*pipe);
    auto opened = open_inside(reports, name);
    ASSERT_FALSE(opened.has_value());
    // A link to /dev/null leads out of the folder before it is judged.
    if (kind.kind == "a character device") {
      EXPECT_EQ(opened.error().error_number, EXDEV);
    } else {
      EXPECT_TRUE(opened.error().not_a_file());
      EXPECT_EQ(opened.error().kind, kind.kind);
    }
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the seam between a writer's checks and its open for one scope.
struct BeforeOpen {
  explicit BeforeOpen(std::function<void(const fs::path&)> hook) {
    set_before_write_open(std::move(hook));
  }
  ~BeforeOpen() { set_before_write_open({}); }
};

FileId id_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return FileId::of(st);
}

// The checks saw one file; whatever is put at its name after them (a link,
// at the name or in a folder above, or another file renamed over it) is
// not opened, or not written, and the file put there is left as it was.
TEST(OpenForWriting, WritesOnlyTheFileTheChecksSaw) {
  fixtures::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path env = tmp.write("app/.env", "A=1\n");
  const fs::path other = tmp.write("keys/id", "KEY\n");
  const std::string comm = slurp("/proc/self/comm");
  const FileId seen = id_of(env);

  auto plain = open_for_writing(env, O_WRONLY | O_APPEND, seen);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  ASSERT_EQ(::write(plain->fd(), "B=2\n", 4), 4);
  EXPECT_EQ(slurp(env), "A=1\nB=2\n");

  struct Case {
    const char* name;
    std::function<void()> swap;
    int error_number;
    bool replaced;
  };
  const fs::path spare = dir / "spare";
  const Case cases[] = {
      {"link_to_the_process_name",
       [&] {
         fs::rename(env, spare);
         fs::create_symlink("/proc/self/comm", env);
       },
       ELOOP, false},
      {"link_to_another_file",
       [&] {
         fs::rename(env, spare);
         fs::create_symlink(other, env);
       },
       ELOOP, false},
      {"folder_swapped_for_a_link",
       [&] {
         fs::rename(dir / "app", dir / "app.old");
         fs::create_symlink(dir / "keys", dir / "app");
         fs::copy_file(other, dir / "keys/.env");
       },
       ELOOP, false},
      {"another_file_renamed_over_it",
       [&] {
         fs::copy_file(other, dir / "planted");
         fs::rename(dir / "planted", env);
       },
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.write("app/.env", "A=1\n");
    const FileId before = id_of(env);
    BeforeOpen swap([&](const fs::path&) { c.swap(); });
    auto opened = open_for_writing(env, O_WRONLY | O_TRUNC, before);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().error_number, c.error_number) << opened.error().text();
    EXPECT_EQ(opened.error().replaced, c.replaced);
    EXPECT_FALSE(opened.error().not_a_file());
    EXPECT_EQ(slurp(other), "KEY\n");
    EXPECT_EQ(slurp("/proc/self/comm"), comm);
    if (c.replaced) {
      EXPECT_EQ(slurp(env), "KEY\n") << "cut short before it was judged";
    }
    // Put the folder back as it was for the next case.
    std::error_code ec;
    fs::remove(env, ec);
    fs::remove(spare, ec);
    if (fs::is_symlink(dir / "app")) {
      fs::remove(dir / "app");
      fs::remove(dir / "keys/.env");
      fs::rename(dir / "app.old", dir / "app");
    }
  }
  EXPECT_EQ(slurp(other), "KEY\n");
}

TEST(OpenForWriting, CreatesOnlyANewFileAndNeverThroughALink) {
  fixtures::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path other = tmp.write("keys/id", "KEY\n");

  auto made = create_for_writing(dir / "new.env", O_WRONLY | O_APPEND, 0600);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->status().st_mode & 07777, 0600u);
  EXPECT_EQ(create_for_writing(dir / "new.env", O_WRONLY, 0600).error().error_number, EEXIST);
  {
    BeforeOpen swap([&](const fs::path& p) { fs::create_symlink(other, p); });
    EXPECT_EQ(create_for_writing(dir / "link.env", O_WRONLY, 0600).error().error_number, EEXIST);
  }
  {
    BeforeOpen swap([&](const fs::path&) { fs::create_symlink(dir / "keys", dir / "sub"); });
    EXPECT_EQ(create_for_writing(dir / "sub/id2", O_WRONLY, 0600).error().error_number, ELOOP);
  }
  EXPECT_EQ(slurp(other), "KEY\n");
  EXPECT_FALSE(fs::exists(dir / "keys/id2"));
  EXPECT_EQ(create_for_writing(dir / "missing/x", O_WRONLY, 0600).error().error_number, ENOENT);
}

// Kernel files are regular files to stat; they are refused by the file
// system they are on, wherever it is mounted, for an open and a create.
TEST(OpenForWriting, RefusesTheKernelsOwnFilesWhereverTheyAreMounted) {
  auto refused_by = [](const std::expected<UserFile, OpenFailure>& got) -> std::string {
    if (got) return "opened";
    return std::string(got.error().kernel_files);
  };
  // /proc/self is a link; the process's own folder is not.
  const fs::path own = fs::path("/proc") / std::to_string(::getpid()) / "comm";
  EXPECT_EQ(refused_by(open_for_writing(own, O_WRONLY, std::nullopt)), "proc");
  EXPECT_EQ(
      refused_by(open_for_writing("/sys/kernel/mm/transparent_hugepage/enabled", O_WRONLY, {})),
      "sysfs");
  safety::testing::Mounted tracefs("tracefs");
  safety::testing::Mounted cgroup("cgroup2");
  if (!tracefs.ok() || !cgroup.ok()) GTEST_SKIP() << tracefs.error() << cgroup.error();
  const fs::path marker = fs::canonical(tracefs.point()) / "trace_marker";
  auto traced = open_for_writing(marker, O_WRONLY | O_APPEND, std::nullopt);
  EXPECT_EQ(refused_by(traced), "tracefs");
  EXPECT_EQ(traced.error().text(),
            "it is a file of tracefs, the kernel's own interface, not a file of anyone's");
  const fs::path group = fs::canonical(cgroup.point());
  EXPECT_EQ(refused_by(open_for_writing(group / "cgroup.procs", O_WRONLY, std::nullopt)),
            "cgroup2");
  EXPECT_EQ(refused_by(create_for_writing(group / "notes.env", O_WRONLY, 0600)), "cgroup2");
  EXPECT_FALSE(fs::exists(group / "notes.env"));
}

TEST(ExpandHome, OnlyThePathsThatStartAtTheHomeFolder) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"~/projects/site/.env", "/home/ann", "/home/ann/projects/site/.env"},
      {"~/x", "/home/ann/", "/home/ann/x"},
      {"~/", "/home/ann", "/home/ann/"},
      {"~/x", "/", "/x"},
      {"~", "/home/ann", "/home/ann"},
      {"~", "/home/ann/", "/home/ann"},
      {"~ann/x", "/home/ann", "~ann/x"},
      {"/etc/hosts", "/home/ann", "/etc/hosts"},
      {"logs/~/x", "/home/ann", "logs/~/x"},
      {"~/x", "", "~/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::expand_home(c.path, c.home), c.want);
  }
  fixtures::EnvGuard env("HOME", "/home/bo");
  EXPECT_EQ(paths::expand_home("~/notes.txt"), "/home/bo/notes.txt");
  env.set("HOME", nullptr);
  EXPECT_EQ(paths::expand_home("~/notes.txt"), "~/notes.txt");
}

}  // namespace
}  // namespace zarn::tools::user_file
