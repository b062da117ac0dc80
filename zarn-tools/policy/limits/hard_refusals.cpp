#include "zarn-tools/policy/limits/hard_refusals.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/policy/limits/disk_guard.hpp"
#include "zarn-tools/policy/limits/keyring_limit.hpp"
#include "zarn-tools/policy/limits/permanent_delete.hpp"
#include "zarn-tools/policy/limits/wipe_guard.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::safety {
namespace {

using Words = std::vector<std::string>;

// The same limit on both systems, named after the store each one has.
#ifdef __APPLE__
constexpr std::string_view kKeychainRefusal =
    "Refused: this targets your Keychain / security identity — deleting it would lock you out "
    "of saved passwords and app logins, irrecoverably. This is a hard limit.";
#else
constexpr std::string_view kKeychainRefusal =
    "Refused: this targets your desktop keyring / security identity — deleting it would lock you "
    "out of saved passwords and app logins, irrecoverably. This is a hard limit.";
#endif
constexpr std::string_view kDiskRefusal =
    "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
    "ever do. This is a hard limit.";

constexpr std::string_view kUnreadableRefusal =
    "Refused: Zarn cannot read this command line whole: part of its shell syntax is incomplete "
    "or belongs to another shell, so Zarn cannot tell what it would run, and it names a disk, "
    "your home folder, the system or your keyring. This is a hard limit, even if asked. Write "
    "the command in plain, complete shell syntax, or ask the user to run it themselves.";

std::string wipe_refusal(std::string_view target) {
  return fmt::format(
      "Refused: `{}` would wipe the operating system or your entire home folder. This is a hard "
      "limit — Zarn will not run it even if asked. To free space, target specific caches and "
      "large files instead.",
      target);
}

// Cuts every piece of `pieces` at `sep`.
std::vector<std::string> cut_all(const std::vector<std::string>& pieces, std::string_view sep) {
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    std::size_t start = 0;
    while (true) {
      std::size_t at = piece.find(sep, start);
      out.push_back(piece.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + sep.size();
    }
  }
  return out;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return {};
  return value;
}

}  // namespace

std::string program_name(std::string_view word) {
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return text_norm::to_lower(word);
}

