#include "zarn-tools/policy/limits/wipe_guard.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "zarn-tools/policy/limits/command_form.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::wipe_guard {
namespace {

using command_form::any_form;
using command_form::Form;
using command_form::in;
using command_form::Input;
using command_form::Known;
using command_walk::SimpleCommand;
using command_walk::Word;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the "${...}" starting at `open`, nested braces counted; npos
// when it is not closed.
std::size_t closing_brace(std::string_view w, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < w.size(); ++i) {
    if (w[i] == '{') ++depth;
    if (w[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// `w` with a leading reading of the variable `name` replaced by `value`:
// $NAME, ${NAME} and ${NAME<operator>...} (whose result may be the value).
std::optional<std::string> with_variable(std::string_view w, std::string_view name,
                                         std::string_view value) {
  const std::string plain = "$" + std::string(name);
  if (w.starts_with(plain) && (w.size() == plain.size() || !name_char(w[plain.size()])))
    return std::string(value) + std::string(w.substr(plain.size()));
  const std::string braced = "${" + std::string(name);
  if (w.starts_with(braced) && w.size() > braced.size() && !name_char(w[braced.size()])) {
    const std::size_t close = closing_brace(w, 1);
    if (close != std::string_view::npos)
      return std::string(value) + std::string(w.substr(close + 1));
  }
  return std::nullopt;
}

// The name of the variable a word starts reading ($NAME, ${NAME...}), or
// nothing.
std::string_view variable_at(std::string_view w) {
  if (!w.starts_with("$")) return {};
  std::size_t from = w.starts_with("${") ? 2 : 1;
  std::size_t to = from;
  while (to < w.size() && name_char(w[to])) ++to;
  return w.substr(from, to - from);
}

// The user's own name: the last folder of the home.
std::string own_name(std::string_view home) {
  while (home.ends_with("/")) home.remove_suffix(1);
  return text_norm::to_lower(home.substr(home.rfind('/') + 1));
}

// The home's spellings the path rules do not read, written as "~".
std::string spell_home(std::string_view w, std::string_view home) {
  if (auto as_home = with_variable(w, "HOME", "~")) return *as_home;
  if (w.starts_with("~") && !w.starts_with("~/") && w != "~") {
    const std::size_t slash = w.find('/');
    const std::string user = text_norm::to_lower(w.substr(1, slash - 1));
    if (!user.empty() && user == own_name(home))
      return "~" + std::string(slash == std::string_view::npos ? "" : w.substr(slash));
  }
  return std::string(w);
}

// The system's own top folders on macOS and on this system: deleting one
// takes the operating system with it.
constexpr std::string_view kTop[] = {"/users", "/library", "/system", "/usr",   "/private",  "/bin",
                                     "/sbin",  "/lib",     "/lib32",  "/lib64", "/libx32",   "/etc",
                                     "/boot",  "/var",     "/root",   "/home",  "/var/home", "/dev",
                                     "/proc",  "/sys",     "/run"};

std::string expand_home(std::string_view path, std::string_view home) {
  if (path == "~" || path == "$HOME") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
  if (path.starts_with("$HOME/")) return std::string(home) + std::string(path.substr(5));
  return std::string(path);
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

// Whether `path`, once links are followed, is the home or a folder that holds it.
bool holds_home_on_disk(std::string_view path, std::string_view home) {
  const std::string full = expand_home(path, home);
  if (!full.starts_with("/") || home.empty()) return false;
  const std::string h = resolved(std::string(home));
  const std::string p = resolved(full);
  if (h.empty() || p.empty()) return false;
  return p == h || p == "/" || h.starts_with(p + "/");
}

// mv taking a whole folder away: it is harmless only as the destination.
bool mv_into(const Form& f) {
  const auto& args = f.command().args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if (t == "-t" || t == "--target-directory" || t.starts_with("--target-directory=")) {
      const bool value_next = !t.starts_with("--target-directory=") && i + 1 < args.size();
      for (const auto* op : f.operands())
        if (!(value_next && op == &args[i + 1]) && f.marked(*op)) return false;
      return true;
    }
  }
  const auto ops = f.operands();
  for (std::size_t i = 0; i + 1 < ops.size(); ++i)
    if (f.marked(*ops[i])) return false;
  return true;
}

bool gio_reads(const Form& f) {
  return in({"info", "list", "tree", "open", "mount", "mime", "monitor", "cat", "copy", "launch",
             "help", "version"},
            f.verb());
}
bool rclone_copies(const Form& f) {
  return in(
      {"copy", "copyto", "ls", "lsd", "lsl", "lsf", "lsjson", "size", "check", "about", "tree",
       "ncdu", "listremotes", "version", "config", "cat", "md5sum", "sha1sum", "hashsum"},
      f.verb());
}
// Backups taken of it, read or restored: forget, prune and delete remove
// what a repository holds.
bool backup_reads(const Form& f) {
  return in({"backup", "create", "snapshots", "list", "ls", "info", "check", "stats", "find",
             "diff", "cat", "mount", "restore", "extract", "version"},
            f.verb());
}
bool fdupes_lists(const Form& f) { return !f.has("dL", {"delete", "linkhard"}); }
bool jdupes_lists(const Form& f) {
  return !f.has("dBLl", {"delete", "dedupe", "link-hard", "link-soft", "linkhard", "linksoft"});
}
bool rdfind_lists(const Form& f) {
  for (const auto& a : f.command().args)
    if (a.text.starts_with("-delete") || a.text.starts_with("-make")) return false;
  return true;
}
// dscl reading the directory: /Users/NAME there is a record, not a folder.
bool dscl_reads(const Form& f) {
  for (const auto& a : f.command().args)
    if (a.text.starts_with("-") && !in({"-read", "-readall", "-readpl", "-readpli", "-list",
                                        "-search", "-plist", "-raw", "-url", "-q"},
                                       a.text))
      return false;
  return true;
}

// The programs a support session hands the home or a system folder whole:
// to list, measure, search or open it, to copy or archive it, to move
// something into it, to repair its permissions. Keep it short: every other
// program fails closed. Deleting forms of these (rsync --delete, tar
// --remove-files, zip -m, git clean, find -delete) are judged as deletions.
const Known kKnown[] = {
    {{"echo",     "printf",   "print",      "true",      "false",    ":",        "test",
      "[",        "[[",       "export",     "readonly",  "local",    "declare",  "typeset",
      "unset",    "cd",       "pushd",      "popd",      "pwd",      "basename", "dirname",
      "realpath", "readlink", "ls",         "dir",       "vdir",     "eza",      "exa",
      "lsd",      "tree",     "stat",       "file",      "du",       "dust",     "gdu",
      "dua",      "duf",      "diskus",     "ncdu",      "df",       "findmnt",  "lsblk",
      "lsof",     "fuser",    "getfacl",    "getfattr",  "lsattr",   "namei",    "grep",
      "egrep",    "fgrep",    "rg",         "ag",        "ack",      "fd",       "fdfind",
      "locate",   "plocate",  "mlocate",    "mdfind",    "mdls",     "wc",       "cut",
      "sort",     "uniq",     "cat",        "head",      "tail",     "less",     "more",
      "diff",     "cmp",      "strings",    "od",        "hexdump",  "xxd",      "md5",
      "md5sum",   "sha1sum",  "sha256sum",  "sha512sum", "shasum",   "b2sum",    "cksum",
      "find",     "mkdir",    "touch",      "ln",        "chmod",    "chown",    "chgrp",
      "chflags",  "setfacl",  "restorecon", "xattr",     "cp",       "ditto",    "tar",
      "zip",      "7z",       "rsync",      "git",       "open",     "xdg-open", "code",
      "mount",    "umount",   "mdutil",     "tmutil",    "diskutil", "sync"},
     any_form,
     Input::Fine},
    {{"mv"}, mv_into, Input::Fine},
    {{"gio"}, gio_reads, Input::Fine},
    {{"rclone"}, rclone_copies, Input::Fine},
    {{"restic", "borg"}, backup_reads, Input::Fine},
    {{"fdupes"}, fdupes_lists, Input::Fine},
    {{"jdupes"}, jdupes_lists, Input::Fine},
    {{"rdfind"}, rdfind_lists, Input::Fine},
    {{"dscl"}, dscl_reads, Input::Fine},
};

}  // namespace

Assigned assignments(const command_walk::Walk& walked) {
  Assigned out;
  for (const auto& words : walked.word_lists)
    for (const auto& w : words)
      if (safety::is_assignment(w.text)) {
        const auto eq = w.text.find('=');
        out.emplace(w.text.substr(0, eq), w.text.substr(eq + 1));
      }
  return out;
}

std::vector<std::string> readings(std::string_view word, std::string_view home,
                                  const Assigned& assigned) {
  std::vector<std::string> out{spell_home(word, home)};
  // The desktop's data folder, where the keyring lives, unless set otherwise.
  if (auto data = with_variable(word, "XDG_DATA_HOME", "~/.local/share"))
    out.push_back(std::move(*data));
  for (auto [at, end] = assigned.equal_range(std::string(variable_at(word))); at != end; ++at)
    if (auto read = with_variable(word, at->first, at->second))
      out.push_back(spell_home(*read, home));
  return out;
}

Reach reach(std::string_view path, std::string_view cwd, std::string_view home) {
  const std::string base = safety::base_and_glob(command_walk::from_cwd(cwd, path));
  const std::string p = safety::norm(base, home);
  const std::string h = safety::norm(home, home);
  if (p == h) return Reach::Whole;
  if (!p.starts_with("/")) return Reach::None;
  if (p == "/" || std::ranges::find(kTop, p) != std::end(kTop) ||
      (!h.empty() && h.starts_with(p + "/")))
    return Reach::Whole;
  if (holds_home_on_disk(base, home)) return Reach::Whole;
  if (p.starts_with("/system/") || p.starts_with("/usr/")) return Reach::Inside;
  return Reach::None;
}

Reach reach_of(std::string_view word, std::string_view cwd, std::string_view home,
               const Assigned& assigned) {
  Reach most = Reach::None;
  const std::string folder = spell_home(cwd, home);
  for (const auto& reading : readings(word, home, assigned))
    most = std::max(most, reach(reading, folder, home));
  return most;
}

bool harmless_with_whole(const SimpleCommand& command,
                         const std::function<bool(const Word&)>& whole) {
  return command_form::harmless(kKnown, command, whole);
}

}  // namespace zarn::tools::wipe_guard
