/*
 * Supplies what surrounds a planned shell command: its environment pairs, its working folder, the
 * output cap and the table of look-only programs. The cap is the only changeable state held here,
 * kept in an atomic so that threads can read it while it is set. The working folder is worked out
 * again on each call from TMPDIR and from what is on disk, so two calls may return different
 * folders.
 */
#include "zarn-tools/contract/exec_plan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::tools::shell_policy {
namespace {

std::atomic<std::uint32_t> g_output_cap{kDefaultOutputCap};

struct ProgramPath {
  std::string_view name;
  std::string_view path;
};

// Sorted by name for the binary search below.
constexpr ProgramPath kLookOnlyPrograms[] = {
    {"arp", "/usr/sbin/arp"},
    {"cat", "/bin/cat"},
    {"csrutil", "/usr/bin/csrutil"},
    {"cut", "/usr/bin/cut"},
    {"date", "/bin/date"},
    {"defaults", "/usr/bin/defaults"},
    {"df", "/bin/df"},
    {"diskutil", "/usr/sbin/diskutil"},
    {"du", "/usr/bin/du"},
    {"echo", "/bin/echo"},
    {"egrep", "/usr/bin/egrep"},
    {"fgrep", "/usr/bin/fgrep"},
    {"find", "/usr/bin/find"},
    {"grep", "/usr/bin/grep"},
    {"head", "/usr/bin/head"},
    {"hostname", "/bin/hostname"},
    {"id", "/usr/bin/id"},
    {"ifconfig", "/sbin/ifconfig"},
    {"ioreg", "/usr/sbin/ioreg"},
    {"launchctl", "/bin/launchctl"},
    {"log", "/usr/bin/log"},
    {"ls", "/bin/ls"},
    {"lsof", "/usr/sbin/lsof"},
    {"mdls", "/usr/bin/mdls"},
    {"mount", "/sbin/mount"},
    {"netstat", "/usr/sbin/netstat"},
    {"networksetup", "/usr/sbin/networksetup"},
    {"pgrep", "/usr/bin/pgrep"},
    {"pmset", "/usr/bin/pmset"},
    {"printf", "/usr/bin/printf"},
    {"ps", "/bin/ps"},
    {"pwd", "/bin/pwd"},
    {"scutil", "/usr/sbin/scutil"},
    {"sort", "/usr/bin/sort"},
    {"stat", "/usr/bin/stat"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"sysctl", "/usr/sbin/sysctl"},
    {"system_profiler", "/usr/sbin/system_profiler"},
    {"tail", "/usr/bin/tail"},
    {"tmutil", "/usr/bin/tmutil"},
    {"top", "/usr/bin/top"},
    {"uname", "/usr/bin/uname"},
    {"uniq", "/usr/bin/uniq"},
    {"uptime", "/usr/bin/uptime"},
    {"vm_stat", "/usr/bin/vm_stat"},
    {"wc", "/usr/bin/wc"},
    {"whoami", "/usr/bin/whoami"},
    {"xcode-select", "/usr/bin/xcode-select"},
};
// Adding or removing a program means changing this number as well. It checks only the count: the
// sorted order must be kept by hand.
static_assert(std::size(kLookOnlyPrograms) == 48);

}  // namespace

// An unset variable is skipped without an error. Repeats are not removed: a name that is in both
// keep_env and env appears twice, with the plan's own value later.
std::vector<EnvPair> ExecPlan::kept_env() const {
  std::vector<EnvPair> out;
  for (const auto& name : keep_env) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && text::is_valid_utf8(value)) out.emplace_back(name, value);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

namespace {

// Ours alone: a real directory (not a link), owned by this user, closed to
// everybody else.
bool private_dir(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a good folder fails S_ISDIR. The mask 077 covers
  // group and others: mode 0700 leaves 0 and passes, 0755 leaves 055 and fails.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path plan_working_dir() {
  std::string base = "/tmp";
  // An empty TMPDIR counts as unset.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
    base = tmpdir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A shared temporary folder would let other users plant files where the
  // planned commands look (relative paths, a program's own lookups), so
  // plans run in a folder of this user's own inside it.
  std::string own = base + "/zarn-run-" + std::to_string(::geteuid());
  ::mkdir(own.c_str(), 0700);
  // The result of mkdir is not looked at, because it also fails when the folder is left from an
  // earlier run. This check judges a new and an old folder alike.
  if (private_dir(own)) return own;
  // Somebody else holds that name: take a fresh private folder instead.
  std::string pattern = base + "/zarn-run-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  return base;
}

std::vector<EnvPair> windows_env() { return {{"NoDefaultCurrentDirectoryInExePath", "1"}}; }

// Relaxed order is enough because the cap is a single number and no other data is published with
// it.
void set_output_cap(std::uint32_t bytes) { g_output_cap.store(bytes, std::memory_order_relaxed); }

std::uint32_t output_cap() { return g_output_cap.load(std::memory_order_relaxed); }

std::optional<std::string_view> mac_program_path(std::string_view name) {
  const auto* begin = std::begin(kLookOnlyPrograms);
  const auto* end = std::end(kLookOnlyPrograms);
  // Finds the first name that is not less than the one asked for, so equality must still be
  // checked: "LS" sorts before "arp" and lands on that entry, while "zsh" lands on the end.
  const auto* it = std::lower_bound(
      begin, end, name, [](const ProgramPath& p, std::string_view n) { return p.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  // The view points at a string literal, so it stays valid for the whole run.
  return it->path;
}

}  // namespace zarn::tools::shell_policy
