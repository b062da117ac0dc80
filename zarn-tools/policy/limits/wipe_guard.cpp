#include "zarn-tools/policy/limits/wipe_guard.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include <fnmatch.h>
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::wipe_guard {
namespace {

// What judging one reading of a word costs from the budget: its path rules
// and a look at the file system.
constexpr std::uint64_t kReadingUnits = 1024;
// What making one reading costs: the value copied into the word. Judging
// it is the caller's, which may have judged the same path for another word
// (a script's thousand variables each set to a path once).
constexpr std::uint64_t kValueUnits = 16;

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
constexpr std::string_view kTop[] = {
    "/users", "/library", "/system", "/usr", "/private", "/bin", "/sbin", "/lib", "/lib32",
    "/lib64", "/libx32", "/etc", "/boot", "/var", "/root", "/home", "/var/home", "/dev", "/proc",
    "/sys", "/run",
    // The Mac's applications, and its own spellings of /etc and /var.
    "/applications", "/private/etc", "/private/var"};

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

// A path component a pattern fills with any name: "*", ".*", "?*", "[!.]*",
// "{*,.*}". A pattern that ends in such components under a whole folder
// takes everything in it.
bool matches_any_name(std::string_view comp) {
  std::vector<std::string_view> alternatives;
  if (comp.starts_with("{") && comp.ends_with("}")) {
    std::string_view inner = comp.substr(1, comp.size() - 2);
    for (std::size_t at = 0; at <= inner.size();) {
      std::size_t cut = inner.find(',', at);
      if (cut == std::string_view::npos) cut = inner.size();
      alternatives.push_back(inner.substr(at, cut - at));
      at = cut + 1;
    }
  } else {
    alternatives.push_back(comp);
  }
  for (std::string_view alt : alternatives) {
    if (alt.starts_with(".")) alt.remove_prefix(1);
    bool star = false, literal = false;
    for (std::size_t i = 0; i < alt.size() && !literal; ++i) {
      if (alt[i] == '*') {
        star = true;
      } else if (alt[i] == '[') {
        const std::size_t close = alt.find(']', i + 1);
        if (close == std::string_view::npos) literal = true;
        i = close;
      } else if (alt[i] != '?') {
        literal = true;
      }
    }
    if (star && !literal) return true;
  }
  return false;
}

// Whether a pattern may match one of the protected folders themselves.
bool may_match_protected(const std::string& pattern, std::string_view h) {
  std::vector<std::string> protected_paths{"/"};
  for (auto top : kTop) protected_paths.emplace_back(top);
  if (!h.empty()) {
    protected_paths.emplace_back(h);
    for (std::size_t at = h.find('/', 1); at != std::string_view::npos; at = h.find('/', at + 1))
      protected_paths.emplace_back(h.substr(0, at));
  }
  for (const auto& p : protected_paths)
    if (::fnmatch(pattern.c_str(), p.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
  return false;
}

// Network places: the file system is not asked about them, a hung share
// would stall the check.
bool network_place(std::string_view p) {
  for (std::string_view lead :
       {"/mnt/", "/media/", "/net/", "/volumes/", "/run/user/", "/afs/", "/smb/", "/nfs/"})
    if (p.starts_with(lead) || p == lead.substr(0, lead.size() - 1)) return true;
  return p.find("/.gvfs") != std::string_view::npos || p.find("/gvfs/") != std::string_view::npos ||
         p.find("kio-fuse") != std::string_view::npos;
}

}  // namespace

Assigned assignments(const command_walk::Walk& walked) {
  // A script sets the same value again and again (LOG=... before each
  // block): each value is a reading once, however often it is set.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  Assigned out;
  for (const auto& words : walked.word_lists)
    for (const auto& w : words)
      if (safety::is_assignment(w.text)) {
        const std::string_view t = w.text;
        const auto eq = t.find('=');
        if (seen.emplace(t.substr(0, eq), t.substr(eq + 1)).second)
          out.emplace(t.substr(0, eq), t.substr(eq + 1));
      }
  return out;
}

std::vector<std::string> readings(std::string_view word, std::string_view home,
                                  const Assigned& assigned) {
  std::vector<std::string> out{spell_home(word, home)};
  // The desktop's data folder, where the keyring lives, unless set otherwise.
  if (auto data = with_variable(word, "XDG_DATA_HOME", "~/.local/share"))
    out.push_back(std::move(*data));
  // Walked from the first value on, never measured first: the standard
  // library's equal_range with a string_view key steps over the whole
  // range, and a name may have been set thousands of times.
  const std::string_view name = variable_at(word);
  for (auto at = assigned.lower_bound(name); at != assigned.end() && at->first == name; ++at) {
    // A name set thousands of times gives as many readings to every word
    // that reads it: each is paid for, and a line of many spends its
    // judgement's budget.
    if (!work_budget::spend(kValueUnits + word.size() + at->second.size())) break;
    if (auto read = with_variable(word, at->first, at->second))
      out.push_back(spell_home(*read, home));
  }
  return out;
}

Reach reach(std::string_view path, std::string_view cwd, std::string_view home) {
  const std::string placed = command_walk::from_cwd(cwd, path);
  const std::string base = safety::base_and_glob(placed);
  const std::string p = safety::norm(base, home);
  const std::string h = safety::norm(home, home);
  if (placed.find_first_of("*?[") != std::string::npos) {
    // A pattern takes a whole folder only where it may match the folder
    // itself or everything in it: ~/* and ~/.* do, ~/*.pdf does not.
    const std::string full = safety::norm(placed, home);
    if (full.starts_with("/") && may_match_protected(full, h)) return Reach::Whole;
    std::string_view rest = std::string_view(full).substr(std::min(full.size(), p.size()));
    bool all = !rest.empty();
    for (std::size_t at = 0; at < rest.size();) {
      std::size_t cut = rest.find('/', at);
      if (cut == std::string_view::npos) cut = rest.size();
      if (cut > at && !matches_any_name(rest.substr(at, cut - at))) all = false;
      at = cut + 1;
    }
    if (!all) {
      if (p.starts_with("/system/") || p.starts_with("/usr/") || p == "/usr" || p == "/system")
        return Reach::Inside;
      return Reach::None;
    }
  }
  if (p == h) return Reach::Whole;
  if (!p.starts_with("/")) return Reach::None;
  if (p == "/" || std::ranges::find(kTop, p) != std::end(kTop) ||
      (!h.empty() && h.starts_with(p + "/")))
    return Reach::Whole;
  if (!network_place(p) && holds_home_on_disk(base, home)) return Reach::Whole;
  if (p.starts_with("/system/") || p.starts_with("/usr/")) return Reach::Inside;
  return Reach::None;
}

Reach reach_of(std::string_view word, std::string_view cwd, std::string_view home,
               const Assigned& assigned) {
  Reach most = Reach::None;
  const std::string folder = spell_home(cwd, home);
  for (const auto& reading : readings(word, home, assigned)) {
    if (!work_budget::spend(kReadingUnits)) break;
    most = std::max(most, reach(reading, folder, home));
  }
  return most;
}

}  // namespace zarn::tools::wipe_guard