std::string home_dir() {
  if (auto home = env_text("HOME"); !home.empty()) return home;
  if (auto profile = env_text("USERPROFILE"); !profile.empty()) return profile;
  auto drive = env_text("HOMEDRIVE");
  auto path = env_text("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return {};
}

std::vector<std::string> split_commands(std::string_view command) {
  std::vector<std::string> pieces{""};
  for (char c : command) {
    if (c == ';' || c == '\n')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  pieces = cut_all(pieces, "&&");
  pieces = cut_all(pieces, "||");
  pieces = cut_all(pieces, "|");
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    std::string_view trimmed = text_norm::trim(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view segment) {
  Words words;
  std::string word;
  bool started = false, sq = false, dq = false;
  for (std::size_t i = 0; i < segment.size();) {
    auto [c, n] = text_norm::next_char(segment, i);
    if (!sq && !dq && text_norm::is_white_space(c)) {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else if (c == '"' && !sq) {
      dq = !dq;
      started = true;
    } else if (c == '\'' && !dq) {
      sq = !sq;
      started = true;
    } else if (c == '\\' && !sq) {
      started = true;
      if (i + n < segment.size()) {
        auto next = text_norm::next_char(segment, i + n);
        word.append(segment.substr(i + n, next.len));
        n += next.len;
      }
    } else {
      word.append(segment.substr(i, n));
      started = true;
    }
    i += n;
  }
  if (started) words.push_back(std::move(word));
  return words;
}

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = word.substr(0, eq);
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::pair<std::string, Words> leader_and_args(std::string_view segment) {
  std::vector<command_walk::Word> words;
  for (auto& w : tokenize(segment)) words.push_back({std::move(w)});
  auto r = command_walk::resolve(words);
  if (r.kind != command_walk::Resolution::Kind::Program) return {"", {}};
  Words args;
  for (std::size_t i = r.program + 1; i < words.size(); ++i) args.push_back(words[i].text);
  return {words[r.program].text, std::move(args)};
}

bool find_args_destructive(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-delete") return true;
    if (args[i] != "-exec" && args[i] != "-execdir") continue;
    std::vector<command_walk::Word> run;
    for (std::size_t j = i + 1; j < args.size() && args[j] != ";" && args[j] != "+"; ++j)
      run.push_back({args[j]});
    if (run.empty()) continue;
    const std::string name = program_name(run.front().text);
    if (permanent_delete::of(permanent_delete::simple(std::move(run), name))) return true;
  }
  return false;
}

Words find_roots(const Words& args) {
  Words roots;
  for (const auto& a : args) {
    if (a.starts_with("-") || a == "!" || a == "(") break;
    roots.push_back(a);
  }
  return roots;
}

namespace {

using command_walk::SimpleCommand;

Words texts(const std::vector<command_walk::Word>& words) {
  Words out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// What the commands would delete for good, each with the folder it is
// relative to.
std::vector<permanent_delete::Target> targets_of(const std::vector<SimpleCommand>& commands) {
  std::vector<permanent_delete::Target> targets;
  for (auto& deletion : permanent_delete::in_line(commands))
    for (auto& target : deletion.targets) targets.push_back(std::move(target));
  return targets;
}

}  // namespace

bool has_xargs_rm(std::string_view command) {
  const auto commands = command_walk::walked(command)->as_run();
  return std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return c.args_from_input && permanent_delete::of(c).has_value();
  });
}

Words delete_targets_raw(std::string_view command) {
  Words out;
  for (auto& [target, cwd] : targets_of(command_walk::walked(command)->as_run()))
    out.push_back(std::move(target));
  return out;
}

std::string base_and_glob(std::string_view target) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t cut = target.find('/', start);
    std::string_view comp =
        target.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!comp.empty()) {
      if (comp.find_first_of("*?[") != std::string_view::npos) break;
      kept.push_back(comp);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::string out = target.starts_with("/") ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string norm(std::string_view path, std::string_view home) {
  while (home.ends_with("/")) home.remove_suffix(1);
  std::string text;
  if (path == "~" || path == "$HOME")
    text = home;
  else if (path.starts_with("~/"))
    text = std::string(home) + "/" + std::string(path.substr(2));
  else if (path.starts_with("$HOME/"))
    text = std::string(home) + "/" + std::string(path.substr(6));
  else
    text = path;
  text = text_norm::to_lower(text);
  static constexpr std::string_view kData = "/system/volumes/data";
  if (text == kData)
    text = "/";
  else if (text.starts_with(kData) && text.size() > kData.size() && text[kData.size()] == '/')
    text.erase(0, kData.size());
  bool absolute = text.starts_with("/");
  if (absolute) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t cut = text.find('/', start);
      std::string comp =
          text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
      if (comp == "..") {
        if (!kept.empty()) kept.pop_back();
      } else if (!comp.empty() && comp != ".") {
        kept.push_back(std::move(comp));
      }
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    text.clear();
    for (const auto& comp : kept) text += "/" + comp;
    if (text.empty()) text = "/";
  }
  while (text.ends_with("/")) text.pop_back();
  if (text.empty() && absolute) text = "/";
  return text;
}

namespace {

using catalogue::Role;

std::string unknown_refusal(std::string_view program, std::string_view word, bool disk) {
  if (disk)
    return fmt::format(
        "Refused: Zarn does not hand the disk `{1}` to `{0}`: it does not know that program, so "
        "it cannot tell whether the disk would be written or erased. This is a hard limit. To "
        "look at a disk, use a tool Zarn knows, such as lsblk, smartctl or udisksctl.",
        program, word);
  return fmt::format(
      "Refused: Zarn does not hand `{1}` whole to `{0}`: it does not know that program, so it "
      "cannot tell whether what `{1}` holds would be kept. This is a hard limit. Name the "
      "folders or files the command needs instead.",
      program, word);
}

std::string detach_refusal(std::string_view path) {
  return fmt::format(
      "Refused: writing to `{}` takes a disk away from the system, and what was being written "
      "to it can be lost. This is a hard limit.",
      path);
}

// What a word may name, from the least to the most protected.
enum class Thing : std::uint8_t {
  None,
  Inside,  // inside the system's own folders (/System, /usr)
  Holder,  // a folder inside the home that holds the keyring's store
  Store,   // the keyring's or Keychain's store, or a path in it
  Whole,   // the root, a top system folder, the home or a folder holding it
  Disk,    // a disk or volume
};

bool has_glob(std::string_view w) { return w.find_first_of("*?[") != std::string_view::npos; }

// Another process's view of the root is the root: /proc/self/root/home is /home.
std::string without_proc_root(std::string_view path) {
  if (!path.starts_with("/proc/")) return std::string(path);
  const std::size_t pid_end = path.find('/', 6);
  if (pid_end == std::string_view::npos) return std::string(path);
  const std::string_view rest = path.substr(pid_end);
  if (rest == "/root") return "/";
  if (rest.starts_with("/root/")) return without_proc_root(rest.substr(5));
  if (rest.starts_with("/cwd/") || rest == "/cwd") return std::string(path);
  return std::string(path);
}

// Writing one of these takes a disk away from the running system: a
// device's delete, remove and unbind files anywhere in the kernel's device
// tree (a SCSI or NVMe device, its controller, a PCI slot), a USB device's
// authorization, a SCSI disk's state (offline), and the SCSI host table,
// which removes a device by its address.
bool detaches_disk(std::string_view path) {
  const std::string p = norm(without_proc_root(path), "");
  if (p == "/proc/scsi/scsi") return true;
  if (!p.starts_with("/sys/")) return false;
  for (std::string_view file :
       {"/delete", "/remove", "/unbind", "/delete_controller", "/authorized", "/device/state"})
    if (p.ends_with(file)) return true;
  return false;
}

// The words a brace list stands for (~/x{,.bak} is ~/x and ~/x.bak), the
// first list of each word opened in turn; a word without one is itself.
std::vector<std::string> brace_words(std::string_view w, int depth = 0) {
  const std::size_t open = w.find('{');
  const std::size_t close = open == std::string_view::npos ? open : w.find('}', open);
  if (close == std::string_view::npos || depth > 3) return {std::string(w)};
  const std::string_view inner = w.substr(open + 1, close - open - 1);
  if (inner.find(',') == std::string_view::npos) return {std::string(w)};
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= inner.size();) {
    std::size_t cut = inner.find(',', at);
    if (cut == std::string_view::npos) cut = inner.size();
    const std::string one = std::string(w.substr(0, open)) +
                            std::string(inner.substr(at, cut - at)) +
                            std::string(w.substr(close + 1));
    for (auto& more : brace_words(one, depth + 1)) out.push_back(std::move(more));
    at = cut + 1;
  }
  return out;
}

// The texts a word hands a program as paths when the program is one the
// catalogue cannot follow: the word, an option's or a key's value joined to
// it (--path=/, if=/, -o/etc), and each piece of a word holding several
// (ansible's -a 'path=/home/rosa state=absent').
// The build conventions' install folders (--prefix=/usr, --sysconfdir=/etc)
// name where a build puts its files, not what it takes away.
bool install_folder_option(std::string_view option) {
  while (option.starts_with("-")) option.remove_prefix(1);
  const std::string lower = text_norm::to_lower(option);
  static constexpr std::string_view kFolders[] = {
      "prefix",        "exec-prefix", "bindir",         "sbindir", "libexecdir", "sysconfdir",
      "localstatedir", "runstatedir", "sharedstatedir", "libdir",  "includedir", "datarootdir",
      "datadir",       "mandir",      "infodir",        "docdir",  "localedir"};
  return std::find(std::begin(kFolders), std::end(kFolders), lower) != std::end(kFolders);
}

// In an interpreter's code (awk's `$2 ~ /D/`, `$2 / 1024`) a lone "~" or
// "/" between blanks is an operator: the shell expands neither there, and
// a path the code names is a quoted string of its own.
std::vector<std::string_view> handed_values(std::string_view w, bool code) {
  std::vector<std::string_view> out;
  auto add = [&out, &w, code](std::string_view piece) {
    if (piece.empty()) return;
    if (code && piece.size() < w.size() && (piece == "~" || piece == "/")) return;
    out.push_back(piece);
    if (auto eq = piece.find('=');
        eq != std::string_view::npos && eq > 0 && !install_folder_option(piece.substr(0, eq)))
      out.push_back(piece.substr(eq + 1));
    if (piece.size() > 2 && piece[0] == '-' && piece[1] != '-' &&
        (piece[2] == '/' || piece[2] == '~' || piece[2] == '$'))
      out.push_back(piece.substr(2));
  };
  add(w);
  if (w.find_first_of(" \t\n,") != std::string_view::npos)
    for (std::size_t at = 0; at < w.size();) {
      std::size_t cut = w.find_first_of(" \t\n,", at);
      if (cut == std::string_view::npos) cut = w.size();
      add(w.substr(at, cut - at));
      at = cut + 1;
    }
  return out;
}

// Whether a word built at run time may name a device: unless the text
// before its first run-time part fixes a folder outside the devices and
// has begun the name inside it (/tmp/logs-$(date +%F).tar.gz), what the
// shell puts there may lead anywhere.
bool may_name_device(std::string_view text) {
  const std::size_t at = text.find_first_of("$`*?[<>=");
  if (at == std::string_view::npos) return true;
  const std::string_view fixed = text.substr(0, at);
  if (!fixed.starts_with("/") || fixed.ends_with("/")) return true;
  if (fixed.find("/..") != std::string_view::npos) return true;
  const std::string low = text_norm::to_lower(fixed);
  for (std::string_view devices : {"/dev", "/proc", "/sys", "/private", "/var/run", "/run"})
    if (low.starts_with(devices) || std::string_view(devices).starts_with(low)) return true;
  return false;
}

// Judges what the words of one line name, each word once per folder.
class Things {
 public:
  Things(std::string_view home, const wipe_guard::Assigned& assigned)
      : home_(home), assigned_(assigned), h_(norm(home, home)) {}

  Thing of(std::string_view text, const SimpleCommand& c) {
    if (text.empty()) return Thing::None;
    // A word met again in the same folder costs the reading of its key;
    // each word judged anew in a folder looks at the file system: it spends
    // from the judgement's budget, and once that is spent names nothing
    // more (the line is refused as too involved).
    if (!work_budget::spend(1 + (text.size() + c.cwd.size()) / 8)) return Thing::None;
    std::string key = c.cwd + (c.cwd_unknown ? "\1" : "\0") + std::string(text);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (!work_budget::spend(16 + text.size() + c.cwd.size())) return Thing::None;
    Thing t = Thing::None;
    for (const auto& one : brace_words(text)) t = std::max(t, judge(one, c));
    memo_.emplace(std::move(key), t);
    return t;
  }

  // A path the line makes into another name of `thing` (a link, a node, a
  // bind mount): later words naming it name the thing.
  void alias(std::string_view text, const SimpleCommand& c, Thing thing) {
    if (thing == Thing::None || text.empty() || has_glob(text)) return;
    Thing& known = aliases_[alias_key(command_walk::from_cwd(c.cwd, text))];
    known = std::max(known, thing);
    memo_.clear();
    read_memo_.clear();
  }

 private:
  Thing judge(std::string_view text, const SimpleCommand& c) {
    Thing most = Thing::None;
    const std::string plain = without_proc_root(text);
    if (disk_guard::names_disk(plain, c.cwd, c.cwd_unknown, home_)) most = Thing::Disk;
    // A path many words stand for (the value of each of a script's thousand
    // variables, or "$LOG" and the path it holds) is judged once per folder.
    for (const auto& reading : wipe_guard::readings(plain, home_, assigned_)) {
      if (!work_budget::spend(1 + (reading.size() + c.cwd.size()) / 8)) return most;
      std::string key = c.cwd + (c.cwd_unknown ? "\1" : "\0") + reading;
      auto it = read_memo_.find(key);
      if (it == read_memo_.end()) it = read_memo_.emplace(std::move(key), path(reading, c)).first;
      most = std::max(most, it->second);
    }
    return most;
  }

  // What one path a word may stand for names.
  Thing path(std::string_view reading, const SimpleCommand& c) {
    Thing most = Thing::None;
    const std::string r = without_proc_root(reading);
    const std::string placed = command_walk::from_cwd(c.cwd, r);
    // A path the folder places on this disk takes a few looks at the file
    // system: about ten microseconds, measured, so a few dozen units; the
    // price keeps a margin for a slower disk. Any other (a variable's name
    // as written, a path relative to a folder the text does not give) is
    // only read as text against the path rules.
    const bool looked_up =
        placed.starts_with("/") || placed.starts_with("~") || placed.starts_with("$HOME");
    if (!work_budget::spend(looked_up ? 256 : 32 + placed.size() / 4)) return most;
    auto raise = [&](Thing t) { most = std::max(most, t); };
    if (disk_guard::names_disk(r, c.cwd, c.cwd_unknown, home_)) raise(Thing::Disk);
    const auto reach = wipe_guard::reach(r, c.cwd, home_);
    if (reach == wipe_guard::Reach::Whole) raise(Thing::Whole);
    if (reach == wipe_guard::Reach::Inside) raise(Thing::Inside);
    if (keyring_limit::names_store(placed, "", home_, assigned_)) raise(Thing::Store);
    if (keyring_limit::holds_store(placed, "", home_, assigned_)) raise(Thing::Holder);
    const std::string n = norm(placed, home_);
    // Privacy and security settings whose loss locks the user out as the store's does.
    if (n.find("/com.apple.tcc") != std::string::npos ||
        n.find("com.apple.security") != std::string::npos)
      raise(Thing::Store);
    if (!aliases_.empty() && !has_glob(placed))
      if (auto it = aliases_.find(alias_key(placed)); it != aliases_.end()) raise(it->second);
    return most;
  }

  // A made name as later words write it: "h", "./h" and "x/../h" are one
  // name relative to the folder the line starts in.
  std::string alias_key(std::string_view placed) const {
    if (placed.starts_with("/") || placed.starts_with("~") || placed.starts_with("$HOME"))
      return norm(placed, home_);
    return "." + norm("/" + std::string(placed), home_);
  }

  std::string_view home_;
  const wipe_guard::Assigned& assigned_;
  std::string h_;
  std::unordered_map<std::string, Thing> memo_;
  std::unordered_map<std::string, Thing> read_memo_;  // folder and path -> what it names
  std::unordered_map<std::string, Thing> aliases_;
};

const catalogue::Entry* entry_of(const SimpleCommand& c) {
  if (c.name.empty()) return nullptr;
  return catalogue::find(c.name);
}

catalogue::Reading reading_of(const SimpleCommand& c, const std::vector<std::string>& args) {
  const catalogue::Entry* entry = entry_of(c);
  if (entry == nullptr) return {};
  return catalogue::read(*entry, std::span<const std::string>(args));
}

bool has_mode(const catalogue::Reading& reading, std::string_view mode) {
  return std::find(reading.modes.begin(), reading.modes.end(), mode) != reading.modes.end();
}

// Whether `c` only picks files by their names (find -name): what it finds,
// and what it hands on, is not its start paths whole.
bool picks_names(const SimpleCommand& c) { return has_mode(reading_of(c, texts(c.args)), "names"); }

// Interpreter code that changes or deletes a stored secret through a library.
bool code_changes_keyring(std::string_view code) {
  const std::string low = text_norm::to_lower(code);
  const bool store = low.find("secretstorage") != std::string::npos ||
                     low.find("import keyring") != std::string::npos ||
                     low.find("keyring.") != std::string::npos ||
                     low.find("gi.repository") != std::string::npos ||
                     low.find("libsecret") != std::string::npos ||
                     low.find("org.freedesktop.secrets") != std::string::npos ||
                     low.find("kwallet") != std::string::npos;
  if (!store) return false;
  for (std::string_view change :
       {"delete", "clear", "set_password", "setpassword", "store", "remove", "password_clear",
        "set_secret", "create_item", "writepassword", "writeentry"})
    if (low.find(change) != std::string::npos) return true;
  return false;
}

class Judge {
 public:
  Judge(const command_walk::Walk& walked, std::string_view home,
        const wipe_guard::Assigned& assigned)
      : walked_(walked), home_(home), assigned_(assigned), things_(home, assigned) {}

  std::optional<std::string> run(const std::vector<SimpleCommand>& commands) {
    if (wrapper_writes_disk()) return std::string(kDiskRefusal);
    fed_ = fed_thing(commands);
    // Whether some word names a disk or a file that detaches one: a body
    // called a thousand times repeats its words as often, and each text
    // needs asking once.
    std::unordered_set<std::string_view> asked;
    for (const auto& list : walked_.word_lists)
      for (const auto& w : list) {
        if (names_disk_ && names_detach_) break;
        if (!asked.insert(w.text).second) continue;
        if (!names_disk_ && disk_guard::names_disk(w.text, "", false, home_)) names_disk_ = true;
        if (!names_detach_ && detaches_disk(w.text)) names_detach_ = true;
      }
    for (std::size_t k = 0; k < commands.size(); ++k) {
      // Past the budget the line is refused as too involved: judge no more.
      if (!work_budget::spend(1 + commands[k].args.size())) break;
      const SimpleCommand& c = commands[k];
      if (auto refusal = redirects(c)) return refusal;
      if (c.look_only || c.name.empty()) continue;
      // A bare pattern is never a program name, and a word an unknown
      // program may run is judged with that program (it fails closed there).
      if (c.guessed && (c.program.pattern || c.program.from_variable)) continue;
      const catalogue::Entry* entry = entry_of(c);
      if (entry == nullptr && c.guessed) continue;
      const bool finds = k > 0 && !c.find_action.empty();
      if (auto refusal = judge(c, entry, finds ? find_thing(commands, k) : Thing::None))
        return refusal;
    }
    // An unknown program handed a protected thing is refused only once no
    // command of the line is known to do that thing harm: the harm's own
    // text is the truer one.
    return unknown_;
  }

 private:
  // Whether a wrapper that runs a line, or nothing, is handed a disk among
  // its own words (script's typescript: script -c 'cmd' /dev/sdb): the
  // wrapper may write there. A wrapper before a program is judged with the
  // program's words (its prefix).
  bool wrapper_writes_disk() const {
    using Kind = command_walk::Resolution::Kind;
    for (const auto& list : walked_.word_lists) {
      if (list.empty() || catalogue::is_shell(command_walk::program_name(list.front().text)))
        continue;
      const auto r = command_walk::resolve(list);
      if (r.kind != Kind::Script && r.kind != Kind::Nothing) continue;
      for (std::size_t i = 1; i < list.size(); ++i) {
        const std::string& w = list[i].text;
        // The words of the line it runs are that line's (watch's, eval's, AppleScript's).
        const bool line_word = w.find_first_of(" \t\n") != std::string::npos ||
                               (!r.script.empty() && r.script.find(w) != std::string::npos);
        if (line_word || is_assignment(w)) continue;
        if (disk_guard::names_disk(w, "", false, home_)) return true;
      }
    }
    return false;
  }

  // What xargs may be fed: the most protected thing any word of the line names,
  // leaving out a find that picks names.
  Thing fed_thing(const std::vector<SimpleCommand>& commands) {
    const bool any_fed = std::any_of(commands.begin(), commands.end(),
                                     [](const SimpleCommand& c) { return c.args_from_input; });
    if (!any_fed) return Thing::None;
    Thing most = Thing::None;
    for (const auto& c : commands) {
      if (picks_names(c)) continue;
      for (const auto& w : c.args) {
        const Thing t = things_.of(w.text, c);
        if (t > most) fed_word_ = w.text;
        most = std::max(most, t);
      }
      // What a redirection feeds it is named as it is written there.
      auto feeds = [&](const std::string& word) {
        const Thing t = things_.of(word, c);
        if (t > most) fed_word_ = word;
        most = std::max(most, t);
      };
      for (const auto& r : c.redirects) {
        if (command_walk::writes(r)) continue;
        feeds(r.target.text);
        if (r.input)
          for (const auto& piece : tokenize(*r.input)) feeds(piece);
      }
    }
    return most;
  }

  // What find -exec hands its command in "{}": the start paths of the find
  // before it (a find that picks names hands on no folder whole, but a disk
  // or the store is still what it finds).
  Thing find_thing(const std::vector<SimpleCommand>& commands, std::size_t k) {
    const std::string_view action = commands[k].find_action;
    for (std::size_t j = k; j-- > 0;) {
      const SimpleCommand& f = commands[j];
      if (std::none_of(f.args.begin(), f.args.end(),
                       [&](const command_walk::Word& a) { return a.text == action; }))
        continue;
      const bool picks = picks_names(f);
      Thing most = Thing::None;
      for (const auto& root : find_roots(texts(f.args))) {
        Thing t = things_.of(root, f);
        const std::string p = norm(command_walk::from_cwd(f.cwd, root), home_);
        // What it finds under /dev, or anywhere from the root, may be a disk.
        if (p == "/dev" || p.starts_with("/dev/") || p == "/") t = std::max(t, Thing::Disk);
        if (picks && (t == Thing::Whole || t == Thing::Inside || t == Thing::Holder))
          t = Thing::None;
        if (t > most) {
          most = t;
          found_root_ = root;
        }
      }
      return most;
    }
    found_root_ = "{}";
    return Thing::Whole;  // a find the walk could not place: fail closed
  }

  std::optional<std::string> redirects(const SimpleCommand& c) {
    for (const auto& r : c.redirects) {
      if (!command_walk::writes(r) || r.op.ends_with("&")) continue;
      // Once the line names such a file, a target it builds at run time (a
      // loop's variable) may be that file.
      if (writes_detach(r.target.text, c) || (names_detach_ && r.target.from_variable))
        return detach_refusal(r.target.text);
      const Thing t = things_.of(r.target.text, c);
      if (t == Thing::Disk) return std::string(kDiskRefusal);
      if (t == Thing::Store) return std::string(kKeychainRefusal);
    }
    return std::nullopt;
  }

  std::optional<std::string> judge(const SimpleCommand& c, const catalogue::Entry* entry,
                                   Thing found) {
    // A brace list is the words the shell makes of it (cp -r x{,.bak} is cp -r x x.bak).
    // A text names each word as the line writes it.
    std::vector<command_walk::Word> words;
    std::vector<std::string_view> written;
    for (const auto& a : c.args) {
      if (!a.pattern || a.text.find('{') == std::string::npos) {
        words.push_back(a);
        written.push_back(a.text);
        continue;
      }
      for (auto& one : brace_words(a.text)) {
        words.push_back({std::move(one), a.from_variable, true});
        written.push_back(a.text);
      }
    }
    std::vector<std::string> args = texts(words);
    if (c.args_from_input) args.emplace_back("{}");
    catalogue::Reading reading;
    if (entry != nullptr) {
      reading = catalogue::read(*entry, std::span<const std::string>(args));
    } else {
      reading.words.assign(args.size(), {Role::Pass, 0});
    }
    if (auto refusal = program_rules(c, reading, args)) return refusal;
    // An unknown program's environment is handed on too.
    if (entry == nullptr)
      for (const auto& w : c.prefix)
        if (is_assignment(w.text)) {
          const Thing t = things_.of(w.text.substr(w.text.find('=') + 1), c);
          if ((t == Thing::Disk || t == Thing::Whole || t == Thing::Store) && !unknown_)
            unknown_ = unknown_refusal(c.name, w.text, t == Thing::Disk);
        }
    // A wrapper's own word (time -o FILE): the wrapper may write there.
    for (const auto& w : c.prefix)
      if (!is_assignment(w.text) && things_.of(w.text, c) == Thing::Disk)
        return std::string(kDiskRefusal);
    const bool fed = c.args_from_input;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto [role, from] = reading.words[i];
      if (role == Role::None || role == Role::Name || role == Role::Run || role == Role::Line)
        continue;
      // A program that only prints, logs or searches for its words hands
      // none of them on, whatever it does not list; nor does a build's
      // install folder (--prefix=/usr) hand on what it names.
      if (role == Role::Pass && reading.text_only) continue;
      if (role == Role::Pass && from > 0 && from <= args[i].size() &&
          install_folder_option(std::string_view(args[i]).substr(0, from - 1)) &&
          !disk_guard::names_disk(args[i], c.cwd, c.cwd_unknown, home_))
        continue;
      const std::string_view text =
          std::string_view(args[i]).substr(std::min(from, args[i].size()));
      const bool placeholder = fed && i + 1 == args.size();
      Thing t = placeholder ? fed_ : things_.of(text, c);
      std::string_view value = text;
      // Code the catalogue cannot follow may read a path from an option's
      // value or from any piece of the word.
      if (role == Role::Pass && !placeholder)
        for (std::string_view piece : handed_values(text, catalogue::runs_code(c.name)))
          if (const Thing p = things_.of(piece, c);
              p > t || (p == t && p != Thing::None && piece.size() < value.size())) {
            t = p;
            value = piece;
          }
      const bool from_find = found != Thing::None && args[i].find("{}") != std::string::npos;
      if (from_find) t = std::max(t, found);
      // xargs -I puts what it reads where its replace string stands.
      if (fed && !placeholder && args[i].find("{}") != std::string::npos) t = std::max(t, fed_);
      const bool expanded = i < words.size() && words[i].text != written[i];
      const std::string_view shown = placeholder ? std::string_view(fed_word_)
                                     : from_find ? std::string_view(found_root_)
                                     : expanded  ? written[i]
                                                 : value;
      const bool run_time = i < words.size() && (words[i].from_variable || words[i].pattern) &&
                            !words[i].text.starts_with("$HOME") && !words[i].text.starts_with("~");
      switch (role) {
        case Role::Erase:
          if (t == Thing::Disk || (run_time && !has_glob(text)) ||
              (placeholder && fed_ != Thing::None) || (reading.volumes && !text.empty()))
            return std::string(kDiskRefusal);
          if (t == Thing::Whole || t == Thing::Inside) return wipe_refusal(shown);
          if (t == Thing::Store) return std::string(kKeychainRefusal);
          break;
        case Role::Write:
          if (writes_detach(text, c) || (names_detach_ && (run_time || placeholder)))
            return detach_refusal(text);
          // Once the line names a disk, a word it builds at run time may be that disk.
          if (t == Thing::Disk ||
              (names_disk_ && ((run_time && may_name_device(text)) || placeholder)))
            return std::string(kDiskRefusal);
          if (t == Thing::Store) return std::string(kKeychainRefusal);
          break;
        case Role::Delete:
        case Role::Move:
          if (t == Thing::Whole || t == Thing::Inside) return wipe_refusal(shown);
          if (t == Thing::Store || t == Thing::Holder) return std::string(kKeychainRefusal);
          break;
        case Role::Pass:
          if ((t == Thing::Disk || t == Thing::Whole || t == Thing::Store || t == Thing::Holder) &&
              !unknown_)
            unknown_ = unknown_refusal(handed_to(c), shown, t == Thing::Disk);
          break;
        default:
          // A chore (a folder made, its permissions or label set, a
          // backup exclusion) keeps what a thing holds.
          break;
      }
    }
    make_aliases(c, reading, args);
    return std::nullopt;
  }

  // Whether writing `text` (or a value the line gives the variable it
  // reads) takes a disk away.
  // Asked once per word and folder: a script writes to "$LOG" again and
  // again, and each asking reads every value the line gives the variable.
  bool writes_detach(std::string_view text, const SimpleCommand& c) {
    if (!work_budget::spend(1 + (text.size() + c.cwd.size()) / 8)) return false;
    std::string key = c.cwd + '\0' + std::string(text);
    if (auto it = detach_memo_.find(key); it != detach_memo_.end()) return it->second;
    bool detaches = false;
    for (const auto& reading : wipe_guard::readings(text, home_, assigned_))
      if (detaches_disk(command_walk::from_cwd(c.cwd, reading))) {
        detaches = true;
        break;
      }
    detach_memo_.emplace(std::move(key), detaches);
    return detaches;
  }

  // The program an unknown-program text names: the command's own, unless
  // it is only a word of a line the walk could not read (an option, a
  // piece of a quoted text), where the program that reads that line is the
  // one handed the word.
  std::string handed_to(const SimpleCommand& c) const {
    const bool seen = std::any_of(walked_.commands.begin(), walked_.commands.end(),
                                  [&](const SimpleCommand& s) { return s.name == c.name; });
    if (seen && !c.name.starts_with("-") && c.name.find_first_of("='\"") == std::string::npos)
      return c.name;
    for (const auto& b : walked_.blind)
      if (b.why == command_walk::Unseen::ShellReadsInput && !b.word.empty()) return b.word;
    for (const auto& s : walked_.commands)
      if (!s.name.empty() && !s.look_only && catalogue::find(s.name) == nullptr &&
          !s.name.starts_with("-"))
        return s.name;
    return c.name;
  }

  // The names a command makes for what it reads: a link, a bind mount or
  // a copied device file is that thing for the rest of the line.
  void make_aliases(const SimpleCommand& c, const catalogue::Reading& reading,
                    const std::vector<std::string>& args) {
    const bool alias = has_mode(reading, "alias");
    const bool nodes = has_mode(reading, "nodes");
    if (!alias && !nodes && !has_mode(reading, "block")) return;
    Thing source = Thing::None;
    std::vector<std::string_view> sources;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (reading.words[i].role != Role::Read) continue;
      const std::string_view text =
          std::string_view(args[i]).substr(std::min(reading.words[i].from, args[i].size()));
      Thing t = things_.of(text, c);
      // A copy of a folder is a copy; only a device file copies as the device.
      if (!alias && t != Thing::Disk) t = Thing::None;
      if (t == Thing::None) continue;
      source = std::max(source, t);
      sources.push_back(text);
    }
    if (has_mode(reading, "block")) source = Thing::Disk;
    if (source == Thing::None) return;
    const bool into = has_mode(reading, "into");
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (reading.words[i].role != Role::Write) continue;
      const std::string_view made =
          std::string_view(args[i]).substr(std::min(reading.words[i].from, args[i].size()));
      // Into a folder (ln -t DIR, a folder written with its "/", or one
      // given after several sources), each source keeps its name.
      if (!into && !made.ends_with("/") && sources.size() <= 1) things_.alias(made, c, source);
      for (std::string_view from : sources) {
        std::string_view name = from;
        while (name.size() > 1 && name.ends_with("/")) name.remove_suffix(1);
        name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
        if (!name.empty() && name != "~" && name != "/")
          things_.alias(std::string(made) + "/" + std::string(name), c, source);
      }
    }
  }

  // The rules a word's role cannot say: stored secrets changed through a
  // client or a library, and what a deleting find takes from the store.
  std::optional<std::string> program_rules(const SimpleCommand& c,
                                           const catalogue::Reading& reading,
                                           const std::vector<std::string>& args) {
    if (has_mode(reading, "secrets")) return std::string(kKeychainRefusal);
    // A deleting search that narrows what it matches still deletes under
    // its start paths: the store's files whatever it picks, and a start
    // path whole unless it picks by names.
    const bool picks = has_mode(reading, "names");
    if (has_mode(reading, "delete") && (picks || has_mode(reading, "filter")))
      for (const auto& root : find_roots(args)) {
        const Thing t = things_.of(root, c);
        if (t == Thing::Store || t == Thing::Holder) return std::string(kKeychainRefusal);
        if (!picks && (t == Thing::Whole || t == Thing::Inside)) return wipe_refusal(root);
      }
    if (reading.words.size() == args.size())
      for (std::size_t i = 0; i < args.size(); ++i)
        if (reading.words[i].role == Role::Pass && code_changes_keyring(args[i]))
          return std::string(kKeychainRefusal);
    return std::nullopt;
  }

  const command_walk::Walk& walked_;
  std::string_view home_;
  const wipe_guard::Assigned& assigned_;
  Things things_;
  std::map<std::string, bool, std::less<>> detach_memo_;  // folder and text -> writes_detach
  Thing fed_ = Thing::None;
  std::string found_root_ = "{}";  // the find start path "{}" stands for
  std::optional<std::string> unknown_;
  bool names_disk_ = false;      // some word of the line names a disk
  bool names_detach_ = false;    // some word of the line names a file that takes a disk away
  std::string fed_word_ = "{}";  // the word that made what xargs is fed
};

}  // namespace

