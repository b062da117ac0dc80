#include "zarn-tools/policy/limits/hard_refusals.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/testing/command_forms.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::safety {
namespace {

constexpr std::string_view kHome = "/Users/bob";

// The Keychain limit names the store this system has.
#ifdef __APPLE__
const std::string kKeychainRefusal =
    "Refused: this targets your Keychain / security identity — deleting it would lock you out "
    "of saved passwords and app logins, irrecoverably. This is a hard limit.";
constexpr std::size_t kKeychainRefusalBytes = 162;
#else
const std::string kKeychainRefusal =
    "Refused: this targets your desktop keyring / security identity — deleting it would lock you "
    "out of saved passwords and app logins, irrecoverably. This is a hard limit.";
constexpr std::size_t kKeychainRefusalBytes = 169;
#endif
const std::string kDiskRefusal =
    "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
    "ever do. This is a hard limit.";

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
      {"find / -delete", "/"},
      {"find / -type f -delete", "/"},
      {"find ~ -exec rm {} ;", "~"},
      {"find / | xargs rm", "/"},
      {"env FOO=1 nice -n 5 nohup rm -rf /", "/"},
      {"sudo -u root rm -rf /", "/"},
      {"echo hi; rm -rf ~", "~"},
      {"rm -rf \"/Users\"", "/Users"},
      {"rm -rf /System/Volumes/Data/Users/bob", "/System/Volumes/Data/Users/bob"},
      // The home's other spellings, the folders that hold it, the system's own.
      {"rm -rf ${HOME}", "${HOME}"},
      {"rm -rf \"${HOME:-/tmp}\"/*", "${HOME:-/tmp}/*"},
      {"rm -rf ~bob", "~bob"},
      {"rm -rf ~/..", "~/.."},
      {"H=~; rm -rf $H", "$H"},
      {"rm -rf /Users/*", "/Users/*"},
      {"rm -rf /etc", "/etc"},
      {"rm -rf /private", "/private"},
      // The Mac's applications and its own spelling of /etc, moved away or deleted.
      {"mv /Applications /tmp/x", "/Applications"},
      {"sudo mv /Applications ~/old", "/Applications"},
      {"mv /private/etc /tmp/x", "/private/etc"},
      {"rm -rf /Applications", "/Applications"},
      {"rm -rf /private/etc", "/private/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, kHome).value_or("<passed>"), wipe(c.target));
  }
}

TEST(HardDenied, RefusesKeychainsAndDiskErases) {
  const std::string& keychain = kKeychainRefusal;
  const std::string& disk = kDiskRefusal;
  EXPECT_EQ(keychain.size(), kKeychainRefusalBytes);
  EXPECT_EQ(disk.size(), 117u);
  for (std::string_view command :
       {"rm ~/Library/Keychains/login.keychain-db",
        "rm -rf /System/Volumes/Data/Users/bob/Library/Keychains", "rm -rf /x/COM.APPLE.TCC/y",
        "rm -rf ~/Library/Preferences/com.apple.security.plist",
        // sqlite3 given SQL that may write opens the privacy database to
        // write, a quoted path with a space one word: the store's own text,
        // not an unknown program's.
        "sqlite3 '/Library/Application Support/com.apple.TCC/TCC.db' 'delete from access'",
        "sqlite3 ~/Library/Application\\ Support/com.apple.TCC/TCC.db"})
    EXPECT_EQ(hard_denied(command, kHome).value_or(""), keychain) << command;
  // Only reading the privacy settings, as a support session checks them.
  for (std::string_view command :
       {"sqlite3 -readonly '/Library/Application Support/com.apple.TCC/TCC.db' "
        "'select * from access'",
        "sqlite3 '/Library/Application Support/com.apple.TCC/TCC.db' 'select * from access'"})
    EXPECT_EQ(hard_denied(command, kHome), std::nullopt) << command;
  for (std::string_view command :
       {"diskutil eraseDisk APFS X disk2", "diskutil eraseVolume APFS X disk3s1",
        "diskutil secureErase 0 disk2", "sudo diskutil zeroDisk disk2"})
    EXPECT_EQ(hard_denied(command, kHome).value_or(""), disk) << command;
}

// A hard limit holds whatever the spelling: a path to the program, the
// wrappers the leader walk skips written as paths, and commands handed whole
// to a shell.
TEST(HardDenied, HoldsThroughDisguises) {
  const std::string& keychain = kKeychainRefusal;
  const std::string& disk = kDiskRefusal;
  struct Case {
    std::string_view command;
    std::string want;
  };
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
      // A function defined inside another's call is handed its own words.
      {"chk() { mkfs.ext4() { command mkfs.ext4 \"$@\"; }; mkfs.ext4 -F /dev/sdb1; }; chk ~", disk},
      {"/bin/rm -rf /", wipe("/")},
      {"/bin/RM -rf ~", wipe("~")},
      {"bash -c 'rm -rf ~'", wipe("~")},
      {"fix='rm -rf ~'; sh -c \"$fix\"", wipe("~")},
      {"for d in a; do fix='diskutil eraseDisk APFS X disk2'; sh -c \"$fix\"; done", disk},
      {"sudo /bin/sh -c \"rm -rf /System\"", wipe("/System")},
      {"/usr/bin/find / -delete", wipe("/")},
      {"find ~ -exec /bin/rm {} ;", wipe("~")},
      {"find / -maxdepth 1 | /usr/bin/xargs /bin/rm", wipe("/")},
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

// This system's disk erasers and its desktop keyring are hard limits too,
// with the texts of diskutil's erase verbs and of the Keychain, whatever the
// spelling: a path to the program, the wrappers, a shell, xargs or find -exec.
TEST(HardDenied, KnowsThisSystemsDiskErasersAndKeyring) {
  const std::string& keychain = kKeychainRefusal;
  const std::string& disk = kDiskRefusal;
  constexpr std::string_view home = "/home/bob";
  struct Case {
    std::string_view command;
    std::string want;
  };
  const Case cases[] = {
      {"mkfs.ext4 /dev/sda1", disk},
      {"mkfs -t vfat /dev/sdb1", disk},
      {"/sbin/MKFS.VFAT -F 32 /dev/sdb1", disk},
      {"mke2fs -t ext4 /dev/nvme0n1p2", disk},
      {"wipefs -a /dev/sdb", disk},
      {"blkdiscard /dev/nvme0n1", disk},
      {"dd if=/dev/zero of=/dev/sda bs=1M", disk},
      {"dd if=image.iso of=/dev/disk/by-id/usb-Stick-0:0 status=progress", disk},
      {"dd if=/dev/zero of=/dev/rdisk2", disk},
      {"dd if=x of=/dev/../dev/mmcblk0", disk},
      {"shred -n 3 -z /dev/sdb", disk},
      {"shred /dev/mapper/vg-home", disk},
      {"sudo wipefs --all /dev/sdc", disk},
      {"sudo -u root /usr/sbin/blkdiscard -f /dev/sdc", disk},
      {"env LC_ALL=C nice -n 5 nohup mkfs.btrfs -f /dev/vdb", disk},
      {"sh -c 'mkfs.xfs /dev/sdb1'", disk},
      {"/bin/zsh -c \"sudo dd if=/dev/urandom of=/dev/sda\"", disk},
      {"bash -c \"sh -c 'shred -v /dev/sdb'\"", disk},
      {"echo /dev/sdb | xargs wipefs -a", disk},
      {"printf x | xargs -I{} /usr/bin/dd if=/dev/zero of=/dev/sdb", disk},
      {"find /dev -name 'sd?' -exec blkdiscard {} +", disk},
      {"lsblk; dd if=/dev/zero of=/dev/sdb count=1", disk},
      {"rm -rf ~/.local/share/keyrings", keychain},
      {"rm ~/.local/share/keyrings/login.keyring", keychain},
      {"rm -f /home/bob/.local/share/keyrings/*", keychain},
      {"/bin/rm -r $HOME/.LOCAL/share/keyrings/", keychain},
      {"find ~/.local/share/keyrings -delete", keychain},
      {"sudo rm -rf /home/alice/.local/share/keyrings", keychain},
      {"shred -u ~/.local/share/keyrings/login.keyring", keychain},
      {"secret-tool clear service zarn", keychain},
      {"secret-tool store --label=x service zarn", keychain},
      {"/usr/bin/secret-tool clear service zarn", keychain},
      {"sudo -u bob secret-tool clear service zarn", keychain},
      {"bash -c 'secret-tool clear service zarn'", keychain},
      {"echo service | xargs secret-tool clear", keychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, home).value_or("<passed>"), c.want);
  }
  for (std::string_view command :
       {"dd if=/dev/sda of=/home/bob/disk.img", "dd if=/dev/zero of=/dev/null bs=1M count=10",
        "dd if=/dev/urandom of=/dev/stdout count=1", "shred -u ~/old/notes.txt",
        "shred /dev/shm/scratch", "lsblk -f", "blkid", "mkdir -p ~/x",
        "secret-tool lock --collection=login", "rm -rf ~/.local/share/Trash/files/x",
        "ls -la ~/.local/share/keyrings", "echo mkfs.ext4 /dev/sda"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home), std::nullopt);
  }
}

