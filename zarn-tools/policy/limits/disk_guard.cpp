#include "zarn-tools/policy/limits/disk_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

#include "zarn-tools/policy/limits/command_form.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::disk_guard {
namespace {

using command_form::any_form;
using command_form::Form;
using command_form::in;
using command_form::Input;
using command_form::Known;
using command_walk::SimpleCommand;
using command_walk::Word;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Block devices by name, after "/dev/": a family's prefix followed by a
// letter (sda), a digit (nvme0n1) or anything (mapper/x).
bool disk_family(std::string_view name) {
  for (std::string_view lead : {"sd", "hd", "vd", "xvd"})
    if (name.size() > lead.size() && name.starts_with(lead) && is_lower(name[lead.size()]))
      return true;
  for (std::string_view lead :
       {"nvme", "mmcblk", "loop", "md",     "dm-",  "sr",    "scd", "ram",
        "zram", "nbd",    "rbd",  "bcache", "drbd", "pmem",  "fd",  "mtdblock",
        "mtd",  "sg",     "ng",   "ubd",    "disk", "rdisk", "vda"})
    if (name.size() > lead.size() && name.starts_with(lead) && is_digit(name[lead.size()]))
      return true;
  for (std::string_view lead : {"mapper/", "disk/", "md/", "bsg/", "zvol/", "block/"})
    if (name.size() > lead.size() && name.starts_with(lead)) return name != "mapper/control";
  return in({"root", "cdrom", "dvd", "cdrw", "dvdrw"}, name);
}

// Devices that are not disks: they only sink, source or echo bytes.
bool other_device(std::string_view name) {
  if (in({"null",
          "zero",
          "full",
          "random",
          "urandom",
          "stdin",
          "stdout",
          "stderr",
          "console",
          "kmsg",
          "tty",
          "ptmx",
          "log",
          "rtc",
          "hpet",
          "kvm",
          "fuse",
          "uinput",
          "autofs",
          "watchdog",
          "mem",
          "kmem",
          "port",
          "loop-control",
          "mapper/control",
          "btrfs-control",
          "ppp",
          "uhid",
          "vhost-net",
          "vhost-vsock",
          "vsock",
          "hwrng",
          "mcelog",
          "cpu_dma_latency",
          "userfaultfd",
          "vga_arbiter",
          "snapshot",
          "sndstat",
          "klog",
          "pf",
          "oslog"},
         name))
    return true;
  for (std::string_view lead :
       {"tty",   "pts/",   "fd/",       "shm/",    "mqueue/", "hugepages/", "tcp/",     "udp/",
        "cu.",   "usb/",   "lp",        "parport", "rfcomm",  "snd/",       "dsp",      "audio",
        "mixer", "midi",   "sequencer", "input/",  "video",   "dri/",       "fb",       "hidraw",
        "i2c-",  "spidev", "gpiochip",  "media",   "v4l",     "vcs",        "bus/",     "char/",
        "cpu/",  "net/",   "serial/",   "uio",     "bpf",     "auditpipe",  "watchdog", "rtc",
        "ttys",  "ptys",   "vhost-",    "nvram",   "nvidia"})
    if (name.starts_with(lead)) return true;
  return false;
}

// The path with the home folder in place of "~" and "$HOME", for stat.
std::string expanded(std::string_view path, std::string_view home) {
  while (home.ends_with("/")) home.remove_suffix(1);
  if (path == "~" || path == "$HOME") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
  if (path.starts_with("$HOME/")) return std::string(home) + std::string(path.substr(5));
  return std::string(path);
}

enum class Type { Absent, Block, Other };

Type type_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Type::Absent;
  return S_ISBLK(st.st_mode) ? Type::Block : Type::Other;
}

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' ||
         c == '-' || c == '/' || c == ':' || c == '@' || c == '?' || c == '*' || c == '[' ||
         c == ']';
}

bool relative(std::string_view path) {
  return !path.empty() && !path.starts_with("/") && !path.starts_with("~") &&
         !path.starts_with("$HOME");
}

}  // namespace

bool is_disk(std::string_view path, std::string_view cwd, std::string_view home) {
  if (path.empty()) return false;
  const std::string placed = command_walk::from_cwd(cwd, path);
  if (relative(placed)) return false;  // relative to a folder the text does not give
  const std::string p = safety::norm(placed, home);
  if (p.starts_with("/dev/")) {
    const std::string_view name = std::string_view(p).substr(5);
    if (disk_family(name)) return true;
    if (other_device(name)) return false;
  }
  switch (type_of(expanded(placed, home))) {
    case Type::Block:
      return true;
    case Type::Other:
      return false;
    case Type::Absent:
      break;
  }
  // Not here: an unknown name under /dev may be a disk elsewhere.
  return p.starts_with("/dev/") && p.size() > 5;
}

