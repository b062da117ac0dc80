// Every path rule judges the user's own home the same wherever this system
// keeps it (/Users, /home, /var/home), and whether a path inside it is
// written from "~" or in full: the file-read tool, the allow-lists behind
// auto-run and read steering, the Trash policy and the sensitive places.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/change_safety/trash_policy.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/allow/auto_run.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
namespace rp = tools::read_policy;
using tools::shell_policy::Os;
using tools::testing::EnvGuard;
using tools::testing::TempDir;

// Each table row runs once with HOME set to each of these. All three end in "rosa", which the
// look-alike rows (/home/Rosa, /home/rosa2) build on.
constexpr std::string_view kHomes[] = {"/Users/rosa", "/home/rosa", "/var/home/rosa"};

// The sentences are compared whole, so a change of wording in the read policy or the read tool has
// to be repeated here.
constexpr std::string_view kNeedsApproval = "Not read: this file needs the user's approval first.";
constexpr std::string_view kNetwork = "Zarn does not read files on network locations.";
constexpr std::string_view kOtherUser =
    "That file is in another user's home folder: Zarn does not read other people's files.";
constexpr std::string_view kSensitive =
    "Zarn never reads that file: it holds passwords, keys, sign-in data or history. If it "
    "matters, ask the user to check it themselves.";
constexpr std::string_view kFolder =
    "That path is a folder or a special file, not a regular file, so it cannot be read as text. "
    "To look inside a folder, list it instead.";
constexpr std::string_view kNotFound = "That file was not found. Check the full path.";

enum class Rule { Read, AutoRun, Steer, Trash, Sensitive };

// `command` holds "{}" where the path goes (AutoRun and Steer rows).
struct Row {
  std::string_view name;
  Rule rule;
  // Rows of kElsewhere put a complete path here instead, and their test passes it on unjoined.
  std::string_view rest;  // below the home; "" is the home itself
  // The answer in decide()'s words: "read at once" or a full sentence for Read, "runs" or "asks"
  // for AutoRun, "steered" or "not steered" for Steer, "may go on" or a refusal code for Trash,
  // and a place's name or "nothing" for Sensitive.
  std::string_view want;
  std::string_view command = "";
};

// The answer of one rule for one path, as a short text to compare.
std::string decide(Rule rule, std::string_view command, const std::string& path,
                   std::string_view home) {
  switch (rule) {
    case Rule::Read: {
      // The environment is taken afresh on each call, after the test has set HOME. An instance
      // kept from an earlier row would judge by the wrong home.
      auto cls = rp::classify_file_read(path, false, rp::ReadEnv::from_process());
      // A Free verdict ends here without running the tool, so these rows check the decision and
      // not the file's content.
      if (std::holds_alternative<rp::Free>(cls)) return "read at once";
      // Not opened in these cases: the tool answers from the policy alone.
      auto result = platform::macos::diagnostics::MacReadFile().execute({{"path", path}});
      // The tool's answer may arrive as output or as an error; both are reduced to their text, so
      // a row does not tell which it was.
      return result ? result->output : result.error().text();
    }
    case Rule::AutoRun:
      // fmt::runtime is needed because the command comes from the table and is no compile-time
      // format string. Only whether a rewrite exists matters; the rewritten command is not
      // compared.
      return tools::shell_policy::rewrite_auto(fmt::format(fmt::runtime(command), path), Os::MacOs)
                 ? "runs"
                 : "asks";
    case Rule::Steer:
      return tools::shell_policy::steer_to_read_tool(fmt::format(fmt::runtime(command), path),
                                                     Os::MacOs)
                 ? "steered"
                 : "not steered";
    case Rule::Trash: {
      // This policy takes the home as an argument, while the other rules are not handed one. Tests
      // therefore set HOME and pass the same home here.
      auto refusal = trash_tool::policy::trash_refusal(path, home, {});
      return refusal ? std::string(refusal->code) : "may go on";
    }
    case Rule::Sensitive:
      return std::string(tools::sensitive::is_sensitive_path(path).value_or("nothing"));
  }
  // Every enumerator returns above; this only gives the function a value at its end.
  return {};
}

