#include "zarn-tools/policy/limits/disk_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <string>

#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::disk_guard {
namespace {

using command_walk::SimpleCommand;
using command_walk::Word;

bool in(std::initializer_list<std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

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

// Looked up once per path in a judgement: a line names the same paths again
// and again (a function body called for each of a thousand items), and each
// lookup is a system call. Keyed on the exact text handed to stat.
Type type_of(const std::string& path) {
  using Types = std::map<std::string, Type, std::less<>>;
  const auto seen = work_budget::kept<Types>();
  if (auto it = seen->find(path); it != seen->end()) return it->second;
  struct stat st {};
  Type type = Type::Absent;
  if (::stat(path.c_str(), &st) == 0) type = S_ISBLK(st.st_mode) ? Type::Block : Type::Other;
  seen->emplace(path, type);
  return type;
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
  // A share or user-space mount may keep a lookup waiting on its server.
  if (path_guard::remote_mount(p)) return false;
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

}  // namespace zarn::tools::disk_guard
