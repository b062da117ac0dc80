#include "zarn-tools/policy/places/sensitive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::sensitive {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

TEST(Components, NormalisesPaths) {
  using List = std::vector<std::string>;
  EXPECT_EQ(components("  /Users/Ann//./x/../.SSH/ "), (List{"users", "ann", ".ssh"}));
  EXPECT_EQ(components("C:\\Users\\Ann\\.ssh\\config"),
            (List{"c:", "users", "ann", ".ssh", "config"}));
  EXPECT_EQ(components("~/Library/Application\\ Support/x"),
            (List{"~", "library", "application support", "x"}));
  EXPECT_EQ(components("/System/Volumes/Data/Users/a"), (List{"users", "a"}));
  EXPECT_TRUE(components("/System/Volumes/Data").empty());
  EXPECT_EQ(components("/System/Volumes/Data/system/volumes/data/System/x"), (List{"system", "x"}));
  EXPECT_TRUE(components("/../..").empty());
  EXPECT_EQ(components("/ÄB/x"), (List{"äb", "x"}));
}

TEST(Glob, TokensAndMatching) {
  struct Case {
    std::string_view glob, text;
    bool want;
  };
  const Case cases[] = {
      {"id_*", "id_rsa", true},   {"?d_rsa", "id_rsa", true}, {"*", "", true},
      {"a*b*c", "axxbyyc", true}, {"a*b", "ab", true},        {"a*b", "ba", false},
      {"[a-c]x", "bx", true},     {"[!a-c]x", "bx", false},   {"[^a]x", "zx", true},
      {"[]]", "]", true},         {"[[:alpha:]]", "é", true}, {"[[:alpha:]", "[", false},
      {"[abc", "[abc", true},     {"[]", "[]", true},         {"é?", "éü", true},
      {"*.ssh", ".ssh", true},    {"[z-a]", "m", false},      {"k*", "keychains", true},
      {"[[:x]a]", "xa]", true},   {"[[:a:][:b]", "z", true},  {"[[:[:[:", "[[:[:[:", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.glob, c.text), c.want) << c.glob << " " << c.text;

  auto toks = glob_tokens("[!]a-c]");
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_TRUE(toks[0].negated);
  EXPECT_EQ(toks[0].ranges.size(), 2u);
  auto named = glob_tokens("[^[:digit:]]");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_FALSE(named[0].negated);  // a named class matches anything
}

TEST(CompMatches, NeedsTwoConcreteTokens) {
  EXPECT_TRUE(comp_matches(".ssh", ".ssh"));
  EXPECT_FALSE(comp_matches(".sshx", ".ssh"));
  EXPECT_TRUE(comp_matches("id_*", "id_rsa"));
  EXPECT_FALSE(comp_matches("*", "id_rsa"));
  EXPECT_FALSE(comp_matches("i*", "id_rsa"));
  EXPECT_FALSE(comp_matches("?*d", "id"));
  EXPECT_TRUE(comp_matches("[i]d*", "id_rsa"));
  EXPECT_FALSE(comp_matches("[!x]d*", "id_rsa"));
  // Names longer than the short-name buffer are matched all the same.
  const std::string long_name = "id_" + std::string(200, 'v') + "sa";
  EXPECT_TRUE(comp_matches("id_*", long_name));
  EXPECT_TRUE(comp_matches("id_*sa", long_name));
  EXPECT_FALSE(comp_matches("id_*x", long_name));
  EXPECT_TRUE(comp_matches("id_*", "id_" + std::string(200, 'v') + "\xc3\xa9"));
}

