/*
 * Pins down which paths and command words count as a disk, first by spelling, then by what exists
 * on the machine running the tests. The name tests use fixed lists, so they need no such devices
 * present. The link tests build a temporary folder of symlinks, using a real block device found
 * under /dev when there is one, and remove the folder at the end. The last test goes one level up
 * and asks the planner about whole commands that handle disks.
 */
#include "zarn-tools/policy/limits/disk_guard.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"

namespace zarn::tools::disk_guard {
namespace {

// Passed in explicitly so that a path such as "~/disk.img" is read against a fixed home, not that
// of the account running the tests.
constexpr std::string_view kHome = "/home/bob";

TEST(IsDisk, KnowsDisksByNameOnBothSystems) {
  // Few machines have all of these, so the spelling alone must be enough. "/dev/../dev/SDA" needs
  // the ".." resolved and the case ignored before the name can match.
  for (std::string_view path : {"/dev/sda",
                                "/dev/sdb1",
                                "/dev/hda",
                                "/dev/vdb",
                                "/dev/xvda1",
                                "/dev/nvme0n1",
                                "/dev/nvme0n1p2",
                                "/dev/nvme0",
                                "/dev/mmcblk0",
                                "/dev/mmcblk0p1",
                                "/dev/loop7",
                                "/dev/md0",
                                "/dev/md/root",
                                "/dev/dm-3",
                                "/dev/sr0",
                                "/dev/mapper/vg-home",
                                "/dev/disk/by-id/usb-Stick-0:0",
                                "/dev/disk/by-uuid/1234",
                                "/dev/disk2",
                                "/dev/disk3s1",
                                "/dev/rdisk2",
                                "/dev/sg0",
                                "/dev/../dev/SDA",
                                "/dev/ubuntu-vg/root"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is_disk(path, "", kHome));
  }
  // A relative word is placed in the folder given as second argument: "sda" in "/dev" is /dev/sda.
  EXPECT_TRUE(is_disk("sda", "/dev", kHome));
  EXPECT_TRUE(is_disk("./nvme0n1", "/dev", kHome));
}

TEST(IsDisk, CharacterDevicesAndFilesAreNotDisks) {
  // Several entries are near misses of the disk list: "/dev/mapper/control" sits beside
  // "/dev/mapper/vg-home", and "/dev/loop-control" beside "/dev/loop7", so matching on a prefix
  // alone would fail here. A bare "sda" with no folder stays an ordinary file name.
  for (std::string_view path : {"/dev/null",
                                "/dev/zero",
                                "/dev/urandom",
                                "/dev/stdout",
                                "/dev/fd/3",
                                "/dev/tty",
                                "/dev/pts/0",
                                "/dev/shm/x",
                                "/dev/tcp/127.0.0.1/80",
                                "/dev/usb/lp0",
                                "/dev/lp0",
                                "/dev/ttyUSB0",
                                "/dev/ttyACM0",
                                "/dev/ttyS0",
                                "/dev/rfcomm0",
                                "/dev/cu.usbserial-1410",
                                "/dev/tty.Bluetooth",
                                "/dev/console",
                                "/dev/kmsg",
                                "/dev/snd/pcmC0D0p",
                                "/dev/dsp",
                                "/dev/mapper/control",
                                "/dev/loop-control",
                                "/dev",
                                "/tmp/disk.img",
                                "~/disk.img",
                                "sda",
                                "disk.img"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(is_disk(path, "", kHome));
  }
  EXPECT_FALSE(is_disk("sda", "/tmp", kHome));
}

// A block device of this machine, or nothing where it has none.
std::string some_block_device() {
  // Stays empty when /dev cannot be opened or directly holds no block device; callers must check
  // for that before linking to it.
  std::string block;
  if (DIR* dir = ::opendir("/dev")) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string path = std::string("/dev/") + entry->d_name;
      struct stat st {};
      // stat follows links, so a link in /dev that leads to a block device counts too. An entry
      // that cannot be examined is passed over.
      if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        block = path;
        // Leaves the loop instead of returning, so that the directory is still closed.
        break;
      }
    }
    ::closedir(dir);
  }
  return block;
}