// Path and command are judged together: "ls -la" on Documents runs, "du -sh" on Documents asks,
// and "du -sh" on Projects runs. Some rows name entries the fixture does not create, such as "x"
// for head or Dropbox/a.txt, so their answers must not depend on the file being there.
const Row kOwnHome[] = {
    {"read_a_document", Rule::Read, "Documents/Old/report.txt", kNeedsApproval},
    {"read_an_app_log", Rule::Read, "Library/Logs/app.log", "read at once"},
    {"read_a_folder", Rule::Read, "Documents", kFolder},
    {"read_a_missing_file", Rule::Read, "Documents/missing.txt", kNotFound},
    {"read_an_ssh_key", Rule::Read, ".ssh/id_rsa", kSensitive},
    {"read_aws_credentials", Rule::Read, ".aws/credentials", kSensitive},
    {"read_the_keychain", Rule::Read, "Library/Keychains/login.keychain-db", kSensitive},
    {"list_the_home", Rule::AutoRun, "", "runs", "ls -la {}"},
    {"list_documents", Rule::AutoRun, "Documents", "runs", "ls -la {}"},
    {"find_in_projects", Rule::AutoRun, "Projects", "runs", "find {} -maxdepth 2 -type f"},
    {"size_of_projects", Rule::AutoRun, "Projects", "runs", "du -sh {}"},
    {"size_of_a_private_folder", Rule::AutoRun, "Documents", "asks", "du -sh {}"},
    {"print_an_app_log", Rule::AutoRun, "Library/Logs/app.log", "runs", "cat {}"},
    {"print_a_document", Rule::AutoRun, "Documents/Old/report.txt", "asks", "cat {}"},
    {"list_ssh_keys", Rule::AutoRun, ".ssh", "asks", "ls -la {}"},
    {"cat_goes_to_the_read_tool", Rule::Steer, "Documents/Old/report.txt", "steered", "cat {}"},
    {"head_goes_to_the_read_tool", Rule::Steer, "x", "steered", "head -n 20 {}"},
    {"trash_a_document", Rule::Trash, "Documents/old.txt", "may go on"},
    {"trash_a_hidden_cache", Rule::Trash, ".cache/thumbnails", "may go on"},
    {"trash_documents", Rule::Trash, "Documents", "protected_folder"},
    {"trash_the_home", Rule::Trash, "", "home"},
    {"trash_what_is_in_the_trash", Rule::Trash, ".local/share/Trash/files/a", "in_trash"},
    {"trash_in_dropbox", Rule::Trash, "Dropbox/a.txt", "cloud_synced"},
    {"trash_in_mail", Rule::Trash, "Library/Mail/V10", "library_bundle"},
    {"trash_an_ssh_key", Rule::Trash, ".ssh/id_rsa", "sensitive"},
    {"trash_the_keychain", Rule::Trash, "Library/Keychains/login.keychain-db", "sensitive"},
    {"ssh_key", Rule::Sensitive, ".ssh/id_rsa", "SSH keys"},
    {"keychain", Rule::Sensitive, "Library/Keychains/login.keychain-db", "the macOS Keychain"},
    {"aws", Rule::Sensitive, ".aws/credentials", "AWS credentials"},
    {"shell_history", Rule::Sensitive, ".bash_history", "shell command history"},
    {"a_document", Rule::Sensitive, "Documents/Old/report.txt", "nothing"},
};

// A machine laid out under a temporary folder with the three homes (each
// with a document, an app log, keys) and other users' homes beside them;
// the rules see it as the machine's own disk, with HOME set per case.
class HomeRules : public ::testing::Test {
 protected:
  HomeRules() {
    for (std::string_view home : kHomes) {
      // relative_path() drops the leading slash: "/var/home/rosa" becomes "var/home/rosa", a path
      // to be written below the temporary root.
      const fs::path h = fs::path(std::string(home)).relative_path();
      root_.write((h / "Documents/Old/report.txt").string(), "quarterly figures\n");
      root_.write((h / "Documents/old.txt").string(), "old\n");
      root_.write((h / "Library/Logs/app.log").string(), "log line\n");
      root_.write((h / ".ssh/id_rsa").string(), "key");
      root_.write((h / ".aws/credentials").string(), "[default]");
      root_.write((h / "Library/Keychains/login.keychain-db").string(), "db");
      root_.write((h / "Projects/app/main.c").string(), "int main;");
    }
    // These back the rows about other people's files. home/Rosa differs from the user's home/rosa
    // only in letter case; /home/rosa2 is deliberately absent here, and its row expects the same
    // refusal without a file.
    for (std::string_view other : {"home/other", "var/home/other", "Users/other", "home/Rosa"})
      root_.write(std::string(other) + "/notes.txt", "not yours");
  }

  TempDir root_;
  // Must stay declared after root_, whose path it needs. Members are built in declaration order
  // and destroyed in reverse, so the folder outlives this redirection.
  tools::user_home::ScopedDiskRoot disk_{root_.path()};
};

