#include "zarn-tools/policy/read/read_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::read_policy {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;
using testing::EnvGuard;
using testing::TempDir;

TEST(ReadPolicy, MacComponents) {
  EXPECT_EQ(mac_components(" /var/log/system.log", "/Users/me"),
            std::nullopt);  // callers trim first
  EXPECT_EQ(mac_components("/var/log/system.log", ""),
            (List{"private", "var", "log", "system.log"}));
  EXPECT_EQ(mac_components("/VAR/LOG/install.log", ""), mac_components("/var/log/install.log", ""));
  EXPECT_EQ(mac_components("/System/Volumes/Data/private/var/log/install.log", ""),
            mac_components("/var/log/install.log", ""));
  EXPECT_EQ(mac_components("/System/Volumes/Data/System/Volumes/Data/var/log", ""),
            (List{"private", "var", "log"}));
  EXPECT_EQ(mac_components("/var/log/../../Users/me/notes.txt", ""),
            (List{"users", "me", "notes.txt"}));
  EXPECT_EQ(mac_components("~/Library/Logs/x.ips", "/Users/me//"),
            (List{"users", "me", "library", "logs", "x.ips"}));
  EXPECT_EQ(mac_components("~/x", ""), (List{"x"}));
  EXPECT_EQ(mac_components("///", ""), List{});
  EXPECT_FALSE(mac_components("~alice/Library/Logs/x", "/Users/me").has_value());
  EXPECT_FALSE(mac_components("logs/x.log", "/Users/me").has_value());
  EXPECT_FALSE(mac_components(std::string_view("/a\0b", 4), "").has_value());
}

TEST(ReadPolicy, WinComponents) {
  EXPECT_EQ(win_components("c:/windows/logs/cbs/cbs.log"),
            (List{"c:", "windows", "logs", "cbs", "cbs.log"}));
  EXPECT_EQ(win_components("\\\\?\\C:\\A\\..\\..\\B"), (List{"c:", "b"}));
  EXPECT_FALSE(win_components("C:\\temp\\a.txt:stream").has_value());
  EXPECT_FALSE(win_components("C:\\temp\\name.").has_value());
  EXPECT_FALSE(win_components("\\\\server\\share\\x").has_value());
  EXPECT_FALSE(win_components("CON").has_value());
  EXPECT_FALSE(win_components("Env:PATH").has_value());
  EXPECT_FALSE(win_components("temp\\x").has_value());
}

TEST(ReadPolicy, ForbiddenTrees) {
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/net/host/file"));
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/network"));
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/dev/disk0"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/dev/null"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/devices"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/private/var/log"));
  // The desktop's network mounts, in any user's runtime folder.
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/run/user/1000/gvfs"));
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/run/user/0/gvfs/sftp:host=nas/x"));
  EXPECT_TRUE(argv_policy::posix_forbidden_tree("/var/run/user/1000/gvfs/x"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/run/user/1000"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/run/user/1000/doc/x"));
  EXPECT_FALSE(argv_policy::posix_forbidden_tree("/run/user/x/gvfs"));
}

