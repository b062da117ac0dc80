/*
 * Checks the environment pairs, the working folder, the program table and the output cap against
 * the real environment and disk. Environment and cap belong to the whole process, so a test must
 * put back what it changes: EnvGuard does so when it goes out of scope, and the cap test stores
 * the default again by hand.
 */
#include "zarn-tools/contract/exec_plan.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::shell_policy {
namespace {

// Sets or unsets one environment variable and puts it back afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable. Only the pointer to the name is kept, so the name must
  // outlive the guard, as a literal does.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old text is copied before the change, since setenv and unsetenv may make the pointer
    // from getenv invalid.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // An empty old_ means the variable was not set before, which is different from being set to
    // empty text, so it is removed again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecPlan, KeptEnvTakesSetUtf8NamesThenThePlanPairs) {
  EnvGuard lang("LANG", nullptr);
  EnvGuard home("HOME", "/Users/ana");
  EnvGuard user("USER", "ana\xff");  // not UTF-8: left out
  ExecPlan plan;
  plan.keep_env = {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"};
  plan.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"TERM", "dumb"}};
  auto pairs = plan.kept_env();
  // LOGNAME, TMPDIR, LC_ALL and LC_CTYPE come from the machine that runs the test and may be
  // missing. Only HOME and the two plan pairs are certain, which makes 3.
  ASSERT_GE(pairs.size(), 3u);
  EXPECT_EQ(pairs.front(), (EnvPair{"HOME", "/Users/ana"}));
  for (const auto& [name, value] : pairs) {
    EXPECT_NE(name, "LANG");
    EXPECT_NE(name, "USER");
  }
  // Counted from the end, because the number of kept pairs before the plan's own varies by
  // machine.
  EXPECT_EQ(pairs[pairs.size() - 2], (EnvPair{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}));
  EXPECT_EQ(pairs.back(), (EnvPair{"TERM", "dumb"}));
}

TEST(ExecPlan, WorkingDirIsAPrivateFolderInTheTemporaryFolder) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  // The added "/" shows that a trailing slash is dropped. setenv copies the value, so the
  // temporary string may go away after this line.
  EnvGuard tmpdir("TMPDIR", (tmp.path().string() + "/").c_str());
  const fs::path own = tmp.path() / ("zarn-run-" + std::to_string(::geteuid()));
  EXPECT_EQ(plan_working_dir(), own);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(plan_working_dir(), own);  // reused once it exists

  // A name planted by someone else (open to all, or a link) is not used.
  fs::remove(own);
  fs::create_directory(own);
  // The umask can narrow what create_directory grants, so the full 0777 is set in a second step.
  // This user owns the folder, so the mode alone must rule it out.
  fs::permissions(own, fs::perms::all);
  fs::path fresh = plan_working_dir();
  EXPECT_NE(fresh, own);
  EXPECT_EQ(fresh.parent_path(), tmp.path());
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(own);
  fs::create_directory_symlink(tmp.path(), own);
  // The link leads to a real folder, so only a look at the link itself turns it down.
  EXPECT_NE(plan_working_dir(), own);
}

TEST(ExecPlan, LookOnlyProgramPaths) {
  struct Case {
    const char* name;
    const char* path;  // nullptr: not a look-only program
  } cases[] = {
      {"ls", "/bin/ls"},
      {"launchctl", "/bin/launchctl"},
      {"ifconfig", "/sbin/ifconfig"},
      {"sw_vers", "/usr/bin/sw_vers"},
      {"xcode-select", "/usr/bin/xcode-select"},
      {"system_profiler", "/usr/sbin/system_profiler"},
      {"arp", "/usr/sbin/arp"},
      {"LS", nullptr},
      {"/bin/ls", nullptr},
      {"rm", nullptr},
      {"kill", nullptr},  // the runner's own, not the policy's
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mac_program_path(c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.path);
    }
  }
  // Every one of the 48 names is found under its own name.
  const char* all[] = {
      "cat",    "date",     "df",           "echo",     "hostname", "launchctl",
      "ls",     "ps",       "pwd",          "ifconfig", "mount",    "csrutil",
      "cut",    "defaults", "du",           "egrep",    "fgrep",    "find",
      "grep",   "head",     "id",           "log",      "mdls",     "pgrep",
      "pmset",  "printf",   "sort",         "stat",     "sw_vers",  "tail",
      "tmutil", "top",      "uname",        "uniq",     "uptime",   "vm_stat",
      "wc",     "whoami",   "xcode-select", "arp",      "diskutil", "ioreg",
      "lsof",   "netstat",  "networksetup", "scutil",   "sysctl",   "system_profiler"};
  // This list is written apart from the table and in another order, so a table entry out of its
  // sorted place can show up as a name that is not found.
  static_assert(std::size(all) == 48);
  for (const char* name : all) {
    auto got = mac_program_path(name);
    ASSERT_TRUE(got.has_value()) << name;
    // The "/" makes the whole last part count: "/usr/bin/egrep" ends with "grep" but not with
    // "/grep".
    EXPECT_TRUE(got->ends_with(std::string("/") + name)) << *got;
  }
}

TEST(ExecPlan, OutputCapAndWindowsEnv) {
  // Holds only while nothing earlier in the same process has left another cap behind.
  EXPECT_EQ(output_cap(), kDefaultOutputCap);
  set_output_cap(4096);
  EXPECT_EQ(output_cap(), 4096u);
  set_output_cap(kDefaultOutputCap);
  EXPECT_EQ(windows_env(), (std::vector<EnvPair>{{"NoDefaultCurrentDirectoryInExePath", "1"}}));
}

}  // namespace
}  // namespace zarn::tools::shell_policy