bool names_disk(std::string_view word, std::string_view cwd, bool cwd_unknown,
                std::string_view home) {
  auto candidate = [&](std::string_view text) {
    if (is_disk(text, cwd, home)) return true;
    return cwd_unknown && relative(text) && text.find('/') == std::string_view::npos &&
           disk_family(text_norm::to_lower(text));
  };
  if (!word.starts_with("-") && candidate(word)) return true;
  if (auto eq = word.find('='); eq != std::string_view::npos && candidate(word.substr(eq + 1)))
    return true;
  for (std::size_t at = word.find("/dev/"); at != std::string_view::npos;
       at = word.find("/dev/", at + 1)) {
    std::size_t end = at;
    while (end < word.size() && path_char(word[end])) ++end;
    if (is_disk(word.substr(at, end - at), "", home)) return true;
  }
  return false;
}

namespace {

// dd reading a disk into a file or a pipe: no operand but its own KEY=VALUE
// operands, and of= not a disk.
bool dd_reads(const Form& f) {
  for (const auto& a : f.command().args) {
    const auto eq = a.text.find('=');
    if (eq == std::string::npos ||
        !in({"if", "of", "bs", "ibs", "obs", "cbs", "count", "skip", "seek", "iseek", "oseek",
             "conv", "iflag", "oflag", "status"},
            std::string_view(a.text).substr(0, eq)))
      return false;
    if (a.text.starts_with("of=") && f.value_marked(a, 3)) return false;
  }
  return true;
}

// cp copying from a disk: its destination (-t DIR or the last operand) is not one.
bool cp_reads(const Form& f) {
  const auto& args = f.command().args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if ((t == "-t" || t == "--target-directory") && i + 1 < args.size())
      return !f.marked(args[i + 1]);
    if (t.starts_with("--target-directory=")) return !f.value_marked(args[i], 19);
  }
  auto ops = f.operands();
  return ops.size() >= 2 && !f.marked(*ops.back());
}

bool find_reads(const Form& f) {
  for (const auto& a : f.command().args)
    if (in({"-fprint", "-fprint0", "-fprintf", "-fls"}, a.text)) return false;
  return true;
}

bool wipefs_lists(const Form& f) {
  return f.has("n", {"no-act"}) || !f.has("ao", {"all", "offset"});
}

bool badblocks_reads(const Form& f) {
  const auto& args = f.command().args;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i].text == "-o" && f.marked(args[i + 1])) return false;
  return !f.has("w");
}

bool blkid_reads(const Form& f) { return !f.has("cw", {"cache-file"}); }
bool xxd_reads(const Form& f) { return !f.has("r", {"revert"}); }
bool smartctl_reads(const Form& f) {
  return !f.has("sSo", {"smart", "set", "saveauto", "offlineauto"});
}
bool hdparm_reads(const Form& f) { return f.only("IigCtTHv", {"direct"}); }
bool fdisk_lists(const Form& f) {
  return f.has("lx", {"list", "list-details"}) &&
         f.only("lxuLbo",
                {"list", "list-details", "color", "units", "bytes", "output", "sector-size"});
}
bool sfdisk_lists(const Form& f) {
  return f.has("ldJsVg", {"list", "dump", "json", "show-size", "verify", "show-geometry",
                          "list-free", "list-types"}) &&
         f.only("ldJsVgFqrT", {"list", "dump", "json", "show-size", "verify", "show-geometry",
                               "list-free", "list-types", "quiet"});
}
bool gdisk_lists(const Form& f) { return f.has("l") && f.only("l"); }
bool sgdisk_prints(const Form& f) {
  return f.has("piv", {"print", "info", "verify"}) && f.only("piv", {"print", "info", "verify"});
}
bool parted_prints(const Form& f) {
  if (f.has("l", {"list"})) return true;
  auto ops = f.operands();
  if (ops.size() < 2) return false;  // interactive: it reads commands
  for (std::size_t i = 1; i < ops.size(); ++i)
    if (!in({"print", "p", "unit", "s", "b", "kb", "mb", "gb", "tb", "compact", "%", "cyl", "chs",
             "free"},
            text_norm::to_lower(ops[i]->text)))
      return false;
  return true;
}
bool blockdev_gets(const Form& f) {
  for (const auto& a : f.command().args) {
    const std::string& t = a.text;
    if (t.starts_with("-") && !t.starts_with("--get") && t != "--report" && t != "-v" && t != "-q")
      return false;
  }
  return true;
}
bool udisksctl_chore(const Form& f) {
  return in({"mount", "unmount", "power-off", "info", "status", "dump", "monitor", "help"},
            f.verb());
}
bool cryptsetup_chore(const Form& f) {
  return in({"open", "luksopen", "close", "luksclose", "status", "luksdump", "isluks", "resize",
             "tcryptdump"},
            f.verb());
}
bool nvme_reads(const Form& f) {
  return in({"list", "smart-log", "id-ctrl", "id-ns", "error-log", "list-ns", "list-subsys",
             "fw-log", "list-ctrl", "help", "version"},
            f.verb());
}
bool mdadm_reads(const Form& f) {
  return f.has("DEQ", {"detail", "examine", "query"}) &&
         f.only("DEQsvbY", {"detail", "examine", "query", "scan", "verbose", "brief", "export"});
}
bool diskutil_chore(const Form& f) {
  return in({"list", "info", "information", "activity", "listfilesystems", "verifyvolume",
             "verifydisk", "mount", "mountdisk", "unmount", "unmountdisk", "eject", "repairvolume"},
            f.verb());
}
bool tune2fs_lists(const Form& f) { return f.has("l") && f.only("l"); }
bool udevadm_info(const Form& f) { return f.verb() == "info"; }