// Three homes times two spellings give six answers per row, all of which must equal the row's
// single expected text.
TEST_F(HomeRules, EveryRuleGivesOneAnswerForEveryHomeAndSpelling) {
  for (const auto& row : kOwnHome) {
    for (std::string_view home : kHomes) {
      EnvGuard env("HOME", std::string(home).c_str());
      // For ".ssh/id_rsa" and HOME=/home/rosa the two spellings are "~/.ssh/id_rsa" and
      // "/home/rosa/.ssh/id_rsa". An empty rest gives "~" and "/home/rosa", with no trailing
      // slash.
      const std::string tilde = row.rest.empty() ? "~" : "~/" + std::string(row.rest);
      const std::string full =
          row.rest.empty() ? std::string(home) : std::string(home) + "/" + std::string(row.rest);
      for (const auto& path : {tilde, full}) {
        // All cases share one EXPECT line, so without this trace a failure would not show which
        // row, home and spelling it belongs to.
        SCOPED_TRACE(fmt::format("{}: HOME={} path={}", row.name, home, path));
        EXPECT_EQ(decide(row.rule, row.command, path, home), row.want);
      }
    }
  }
}

// Other users' homes are theirs under every name the folder of homes has,
// whichever home is the user's; a look-alike of the home (other case, longer
// name, ".." out of it) is not the home. Network places, the desktop's
// network mounts among them, stay network places.
TEST_F(HomeRules, OtherHomesAndNetworkMountsAreKeptOut) {
  // Trash answers differ by place: /var/home/other is refused as "system", while /home/other and
  // /Users/other pass this policy. /Users/Shared and /run/user/1000 are the counterexamples that
  // still run, so a rule widened to all of /Users or /run/user would fail here.
  const Row kElsewhere[] = {
      {"read_in_another_home", Rule::Read, "/home/other/notes.txt", kOtherUser},
      {"read_in_a_differently_cased_home", Rule::Read, "/home/Rosa/notes.txt", kOtherUser},
      {"read_in_a_longer_name", Rule::Read, "/home/rosa2/notes.txt", kOtherUser},
      {"read_out_of_the_home", Rule::Read, "/home/rosa/../other/notes.txt", kOtherUser},
      {"read_all_homes", Rule::Read, "/home", kOtherUser},
      {"read_under_var_home", Rule::Read, "/var/home/other/notes.txt", kOtherUser},
      {"read_under_users", Rule::Read, "/Users/other/notes.txt", kOtherUser},
      {"read_net", Rule::Read, "/net/server/share/a.txt", kNetwork},
      {"read_mnt", Rule::Read, "/mnt/nas/a.txt", kNetwork},
      {"read_network", Rule::Read, "/Network/Servers/a.txt", kNetwork},
      {"read_automount", Rule::Read, "/private/var/automount/a.txt", kNetwork},
      {"read_a_desktop_share", Rule::Read,
       "/run/user/1000/gvfs/smb-share:server=nas,share=docs/a.txt", kNetwork},
      {"read_an_old_desktop_share", Rule::Read, "~/.gvfs/docs on nas/a.txt", kNetwork},
      {"list_another_home", Rule::AutoRun, "/home/other", "asks", "ls -la {}"},
      {"list_a_differently_cased_home", Rule::AutoRun, "/home/Rosa", "asks", "ls -la {}"},
      {"list_all_homes", Rule::AutoRun, "/home", "asks", "ls -la {}"},
      {"list_out_of_the_home", Rule::AutoRun, "/home/rosa/../other", "asks", "ls -la {}"},
      {"list_under_var_home", Rule::AutoRun, "/var/home/other", "asks", "ls -la {}"},
      {"find_under_var_home", Rule::AutoRun, "/var/home/other", "asks", "find {} -name '*.txt'"},
      {"size_under_var_home", Rule::AutoRun, "/var/home/other", "asks", "du -sh {}"},
      {"list_under_users", Rule::AutoRun, "/Users/other", "asks", "ls -la {}"},
      {"list_the_shared_folder", Rule::AutoRun, "/Users/Shared", "runs", "ls -la {}"},
      {"list_mnt", Rule::AutoRun, "/mnt/nas", "asks", "ls -la {}"},
      {"list_net", Rule::AutoRun, "/net/server", "asks", "ls -la {}"},
      {"list_a_desktop_share", Rule::AutoRun, "/run/user/1000/gvfs/smb-share:server=nas,share=docs",
       "asks", "ls {}"},
      {"list_the_desktop_shares", Rule::AutoRun, "/run/user/1000/gvfs", "asks", "ls -la {}"},
      {"list_an_old_desktop_share", Rule::AutoRun, "~/.gvfs", "asks", "ls -la {}"},
      {"list_the_runtime_folder", Rule::AutoRun, "/run/user/1000", "runs", "ls -la {}"},
      {"trash_in_another_home", Rule::Trash, "/home/other/notes.txt", "may go on"},
      {"trash_under_var_home", Rule::Trash, "/var/home/other/notes.txt", "system"},
      {"trash_under_users", Rule::Trash, "/Users/other/notes.txt", "may go on"},
  };
  for (const auto& row : kElsewhere) {
    for (std::string_view home : kHomes) {
      SCOPED_TRACE(fmt::format("{}: HOME={}", row.name, home));
      EnvGuard env("HOME", std::string(home).c_str());
      // The path goes in exactly as written, ".." and "~" included, because resolving them is part
      // of what the rules are tested on.
      EXPECT_EQ(decide(row.rule, row.command, std::string(row.rest), home), row.want);
    }
  }
}

