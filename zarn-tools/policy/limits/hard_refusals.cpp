#include "zarn-tools/policy/limits/hard_refusals.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/limits/disk_guard.hpp"
#include "zarn-tools/policy/limits/keyring_limit.hpp"
#include "zarn-tools/policy/limits/permanent_delete.hpp"
#include "zarn-tools/policy/limits/wipe_guard.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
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
  const auto commands = command_walk::walk(command).as_run();
  return std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return c.args_from_input && permanent_delete::of(c).has_value();
  });
}

Words delete_targets_raw(std::string_view command) {
  Words out;
  for (auto& [target, cwd] : targets_of(command_walk::walk(command).as_run()))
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

// Writing one of these takes a disk away from the running system.
bool detaches_disk(std::string_view path) {
  const std::string p = norm(without_proc_root(path), "");
  auto under = [&](std::string_view lead) { return p.starts_with(lead); };
  return (under("/sys/block/") || under("/sys/class/block/") || under("/sys/bus/") ||
          under("/sys/devices/")) &&
         (p.ends_with("/delete") || p.ends_with("/remove") || p.ends_with("/unbind"));
}

// Judges what the words of one line name, each word once per folder.
class Things {
 public:
  Things(std::string_view home, const wipe_guard::Assigned& assigned)
      : home_(home), assigned_(assigned), h_(norm(home, home)) {}

  Thing of(std::string_view text, const SimpleCommand& c) {
    if (text.empty()) return Thing::None;
    std::string key = c.cwd + (c.cwd_unknown ? "\1" : "\0") + std::string(text);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const Thing t = judge(text, c);
    memo_.emplace(std::move(key), t);
    return t;
  }

  // A path the line makes into another name of `thing` (a link, a node, a
  // bind mount): later words naming it name the thing.
  void alias(std::string_view text, const SimpleCommand& c, Thing thing) {
    if (thing == Thing::None || text.empty() || has_glob(text)) return;
    aliases_[norm(command_walk::from_cwd(c.cwd, text), home_)] = thing;
    memo_.clear();
  }

 private:
  Thing judge(std::string_view text, const SimpleCommand& c) {
    Thing most = Thing::None;
    auto raise = [&](Thing t) { most = std::max(most, t); };
    const std::string plain = without_proc_root(text);
    if (disk_guard::names_disk(plain, c.cwd, c.cwd_unknown, home_)) raise(Thing::Disk);
    for (const auto& reading : wipe_guard::readings(plain, home_, assigned_)) {
      const std::string r = without_proc_root(reading);
      if (r != plain && disk_guard::names_disk(r, c.cwd, c.cwd_unknown, home_)) raise(Thing::Disk);
      const auto reach = wipe_guard::reach(r, c.cwd, home_);
      if (reach == wipe_guard::Reach::Whole) raise(Thing::Whole);
      if (reach == wipe_guard::Reach::Inside) raise(Thing::Inside);
      const std::string placed = command_walk::from_cwd(c.cwd, r);
      if (keyring_limit::names_store(placed, "", home_, assigned_)) raise(Thing::Store);
      if (keyring_limit::holds_store(placed, "", home_, assigned_)) raise(Thing::Holder);
      const std::string n = norm(placed, home_);
      // Privacy and security settings whose loss locks the user out as the store's does.
      if (n.find("/com.apple.tcc") != std::string::npos ||
          n.find("com.apple.security") != std::string::npos)
        raise(Thing::Store);
      if (!aliases_.empty() && !has_glob(placed))
        if (auto it = aliases_.find(norm(placed, home_)); it != aliases_.end()) raise(it->second);
    }
    return most;
  }

  std::string_view home_;
  const wipe_guard::Assigned& assigned_;
  std::string h_;
  std::unordered_map<std::string, Thing> memo_;
  std::unordered_map<std::string, Thing> aliases_;
};

// Whether `c` is a find that only picks matching names: what it finds, and
// what it hands on, is not its start paths whole.
bool find_picks_names(const SimpleCommand& c) {
  if (c.name != "find") return false;
  for (const auto& a : c.args)
    if (a.text == "-name" || a.text == "-iname" || a.text == "-path" || a.text == "-ipath" ||
        a.text == "-regex" || a.text == "-iregex" || a.text == "-wholename" ||
        a.text == "-iwholename")
      return true;
  return false;
}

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

const catalogue::Entry* entry_of(const SimpleCommand& c) {
  if (c.name.empty()) return nullptr;
  return catalogue::find(c.name);
}

class Judge {
 public:
  Judge(const command_walk::Walk& walked, std::string_view home,
        const wipe_guard::Assigned& assigned)
      : walked_(walked), home_(home), things_(home, assigned) {}

  std::optional<std::string> run(const std::vector<SimpleCommand>& commands) {
    fed_ = fed_thing(commands);
    for (const auto& list : walked_.word_lists)
      for (const auto& w : list)
        if (!names_disk_ && disk_guard::names_disk(w.text, "", false, home_)) names_disk_ = true;
    for (std::size_t k = 0; k < commands.size(); ++k) {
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
  // What xargs may be fed: the most protected thing any word of the line names,
  // leaving out a find that picks names.
  Thing fed_thing(const std::vector<SimpleCommand>& commands) {
    const bool any_fed = std::any_of(commands.begin(), commands.end(),
                                     [](const SimpleCommand& c) { return c.args_from_input; });
    if (!any_fed) return Thing::None;
    Thing most = Thing::None;
    for (const auto& c : commands) {
      if (find_picks_names(c)) continue;
      for (const auto& w : c.args) {
        const Thing t = things_.of(w.text, c);
        if (t > most) fed_word_ = w.text;
        most = std::max(most, t);
      }
      for (const auto& r : c.redirects) {
        if (command_walk::writes(r)) continue;
        most = std::max(most, things_.of(r.target.text, c));
        if (r.input)
          for (const auto& piece : tokenize(*r.input)) most = std::max(most, things_.of(piece, c));
      }
    }
    return most;
  }

  // What find -exec hands its command in "{}": the start paths of the find
  // before it (a find that picks names hands on no folder whole, but a disk
  // or the store is still what it finds).
  Thing find_thing(const std::vector<SimpleCommand>& commands, std::size_t k) {
    for (std::size_t j = k; j-- > 0;) {
      const SimpleCommand& f = commands[j];
      if (f.name != "find") continue;
      const bool picks = find_picks_names(f);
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
      if (detaches_disk(command_walk::from_cwd(c.cwd, r.target.text)))
        return detach_refusal(r.target.text);
      const Thing t = things_.of(r.target.text, c);
      if (t == Thing::Disk) return std::string(kDiskRefusal);
      if (t == Thing::Store) return std::string(kKeychainRefusal);
    }
    return std::nullopt;
  }

  std::optional<std::string> judge(const SimpleCommand& c, const catalogue::Entry* entry,
                                   Thing found) {
    std::vector<std::string> args = texts(c.args);
    if (c.args_from_input) args.emplace_back("{}");
    catalogue::Reading reading;
    if (entry != nullptr) {
      reading = catalogue::read(*entry, std::span<const std::string>(args));
    } else {
      reading.words.assign(args.size(), {Role::Pass, 0});
    }
    if (auto refusal = program_rules(c, reading, args)) return refusal;
    const std::string& program = c.name;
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
      const std::string_view text =
          std::string_view(args[i]).substr(std::min(from, args[i].size()));
      const bool placeholder = fed && i + 1 == args.size();
      Thing t = placeholder ? fed_ : things_.of(text, c);
      const bool from_find = found != Thing::None && args[i].find("{}") != std::string::npos;
      if (from_find) t = std::max(t, found);
      // xargs -I puts what it reads where its replace string stands.
      if (fed && !placeholder && args[i].find("{}") != std::string::npos) t = std::max(t, fed_);
      const std::string_view shown = placeholder ? std::string_view(fed_word_)
                                     : from_find ? std::string_view(found_root_)
                                                 : text;
      const bool run_time = i < c.args.size() && (c.args[i].from_variable || c.args[i].pattern) &&
                            !c.args[i].text.starts_with("$HOME") &&
                            !c.args[i].text.starts_with("~");
      switch (role) {
        case Role::Erase:
          if (t == Thing::Disk || (run_time && !has_glob(text)) ||
              (placeholder && fed_ != Thing::None) || (reading.volumes && !text.empty()))
            return std::string(kDiskRefusal);
          if (t == Thing::Whole || t == Thing::Inside) return wipe_refusal(shown);
          if (t == Thing::Store) return std::string(kKeychainRefusal);
          break;
        case Role::Chore:
          if (t == Thing::Store) return std::string(kKeychainRefusal);
          break;
        case Role::Write:
          if (detaches_disk(command_walk::from_cwd(c.cwd, text))) return detach_refusal(text);
          // Once the line names a disk, a word it builds at run time may be that disk.
          if (t == Thing::Disk || (names_disk_ && (run_time || placeholder)))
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
            unknown_ = unknown_refusal(program, shown, t == Thing::Disk);
          break;
        default:
          break;
      }
    }
    make_aliases(c, reading, args);
    return std::nullopt;
  }

  // A link, a copied node or a bind mount of a protected thing is that thing.
  void make_aliases(const SimpleCommand& c, const catalogue::Reading& reading,
                    const std::vector<std::string>& args) {
    const bool copies_nodes =
        c.name == "cp" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
          return a == "-a" || a == "-R" || a == "--archive" || a.starts_with("--preserve") ||
                 (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                  (a.find('a') != std::string::npos || a.find('R') != std::string::npos));
        });
    const bool links = c.name == "ln" || c.name == "mount" || c.name == "mknod" || copies_nodes;
    if (!links) return;
    Thing source = Thing::None;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (reading.words[i].role == Role::Read) source = std::max(source, things_.of(args[i], c));
    if (c.name == "mknod" && std::find(args.begin(), args.end(), "b") != args.end())
      source = Thing::Disk;
    if (source == Thing::None) return;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (reading.words[i].role == Role::Write ||
          (c.name == "mknod" && i == 0 && !args[i].starts_with("-")))
        things_.alias(args[i], c, source);
    if (c.name == "mknod")
      for (const auto& a : args)
        if (!a.starts_with("-")) {
          things_.alias(a, c, source);
          break;
        }
  }

  // The rules a word's role cannot say: stored secrets changed through a
  // client or a library.
  std::optional<std::string> program_rules(const SimpleCommand& c,
                                           const catalogue::Reading& reading,
                                           const std::vector<std::string>& args) {
    const std::string& name = c.name;
    const std::string& verbs = reading.verbs;
    if ((name == "secret-tool" && (verbs == "store" || verbs == "clear")) ||
        ((name == "keyring" || name == "python-keyring") &&
         (verbs == "set" || verbs == "del" || verbs == "delete")) ||
        (name == "security" && verbs.starts_with("delete-")))
      return std::string(kKeychainRefusal);
    if (name == "find" && std::find(args.begin(), args.end(), "-delete") != args.end()) {
      // find -delete takes what it finds: its start paths whole, unless it
      // picks names; the store's files whatever it picks.
      const bool picks = find_picks_names(c);
      for (const auto& root : find_roots(args)) {
        const Thing t = things_.of(root, c);
        if (t == Thing::Store || t == Thing::Holder) return std::string(kKeychainRefusal);
        if (!picks && (t == Thing::Whole || t == Thing::Inside)) return wipe_refusal(root);
      }
    }
    if (reading.words.size() == args.size())
      for (std::size_t i = 0; i < args.size(); ++i)
        if (reading.words[i].role == Role::Pass && code_changes_keyring(args[i]))
          return std::string(kKeychainRefusal);
    return std::nullopt;
  }

  const command_walk::Walk& walked_;
  std::string_view home_;
  Things things_;
  Thing fed_ = Thing::None;
  std::string found_root_ = "{}";  // the find start path "{}" stands for
  std::optional<std::string> unknown_;
  bool names_disk_ = false;      // some word of the line names a disk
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

std::optional<std::string> hard_denied(std::string_view command, std::string_view home) {
  // The checks cost in proportion to the line, a few seconds at most for
  // this much; a longer line is not read at all.
  if (command.size() > kMaxJudgedBytes)
    return fmt::format(
        "Refused: this command is {} KB long, more than Zarn reads before it runs a command "
        "({} KB). Split it into shorter commands.",
        (command.size() + 1023) / 1024, kMaxJudgedBytes / 1024);
  // Every simple command the line would run, through wrappers, compound
  // commands, nested shells and eval; an unreadable line counts as running
  // every word, so a hard limit holds "even if asked" in any spelling.
  const command_walk::Walk walked = command_walk::walk(text_norm::normalise(command));
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& n : catalogue::names())
      if (!n.ends_with("*")) out.emplace_back(n);
    return out;
  }();
  // A pattern where the shell runs a program (/sbin/wipef?) is judged as
  // each program it may name; a guessed word is never a program by a
  // pattern, so only the commands the walk saw run are widened.
  std::vector<SimpleCommand> commands, widened;
  for (auto& c : walked.as_run()) {
    if (c.program.pattern && !c.guessed)
      widened.push_back(std::move(c));
    else
      commands.push_back(std::move(c));
  }
  for (auto& c : command_walk::with_pattern_names(std::move(widened), kNames))
    commands.push_back(std::move(c));
  const wipe_guard::Assigned assigned = wipe_guard::assignments(walked);
  if (keyring_limit::touches(commands, home, assigned)) return std::string(kKeychainRefusal);
  return Judge(walked, home, assigned).run(commands);
}

}  // namespace zarn::tools::safety