TEST(IsSensitivePath, Table) {
  struct Case {
    std::string_view path;
    std::string_view want;  // empty: not sensitive
  };
  const std::string_view short_name =
      "a Windows short (8.3) name that can hide a credential store; use the full name";
  const std::string_view env = "environment files that commonly hold secrets";
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"/System/Volumes/Data", ""},
      {"~/.ssh", "SSH keys"},
      {"C:\\Users\\Ann\\.ssh\\config", "SSH keys"},
      {"/System/Volumes/Data/Users/ann/.ssh", "SSH keys"},
      {"/Users/ann/Library/Keychains/login.keychain-db", "the macOS Keychain"},
      {"/home/ann/.local/share/keyrings/login.keyring", "the desktop keyring"},
      {"C:\\Windows\\System32\\config\\SAM", "the Windows account database"},
      {"~/Library/Application\\ Support/Google/Chrome/Default", "browser profile data"},
      {"C:\\PROGRA~1\\x", short_name},
      {"/tmp/PROGRA~1", ""},
      {"C:\\~1\\x", ""},
      {"C:\\ab~1x\\y", ""},
      {".env", env},
      {".env.local", env},
      {".e*", env},
      {".env.example", ""},
      {".env.dist", ""},
      {"a.env", ""},
      {"id_*", "an SSH private key"},
      {"?d_rsa", "an SSH private key"},
      {"*", ""},
      {"i*", ""},
      {"/Users/ann/Library/Application Support/discord/Cookies", "browser cookies"},
      {"/tmp/cookies", ""},
      {"/x/Profile 1/Cookies", "browser cookies"},
      {"/Users/ann/Downloads/1Password Emergency Kit.pdf", "1Password data"},
      {"/etc/master.passwd", "the system password hashes"},
      {"/Users/ann/Library/Application Support/com.jorvanek.zarn/session-cloud.json",
       "Zarn's own sign-in data"},
      {"/Users/ann/.config/git/credentials", "git credentials"},
      {"/Users/ann/.zsh_history", "shell command history"},
      {"/Users/ann/Documents/report.pdf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = is_sensitive_path(c.path);
    if (c.want.empty())
      EXPECT_FALSE(got.has_value()) << *got;
    else
      EXPECT_EQ(got.value_or("<none>"), c.want);
  }
}

// Zarn's own copy-before-write and undo reach its knowledge notes and
// environment files; everything else of its data folder, and every other
// protected place, stays out of reach. The agent's own checks are unchanged.
TEST(ProtectedChangeTarget, NotesAndEnvironmentFilesOnly) {
  const std::string data = "/home/ann/.local/share/com.jorvanek.zarn";
  const std::string zarn = "Zarn's own sign-in data";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {data + "/subscription-cloud/knowledge/devices/router.md", ""},
      {data + ".staging/subscription-cloud/knowledge/playbooks/x/playbook.md", ""},
      {"/home/ann/project/.env", ""},
      {"/home/ann/project/.env.local", ""},
      {data + "/session-cloud.json", zarn},
      {data + "/subscription-cloud/journal.db", zarn},
      {data + "/subscription-cloud/quarantine/0b7c/item", zarn},
      {data + "/subscription-cloud/knowledge", zarn},
      {data + "/subscription-cloud/knowledge/../journal.db", zarn},
      {data + "/subscription-cloud/knowledge/devices/session-cloud.json", zarn},
      {data + "/subscription-cloud/knowledge/x/com.jorvanek.zarn/y", zarn},
      {"/home/ann/.aws/com.jorvanek.zarn/subscription-cloud/knowledge/a.md", "AWS credentials"},
      {"/home/ann/.ssh/id_rsa", "SSH keys"},
      {"/home/ann/.npmrc", "npm auth tokens"},
      {"/home/ann/Documents/report.pdf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = protected_change_target(c.path);
    if (c.want.empty())
      EXPECT_FALSE(got.has_value()) << *got;
    else
      EXPECT_EQ(got.value_or("<none>"), c.want);
  }
  EXPECT_EQ(is_sensitive_path(data + "/subscription-cloud/knowledge/devices/router.md")
                .value_or("<none>"),
            zarn);
  EXPECT_EQ(is_sensitive_path("/home/ann/project/.env").value_or("<none>"),
            "environment files that commonly hold secrets");
}

TEST(GlobMayReachSecret, NeedsLiteralAndWildcard) {
  EnvGuard home("HOME", "/Users/ann");
  EXPECT_EQ(glob_may_reach_secret("$HOME/Library/K*").value_or("<none>"), "the macOS Keychain");
  EXPECT_FALSE(is_sensitive_path("$HOME/Library/K*").has_value());
  EXPECT_FALSE(glob_may_reach_secret("~/*/*").has_value());
  EXPECT_FALSE(glob_may_reach_secret("~/Library/Keychains").has_value());  // no glob
  EXPECT_EQ(glob_may_reach_secret("/Users/*/.config/g?").value_or("<none>"),
            "GitHub CLI credentials");
}