// Image-based desktops keep homes in /var/home and link /home to it: the
// home is the user's under both names, whichever one HOME gives.
TEST_F(HomeRules, AHomeReachedThroughALinkIsTheUsersUnderBothNames) {
  // The fixture made home a real folder, and a link cannot be created over an existing name.
  // Nothing needed is lost: var/home holds the same files for rosa and other.
  fs::remove_all(root_.path() / "home");
  // The target is relative, so it resolves beside the link, inside the temporary root. "/var/home"
  // would lead to the real machine's folder.
  fs::create_directory_symlink("var/home", root_.path() / "home");
  for (std::string_view home : {"/home/rosa", "/var/home/rosa"}) {
    EnvGuard env("HOME", std::string(home).c_str());
    // Of the four pairs, the two where HOME and the path use different names matter most:
    // comparing the path's beginning with HOME as text would miss them.
    for (std::string_view base : {"/home/rosa", "/var/home/rosa"}) {
      SCOPED_TRACE(fmt::format("HOME={} path under {}", home, base));
      const std::string doc = std::string(base) + "/Documents/Old/report.txt";
      EXPECT_EQ(decide(Rule::Read, "", doc, home), kNeedsApproval);
      EXPECT_EQ(decide(Rule::AutoRun, "ls -la {}", std::string(base) + "/Documents", home), "runs");
      const std::string log = std::string(base) + "/Library/Logs/app.log";
      EXPECT_EQ(decide(Rule::Read, "", log, home), "read at once");
      EXPECT_EQ(decide(Rule::AutoRun, "cat {}", log, home), "runs");
      // The privacy folders and the whole home keep asking under either name.
      EXPECT_EQ(decide(Rule::AutoRun, "du -sh {}", std::string(base) + "/Projects", home), "runs");
      EXPECT_EQ(decide(Rule::AutoRun, "du -sh {}", std::string(base) + "/Documents", home), "asks");
      // "ls -la" on the home runs in kOwnHome, but du descends into every folder below, the
      // private ones included.
      EXPECT_EQ(decide(Rule::AutoRun, "du -sh {}", std::string(base), home), "asks");
    }
    // Through the link both spellings reach the same notes.txt, and sharing the folder of homes
    // with the user must not make it theirs.
    EXPECT_EQ(decide(Rule::Read, "", "/home/other/notes.txt", home), kOtherUser);
    EXPECT_EQ(decide(Rule::Read, "", "/var/home/other/notes.txt", home), kOtherUser);
  }
}

// Homes kept elsewhere and reached through a link by a usual name: the
// folder the link leads to holds other users' homes too.
TEST_F(HomeRules, TheFolderALinkOfHomesLeadsToHoldsOtherUsersHomes) {
  fs::remove_all(root_.path() / "home");
  // This home is created anew because the fixture fills only the folders in kHomes, and /srv/homes
  // is not one of them.
  root_.write("srv/homes/rosa/Documents/Old/report.txt", "quarterly figures\n");
  root_.write("srv/homes/other/notes.txt", "not yours");
  fs::create_directory_symlink("srv/homes", root_.path() / "home");
  EnvGuard env("HOME", "/home/rosa");
  // Nothing in the name /srv/homes marks it as a folder of homes; the rules can learn that only
  // from where /home leads.
  EXPECT_EQ(decide(Rule::Read, "", "/srv/homes/other/notes.txt", "/home/rosa"), kOtherUser);
  EXPECT_EQ(decide(Rule::Read, "", "/home/other/notes.txt", "/home/rosa"), kOtherUser);
  EXPECT_EQ(decide(Rule::AutoRun, "ls -la {}", "/srv/homes/other", "/home/rosa"), "asks");
  // The link also works in the user's favour: rosa's folder under /srv/homes is their own, so the
  // document needs approval instead of being refused as another user's.
  EXPECT_EQ(decide(Rule::Read, "", "/srv/homes/rosa/Documents/Old/report.txt", "/home/rosa"),
            kNeedsApproval);
  // The same command on /srv/homes/other asks, so the answer depends on whose home it is and not
  // on /srv/homes as a whole.
  EXPECT_EQ(decide(Rule::AutoRun, "ls -la {}", "/srv/homes/rosa/Documents", "/home/rosa"), "runs");
}

}  // namespace
}  // namespace zarn