// Where the path exists, its type decides: a link to a block device is a
// disk, a link to a character device or a file is not.
TEST(IsDisk, FollowsLinksToWhatExistsHere) {
  const std::string block = some_block_device();
  // The process id keeps test runs going on at the same time out of each other's folder;
  // create_symlink throws if the link already exists.
  const auto folder =
      std::filesystem::temp_directory_path() / ("disk_guard_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink("/dev/null", folder / "null-link");
  // The target is never created, so there is no type to look up, and neither name looks like a
  // disk.
  std::filesystem::create_symlink(folder / "absent", folder / "dangling");
  EXPECT_FALSE(is_disk((folder / "null-link").string(), "", kHome));
  EXPECT_FALSE(is_disk((folder / "dangling").string(), "", kHome));
  // Only the disk half depends on the machine; the checks above run everywhere.
  if (!block.empty()) {
    std::filesystem::create_symlink(block, folder / "disk-link");
    EXPECT_TRUE(is_disk((folder / "disk-link").string(), "", kHome)) << block;
    EXPECT_TRUE(is_disk("disk-link", folder.string(), kHome)) << block;
  }
  // remove_all deletes the links themselves and does not follow them, so the devices they point to
  // are untouched.
  std::filesystem::remove_all(folder);
}

// One judgement keeps what it looked up, so the same words in another home
// or folder must still be looked up there: `~/d` and `d` name a disk in one
// place and /dev/null in the other.
TEST(IsDisk, OneJudgementLooksUpEachPlaceItself) {
  const std::string block = some_block_device();
  // Skipping returns from the test before any folder is made, so nothing is left to clean up.
  if (block.empty()) GTEST_SKIP() << "no block device here to link to";
  const auto folder =
      std::filesystem::temp_directory_path() / ("disk_guard_kept_" + std::to_string(::getpid()));
  const std::string disk_home = (folder / "disk").string();
  const std::string null_home = (folder / "null").string();
  std::filesystem::create_directories(disk_home);
  std::filesystem::create_directories(null_home);
  std::filesystem::create_symlink(block, disk_home + "/d");
  std::filesystem::create_symlink("/dev/null", null_home + "/d");
  {
    work_budget::Judgement judgement;
    // The second round repeats each question after the others have been answered. If answers were
    // kept by the word alone, "~/d" would give the same result for both homes, and one of the two
    // checks would fail.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_TRUE(is_disk("~/d", "", disk_home)) << block;
      EXPECT_FALSE(is_disk("~/d", "", null_home));
      EXPECT_FALSE(is_disk("$HOME/d", "", null_home));
      EXPECT_TRUE(is_disk("d", disk_home, kHome)) << block;
      EXPECT_FALSE(is_disk("d", null_home, kHome));
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(NamesDisk, FindsADiskAnywhereInAWord) {
  // The disk sits in a different place each time: after "=", joined to "-o", between a colon and a
  // comma, or as the default value in "${DISK:-/dev/sda}".
  for (std::string_view word :
       {"/dev/sda", "of=/dev/sda", "--output=/dev/nvme0n1", "-o/dev/sdb", "FILE:/dev/sda,creat",
        "${DISK:-/dev/sda}", "D=/dev/mmcblk0", "if=x:/dev/disk2s1"}) {
    SCOPED_TRACE(word);
    // The false says that the current folder is known; the checks at the end pass true for the
    // opposite case.
    EXPECT_TRUE(names_disk(word, "", false, kHome));
  }
  for (std::string_view word : {"-la", "of=/tmp/x", "/dev/null", "2>/dev/null", "sda", "notes"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(names_disk(word, "", false, kHome));
  }
  // After a `cd` the text cannot follow, a bare disk name may be under /dev.
  EXPECT_TRUE(names_disk("sda", "", true, kHome));
  EXPECT_TRUE(names_disk("of=nvme0n1", "", true, kHome));
  // An unknown folder does not turn every word into a disk; the word must still be spelled like
  // one.
  EXPECT_FALSE(names_disk("notes.txt", "", true, kHome));
}

// The chores pass the disk limit but change something: they are asked about,
// never run without asking.
TEST(DiskChores, KeepAsking) {
  for (std::string_view command :
       {"mount /dev/sdb1 /mnt", "umount /dev/sdb1", "eject /dev/sr0", "fsck -y /dev/sdb1",
        "e2fsck -f /dev/sdb1", "xfs_repair /dev/sdb1", "resize2fs /dev/sdb1",
        "smartctl -t short /dev/sda", "badblocks -sv /dev/sdb", "udisksctl mount -b /dev/sdb1",
        "udisksctl power-off -b /dev/sdb"}) {
    SCOPED_TRACE(command);
    // The test asks only for a plan and runs none of these commands itself. The system is fixed to
    // Posix, so the host does not choose the rules.
    const auto plan = shell_policy::plan_execution_with_admin_prompt(
        command, shell_policy::Os::Posix, shell_policy::english_admin_prompt());
    EXPECT_FALSE(plan.auto_run);
  }
}

}  // namespace
}  // namespace zarn::tools::disk_guard