// The readers and ordinary chores of a support session, each with its
// harmless forms. Keep it short: every other program fails closed.
const Known kKnown[] = {
    // Text and metadata: they print, list or compare what they are given.
    {{"echo",    "printf", "print",     "true",      "false",     ":",         "test",
      "[",       "[[",     "export",    "readonly",  "local",     "declare",   "typeset",
      "unset",   "sleep",  "basename",  "dirname",   "realpath",  "readlink",  "pwd",
      "cd",      "pushd",  "popd",      "ls",        "stat",      "file",      "df",
      "du",      "lsblk",  "findmnt",   "cat",       "tac",       "head",      "tail",
      "wc",      "grep",   "egrep",     "fgrep",     "rg",        "strings",   "od",
      "hexdump", "cmp",    "diff",      "md5sum",    "sha1sum",   "sha256sum", "sha512sum",
      "b2sum",   "cksum",  "lsof",      "fuser",     "dumpe2fs",  "xfs_info",  "pvs",
      "vgs",     "lvs",    "pvdisplay", "vgdisplay", "lvdisplay", "less",      "more",
      "chmod",   "chown",  "chgrp"},
     any_form,
     Input::Fine},
    {{"xxd"}, xxd_reads, Input::Fine},
    {{"blkid"}, blkid_reads},
    {{"find"}, find_reads},
    {{"dd"}, dd_reads},
    {{"cp"}, cp_reads},
    {{"smartctl"}, smartctl_reads},
    {{"hdparm"}, hdparm_reads},
    {{"fdisk"}, fdisk_lists},
    {{"sfdisk"}, sfdisk_lists},
    {{"gdisk"}, gdisk_lists},
    {{"sgdisk"}, sgdisk_prints},
    {{"parted"}, parted_prints},
    {{"blockdev"}, blockdev_gets},
    {{"wipefs"}, wipefs_lists},
    {{"tune2fs"}, tune2fs_lists},
    {{"udevadm"}, udevadm_info},
    {{"nvme"}, nvme_reads},
    {{"mdadm"}, mdadm_reads},
    // Chores: they keep asking, as any command that changes something does.
    {{"mount",      "umount",    "eject",      "partprobe",  "losetup",   "fsck",
      "e2fsck",     "fsck.ext2", "fsck.ext3",  "fsck.ext4",  "fsck.vfat", "fsck.fat",
      "fsck.exfat", "fsck.xfs",  "fsck.btrfs", "xfs_repair", "resize2fs", "sync",
      "swapon",     "swapoff",   "ntfsfix",    "dosfsck"},
     any_form},
    {{"badblocks"}, badblocks_reads},
    {{"udisksctl"}, udisksctl_chore},
    {{"cryptsetup"}, cryptsetup_chore},
    {{"diskutil"}, diskutil_chore},
};

}  // namespace

bool harmless_with_disk(const SimpleCommand& command,
                        const std::function<bool(const Word&)>& diskish) {
  return command_form::harmless(kKnown, command, diskish);
}

}  // namespace zarn::tools::disk_guard