// Each component is read once as a pattern and matched against every row:
// runs of stars, patterns of exactly the name's length and patterns longer
// than any name must still get the answer a plain match gives.
TEST(GlobMayReachSecret, PatternShapesAgainstEveryRow) {
  EnvGuard home("HOME", "/Users/ann");
  struct Case {
    std::string_view word;
    bool reaches;
  };
  const Case cases[] = {
      {"~/Library/K**chains", true},                   // a run of stars is one star
      {"~/Library/Keychain?", true},                   // as long as the name, no run
      {"~/Library/Keychain??", false},                 // one character too many
      {"~/Library/Keychains????????????????", false},  // longer than any name
      {"~/Library/K[aeiy]ychains", true},              // a class holding the letter
      {"~/Library/K[!e]ychains", false},               // a negated class without it
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_may_reach_secret(c.word).has_value(), c.reaches) << c.word;
  // A component of many runs and letters, longer than every name, is
  // answered (nothing) rather than matched name by name at length.
  std::string many = "~/";
  while (many.size() < 250) many += "*a";
  EXPECT_FALSE(glob_may_reach_secret(many).has_value());
  EXPECT_FALSE(is_sensitive_path(many).has_value());
}

// The places are found through an index of the tables' names: a place
// whose first part is a pattern, whose plain part is its second or third,
// or that two places of the path could both be, must be found as a search
// of every row finds it (the earlier row of the table wins).
TEST(GlobMayReachSecret, FoundFromAnyPartOfThePlace) {
  EnvGuard home("HOME", "/Users/ann");
  struct Case {
    std::string_view path;
    std::string_view sensitive, reaches;  // empty: nothing
  };
  const Case cases[] = {
      {"/x/[.]ssh/config", "SSH keys", ""},
      {"~/.local/share/[k]eyrings", "the desktop keyring", "the desktop keyring"},
      {"~/.local/*/keyrings", "", "the desktop keyring"},
      {"~/.l*/share/keyr*", "the desktop keyring", "the desktop keyring"},
      {"C:/Windows/Sys*/config/SAM", "the Windows account database",
       "the Windows account database"},
      {"~/Library/*/*.log", "", "the macOS Keychain"},
      {"/Users/ann/Library/Mail/.ssh/x", "SSH keys", ""},
      {"/srv/[0-9]*[0-9]/[!a]*[!a]/logs", "", ""},
      {"/var/*/*.log", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_sensitive_path(c.path).value_or(""), c.sensitive);
    EXPECT_EQ(glob_may_reach_secret(c.path).value_or(""), c.reaches);
    EXPECT_EQ(place_holds(c.path).value_or(""), c.sensitive.empty() ? c.reaches : c.sensitive);
  }
}

// A match handed a bound on its work stops when the bound runs out and
// says so; with room enough it answers as an unbounded match does, and
// counts what it did.
TEST(PlaceHolds, StopsWhenItsWorkRunsOut) {
  EnvGuard home("HOME", "/Users/ann");
  MatchWork few(1);
  EXPECT_FALSE(place_holds("~/Library/K*", &few).has_value());
  EXPECT_TRUE(few.spent());

  MatchWork enough(1000);
  EXPECT_EQ(place_holds("~/Library/K*", &enough).value_or(""), "the macOS Keychain");
  EXPECT_FALSE(enough.spent());
  EXPECT_GT(enough.used(), 0u);

  // Each pattern of two concrete characters is tried against every name:
  // a long run of them stops part way instead of being matched to its end.
  std::string patterns = "/srv";
  while (patterns.size() < 4000) patterns += "/[0-9]*[0-9]";
  MatchWork bounded(500);
  EXPECT_FALSE(sensitive_token(patterns, &bounded).has_value());
  EXPECT_TRUE(bounded.spent());
  MatchWork plenty(10'000'000);
  EXPECT_FALSE(sensitive_token(patterns, &plenty).has_value());
  EXPECT_FALSE(plenty.spent());
  EXPECT_GT(plenty.used(), 500u);
}