// Where a path lies with the home at /var/home/rosa, which no test machine
// has: the names alone decide.
TEST(ReadPolicy, PlacesOtherUsersHomesUnderEveryName) {
  using argv_policy::Place;
  constexpr std::string_view home = "/var/home/rosa";
  struct Case {
    std::string_view path;
    Place want;
  };
  const Case cases[] = {
      {"/var/home/rosa/Documents/x.txt", Place::Local},
      {"/var/home/rosa/.gvfs/share/x", Place::Network},
      {"/var/home/alice/notes.txt", Place::OtherUser},
      {"/var/home/alice", Place::OtherUser},
      {"/VAR/HOME/alice", Place::OtherUser},
      {"/var/home", Place::OtherUser},
      {"/home/alice/notes.txt", Place::OtherUser},
      {"/Users/alice/notes.txt", Place::OtherUser},
      {"/System/Volumes/Data/Users/alice", Place::OtherUser},
      {"/Users/Shared/x", Place::Local},
      {"/var/home/rosa/../alice", Place::OtherUser},
      {"/mnt/nas/x", Place::Network},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=docs/x", Place::Network},
      {"/run/user/1000/kio-fuse-XaBcD/smb/nas/docs/x", Place::Network},
      {"/proc/self/root/home/alice/notes.txt", Place::OtherUser},
      {"/proc/1/root/var/home/alice", Place::OtherUser},
      {"/proc/self/root/proc/1/root/mnt/nas", Place::Network},
      {"/proc/self/root/var/home/rosa/x", Place::Local},
      {"/var/log/syslog", Place::Local},
      {"/tmp/x", Place::Local},
      // The administrator's home, here and on the Mac.
      {"/root", Place::OtherUser},
      {"/root/.bashrc", Place::OtherUser},
      {"/ROOT/x", Place::OtherUser},
      {"/var/root", Place::OtherUser},
      {"/private/var/root/Library/x", Place::OtherUser},
      {"/proc/self/root/root", Place::OtherUser},
      {"/rootfs/x", Place::Local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(argv_policy::posix_place(c.path, home), c.want);
  }
  // Run as the administrator, /root is the user's own home.
  EXPECT_EQ(argv_policy::posix_place("/root/notes.txt", "/root"), Place::Local);
}

TEST(ReadPolicy, ContentTest) {
  ReadEnv env{"/Users/me", "C:\\Windows", false};
  EXPECT_FALSE(content_read_denied("/var/log/system.log", false, env));
  EXPECT_FALSE(content_read_denied("/Library/Logs/x.log", false, env));
  EXPECT_FALSE(content_read_denied("/etc/hosts", false, env));
  EXPECT_FALSE(content_read_denied("/private/var/run/resolv.conf", false, env));
  EXPECT_FALSE(content_read_denied("~/Library/Logs/DiagnosticReports/x.ips", false, env));
  EXPECT_EQ(content_read_denied("~/Desktop/notes.txt", false, env), kContentDenial);
  EXPECT_EQ(content_read_denied("/var/log/../../etc/passwd", false, env), kContentDenial);
  EXPECT_EQ(content_read_denied("/var/log/.ssh/id_rsa", false, env), kContentDenial);
  EXPECT_EQ(kContentDenial.size(), 83u);

  EXPECT_FALSE(content_read_denied("c:/windows/logs/cbs/cbs.log", true, env));
  EXPECT_FALSE(content_read_denied("C:\\Windows\\System32\\drivers\\etc\\hosts", true, env));
  EXPECT_EQ(content_read_denied("C:\\Windows\\System32\\config\\SAM", true, env), kContentDenial);
  EXPECT_EQ(content_read_denied("C:\\Windows\\Logs\\..\\System32\\config\\SAM", true, env),
            kContentDenial);

  // Resolved through the file system: a missing name under a real folder
  // still passes.
  EXPECT_TRUE(content_read_allowed("/var/log/zarn-test-missing.log", false));
  EXPECT_FALSE(content_read_allowed("/var/log/../../etc/passwd", false));
}

// A small home folder: keys in .ssh, a log, a note, and links from the logs
// folder into .ssh and onto the desktop.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = home_.path();
    fs::create_directories(h / ".ssh");
    fs::create_directories(h / "Library" / "Logs");
    fs::create_directories(h / "Desktop");
    std::ofstream(h / ".ssh" / "id_rsa") << "key";
    std::ofstream(h / "Library" / "Logs" / "app.log") << "log line\n";
    std::ofstream(h / "Desktop" / "notes.txt") << "twelve bytes";
    fs::create_symlink(h / ".ssh" / "id_rsa", h / "Library" / "Logs" / "innocent.log");
    fs::create_symlink(h / "Desktop" / "notes.txt", h / "Library" / "Logs" / "notes.log");
    fs::create_directory_symlink(h / "Desktop", h / "Library" / "Logs" / "desk");
  }
  std::string at(const std::string& rel) const { return (home_.path() / rel).string(); }

  TempDir home_;
  EnvGuard env_{"HOME", home_.path().c_str()};
};

TEST_F(HomeFixture, ClassifiesRequests) {
  ReadEnv env = ReadEnv::from_process();
  EXPECT_EQ(env.home, home_.path().string());
  EXPECT_EQ(env.windows_dir, "C:\\Windows");

  EXPECT_EQ(classify_file_read("  ~/Library/Logs/app.log ", false, env),
            FileReadClass(Free{at("Library/Logs/app.log")}));
  EXPECT_EQ(classify_file_read("~/Desktop/notes.txt", false, env),
            FileReadClass(NeedsApproval{at("Desktop/notes.txt"), 12}));
  // Lexically a log, really the desktop note: approval with the real path.
  EXPECT_EQ(classify_file_read("~/Library/Logs/notes.log", false, env),
            FileReadClass(NeedsApproval{at("Desktop/notes.txt"), 12}));
  // Lexically a log, really a key.
  EXPECT_EQ(classify_file_read("~/Library/Logs/innocent.log", false, env),
            FileReadClass(Denied{ReadDenial::Sensitive}));
  EXPECT_EQ(classify_file_read("~/.ssh/id_rsa", false, env),
            FileReadClass(Denied{ReadDenial::Sensitive}));
  EXPECT_EQ(classify_file_read(at("Library/Logs"), false, env),
            FileReadClass(Denied{ReadDenial::NotRegularFile}));
  EXPECT_EQ(classify_file_read("~/Library/Logs/missing.log", false, env),
            FileReadClass(Denied{ReadDenial::NotFound}));
  EXPECT_FALSE(content_read_denied("~/Library/Logs/later.log", false, env));
  // A missing tail behind a link is judged where the link leads, trailing
  // slash or not.
  EXPECT_EQ(content_read_denied("~/Library/Logs/desk/new.log", false, env), kContentDenial);
  EXPECT_EQ(content_read_denied("~/Library/Logs/desk/new/", false, env), kContentDenial);
  EXPECT_FALSE(content_read_denied("~/Library/Logs/new/", false, env));
}