std::optional<std::string> path_hard_limit(std::string_view path, std::string_view home) {
  if (disk_guard::is_disk(without_proc_root(path), "", home)) return std::string(kDiskRefusal);
  const std::string p = norm(without_proc_root(path), home);
  const std::string h = norm(home, home);
  if (keyring_limit::in_store(p, h)) return std::string(kKeychainRefusal);
  return std::nullopt;
}

namespace {

// Every simple command the line would run, through wrappers, compound
// commands, nested shells and eval; an unreadable line counts as running
// every word, so a hard limit holds "even if asked" in any spelling.
std::optional<std::string> hard_denied_text(std::string_view command, std::string_view home) {
  const auto read = command_walk::walked(command);
  const command_walk::Walk& walked = *read;
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& n : catalogue::names())
      if (!n.ends_with("*")) out.emplace_back(n);
    return out;
  }();
  // A pattern where the shell runs a program (/sbin/wipef?) is judged as
  // each program it may name; a guessed word is never a program by a
  // pattern, so only the commands the walk saw run are widened.
  const std::vector<SimpleCommand>& run = walked.as_run();
  auto widens = [](const SimpleCommand& c) { return c.program.pattern && !c.guessed; };
  // Most lines name no program by a pattern: their list is judged as it is.
  std::vector<SimpleCommand> widened_list;
  if (std::any_of(run.begin(), run.end(), widens)) {
    std::vector<SimpleCommand> widened;
    for (const auto& c : run) (widens(c) ? widened : widened_list).push_back(c);
    for (auto& c : command_walk::with_pattern_names(std::move(widened), kNames))
      widened_list.push_back(std::move(c));
  }
  const std::vector<SimpleCommand>& commands = widened_list.empty() ? run : widened_list;
  const wipe_guard::Assigned assigned = wipe_guard::assignments(walked);
  auto judge = [&](const std::vector<SimpleCommand>& list) -> std::optional<std::string> {
    if (keyring_limit::touches(list, home, assigned)) return std::string(kKeychainRefusal);
    return Judge(walked, home, assigned).run(list);
  };
  auto refusal = judge(commands);
  // A line with a part the grammar could not read, judged word by word,
  // names a protected thing: the true reason is that the line cannot be
  // read (what it did read around that part may be misread too). A line
  // read whole with zsh's constructs spelled as bash's keeps its reason.
  const bool unread = std::any_of(walked.blind.begin(), walked.blind.end(), [](const auto& b) {
    return b.why == command_walk::Unseen::Unreadable;
  });
  if (refusal && !walked.whole && unread) return std::string(kUnreadableRefusal);
  if (!refusal && (walked.too_involved || work_budget::spent())) return work_budget::refusal();
  return refusal;
}

}  // namespace

std::optional<std::string> hard_denied(std::string_view command, std::string_view home) {
  // A line longer than any question reads is refused before any work.
  if (auto refusal = work_budget::too_long(command)) return refusal;
  // Every question below spends from one budget of work: a line that would
  // cost more is refused as too involved to read.
  work_budget::Judgement judgement(command);
  // An earlier question of the same judgement ran the budget out.
  if (work_budget::spent()) return work_budget::refusal();
  // The shell runs the text as written; a copy with typographic quotes and
  // dashes made plain is judged too, for what a reader may take it to say.
  if (auto refusal = hard_denied_text(command, home)) return refusal;
  const std::string plain = text_norm::normalise(command);
  if (plain != command) return hard_denied_text(plain, home);
  return std::nullopt;
}

}  // namespace zarn::tools::safety