TEST(SensitiveToken, WordsAndPieces) {
  auto key = sensitive_token("--key=id_rsa");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->matched, "id_rsa");
  EXPECT_EQ(key->holds, "an SSH private key");
  auto aws = sensitive_token("--config=~/.aws/credentials");
  ASSERT_TRUE(aws.has_value());
  EXPECT_EQ(aws->matched, "--config=~/.aws/credentials");
  EXPECT_EQ(aws->holds, "AWS credentials");
  EXPECT_FALSE(sensitive_token("--verbose=true").has_value());
  EXPECT_EQ(pieces("a=\"b c\"(d)"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
}

TEST(ExpandSearchRoot, HomePrefixes) {
  {
    EnvGuard home("HOME", "/Users/ann");
    EXPECT_EQ(expand_search_root("'%APPDATA%\\Microsoft\\Credentials'"),
              "/Users/ann/AppData/Roaming\\Microsoft\\Credentials");
    EXPECT_EQ(expand_search_root("~bob"), "~bob");
    EXPECT_EQ(expand_search_root(" \"~/x\" "), "/Users/ann/x");
    EXPECT_EQ(expand_search_root("$HOME"), "/Users/ann");
    EXPECT_EQ(expand_search_root("${HOME}/.ssh"), "/Users/ann/.ssh");
    EXPECT_EQ(expand_search_root("$env:ProgramData/x"), "/Users/ann/ProgramData/x");
    EXPECT_EQ(expand_search_root("/Var/Log"), "/Var/Log");
  }
  {
    EnvGuard home("HOME", nullptr), profile("USERPROFILE", nullptr);
    EXPECT_EQ(expand_search_root("~/.ssh"), "~/.ssh");
    EXPECT_FALSE(home_dir_string().has_value());
  }
  {
    EnvGuard home("HOME", ""), profile("USERPROFILE", "C:\\Users\\ann");
    EXPECT_FALSE(home_dir_string().has_value());  // empty HOME: no fall-back
  }
  {
    EnvGuard home("HOME", nullptr), profile("USERPROFILE", "C:\\Users\\ann");
    EXPECT_EQ(home_dir_string(), "C:\\Users\\ann");
  }
}

TEST(FileSystem, PathFormsAndTreeWalk) {
  TempDir home;
  fs::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_ed25519") << "key";
  fs::create_directories(home.path() / "notes");
  fs::create_symlink(home.path() / ".ssh", home.path() / "notes" / "link");

  // A harmless-looking link resolves into .ssh.
  auto forms = path_forms((home.path() / "notes" / "link" / "id_ed25519").string());
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(is_sensitive_path(forms[1]).value_or("<none>"), "SSH keys");
  auto fresh = path_forms((home.path() / "notes" / "new.txt").string());
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fs::path(fresh[1]).filename(), "new.txt");
  // A trailing slash still names the folder to be made inside the link.
  auto folder = path_forms((home.path() / "notes" / "link" / "newdir").string() + "/");
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_EQ(is_sensitive_path(folder[1]).value_or("<none>"), "SSH keys");
  EXPECT_EQ(path_forms((home.path() / "notes" / "gone" / "..").string()).size(), 1u);
  EXPECT_EQ(path_forms("/no/such/dir/x").size(), 1u);

  auto hit = tree_sensitive(home.path().string());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->holds, "SSH keys");
  // The link itself is reported by name only when its own name matches; the
  // walk never follows it.
  EXPECT_FALSE(tree_sensitive((home.path() / "notes").string()).has_value());
}

TEST(FileSystem, TreeWalkGivesUpAfterBudget) {
  TempDir root;
  fs::create_directories(root.path() / "a");
  for (int i = 0; i < 20005; ++i) std::ofstream(root.path() / "a" / ("f" + std::to_string(i)));
  fs::create_directories(root.path() / "b");
  std::ofstream(root.path() / "b" / "id_rsa") << "k";
  // Whatever order the folder is listed in, the key lies beyond the budget
  // when "a" comes first; when "b" comes first the key is found.
  auto hit = tree_sensitive(root.path().string());
  if (hit) {
    EXPECT_EQ(hit->holds, "an SSH private key");
  }
  EXPECT_FALSE(tree_sensitive((root.path() / "a").string()).has_value());
}

}  // namespace
}  // namespace zarn::tools::sensitive
