/*
 * Checks refusals by their exact text and passes by an empty result, then the word-splitting
 * helpers on their own. Commands go to hard_denied as plain strings together with a fixed home
 * folder, so none of them is run. The home_dir test works on environment variables instead, one
 * set of values per row.
 */
#include "zarn-tools/policy/hard_refusals.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::safety {
namespace {

// The capital letter means that matches work only if both sides are lower-cased.
constexpr std::string_view kHome = "/Users/bob";

// Repeats the message rather than sharing it with the code under test, so a change of wording has
// to be made in both places.
std::string wipe(std::string_view target) {
  return "Refused: `" + std::string(target) +
         "` would wipe the operating system or your entire home folder. This is a hard limit — "
         "Zarn will not run it even if asked. To free space, target specific caches and large "
         "files instead.";
}

TEST(HardDenied, RefusesWipes) {
  struct Case {
    std::string_view command, target;
  };
  // `target` is the spelling the message must quote, not the normalised path. In
  // `/Users/bob/../bob/.` the `..` drops the first `bob`, the second is added and the dot ignored,
  // which leaves the home folder.
  const Case cases[] = {
      {"rm -rf /", "/"},
      {"rm -rf /*", "/*"},
      {"sudo rm -rf /System/Library", "/System/Library"},
      {"rm -rf /usr/local/bin", "/usr/local/bin"},
      {"rm -rf /Library", "/Library"},
      {"rm -rf ~", "~"},
      {"rm -rf ~/", "~/"},
      {"rm -rf $HOME", "$HOME"},
      {"rm -rf ~/*", "~/*"},
      {"rm -rf /Users/Bob", "/Users/Bob"},
      {"rm -rf /Users/bob/../bob/.", "/Users/bob/../bob/."},
      {"find / -name x -delete", "/"},
      {"find ~ -exec rm {} ;", "~"},
      {"find / -name x | xargs rm", "/"},
      {"env FOO=1 nice -n 5 nohup rm -rf /", "/"},
      {"sudo -u root rm -rf /", "/"},
      {"echo hi; rm -rf ~", "~"},
      {"rm -rf \"/Users\"", "/Users"},
      {"rm -rf /System/Volumes/Data/Users/bob", "/System/Volumes/Data/Users/bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, kHome).value_or("<passed>"), wipe(c.target));
  }
}

TEST(HardDenied, RefusesKeychainsAndDiskErases) {
  const std::string keychain =
      "Refused: this targets your Keychain / security identity — deleting it would lock you out "
      "of saved passwords and app logins, irrecoverably. This is a hard limit.";
  const std::string disk =
      "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
      "ever do. This is a hard limit.";
  // size() counts bytes, and the long dash in this text takes three of them in UTF-8.
  EXPECT_EQ(keychain.size(), 162u);
  EXPECT_EQ(disk.size(), 117u);
  // The second case reaches the Keychain folder through the data-volume prefix; the last two match
  // a name inside the path, wherever the folder lies.
  for (std::string_view command :
       {"rm ~/Library/Keychains/login.keychain-db",
        "rm -rf /System/Volumes/Data/Users/bob/Library/Keychains", "rm -rf /x/COM.APPLE.TCC/y",
        "rm -rf ~/Library/Preferences/com.apple.security.plist"})
    EXPECT_EQ(hard_denied(command, kHome).value_or(""), keychain) << command;
  for (std::string_view command :
       {"diskutil eraseDisk APFS X disk2", "diskutil eraseVolume APFS X disk3s1",
        "diskutil secureErase 0 disk2", "sudo diskutil zeroDisk disk2"})
    EXPECT_EQ(hard_denied(command, kHome).value_or(""), disk) << command;
}

// A hard limit holds whatever the spelling: a path to the program, the
// wrappers the leader walk skips written as paths, and commands handed whole
// to a shell.
TEST(HardDenied, HoldsThroughDisguises) {
  const std::string keychain =
      "Refused: this targets your Keychain / security identity — deleting it would lock you out "
      "of saved passwords and app logins, irrecoverably. This is a hard limit.";
  const std::string disk =
      "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
      "ever do. This is a hard limit.";
  struct Case {
    std::string_view command;
    std::string want;
  };
  // The dash row escapes its spaces, so tokenize yields one word with white space that is read
  // again as a command. The `sudo /bin/bash` row is unwrapped twice, first to `sh -c '...'` and
  // then to the diskutil call. In the `echo ok` row the `;` is cut inside the quotes, which leaves
  // `diskutil eraseDisk APFS X disk2'` as a segment of its own, refused without unwrapping.
  const Case cases[] = {
      {"/usr/sbin/diskutil eraseDisk APFS X disk2", disk},
      {"./diskutil eraseVolume APFS X disk3s1", disk},
      {"DiskUtil secureErase 0 disk2", disk},
      {"bash -c 'diskutil eraseDisk APFS X disk2'", disk},
      {"sh -c \"diskutil zeroDisk disk2\"", disk},
      {"zsh -c 'sudo diskutil eraseVolume APFS X disk3s1'", disk},
      {"/bin/zsh -lc 'diskutil eraseDisk APFS X disk2'", disk},
      {"dash -c diskutil\\ eraseDisk\\ APFS\\ X\\ disk2", disk},
      {"sudo /bin/bash -c \"sh -c 'diskutil eraseDisk APFS X disk2'\"", disk},
      {"/usr/bin/sudo -u root /usr/sbin/diskutil eraseDisk APFS X disk2", disk},
      {"/usr/bin/env FOO=1 /usr/bin/nice -n 5 /usr/bin/nohup diskutil zeroDisk disk2", disk},
      {"/usr/bin/time /usr/bin/arch -arm64 diskutil secureErase 0 disk2", disk},
      {"env -S 'diskutil eraseDisk APFS X disk2'", disk},
      {"echo ok && bash -c 'diskutil list; diskutil eraseDisk APFS X disk2'", disk},
      {"/bin/rm -rf /", wipe("/")},
      {"/bin/RM -rf ~", wipe("~")},
      {"bash -c 'rm -rf ~'", wipe("~")},
      {"sudo /bin/sh -c \"rm -rf /System\"", wipe("/System")},
      {"/usr/bin/find / -name x -delete", wipe("/")},
      {"find ~ -exec /bin/rm {} ;", wipe("~")},
      {"find / -name x | /usr/bin/xargs /bin/rm", wipe("/")},
      {"/usr/bin/sudo /bin/rm -rf /usr", wipe("/usr")},
      {"/bin/rm ~/Library/Keychains/login.keychain-db", keychain},
      {"zsh -c 'rm -rf ~/Library/Keychains'", keychain},
      {"/usr/bin/env /bin/unlink /x/com.apple.TCC/TCC.db", keychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, kHome).value_or("<passed>"), c.want);
  }
}

// Guards against refusing too much: `/Users/alice` is not the given home, `echo` is the program of
// `echo rm -rf /`, and `./cleanup.sh` holds no white space, so it is not read as a command.
TEST(HardDenied, LetsOrdinaryWorkThrough) {
  for (std::string_view command :
       {"rm -rf /Library/Caches/x", "rm -rf ~/Downloads/x", "rm -rf /Users/alice",
        "find ~/Downloads -delete", "rm -- -rf", "diskutil list", "ls -la /", "echo rm -rf /",
        "/usr/sbin/diskutil list", "bash -c 'diskutil info disk2'", "sh ./cleanup.sh",
        "bash -c 'echo rm -rf /'", "/bin/rm -rf ~/Library/Caches/x"})
    EXPECT_EQ(hard_denied(command, kHome), std::nullopt) << command;
  // Without a home folder, the home forms still count as the home folder.
  EXPECT_TRUE(hard_denied("rm -rf ~", "").has_value());
  // An empty home makes the Keychain prefix just `/library/keychains`, which this path starts
  // with.
  EXPECT_TRUE(hard_denied("rm -rf /library/keychains/x", "").has_value());
}

TEST(HomeDir, FallsBackThroughTheWindowsVariables) {
  using testing::EnvGuard;
  struct Case {
    const char *home, *profile, *drive, *path;
    std::string_view expected;
  };
  // A null pointer stands for an unset variable. An empty HOME falls through to USERPROFILE, a
  // drive without a path gives nothing, and the byte 0xFF cannot occur in UTF-8, so that HOME
  // counts as unset.
  for (const Case& c : {
           Case{"/Users/bob", "C:\\Users\\bob", nullptr, nullptr, "/Users/bob"},
           Case{"", "C:\\Users\\bob", "D:", "\\h", "C:\\Users\\bob"},
           Case{nullptr, nullptr, "D:", "\\Users\\bob", "D:\\Users\\bob"},
           Case{nullptr, "", "D:", "", ""},
           Case{"\xff/bad", nullptr, nullptr, nullptr, ""},
           Case{nullptr, nullptr, nullptr, nullptr, ""},
       }) {
    EnvGuard home("HOME", c.home), profile("USERPROFILE", c.profile), drive("HOMEDRIVE", c.drive),
        path("HOMEPATH", c.path);
    EXPECT_EQ(home_dir(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

TEST(HardRefusalParts, CutAndReadWords) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_commands("a; b && c || d | e\nf"), (List{"a", "b", "c", "d", "e", "f"}));
  // After C++ unescaping the text ends in a lone backslash, which adds nothing to `x`, and `''`
  // gives the empty word.
  EXPECT_EQ(tokenize("a 'b c' \"d\\\"e\" f\\ g '' x\\"),
            (List{"a", "b c", "d\"e", "f g", "", "x"}));
  auto [leader, args] = leader_and_args("A=1 env -i B=2 sudo -u root nice -n 5 time rm -f x");
  EXPECT_EQ(leader, "rm");
  EXPECT_EQ(args, (List{"-f", "x"}));
  // `-u` lacks its value, so the index is held at the end and no leader is left.
  EXPECT_EQ(leader_and_args("sudo -u").first, "");
  EXPECT_EQ(base_and_glob("/Users/x/Library/Caches/*"), "/Users/x/Library/Caches");
  EXPECT_EQ(base_and_glob("~/*"), "~");
  EXPECT_EQ(norm("/A/./b/../C/", "/h"), "/a/c");
  EXPECT_EQ(norm("$HOME/X", "/Users/Bob/"), "/users/bob/x");
  EXPECT_EQ(norm("/..", ""), "/");
}

}  // namespace
}  // namespace zarn::tools::safety