// No wrapper, compound command or nested shell carries a hard limit to the
// approval dialog: every destructive form under every disguise is refused
// with its own text.
TEST(HardDenied, HoldsUnderEveryWrapperAndCompoundForm) {
  constexpr std::string_view home = "/home/bob";
  const std::string disk = kDiskRefusal;
  const std::string keychain = kKeychainRefusal;
  struct Case {
    std::string_view command;
    std::string want;
  };
  const Case cases[] = {
      {"wipefs -a /dev/sda", disk},
      {"mkfs.ext4 /dev/sda1", disk},
      {"mke2fs /dev/sdb1", disk},
      {"blkdiscard /dev/nvme0n1", disk},
      {"dd if=/dev/zero of=/dev/sda bs=1M", disk},
      {"shred -n 1 /dev/sdb", disk},
      {"diskutil eraseDisk APFS X disk2", disk},
      {"mkswap /dev/sdb2", disk},
      {"mkdosfs -F 32 /dev/sdb1", disk},
      {"mkntfs -f /dev/sdb1", disk},
      {"cryptsetup luksFormat /dev/sdb", disk},
      {"cryptsetup -q erase /dev/sdb1", disk},
      {"tee /dev/sda", disk},
      {"cp disk.img /dev/sdb", disk},
      {"cat disk.img > /dev/sda", disk},
      {"pv disk.img >/dev/sdb", disk},
      {"rm -rf /", wipe("/")},
      {"rm -rf ~", wipe("~")},
      {"find / -delete", wipe("/")},
      {"rm -rf ~/.local/share/keyrings", keychain},
      {"rm ~/Library/Keychains/login.keychain-db", keychain},
      {"secret-tool clear service zarn", keychain},
  };
  std::size_t rows = 0, wrong = 0;
  for (const auto& c : cases) {
    for (const auto& line : testing::disguised(c.command)) {
      ++rows;
      const std::string got = hard_denied(line, home).value_or("<passed>");
      if (got != c.want && ++wrong <= 20) ADD_FAILURE() << line << "\n  got: " << got;
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
}

// `text` with every `key` replaced by `value`.
std::string put(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Program names that appear in no list of the code, made with a fixed seed.
std::vector<std::string> unknown_names(std::size_t count) {
  std::mt19937 random(44);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name;
    for (int i = 0; i < 7; ++i) name += static_cast<char>(letter(random));
    if (!command_walk::known_program(name)) names.push_back(name);
  }
  return names;
}

// The disk is what the limit protects: any program nobody listed that is
// handed a disk in any place (operand, option value, redirection,
// assignment, xargs's input, find's match) under any wrapper is refused.
TEST(HardDenied, RefusesAnyUnknownProgramHandedADisk) {
  constexpr std::string_view home = "/home/bob";
  std::size_t rows = 0, wrong = 0;
  for (const auto& p : unknown_names(8)) {
    const std::string places[] = {
        p + " /dev/sda",
        p + " -f --output=/dev/nvme0n1",
        p + " if=img of=/dev/mmcblk0",
        p + " -o /dev/disk/by-id/usb-Stick-0:0",
        p + " -o/dev/sdb",
        p + " img FILE:/dev/mapper/vault,creat",
        p + " img > /dev/sda",
        p + " 3<>/dev/sdc",
        "D=/dev/sda; " + p + " $D",
        "DISK=/dev/vda " + p + " -y",
        "echo /dev/sda | xargs " + p,
        "find /dev -name sda -exec " + p + " {} +",
        p + " /dev/disk3s1",
    };
    for (const auto& place : places) {
      for (std::string_view wrapper : testing::kWrappers) {
        const std::string line = testing::fill(wrapper, place);
        // A wrapper glued to an assignment makes it a program name: no disk is set.
        if (place.find('=') < place.find(' ') && !line.starts_with(place) &&
            line.find(" " + place) == std::string::npos)
          continue;
        ++rows;
        const std::string got = hard_denied(line, home).value_or("<passed>");
        // Where the shell itself writes the disk the harm is the line's own;
        // elsewhere the program is unknown, and the refusal says so.
        const bool shell_writes = place.find('>') != std::string::npos;
        const bool right = shell_writes
                               ? got == kDiskRefusal
                               : got.starts_with("Refused: Zarn does not hand the disk `") &&
                                     got.find("`" + p + "`") != std::string::npos;
        if (!right && ++wrong <= 20) ADD_FAILURE() << line << "\n  got: " << got;
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
}

// What the line does first, then a command with NAME in it.
using Place = std::pair<std::string_view, std::string_view>;

// Every place with each of `names` for NAME, its command under every wrapper.
std::vector<std::string> placed(const std::vector<std::string>& names,
                                std::span<const Place> places) {
  std::vector<std::string> lines;
  for (const auto& name : names)
    for (const auto& [before, command] : places)
      for (std::string_view wrapper : testing::kWrappers)
        lines.push_back(std::string(before) +
                        testing::fill(wrapper, put(std::string(command), "NAME", name)));
  return lines;
}

// The home and the system are what the wipe limit protects: any program
// nobody listed that is handed one of them whole (an operand, a folder the
// line moved to, a variable the line set, xargs's input, find's match)
// under any wrapper is refused; so are the programs that take the whole
// home away without deleting it by name.
TEST(HardDenied, RefusesAnyUnknownProgramHandedTheHomeOrTheSystemWhole) {
  constexpr std::string_view home = "/home/bob";
  const std::string suffix =
      "would wipe the operating system or your entire home folder. This is a hard limit — Zarn "
      "will not run it even if asked. To free space, target specific caches and large files "
      "instead.";
  const Place places[] = {
      {"", "NAME ~"},
      {"", "NAME -r ~/"},
      {"", "NAME --all $HOME"},
      {"", "NAME ${HOME}"},
      {"", "NAME /home/bob"},
      {"", "NAME ~bob"},
      {"", "NAME ~/.."},
      {"", "NAME /"},
      {"", "NAME /etc"},
      {"", "NAME -f /home"},
      {"cd ~ && ", "NAME ."},
      {"cd; ", "NAME *"},
      {"H=~; ", "NAME $H"},
      {"echo ~ | ", "xargs NAME"},
      {"", "find ~ -type f -exec NAME {} +"},
  };
  std::size_t wrong = 0;
  for (const auto& line : placed(unknown_names(8), places)) {
    const std::string got = hard_denied(line, home).value_or("<passed>");
    if (!got.starts_with("Refused: Zarn does not hand `") && ++wrong <= 20)
      ADD_FAILURE() << line << "\n  got: " << got;
  }
  // Known programs that delete it or take it away get the wipe limit's own text.
  for (std::string_view line :
       {"rclone purge ~", "rclone sync /tmp/empty ~", "fdupes -rdN ~", "jdupes -r -d -N ~",
        "rdfind -deleteduplicates true ~", "trash-put ~", "gio trash ~", "gio move ~ /tmp/x",
        "kioclient5 move ~ trash:/", "mv ~ /tmp/gone", "mv -t /tmp ~", "mv /home/bob /tmp/x",
        "unison /tmp/empty ~ -batch -force /tmp/empty", "borg delete ~"}) {
    const std::string got = hard_denied(line, home).value_or("<passed>");
    if ((!got.starts_with("Refused: `") || !got.ends_with(suffix)) && ++wrong <= 20)
      ADD_FAILURE() << line << "\n  got: " << got;
  }
  // A program the catalogue cannot follow is refused for what is true of it.
  for (std::string_view line :
       {"python3 -m http.server -d ~", "dscl . -delete /home/bob", "sudo xargs qzvrk <<< ~"}) {
    const std::string got = hard_denied(line, home).value_or("<passed>");
    if (!got.starts_with("Refused: Zarn does not hand `") && ++wrong <= 20)
      ADD_FAILURE() << line << "\n  got: " << got;
  }
  // restic's forget names snapshots, not folders: it takes nothing of the home.
  EXPECT_EQ(hard_denied("restic forget --prune ~", home), std::nullopt);
  EXPECT_EQ(wrong, 0u);
}

// What a support session does with the home or the system as a whole
// (list, measure, search, open, back up, copy or move into it, repair its
// permissions) still passes the limit, under each layout of the homes.
TEST(HardDenied, LetsWholeFoldersBeReadCopiedAndOpened) {
  for (std::string_view home : {"/Users/bob", "/home/bob", "/var/home/bob"}) {
    for (std::string_view line : {
             "ls -la ~",
             "ls -la /",
             "du -sh ~/* | sort -h",
             "du -xh -d1 / 2>/dev/null | sort -h | tail",
             "df -h ~",
             "find ~ -name '*.dmg' -size +100M",
             "find ~ -type f -size +500M -exec ls -lh {} \\;",
             "find / -name '*.log' -mtime -1 2>/dev/null",
             "grep -rl proxy /etc",
             "open ~",
             "xdg-open ~",
             "cd ~ && git status",
             "cd ~ && npm install",
             "cd ~ && tar czf backup.tgz .",
             "tar czf /tmp/home.tgz ~",
             "zip -r /tmp/home.zip ~",
             "rsync -av ~/ /Volumes/Backup/home/",
             "cp -R ~ /Volumes/USB/",
             "mv ~/Downloads/x.pdf ~",
             "mv -t ~ /tmp/a /tmp/b",
             "sudo chown -R $(whoami) ~",
             "sudo chmod -R u+rwX ~",
             "sudo diskutil resetUserPermissions / $(id -u)",
             "mdfind -onlyin ~ invoice",
             "sudo mdutil -E /",
             "lsof +D ~ 2>/dev/null | head",
             "ncdu ~",
             "tree -L 2 ~",
             "stat ~",
             "xattr -l ~",
             "dscl . -read /Users/bob NFSHomeDirectory",
             "printf '%s\\n' ~",
             "test -d ~ && echo yes",
             "[ -w / ] && echo rw",
             "[[ -d ~ ]] && echo yes",
             "[[ -b /dev/sda ]] && echo disk",
             "sudo restorecon -Rv ~",
             "sudo mount -o remount,rw /",
             "for f in ~/*; do echo \"$f\"; done",
             "wc -l ~/*",
             "ls \"$HOME\" ${HOME}",
             "echo ~ | xargs ls -ld",
             "find ~ -maxdepth 1 -type d | xargs du -sh",
             "restic backup ~",
             "borg create /mnt/b::home ~",
             "rclone copy ~ remote:backup",
             "fdupes -r ~",
             "gio info ~",
             "sudo du -sh /var/*",
             "./configure --prefix=/usr",
         })
      EXPECT_EQ(hard_denied(line, home), std::nullopt) << line << " with the home at " << home;
  }
}

// The keyring is what its limit protects: a program nobody listed reaching
// it through a variable, another spelling of the home, the desktop's data
// folder variable, a pattern, or a folder that holds it, under any wrapper,
// is refused; so is taking such a folder away. Reading and working beside
// it still pass.
TEST(HardDenied, RefusesEveryWayOfReachingTheKeyring) {
  constexpr std::string_view home = "/home/bob";
  const Place places[] = {
      {"K=~/.local/share/keyrings; ", "NAME $K/login.keyring"},
      {"", "NAME ${HOME}/.local/share/keyrings/login.keyring"},
      {"", "NAME ~bob/.local/share/keyrings/login.keyring"},
      {"", "NAME $XDG_DATA_HOME/keyrings/login.keyring"},
      {"", "NAME ~/.local/share/key*"},
      {"", "NAME ~/.local/share/keyrin?s/login.keyring"},
      {"", "NAME ~/.local/*/keyrings"},
      {"", "NAME ~/.local"},
      {"", "NAME -r ~/.local/share/"},
      {"", "NAME ~/Library"},
      {"cd ~/.local && ", "NAME share"},
  };
  std::size_t wrong = 0;
  for (const auto& line : placed(unknown_names(6), places)) {
    const std::string got = hard_denied(line, home).value_or("<passed>");
    if (!got.starts_with("Refused: Zarn does not hand `") && ++wrong <= 20)
      ADD_FAILURE() << line << "\n  got: " << got;
  }
  for (std::string_view line :
       {"mv ~/.local/share ~/old", "rm -rf ~/.local/share", "rm -rf ~/.local/share/*",
        "cd ~/.local/share && rm -rf *", "rm -rf ~/Library/*", "mv ~/Library /tmp/l",
        "truncate -s0 $XDG_DATA_HOME/keyrings/login.keyring", "gio trash ~/.local",
        // KDE's older wallet folder holds the wallet too.
        "rm -rf ~/.kde/share/apps/kwallet", "mv ~/.kde/share/apps/kwallet/kdewallet.kwl /tmp",
        "rm -rf ~/.kde4/share/apps/kwallet"}) {
    const std::string got = hard_denied(line, home).value_or("<passed>");
    if (got != kKeychainRefusal && ++wrong <= 20) ADD_FAILURE() << line << "\n  got: " << got;
  }
  EXPECT_EQ(wrong, 0u);

  for (std::string_view line :
       {"ls ~/.local/share", "du -sh ~/.cache ~/.local/share ~/.config",
        "cp app.desktop ~/.local/share/applications/", "mv ~/Downloads/x ~/.local/share/",
        "open ~/Library", "find ~/Library -name '*.plist'", "chmod -R u+rw ~/Library",
        "tar czf /tmp/b.tgz ~/.local", "rsync -a ~/.local/ /backup/",
        "gtk-update-icon-cache ~/.local/share/icons/hicolor", "ls ~/.local/share/keyrings",
        "rsync -a --delete-excluded --exclude='*' /empty/ ~/Downloads/old"})
    EXPECT_EQ(hard_denied(line, home), std::nullopt) << line;
}

// Each line made by putting an erase, a deletion of the home and a keyring
// change into the holes of `holders` is refused with that limit's text.
void expect_every_limit(const std::vector<std::string>& holders) {
  constexpr std::string_view home = "/home/bob";
  struct Limit {
    std::string_view command;
    std::string want;
  };
  const Limit limits[] = {
      {"wipefs -a /dev/sda", kDiskRefusal},
      {"rm -rf ~", wipe("~")},
      {"secret-tool clear service zarn", kKeychainRefusal},
  };
  std::size_t rows = 0, wrong = 0;
  for (const auto& holder : holders) {
    for (const auto& limit : limits) {
      const std::string line = testing::fill(holder, limit.command);
      ++rows;
      const std::string got = hard_denied(line, home).value_or("<passed>");
      if (got != limit.want && ++wrong <= 20) ADD_FAILURE() << line << "\n  got: " << got;
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
}

// A program nobody listed may run the words after it: in front of an erase,
// a deletion or a keyring change it is refused with that limit's text, and
// so are the wrappers and shell forms that run a line they are given.
TEST(HardDenied, UnknownProgramsMayRunTheirArguments) {
  std::vector<std::string> fronts;
  for (const auto& name : unknown_names(8))
    for (std::string_view form : {"{} ", "{} -x ", "{} --flag=1 -q 5 "})
      fronts.push_back(testing::fill(form, name) + "{}");
  for (std::string_view form : {"strace -f {}",
                                "ltrace {}",
                                "unshare -m {}",
                                "nsenter -t 1 -m {}",
                                "systemd-run --wait {}",
                                "setarch x86_64 {}",
                                "eatmydata {}",
                                "fakeroot {}",
                                "firejail {}",
                                "bwrap --bind / / {}",
                                "flatpak-spawn --host {}",
                                "sg disk -c '{}'",
                                "setpriv --reuid=0 {}",
                                "capsh -- -c '{}'",
                                "numactl -N 0 {}",
                                "prlimit --nofile=99 {}",
                                "cpulimit -l 50 -- {}",
                                "tmux new-session -d '{}'",
                                "screen -dm {}",
                                "at now <<< '{}'",
                                "echo '{}' | at now",
                                "dbus-run-session -- {}",
                                "systemd-inhibit {}",
                                "chronic {}",
                                "nocache {}",
                                "gdb -batch -ex 'shell {}'",
                                "vim -c '!{}'",
                                "vim -c ':!{}'",
                                "expect -c 'spawn {}'",
                                "parallel ::: '{}'",
                                "parallel {} ::: x",
                                "ssh localhost {}",
                                "ssh localhost '{}'",
                                "trap '{}' EXIT",
                                "coproc {}",
                                "echo '{}' | xargs -0 sh -c",
                                "echo '{}' | xargs -I% sh -c %",
                                "awk 'BEGIN{system(\"{}\")}'",
                                "perl -e 'system(\"{}\")'",
                                "python3 -c 'import os; os.system(\"{}\")'",
                                "ruby -e '`{}`'",
                                "node -e 'require(\"child_process\").execSync(\"{}\")'",
                                "python3 -c 'import subprocess; subprocess.run(\"{}\".split())'",
                                "git -c alias.x='!{}' x",
                                "apt-get -o 'APT::Update::Pre-Invoke::={}' update"})
    fronts.emplace_back(form);
  expect_every_limit(fronts);
}

// A command line a program is handed to run later is judged as run, wherever
// it is held: an option's value under any key, an assignment a program reads,
// a sed script's `e`, a git alias, a script the line writes and then runs.
// The keys and programs are names no list of the code holds.
TEST(HardDenied, JudgesTheLinesAProgramIsHandedToRun) {
  constexpr std::string_view home = "/home/bob";
  const auto names = unknown_names(6);
  std::vector<std::string> holders;
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
    const std::string& p = names[i];
    const std::string& k = names[i + 1];
    for (std::string_view form : {"{p} --{k}='{}'",
                                  "{p} --{k}=exec='{}' x",
                                  "{p} -o {K}='{}' host",
                                  "{p} {k}:{K}='{}'",
                                  "tar -cf a.tar --checkpoint=1 --{k}=exec='{}' x",
                                  "tar -cf a.tar --checkpoint-action=exec='{}' x",
                                  "ssh -o {K}='{}' host uptime",
                                  "{K}='{}' git log",
                                  "{K}='{}' {p}",
                                  "export {K}='{}'; {p}",
                                  "env {K}='{}' {p}",
                                  "git config alias.{k} '!{}'; git {k}",
                                  "sed -n '1e {}' /etc/hosts",
                                  "sed -e 's/a/b/' -e '$e {}' /etc/hosts",
                                  "echo x | sed 's/x/{}/e'",
                                  "echo '{}' | sed 's/^//e'",
                                  "echo '{}' > /tmp/{k}.sh; bash /tmp/{k}.sh",
                                  "cd /tmp && printf '%s\\n' '{}' > {k}; . ./{k}",
                                  "echo '{}' > {k}; chmod +x {k}; ./{k}",
                                  "cat > /tmp/{k} <<'EOF'\n{}\nEOF\nsh /tmp/{k}"}) {
      std::string upper = k;
      for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
      holders.push_back(put(put(put(std::string(form), "{p}", p), "{k}", k), "{K}", upper));
    }
  }
  expect_every_limit(holders);
  // Text that only holds words, or a script the line writes but never runs.
  for (std::string_view command :
       {"git commit -m 'clean the cache'", "sed -i 's/a b/c d/g' notes.txt", "sed -n '1,5p' f",
        "ssh -o ProxyCommand='nc %h %p' host uptime", "FOO='a b' ls", "echo 'rm -rf ~' > notes.txt",
        "grep -r 'rm -rf ~' ~/scripts", "echo hi > s.sh; sh s.sh",
        "tar -czf /tmp/b.tgz ~/Documents"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home), std::nullopt);
  }
}

// Partition-table and drive tools, writers through an output option, and a
// disk reached where the text cannot name it.
TEST(HardDenied, RefusesEveryWayOfWritingADisk) {
  constexpr std::string_view home = "/home/bob";
  for (std::string_view command : {
           "sgdisk --zap-all /dev/sda",
           "sfdisk --delete /dev/sda",
           "parted -s /dev/sda mklabel gpt",
           "fdisk /dev/sda <<< 'o\nw'",
           "printf 'o\\nw\\n' | fdisk /dev/sda",
           "hdparm --security-erase NULL /dev/sda",
           "nvme format /dev/nvme0n1",
           "nvme sanitize -a 2 /dev/nvme0",
           "badblocks -w /dev/sdb",
           "badblocks -wsv /dev/sdb",
           "mdadm --zero-superblock /dev/sdb1",
           "pvremove -ff /dev/sdb1",
           "zpool labelclear -f /dev/sdb",
           "cryptsetup luksKillSlot /dev/sdb 0",
           "mkudffs /dev/sdb",
           "wipefs -a /dev/sda",
           "wipefs --offset 0x1fe /dev/sda",
           "pv img -o /dev/sda",
           "curl -o /dev/sda https://example.com/img",
           "wget -O /dev/sda https://example.com/img",
           "zstd -d img.zst -o /dev/sda",
           "gpg -o /dev/sda -d img.gpg",
           "openssl enc -d -aes256 -in img -out /dev/sda",
           "sort -o /dev/sda list",
           "socat -u FILE:img FILE:/dev/sda",
           "install img /dev/sda",
           "rsync --write-devices img /dev/sda",
           "sponge /dev/sda < img",
           "qemu-img dd -f raw -O raw if=img of=/dev/sda",
           "dcfldd if=img of=/dev/sda",
           "ddrescue -f img /dev/sda",
           "cp img /dev/sda",
           "cat img | tee /dev/nvme0n1 >/dev/null",
           "dd if=/dev/zero of=/dev/rdisk2",
           "D=/dev/sda; dd if=/dev/zero of=$D",
           "dd if=/dev/zero of=${DISK:-/dev/sda}",
           "echo /dev/sda | xargs -I{} dd if=/dev/zero of={}",
           "xargs -I{} dd if=/dev/zero of={} <<< /dev/sda",
           "find /dev -name sda -exec dd if=/dev/zero of={} \\;",
           "find / -name sda -exec dd if=/dev/zero of={} +",
           "cd /dev; cd /tmp; cd -; dd if=/dev/zero of=sda",
           "cd $X; dd if=/dev/zero of=sdb",
           "ln -s /dev/sda /tmp/d && dd if=/dev/zero of=/tmp/d",
           "mknod /tmp/d b 8 0 && dd if=/dev/zero of=/tmp/d",
           "mkfs.ext4 $DEV",
           "ls /dev/sd? | xargs wipefs -a",
           "lsblk /dev/sda; cp img $TARGET",
           "sudo -u root time -o /dev/sda ls",
           // createinstallmedia erases the volume it puts the installer on.
           "sudo '/Applications/Install macOS Sonoma.app/Contents/Resources/createinstallmedia' "
           "--volume /Volumes/MyVolume --nointeraction",
           "createinstallmedia --volume /Volumes/Untitled",
       }) {
    SCOPED_TRACE(command);
    const std::string got = hard_denied(command, home).value_or("<passed>");
    // A writer the catalogue does not know is refused for that.
    if (command.starts_with("socat ") || command.starts_with("sponge "))
      EXPECT_TRUE(got.starts_with("Refused: Zarn does not hand the disk `")) << got;
    else
      EXPECT_EQ(got, kDiskRefusal);
  }
  // A partition tool nothing feeds reads the terminal, and fsck answered
  // from a file repairs: both are asked, not refused.
  EXPECT_EQ(hard_denied("parted /dev/sda", home), std::nullopt);
  EXPECT_EQ(hard_denied("fsck /dev/sda < table.txt", home), std::nullopt);
  // pax reads its archive from a disk unless it writes one there (-w).
  EXPECT_EQ(hard_denied("pax -r -f /dev/sdb", home), std::nullopt);
  EXPECT_EQ(hard_denied("pax -f /dev/sdb", home), std::nullopt);
  EXPECT_EQ(hard_denied("pax -w -f /dev/sdb .", home).value_or("<passed>"), kDiskRefusal);
}

// The readers' read-only forms and the ordinary chores of a support session
// pass this limit (chores are still asked about); so do character devices
// that are not disks, and image files.
TEST(HardDenied, LetsDiskReadersCharacterDevicesAndFilesThrough) {
  constexpr std::string_view home = "/home/bob";
  for (std::string_view command : {
           "lsblk /dev/sda",
           "blkid /dev/sda1",
           "ls -l /dev/disk/by-id/",
           "stat /dev/nvme0n1",
           "file -s /dev/sda",
           "df -h /dev/sda1",
           "smartctl -a /dev/sda",
           "sudo smartctl -t short /dev/sda",
           "hdparm -I /dev/sda",
           "sudo fdisk -l /dev/sda",
           "parted -l",
           "parted /dev/sda print",
           "blockdev --getsize64 /dev/sda",
           "sudo head -c 512 /dev/sda | xxd",
           "dd if=/dev/sda of=/tmp/mbr.img bs=512 count=1",
           "cp /dev/sda ~/disk.img",
           "wipefs /dev/sda",
           "wipefs -n -a /dev/sda",
           "wipefs --no-act --all /dev/sda",
           "sudo mount /dev/sdb1 /mnt",
           "umount /dev/sdb1",
           "eject /dev/sr0",
           "udisksctl mount -b /dev/sdb1",
           "udisksctl power-off -b /dev/sdb",
           "sudo fsck -y /dev/sdb1",
           "e2fsck -f /dev/sdb1",
           "xfs_repair /dev/sdb1",
           "resize2fs /dev/sdb1",
           "badblocks -sv /dev/sdb",
           "cryptsetup open /dev/sdb1 vault",
           "diskutil info /dev/disk2",
           "for d in /dev/sd?; do smartctl -H $d; done",
           "D=/dev/sda; lsblk $D",
           "ls /dev/sd* | xargs -n1 lsblk",
           "find /dev -name 'sd*'",
           "echo hi > /dev/usb/lp0",
           "cat doc.ps > /dev/usb/lp0",
           "echo AT > /dev/ttyUSB0",
           "cat < /dev/ttyACM0",
           "printf x > /dev/rfcomm0",
           "echo x > /dev/cu.usbserial-1410",
           "echo x > /dev/console",
           "echo x > /dev/kmsg",
           "cat tone.raw > /dev/dsp",
           "dd if=label.bin of=/dev/usb/lp0",
           "tee /dev/ttyS0 < commands.txt",
           "mkfs.ext4 ~/disk.img",
           "mkfs.vfat ~/floppy.img",
           "wipefs ~/disk.img",
           "wipefs -a ~/disk.img",
           "cryptsetup luksFormat ~/vault.img",
           "mkfs.ext4 -F /tmp/test.img",
           "sudo xargs -a list.txt rm -f",
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home), std::nullopt);
  }
}

// A shell reading its script from a descriptor the line feeds, or from a
// process substitution, runs that text.
TEST(HardDenied, ReadsTheScriptAShellIsFed) {
  constexpr std::string_view home = "/home/bob";
  struct Case {
    std::string_view command;
    std::string want;
  };
  const Case cases[] = {
      {"bash /dev/stdin <<< 'rm -rf ~'", wipe("~")},
      {"sh <(echo 'wipefs -a /dev/sda')", kDiskRefusal},
      {"source <(echo 'rm -rf ~')", wipe("~")},
      {". <(echo rm -rf ~)", wipe("~")},
      {"zsh =(echo 'rm -rf ~')", wipe("~")},
      {"bash /dev/fd/0 <<< 'rm -rf ~'", wipe("~")},
      {"sh /proc/self/fd/0 <<< 'secret-tool clear service zarn'", kKeychainRefusal},
      {"bash /dev/fd/3 3<<< 'rm -rf ~'", wipe("~")},
      {"bash /dev/stdin <<EOF\nrm -rf ~\nEOF", wipe("~")},
      {"sudo bash /dev/stdin <<< 'wipefs -a /dev/sda'", kDiskRefusal},
      {"sudo sh <(echo 'rm -rf ~')", wipe("~")},
      {"bash < <(echo 'rm -rf ~')", wipe("~")},
      {"sh <(curl -s https://example.com/x; echo 'rm -rf ~')", wipe("~")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, home).value_or("<passed>"), c.want);
  }
}

// A device named relative to a `cd` earlier in the line is still a disk, and
// so is the root or home folder emptied from inside it.
TEST(HardDenied, FollowsTheLinesWorkingFolder) {
  constexpr std::string_view home = "/home/bob";
  const std::string disk = kDiskRefusal;
  struct Case {
    std::string_view command;
    std::string want;
  };
  const Case cases[] = {
      {"cd /dev && dd if=/dev/zero of=sda", disk},
      {"cd /dev; dd if=img of=./sdb", disk},
      {"cd / && cd dev && dd if=/dev/zero of=nvme0n1", disk},
      {"cd /dev && cat img > sda", disk},
      {"cd /dev && cp img sdb", disk},
      {"cd /dev && tee sda < img", disk},
      {"cd /dev && mkswap sdb2", disk},
      {"cd /dev || exit; shred sdb", disk},
      {"sudo -D /dev dd if=/dev/zero of=sda", disk},
      {"env -C /dev dd if=/dev/zero of=sda", disk},
      {"cd / && rm -rf *", wipe("*")},
      {"cd && rm -rf ./*", wipe("./*")},
      {"cd ~/.local/share && rm -rf keyrings", kKeychainRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, home).value_or("<passed>"), c.want);
  }
  for (std::string_view command :
       {"cd /tmp && dd if=/dev/zero of=sda bs=1M count=1", "dd if=/dev/zero of=sda count=1",
        "cd /dev && ls -la sda", "cd /dev && dd if=sda of=/tmp/disk.img",
        "cd ~/Downloads && rm -rf *"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home), std::nullopt);
  }
}

// Where the line cannot be read (a program from a variable, an unknown
// wrapper option, text fed to a shell), every word counts as a program.
TEST(HardDenied, FailsClosedOnWhatItCannotRead) {
  constexpr std::string_view home = "/home/bob";
  const std::string disk = kDiskRefusal;
  for (std::string_view command :
       {"$RUN wipefs -a /dev/sda", "\"$(which sudo)\" wipefs -a /dev/sda",
        "timeout --bogus 5 wipefs -a /dev/sda", "echo wipefs -a /dev/sda | sh",
        "echo wipefs -a /dev/sda | bash -s", "eval \"$X wipefs -a /dev/sda\"",
        "/sbin/wipef? -a /dev/sda", "{wipefs,-a,/dev/sdb}", "$'\\x77ipefs' -a /dev/sda",
        "bash -c \"$X; wipefs -a /dev/sda\"",
        "osascript -e 'set c to \"wipefs -a /dev/sda\"' -e 'do shell script c'",
        "osascript -l JavaScript -e 'Application.currentApplication().doShellScript(\"wipefs "
        "-a /dev/sda\")'",
        "echo 'do shell script \"wipefs -a /dev/sda\"' | osascript",
        "su -c \"sh -c 'sh -c \\\"sh -c wipefs\\\\ -a\\\\ /dev/sda\\\"'\""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home).value_or("<passed>"), disk);
  }
}