// A log with a second name (a hard link to the note on the desktop) is the
// note as much as a log: read only after a question, its size on the card.
// Its other names are counted; one name, a folder or a missing file count
// nothing.
TEST_F(HomeFixture, AFileWithOtherNamesNeedsApproval) {
  fs::create_hard_link(at("Desktop/notes.txt"), at("Library/Logs/linked.log"));
  const ReadEnv env = ReadEnv::from_process();
  EXPECT_EQ(classify_file_read("~/Library/Logs/linked.log", false, env),
            FileReadClass(NeedsApproval{at("Library/Logs/linked.log"), 12}));
  EXPECT_EQ(other_names("~/Library/Logs/linked.log", env), 2u);
  EXPECT_EQ(other_names(at("Desktop/notes.txt"), env), 2u);
  EXPECT_EQ(other_names("~/Library/Logs/app.log", env), std::nullopt);
  EXPECT_EQ(other_names("~/Library/Logs", env), std::nullopt);
  EXPECT_EQ(other_names("~/Library/Logs/missing.log", env), std::nullopt);
  EXPECT_EQ(other_names("Library/Logs/linked.log", env), std::nullopt);  // relative
  // Still a log by its place: what may be read unasked is decided apart.
  EXPECT_TRUE(content_read_allowed("~/Library/Logs/linked.log", false));
}

TEST(ReadPolicy, ClassifyRefusals) {
  ReadEnv env{"/Users/me", "C:\\Windows", true};
  struct Case {
    std::string_view path;
    bool windows;
    ReadDenial want;
  };
  const Case cases[] = {
      {"", false, ReadDenial::NotFullPath},
      {"   ", false, ReadDenial::NotFullPath},
      {std::string_view("/a\0b", 4), false, ReadDenial::NotFullPath},
      {"logs/x.log", false, ReadDenial::NotFullPath},
      {"~alice/Library/Logs/x", false, ReadDenial::NotFullPath},
      {"smb://server/share/file", false, ReadDenial::NetworkLocation},
      {"/net/host/file", false, ReadDenial::NetworkLocation},
      {"/Network/x", false, ReadDenial::NetworkLocation},
      {"/dev/disk0", false, ReadDenial::NetworkLocation},
      {"/dev/null", false, ReadDenial::NotRegularFile},
      {"/var/log", false, ReadDenial::NotRegularFile},
      {"/var/log/zarn-no-such.log", false, ReadDenial::NotFound},
      {"/Users/me/.aws/credentials", false, ReadDenial::Sensitive},
      {"\\\\server\\share\\f.txt", true, ReadDenial::NetworkLocation},
      {"CON", true, ReadDenial::NetworkLocation},
      {"Env:PATH", true, ReadDenial::NetworkLocation},
      {"temp\\x.txt", true, ReadDenial::NotFullPath},
      {"C:\\Users\\ann\\.ssh\\id_rsa", true, ReadDenial::Sensitive},
      {"C:\\no\\such.txt", true, ReadDenial::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_file_read(c.path, c.windows, env), FileReadClass(Denied{c.want}));
  }
  EXPECT_EQ(classify_file_read("/etc/hosts", false, env), FileReadClass(Free{"/etc/hosts"}));
}

// The texts the read tool returns, written out: the tool's callers and the
// model read exactly these.
TEST(ReadPolicy, DenialTexts) {
  struct Case {
    ReadDenial denial;
    std::string_view text;
  };
  const Case cases[] = {
      {ReadDenial::Sensitive,
       "Zarn never reads that file: it holds passwords, keys, sign-in data or history. If it "
       "matters, ask the user to check it themselves."},
      {ReadDenial::NotRegularFile,
       "That path is a folder or a special file, not a regular file, so it cannot be read as "
       "text. To look inside a folder, list it instead."},
      {ReadDenial::NetworkLocation, "Zarn does not read files on network locations."},
      {ReadDenial::NotFound, "That file was not found. Check the full path."},
      {ReadDenial::NotFullPath,
       "Give the full path of the file (starting with / or a drive letter)."},
      {ReadDenial::OtherUsersFiles,
       "That file is in another user's home folder: Zarn does not read other people's files."},
  };
  for (const auto& c : cases) EXPECT_EQ(denial_text(c.denial), c.text);
  EXPECT_EQ(kContentDenial,
            "outside the folders Zarn reads without asking (system and app logs, the hosts file)");
}

}  // namespace
}  // namespace zarn::tools::read_policy