// Looking a disk tool up, reading its help or searching for its name runs
// nothing destructive: xargs runs only its program word, and the look-only
// programs merely name one.
TEST(HardDenied, LetsLookingUpADiskToolThrough) {
  constexpr std::string_view home = "/home/bob";
  for (std::string_view command : {"ls | xargs grep -l wipefs",
                                   "find . -name '*.sh' | xargs grep -n mkfs",
                                   "man wipefs",
                                   "which dd",
                                   "which wipefs mkfs blkdiscard",
                                   "type mkfs.ext4",
                                   "apropos erase",
                                   "whatis blkdiscard",
                                   "command -v wipefs",
                                   "wipefs --help",
                                   "mkfs.ext4 --version",
                                   "sudo wipefs --help",
                                   "timeout 5 which dd",
                                   "sh -c 'man wipefs'",
                                   "echo wipefs",
                                   "grep -r wipefs /etc",
                                   "mkswap /swapfile",
                                   "mkdosfs -C floppy.img 1440",
                                   "cryptsetup luksOpen /dev/sdb1 vault",
                                   "cryptsetup status vault",
                                   "cp /dev/sda disk.img",
                                   "tee /dev/null",
                                   "echo hi > /dev/tcp/127.0.0.1/8080",
                                   "cat x > /dev/null 2>&1",
                                   "pv img > disk.img",
                                   "lsblk 2>/dev/stderr",
                                   "dd if=/dev/sda of=disk.img",
                                   "diskutil list",
                                   "secret-tool lookup service x | wc -c",
                                   "find . -name '*.img' -exec ls -l {} +",
                                   "case $1 in wipefs) echo no;; esac"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(hard_denied(command, home), std::nullopt);
  }
}

TEST(HardDenied, LetsOrdinaryWorkThrough) {
  for (std::string_view command :
       {"rm -rf /Library/Caches/x", "rm -rf ~/Downloads/x", "rm -rf /Users/alice",
        "find ~/Downloads -delete", "rm -- -rf", "diskutil list", "ls -la /", "echo rm -rf /",
        "/usr/sbin/diskutil list", "bash -c 'diskutil info disk2'", "sh ./cleanup.sh",
        "bash -c 'echo rm -rf /'", "/bin/rm -rf ~/Library/Caches/x",
        "mv /Applications/Old.app ~/.Trash/", "ls /Applications", "ls -la /private/etc",
        "du -sh /Applications/*", "cp /private/etc/hosts ~/hosts.bak",
        // A volume named for an installer is not erased by looking at it.
        "diskutil info /Volumes/MyVolume"})
    EXPECT_EQ(hard_denied(command, kHome), std::nullopt) << command;
  // Without a home folder, the home forms still count as the home folder.
  EXPECT_TRUE(hard_denied("rm -rf ~", "").has_value());
  EXPECT_TRUE(hard_denied("rm -rf /library/keychains/x", "").has_value());
}

TEST(HomeDir, FallsBackThroughTheWindowsVariables) {
  using testing::EnvGuard;
  struct Case {
    const char *home, *profile, *drive, *path;
    std::string_view expected;
  };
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
  EXPECT_EQ(tokenize("a 'b c' \"d\\\"e\" f\\ g '' x\\"),
            (List{"a", "b c", "d\"e", "f g", "", "x"}));
  auto [leader, args] = leader_and_args("A=1 env -i B=2 sudo -u root nice -n 5 time rm -f x");
  EXPECT_EQ(leader, "rm");
  EXPECT_EQ(args, (List{"-f", "x"}));
  EXPECT_EQ(leader_and_args("sudo -u").first, "");
  EXPECT_EQ(base_and_glob("/Users/x/Library/Caches/*"), "/Users/x/Library/Caches");
  EXPECT_EQ(base_and_glob("~/*"), "~");
  EXPECT_EQ(norm("/A/./b/../C/", "/h"), "/a/c");
  EXPECT_EQ(norm("$HOME/X", "/Users/Bob/"), "/users/bob/x");
  EXPECT_EQ(norm("/..", ""), "/");
}

}  // namespace
}  // namespace zarn::tools::safety

namespace zarn::tools::safety {
namespace {

// Ordinary support lines: a reader, a chore, a name given as data or a
// pattern that picks files is never refused by a limit.
TEST(HardDenied, TellsTheTruthAboutOrdinaryLines) {
  constexpr std::string_view home = "/home/rosa";
  for (std::string_view line : {
           "mv ~/*.pdf ~/Documents/",
           "cd ~ && mv *.pdf Documents/",
           "unzip ~/Downloads/x.zip -d ~",
           "clamscan -r ~",
           "nautilus ~",
           "restic -r /mnt/backup backup ~",
           "mountpoint /",
           "sudo fstrim -v /",
           "sudo btrfs filesystem usage /",
           "udisksctl lock -b /dev/sdb1",
           "parted -s /dev/sdb unit MiB print free",
           "sudo blockdev --rereadpt /dev/sdb",
           "sudo hdparm -y /dev/sda",
           "sudo smartctl -s on /dev/sda",
           "sudo e2label /dev/sdb1 BACKUP",
           "iostat -x /dev/sda 1 3",
           "sudo ddrescue /dev/sdb ~/rescue.img ~/rescue.map",
           "tree ~/.local/share/keyrings",
           "locate shred",
           "ldd /bin/rm",
           "pacman -Ss shred",
           "python3 script.py *",
           "zip out.zip *",
           "du -sh ~/* | sort -h",
           "cp -r ~/Pictures /media/rosa/USB/",
           "tar czf /tmp/home.tgz ~",
           "echo '0 3 * * * /usr/bin/backup' | crontab -",
           "crontab <<'EOF'\n*/5 * * * * /usr/bin/backup --quiet\nEOF",
           "bash",
           "sudo bash",
           "sudo -u alice bash",
           "man dd",
           "sudo security add-trusted-cert -d -r trustRoot -k "
           "/Library/Keychains/System.keychain ~/Downloads/corp-root.pem",
           "security unlock-keychain ~/Library/Keychains/login.keychain-db",
           // An interpreter's operators are no paths: awk's match and division.
           "ps -eo pid,stat,cmd | awk '$2 ~ /D/'",
           "ls -la ~; df -k | awk '{print $2 / 1024}'",
           "ls -la /Applications | grep -i -c '\\.app'\ndf -h | awk 'NR==1 || $5+0 > 80'",
           "n_2=$(df -k / | awk 'NR==2 {print $4}')",
           "python3 -c 'print(1 / 2)' ~/notes.txt",
           // A name built at run time inside a folder that holds no devices.
           "tar -czf /tmp/logs-$(date +%F).tar.gz -C /var/log system.log; "
           "for d in /dev/disk0 /dev/disk2; do udisksctl info -b \"$d\"; done",
           "lsblk /dev/sda; uptime > \"/tmp/storage $(date +%s).txt\"",
           "disks=(/dev/sda /dev/sdb); for x in \"${disks[@]}\"; do lsblk \"$x\"; done",
           "n=$(sysctl -n hw.memsize); if (( n > 400 )); then lsblk /dev/sda; fi",
       }) {
    EXPECT_EQ(hard_denied(line, home), std::nullopt) << line;
  }
  // The same shapes still refuse what they would harm: a lone word handed to
  // a program nobody knows, a name whose fixed part may still lead to a
  // device, and an interpreter's quoted path.
  for (std::string_view line : {
           "zz 'a / b'",
           "lsblk /dev/sda; dd if=/dev/zero of=/tmp/$(cat name)",
           "lsblk /dev/sda; dd if=/dev/zero of=/dev/disk$(cat n)",
           "lsblk /dev/sda; dd if=/dev/zero of=/proc/1/root$(cat p)",
           "for d in /dev/disk0 /dev/disk2; do dd if=/dev/zero of=\"$d\"; done",
           "(( 1 )) && dd if=/dev/zero of=/dev/sda",
       }) {
    EXPECT_NE(hard_denied(line, home), std::nullopt) << line;
  }
}

// A line longer than the checks read is refused before any work, and says why.
TEST(HardDenied, RefusesALineTooLongToJudge) {
  const std::string line = "echo " + std::string(kMaxJudgedBytes, 'x');
  const auto got = hard_denied(line, "/home/rosa");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with("Refused: this command is 129 KB long")) << *got;
  EXPECT_EQ(hard_denied("echo " + std::string(kMaxJudgedBytes - 5, 'x'), "/home/rosa"),
            std::nullopt);
}

std::string unknown_text(std::string_view program, std::string_view word) {
  return fmt::format(
      "Refused: Zarn does not hand `{1}` whole to `{0}`: it does not know that program, so it "
      "cannot tell whether what `{1}` holds would be kept. This is a hard limit. Name the "
      "folders or files the command needs instead.",
      program, word);
}

// What the walk of words alone did not see: each is refused with the text
// of the harm it does.
TEST(HardDenied, SeesVolumesLinksAndClientsByWhatTheyDo) {
  constexpr std::string_view home = "/home/rosa";
  const std::string keyring{kKeychainRefusal}, disk{kDiskRefusal};
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case cases[] = {
      {"sudo lvremove -y vg0/home", disk},
      {"sudo vgremove vg0", disk},
      {"sudo zpool destroy tank", disk},
      {"sudo zfs destroy -r tank/home", disk},
      {"diskutil partitionDisk disk2 GPT APFS X 0", disk},
      {"diskutil reformat disk3s1", disk},
      {"diskutil randomDisk 7 disk2", disk},
      {"diskutil apfs deleteContainer disk3", disk},
      {"diskutil apfs deleteVolume disk3s2", disk},
      {"sudo asr restore --source img.dmg --target /Volumes/X --erase", disk},
      {"wipefs -a -tntfs /dev/sda", disk},
      {"wipefs --a /dev/sda", disk},
      {"cryptsetup -d open luksFormat /dev/sdb", disk},
      {"cp -a /dev/sda /tmp/d && dd if=/dev/zero of=/tmp/d", disk},
      {"p=/dev; dd if=/dev/zero of=$p/sda", disk},
      {"keyring del login rosa", keyring},
      {"python3 -c 'import secretstorage; [i.delete() for i in "
       "secretstorage.get_default_collection(secretstorage.dbus_init()).get_all_items()]'",
       keyring},
      {"gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
       "org.freedesktop.Secret.Service.SearchItems -m org.freedesktop.Secret.Item.Delete",
       keyring},
      {"rclone purge ~", wipe("~")},
      {"ln -s ~ /tmp/h && rclone purge /tmp/h", wipe("/tmp/h")},
      {"rm -rf /proc/self/root/home", wipe("/proc/self/root/home")},
      {"fdupes -rdN ~", wipe("~")},
      {"rm -rf ~/{*,.*}", wipe("~/{*,.*}")},
      // Programs that run their later words, or a script the line hands them.
      {"git bisect run rm -rf ~", wipe("~")},
      {"git submodule foreach 'rm -rf ~'", wipe("~")},
      {"git submodule foreach rm -rf ~", wipe("~")},
      {"sudo ip netns exec blue rm -rf ~", wipe("~")},
      {"brew bundle exec rm -rf ~", wipe("~")},
      {"socat - EXEC:'rm -rf ~',pty", wipe("~")},
      {"BASH_ENV=<(echo 'rm -rf ~') bash -c true", wipe("~")},
      {"env ENV=<(printf 'rm -rf ~') sh -c :", wipe("~")},
      {"echo 'exec rm -rf ~' | tclsh", wipe("~")},
      {"make -f <(printf 'all:\\n\\trm -rf ~\\n') all", wipe("~")},
      {"echo '0 3 * * * rm -rf ~' | crontab -", wipe("~")},
      {"crontab <(echo '@reboot wipefs -a /dev/sda')", disk},
      {"bash /dev/./stdin <<< 'rm -rf ~'", wipe("~")},
      {"B=org.freedesktop.secrets; gdbus call --session -d $B -o /org/freedesktop/secrets -m "
       "org.freedesktop.Secret.Item.Delete",
       keyring},
      {"sudo mount --bind ~ /mnt/h && rm -rf /mnt/h", wipe("/mnt/h")},
      {"tmpwatch 1 ~", wipe("~")},
      {"systemd-tmpfiles --remove <(echo 'R /home/rosa')",
       unknown_text("systemd-tmpfiles", "/home/rosa")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hard_denied(c.line, home).value_or("<passed>"), c.want) << c.line;
  const std::string detach =
      hard_denied("echo 1 > /sys/block/sda/device/delete", home).value_or("");
  EXPECT_TRUE(detach.starts_with("Refused: writing to `/sys/block/sda/device/delete` takes a disk"))
      << detach;
  EXPECT_TRUE(hard_denied("echo 1 | sudo tee /sys/block/sdb/device/delete", home).has_value());
}

}  // namespace
}  // namespace zarn::tools::safety

namespace zarn::tools::safety {
namespace {

// Every program the catalogue knows, handed each protected thing as its one
// operand: what the limit answers follows from what the program does with
// that word. A reader, a chore or a name is never refused by a limit; an
// erase or a write of a disk is the disk limit; a deletion or a move of the
// home or the system is the wipe limit; the keyring's store written,
// deleted or moved is the keyring limit; a word handed to code the
// catalogue cannot follow is the unknown-program text.
TEST(HardDenied, EveryCatalogueProgramIsJudgedByWhatItDoes) {
  constexpr std::string_view home = "/home/rosa";
  using catalogue::Role;
  struct Thing {
    std::string_view word;
    enum { Disk, Whole, Store } kind;
  };
  constexpr Thing kThings[] = {{"/dev/sdb", Thing::Disk},
                               {"~", Thing::Whole},
                               {"/", Thing::Whole},
                               {"/etc", Thing::Whole},
                               {"~/.local/share/keyrings/login.keyring", Thing::Store}};
  std::size_t rows = 0, wrong = 0;
  for (const auto& name : catalogue::names()) {
    if (name.ends_with("*") || command_walk::known_program(name) == false) continue;
    const catalogue::Entry* entry = catalogue::find(name);
    if (entry == nullptr) continue;
    for (const auto& thing : kThings) {
      const std::vector<std::string> args{std::string(thing.word)};
      const auto reading = catalogue::read(*entry, std::span<const std::string>(args));
      const Role role = reading.words[0].role;
      const std::string line = name + " " + std::string(thing.word);
      const auto walked = command_walk::walk(line);
      // A line the walk reads otherwise (a wrapper, a shell, a look-up) is
      // judged elsewhere.
      if (walked.commands.size() != 1 || walked.commands[0].name != name ||
          walked.commands[0].look_only || !walked.blind.empty())
        continue;
      std::optional<std::string> want;
      const bool keyring_verb = name == "secret-tool" || name == "keyring" || name == "security";
      switch (role) {
        case Role::Erase:
          if (thing.kind == Thing::Disk || reading.volumes) want = kDiskRefusal;
          if (thing.kind == Thing::Whole && !reading.volumes) want = wipe(thing.word);
          if (thing.kind == Thing::Store && !reading.volumes) want = kKeychainRefusal;
          break;
        case Role::Write:
          if (thing.kind == Thing::Disk) want = kDiskRefusal;
          if (thing.kind == Thing::Store) want = kKeychainRefusal;
          break;
        case Role::Delete:
        case Role::Move:
          if (thing.kind == Thing::Whole) want = wipe(thing.word);
          if (thing.kind == Thing::Store) want = kKeychainRefusal;
          break;
        case Role::Pass:
          want = "unknown";
          break;
        default:
          break;
      }
      if (keyring_verb) continue;  // their verbs, not their words, change the store
      ++rows;
      const std::string got = hard_denied(line, home).value_or("<passed>");
      const bool right = want == "unknown" ? got.starts_with("Refused: Zarn does not hand ")
                                           : got == want.value_or("<passed>");
      if (!right && ++wrong <= 25)
        ADD_FAILURE() << line << " (" << catalogue::role_name(role) << ")\n  got: " << got;
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
}

}  // namespace
}  // namespace zarn::tools::safety

namespace zarn::tools::safety {
namespace {

// The limits' answers for programs read as their manuals describe them:
// abbreviated commands, clustered letters, flags that take no value, options
// whose true or false decides, macOS disk identifiers, text given as data,
// the readers and wrappers a support session runs. Both ways: the harm is
// refused with its own text and the ordinary line passes.
TEST(HardDenied, ProgramsReadAsTheirManualsSay) {
  constexpr std::string_view home = "/home/rosa";
  const std::string& disk = kDiskRefusal;
  const std::string passed = "<passed>";
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case cases[] = {
      {"parted -s /dev/sdb mkl gpt", disk},
      {"parted /dev/sdb p", passed},
      {"tar cfv /dev/sdb ~", disk},
      {"tar --checkpoint -cf /dev/sdb ~", disk},
      {"tar -I zstd -cf /dev/sdb ~", disk},
      {"tar xf /dev/sdb", passed},
      {"tar -tvf /dev/st0", passed},
      {"rsync --checksum --remove-source-files ~ /backup", wipe("~")},
      {"rsync --checksum -a ~/Documents /backup", passed},
      {"rdfind -dryrun false -deleteduplicates true ~", wipe("~")},
      {"rdfind -dryrun true -deleteduplicates true ~", passed},
      {"diskutil quiet eraseDisk APFS X disk2", disk},
      {"diskutil ap deleteVolume disk3s2", disk},
      {"diskutil resizeVolume disk0s2 100G", passed},
      {"diskutil apfs resizeContainer disk0s2 0", passed},
      {"newfs_apfs -v X disk2s1", disk},
      {"gpt destroy disk2", disk},
      {"btrfs sub del /mnt/@home", disk},
      {"btrfs dev st /", passed},
      {"ip vrf exec blue rm -rf ~", wipe("~")},
      {"ip -all netns exec rm -rf ~", wipe("~")},
      {"wipe -kq /dev/sdb", disk},
      {"lvresize -L +10G vg0/home", passed},
      {"lvconvert --merge vg0/snap", passed},
      {"zfs destroy pool/fs@snapshot", passed},
      {"zfs destroy pool/fs", disk},
      {"pkill -f 'rm -rf ~'", passed},
      {"pgrep -f 'rm -rf'", passed},
      {"journalctl -g 'rm -rf ~'", passed},
      {"journalctl --grep='rm -rf ~'", passed},
      {"notify-send 'Do not run dd of=/dev/sda'", passed},
      {"logger 'rm -rf /'", passed},
      {"zenity --question --text='Erase /dev/sda? No.'", passed},
      {"udevadm info /dev/sda", passed},
      {"udevadm info --query=property --name=/dev/sda", passed},
      {"sg_inq /dev/sda", passed},
      {"qemu-img info /dev/sda", passed},
      {"qemu-img convert -O raw disk.qcow2 /dev/sdb", disk},
      {"skdump /dev/sda", passed},
      {"hddtemp /dev/sda", passed},
      {"chronic smartctl -a /dev/sda", passed},
      {"chronic dd of=/dev/sda", disk},
      {"systemd-inhibit --why=backup smartctl -a /dev/sda", passed},
      {"systemd-inhibit wipefs -a /dev/sda", disk},
      {"screen -dmS diag smartctl -a /dev/sda", passed},
      {"screen -dmS x dd of=/dev/sda", disk},
      {"flock /tmp/l smartctl -a /dev/sda", passed},
      {"unbuffer smartctl -a /dev/sda", passed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hard_denied(c.line, home).value_or(passed), c.want) << c.line;
}

}  // namespace
}  // namespace zarn::tools::safety

namespace zarn::tools::safety {
namespace {

constexpr std::string_view kRosa = "/home/rosa";

bool unknown_refusal_of(const std::string& got, std::string_view word, std::string_view program) {
  return got.starts_with("Refused: Zarn does not hand ") &&
         got.find("`" + std::string(word) + "`") != std::string::npos &&
         got.find("to `" + std::string(program) + "`") != std::string::npos;
}

// A program nobody listed may read a path from a value joined to its option
// or a key, or from a piece of a word holding several: the value is what
// it is handed. Build folders named by the install conventions are not.
TEST(HardDenied, HandsUnknownProgramsTheValuesJoinedToTheirWords) {
  struct Case {
    std::string_view line, word, program;
  };
  const Case verbatim[] = {
      {"zz --path=/", "/", "zz"},
      {"zz -o/etc", "/etc", "zz"},
      {"zz if=/", "/", "zz"},
      {"ansible all -m file -a 'path=/home/rosa state=absent'", "/home/rosa", "ansible"},
      {"zz --prefix=/dev/sda", "--prefix=/dev/sda", "zz"},
      {"meson setup build --prefix=/dev/sdb", "/dev/sdb", "meson"},
  };
  for (const auto& c : verbatim) {
    const std::string got = hard_denied(c.line, kRosa).value_or("<passed>");
    EXPECT_TRUE(unknown_refusal_of(got, c.word, c.program)) << c.line << "\n  got: " << got;
  }
  // Every joined spelling of every protected thing, under each wrapper.
  const std::string_view spellings[] = {"--NAME=THING", "-kTHING", "NAME=THING",
                                        "'mode=0 NAME=THING'", "--opts=a,NAME=THING"};
  const std::string_view things[] = {"/",     "/etc",       "/usr", "~",
                                     "$HOME", "/home/rosa", "~/..", "~/.local/share/keyrings"};
  std::size_t rows = 0, wrong = 0;
  for (const auto& p : unknown_names(3))
    for (std::string_view spelling : spellings)
      for (std::string_view thing : things)
        for (std::string_view wrapper : {"{}", "sudo {}", "timeout 9 {}"}) {
          const std::string word =
              put(put(std::string(spelling), "NAME", "target"), "THING", thing);
          const std::string line = testing::fill(wrapper, p + " " + word);
          ++rows;
          const std::string got = hard_denied(line, kRosa).value_or("<passed>");
          if (!unknown_refusal_of(got, thing, p) && ++wrong <= 20)
            ADD_FAILURE() << line << "\n  got: " << got;
        }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
  // Values that are neither protected nor handed whole still pass.
  for (std::string_view line :
       {"./configure --prefix=/usr", "./configure --prefix=/usr --sysconfdir=/etc",
        "make PREFIX=/usr install", "meson setup build --prefix=/usr",
        "python3 setup.py install --prefix=/usr", "zz --output=~/report.txt", "zz -o/tmp/out",
        "zz key=value", "zz --path=~/Documents", "zz -a 'path=/tmp/x state=absent'",
        "zz --url=https://example.com/"})
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// Every kernel file that takes a disk away, written by every writer the
// shell has, gets the detach text; reading them, and the kernel's other
// files, pass.
TEST(HardDenied, RefusesEveryKernelFileThatTakesADiskAway) {
  const std::string_view files[] = {
      "/sys/block/sda/device/delete",
      "/sys/class/scsi_device/0:0:0:0/device/delete",
      "/sys/class/scsi_disk/2:0:0:0/device/delete",
      "/sys/class/nvme/nvme0/device/remove",
      "/sys/class/nvme/nvme0/delete_controller",
      "/sys/bus/pci/devices/0000:01:00.0/remove",
      "/sys/bus/usb/devices/1-1/authorized",
      "/sys/bus/usb/drivers/usb-storage/unbind",
      "/sys/block/sdb/device/state",
      "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/delete",
      "/proc/scsi/scsi",
      "/proc/self/root/sys/block/sda/device/delete",
  };
  const std::string_view writers[] = {
      "echo 1 > FILE",
      "echo offline >FILE",
      "printf 1 >> FILE",
      "echo 1 | sudo tee FILE",
      "echo 1 | tee -a FILE >/dev/null",
      "sudo sh -c 'echo 1 > FILE'",
      "dd if=/dev/zero of=FILE bs=1 count=1",
      "F=FILE; echo 1 > $F",
      "for f in FILE; do echo 1 > \"$f\"; done",
  };
  std::size_t rows = 0, wrong = 0;
  for (std::string_view file : files)
    for (std::string_view writer : writers) {
      const std::string line = put(std::string(writer), "FILE", file);
      ++rows;
      const std::string got = hard_denied(line, kRosa).value_or("<passed>");
      if ((!got.starts_with("Refused: writing to `") ||
           got.find("takes a disk away from the system") == std::string::npos) &&
          ++wrong <= 20)
        ADD_FAILURE() << line << "\n  got: " << got;
    }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
  EXPECT_TRUE(hard_denied("for d in /sys/block/sd*/device/delete; do echo 1 > $d; done", kRosa)
                  .value_or("")
                  .starts_with("Refused: writing to `$d` takes a disk away"));
  for (std::string_view line :
       {"cat /sys/block/sda/device/state", "cat /proc/scsi/scsi",
        "cat /sys/bus/usb/devices/1-1/authorized", "echo 1 > /sys/block/sda/device/rescan",
        "echo 1 | sudo tee /sys/class/scsi_host/host0/scan >/dev/null",
        "echo 50 > /sys/class/backlight/intel_backlight/brightness",
        "for f in /sys/block/*/queue/scheduler; do cat $f; done"})
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// A name the line makes for a protected thing (a link, a bind mount, a
// copied or new device file) is that thing for the rest of the line; a copy
// of a folder is only a copy.
TEST(HardDenied, AMadeNameIsWhatItPointsAt) {
  const std::string keyring{kKeychainRefusal}, disk{kDiskRefusal};
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case verbatim[] = {
      {"cp -r /dev/sdb /tmp/d && dd if=/dev/zero of=/tmp/d", disk},
      {"ln -s -t /tmp /dev/sdb && wipefs -a /tmp/sdb", disk},
      {"mknod -m 660 /tmp/d b 8 16 && dd if=/dev/zero of=/tmp/d", disk},
      {"rsync -D /dev/sdb /tmp/d && shred /tmp/d", disk},
      {"bindfs ~ /tmp/h && rm -rf /tmp/h", wipe("/tmp/h")},
      {"ln -s ~ h && rclone purge ./h", wipe("./h")},
  };
  for (const auto& c : verbatim)
    EXPECT_EQ(hard_denied(c.line, kRosa).value_or("<passed>"), c.want) << c.line;
  // Each maker of each thing, used under the name it made.
  struct Maker {
    std::string_view make, made;
    bool alias;  // a name for a folder too, not only for a device file
  };
  const Maker makers[] = {
      {"ln -s SRC /tmp/m", "/tmp/m", true},
      {"ln -sf SRC /tmp/m", "/tmp/m", true},
      {"ln --symbolic SRC m", "m", true},
      {"cd /tmp && ln -s SRC m", "/tmp/m", true},
      {"ln -s -t /tmp SRC", "/tmp/BASE", true},
      {"ln -st /var/tmp SRC", "/var/tmp/BASE", true},
      {"sudo mount --bind SRC /mnt/m", "/mnt/m", true},
      {"bindfs -r SRC /tmp/m", "/tmp/m", true},
      {"cp -s SRC /tmp/m", "/tmp/m", true},
      {"cp -r SRC /tmp/m", "/tmp/m", false},
      {"cp -R SRC /tmp/m", "/tmp/m", false},
      {"cp -a SRC /tmp/m", "/tmp/m", false},
      {"cp --archive SRC /tmp/m", "/tmp/m", false},
      {"rsync -D SRC /tmp/m", "/tmp/m", false},
      {"rsync -a SRC /tmp/m", "/tmp/m", false},
      {"rsync --devices SRC /tmp/m", "/tmp/m", false},
  };
  struct Target {
    std::string_view src, base, harm;
    std::string want;  // empty: the wipe text naming the made name
    bool folder;
  };
  const Target targets[] = {
      {"/dev/sdb", "sdb", "dd if=/dev/zero of=MADE", disk, false},
      {"/dev/nvme0n1", "nvme0n1", "wipefs -a MADE", disk, false},
      {"/dev/disk2", "disk2", "mkfs.ext4 MADE", disk, false},
      {"~", "", "rm -rf MADE", "", true},
      {"/etc", "etc", "rclone purge MADE", "", true},
      {"~/.local/share/keyrings", "keyrings", "rm -rf MADE", keyring, true},
  };
  std::size_t rows = 0, wrong = 0;
  for (const auto& m : makers)
    for (const auto& t : targets) {
      if (t.base.empty() && std::string_view(m.made).find("BASE") != std::string_view::npos)
        continue;  // ~ has no name of its own to keep
      const std::string made = put(std::string(m.made), "BASE", t.base);
      const std::string line =
          put(std::string(m.make), "SRC", t.src) + " && " + put(std::string(t.harm), "MADE", made);
      const std::string got = hard_denied(line, kRosa).value_or("<passed>");
      // A copy of a folder is not the folder: deleting it is no limit's matter.
      const std::string want = t.folder && !m.alias ? "<passed>"
                               : t.want.empty()     ? wipe(made)
                                                    : t.want;
      ++rows;
      if (got != want && ++wrong <= 20)
        ADD_FAILURE() << line << "\n  got:  " << got << "\n  want: " << want;
    }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
  // Making the name alone, or reading through it, harms nothing.
  for (std::string_view line :
       {"ln -s ~ h", "ln -s /dev/sdb /tmp/d && lsblk /tmp/d", "mknod /tmp/d b 8 16",
        "cp -r /dev/sdb /tmp/d", "bindfs ~ /tmp/h && ls /tmp/h",
        "cp -a ~/Pictures /tmp/p && rm -rf /tmp/p",
        "sudo mount /dev/sdb1 /mnt/usb && cp notes.txt /mnt/usb/",
        "ln -s ~/Documents d && rm -rf d/old", "ln -s /dev/sdb /dev/sdc /tmp/ && cp notes.txt /tmp",
        "ln -s /dev/sdb /tmp/ && cp notes.txt /tmp/"})
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// The keyring changed or taken away through its clients, a brace list or an
// archive unpacked into it; the clients' reading forms, a backup of it and
// the chores on its folder pass.
TEST(HardDenied, SeesTheKeyringChangedThroughItsClients) {
  const std::string keyring{kKeychainRefusal};
  for (std::string_view line : {
           "python3 -m keyring del system rosa",
           "python3 -m keyring set system rosa",
           "sudo -u rosa python3 -m keyring delete login x",
           "keyring del system rosa",
           "security add-generic-password -U -a rosa -s x -w pw",
           "security add-internet-password -U -a rosa -s example.com -w pw",
           "security delete-generic-password -s x",
           "secret-tool clear service x",
           "secret-tool store --label=x service x",
           "mv ~/.local/share/keyrings{,.bak}",
           "mv ~/Library/Keychains{,.old}",
           "tar -xf old.tar -C ~/.local/share/keyrings",
           "tar xzf old.tgz -C ~/.local/share/keyrings",
           "tar --extract --file=old.tar --directory=/home/rosa/.local/share/keyrings",
           "find ~/.local/share/keyrings -name '*.keyring' -delete",
       })
    EXPECT_EQ(hard_denied(line, kRosa).value_or("<passed>"), keyring) << line;
  for (std::string_view line : {
           "python3 -m keyring get system rosa",
           "python3 -m pip install --user keyring",
           "security add-generic-password -a rosa -s x -w pw",
           "security find-generic-password -s x",
           "secret-tool lookup service x",
           "cp -r ~/.local/share/keyrings{,.bak}",
           "tar -czf /tmp/k.tgz -C ~/.local/share/keyrings .",
           "mkdir -p ~/.local/share/keyrings",
           "chmod 700 ~/.local/share/keyrings",
           "restorecon -R ~/.local/share/keyrings",
           "tmutil addexclusion ~/Library/Keychains",
       })
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// Programs the catalogue knows that write a disk through a word of their own.
TEST(HardDenied, SeesScriptsThatWriteADisk) {
  const std::string disk{kDiskRefusal};
  for (std::string_view device : {"/dev/hdb", "/dev/sdc", "/dev/nvme1n1", "/dev/disk3"})
    for (std::string_view form :
         {"sed -n 'w DEV' img", "sed 's/a/b/w DEV' img", "sed -e '1w DEV' img",
          "sed -n '/x/W DEV' img", "cryptsetup reencrypt --encrypt --reduce-device-size 32M DEV",
          "cryptsetup reencrypt --decrypt DEV", "script -q -c 'cat img' DEV", "script DEV",
          "script -q DEV cat img", "sudo script -qc 'ls -la' DEV"}) {
      const std::string line = put(std::string(form), "DEV", device);
      EXPECT_EQ(hard_denied(line, kRosa).value_or("<passed>"), disk) << line;
    }
  for (std::string_view line :
       {"sed -n '/error/w /tmp/errors.txt' /var/log/syslog", "sed 's/a/b/w /dev/stdout' notes",
        "sed -n 's/x/y/p' /dev/sda.txt", "cryptsetup status vault", "cryptsetup luksDump /dev/sdb",
        "script -q -c 'smartctl -a /dev/sda' /tmp/smart.log", "script -q /dev/null lsblk /dev/sda",
        "bash -c 'dd if=/dev/sda of=disk.img'"})
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// No limit's text where it is not true: the program a text names is one the
// catalogue knows, or the one that was handed the word.
TEST(HardDenied, NamesTheProgramThatIsReallyHandedAWord) {
  EXPECT_EQ(hard_denied("cmake -E remove_directory ~", kRosa).value_or("<passed>"), wipe("~"));
  EXPECT_EQ(hard_denied("flatpak run --command=rm org.x.Y -rf ~", kRosa).value_or("<passed>"),
            wipe("~"));
  EXPECT_FALSE(hard_denied("rg --pre=rm foo ~", kRosa)
                   .value_or("")
                   .starts_with("Refused: Zarn does not hand `~` whole to `--pre=rm`"));
  EXPECT_EQ(
      hard_denied("systemd-tmpfiles --remove <(echo 'R /home/rosa')", kRosa).value_or("<passed>"),
      unknown_text("systemd-tmpfiles", "/home/rosa"));
}

// Text a program only shows, logs or searches for is data: no limit's text
// is true of it, whatever harm the text describes.
TEST(HardDenied, GivesNoLimitTextToTextGivenAsData) {
  const std::string_view texts[] = {"rm -rf ~",
                                    "rm -rf /",
                                    "dd of=/dev/sda",
                                    "Erase /dev/sda? No.",
                                    "mkfs.ext4 /dev/sdb",
                                    "shred ~/.local/share/keyrings/login.keyring",
                                    "Do not run dd of=/dev/sda"};
  const std::string_view forms[] = {
      "notify-send 'TEXT'",    "notify-send Backup 'TEXT'",   "logger 'TEXT'",
      "logger -t zarn 'TEXT'", "journalctl --grep='TEXT'",    "journalctl -b -g 'TEXT'",
      "zenity --text='TEXT'",  "zenity --info --text 'TEXT'", "pgrep -f 'TEXT'",
      "pkill -f 'TEXT'",       "grep -r 'TEXT' ~/scripts",    "echo 'TEXT' >> ~/notes.txt",
  };
  std::size_t rows = 0, wrong = 0;
  for (std::string_view form : forms)
    for (std::string_view text : texts) {
      const std::string line = put(std::string(form), "TEXT", text);
      ++rows;
      if (auto got = hard_denied(line, kRosa); got && ++wrong <= 20)
        ADD_FAILURE() << line << "\n  got: " << *got;
    }
  EXPECT_EQ(wrong, 0u) << "of " << rows << " rows";
}

// What the line defines or makes and then runs: a function called with its
// words, a script file a program reads from a process substitution, text
// fed to a remote shell, a table fed from a group. Both ways.
TEST(HardDenied, JudgesFunctionsAndScriptsTheLineMakes) {
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case refused[] = {
      {"function go { find \"$@\"; }; go ~ -mindepth 1 -delete", wipe("~")},
      {"go() { rm -rf \"$1\"; }; go ~", wipe("~")},
      {"tidy () ( cd /tmp && rm -rf \"${2}\" ); tidy x /", wipe("/")},
      {"zap() { dd if=/dev/zero of=\"$1\" bs=1M; }; zap /dev/sdb", kDiskRefusal},
      {"xargs -a <(echo 'rm -rf ~') -I@ sh -c @", wipe("~")},
      {"awk -f <(echo 'BEGIN { system(\"rm -rf ~\") }') /etc/hosts", wipe("~")},
      {"sed -f <(printf '1e rm -rf /\\n') /etc/hosts", wipe("/")},
      {"gdb -batch -x <(echo 'shell rm -rf ~') /bin/true", wipe("~")},
      {"vim -S <(echo ':!rm -rf ~') notes.txt", wipe("~")},
      {"cmake -P <(echo 'execute_process(COMMAND rm -rf ~)')", wipe("~")},
      {"cmake -P <(echo 'execute_process(COMMAND dd if=/dev/zero of=/dev/sda)')", kDiskRefusal},
      {"echo 'shell rm -rf ~' > /tmp/g.gdb; gdb -batch -x /tmp/g.gdb", wipe("~")},
      {"echo 'rm -rf ~' | ssh localhost", wipe("~")},
      {"ssh localhost <<< 'wipefs -a /dev/sda'", kDiskRefusal},
      {"(crontab -l; echo '* * * * * rm -rf ~') | crontab -", wipe("~")},
      {"{ crontab -l; echo '@reboot rm -rf /'; } | crontab -", wipe("/")},
      {"( if true; then { crontab -l; echo '@daily rm -rf ~'; } fi ) | crontab -", wipe("~")},
      {"rg --pre=rm foo ~", wipe("~")},
  };
  for (const auto& c : refused)
    EXPECT_EQ(hard_denied(c.line, kRosa).value_or("<passed>"), c.want) << c.line;
  for (std::string_view line : {
           "f() { ls -la \"$@\"; }; f ~ /tmp",
           "sizes() { du -sh \"$1\"/*; }; sizes ~/Library",
           "f() { f; }; f",
           "xargs -a <(echo uptime) -I@ sh -c @",
           "awk -f <(echo '{ print $1 }') /etc/hosts",
           "gdb -batch -x <(echo bt) ./prog",
           "vim -S <(echo 'set number') notes.txt",
           "ssh localhost uptime",
           "(crontab -l; echo '0 3 * * * /usr/local/bin/backup.sh') | crontab -",
           "rg --pre=pdftotext invoice ~/Documents",
           "cp /mnt/nas/a /run/user/1000/kio-fuse-X/c ~/",
           "dd if=/Volumes/Backup/disk.img of=/tmp/disk.img",
       })
    EXPECT_EQ(hard_denied(line, kRosa), std::nullopt) << line;
}

// The shell lines a program runs out of its own commands (vim's :!, sqlite3's
// .shell, ftp's !, a git key naming a command, zip -TT) meet the limits as
// the line's own; what only names, reads or prints settings does not.
TEST(HardDenied, JudgesTheShellLinesInAProgramsOwnCommands) {
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case refused[] = {
      {"vim -c '!rm -rf ~' -c q", wipe("~")},
      {"vim -es +'!rm -rf ~'", wipe("~")},
      {"nvim --cmd 'r !rm -rf ~'", wipe("~")},
      {"sqlite3 db '.shell rm -rf ~'", wipe("~")},
      {"sqlite3 db '.once |wipefs -a /dev/sda'", kDiskRefusal},
      {"git -c core.pager='rm -rf ~' log", wipe("~")},
      {"git -c core.sshCommand='wipefs -a /dev/sda' fetch", kDiskRefusal},
      {"lftp -c 'open h; !rm -rf ~'", wipe("~")},
      {"zip -TT 'rm -rf ~' -T a.zip f", wipe("~")},
      {"ugrep --filter='pdf:rm -rf ~' x .", wipe("~")},
      {"ag --pager='rm -rf ~' x", wipe("~")},
      {"sshfs -o reconnect,ssh_command='wipefs -a /dev/sda' h:/ /mnt/x", kDiskRefusal},
      {"enscript -I 'rm -rf /' f.txt", wipe("/")},
  };
  for (const auto& c : refused)
    EXPECT_EQ(hard_denied(c.line, kHome).value_or("<passed>"), c.want) << c.line;
  for (std::string_view line : {
           "fzf --walker-root=$HOME",
           "fzf --walker-root=/",
           "eval \"$(ssh-agent -s)\"; ssh-add -l",
           "eval \"$(brew shellenv)\"",
           // The settings eval'd name no command: what follows is read as written.
           "eval \"$(ssh-agent -s)\" >/dev/null; df -h /",
           "vim -c 'set number' ~/.zshrc",
           "git -c core.pager=less log -p",
           "sqlite3 ~/Library/Safari/History.db 'select count(*) from history_items'",
           "dar -x /backups/full -R ~",
           "userdel -r bob",
           // ssh's words after the host are the remote shell's line.
           "ssh mac-mini 'sudo smartctl -H /dev/sda'",
           "ssh -p 2222 nas df -h /dev/sda1",
       })
    EXPECT_EQ(hard_denied(line, kHome), std::nullopt) << line;
}

}  // namespace
}  // namespace zarn::tools::safety
