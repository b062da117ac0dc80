#include "zarn-tools/policy/limits/hard_refusals.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/limits/disk_guard.hpp"
#include "zarn-tools/policy/limits/keyring_limit.hpp"
#include "zarn-tools/policy/limits/permanent_delete.hpp"
#include "zarn-tools/policy/limits/wipe_guard.hpp"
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

// A disk named by `word`, relative to the folder an earlier `cd` of the line moved to.
bool is_disk_device(std::string_view word, std::string_view cwd, std::string_view home) {
  return disk_guard::is_disk(word, cwd, home);
}

// The programs judged by name below, for a program word that is a pattern.
constexpr std::string_view kJudgedPrograms[] = {
    "rm",         "srm",       "unlink",     "find",     "diskutil",   "mkfs",
    "mkfs.ext4",  "mkfs.vfat", "mkfs.btrfs", "mkfs.xfs", "mke2fs",     "wipefs",
    "blkdiscard", "mkswap",    "mkdosfs",    "mkntfs",   "mkexfatfs",  "cryptsetup",
    "dd",         "tee",       "cp",         "shred",    "secret-tool"};

enum class Limit { None, DiskErase, Keyring };

bool is_option(const command_walk::Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

// This system's counterparts of diskutil's erase verbs and of deleting the
// Keychain: programs that only make or wipe file systems, writers aimed at a
// disk, and changes to the desktop keyring's stored secrets.
Limit program_limit(const SimpleCommand& c, std::string_view home) {
  const std::string& name = c.name;
  if (name == "shred") {
    for (const auto& a : c.args) {
      if (is_option(a)) continue;
      if (keyring_limit::in_store(norm(command_walk::from_cwd(c.cwd, a.text), home),
                                  norm(home, home)))
        return Limit::Keyring;
    }
  } else if (name == "secret-tool") {
    // Reading a secret is the credential-store rule's; storing over one or
    // clearing it loses the saved secret for good.
    for (const auto& a : c.args) {
      if (is_option(a)) continue;
      const std::string verb = text_norm::to_lower(a.text);
      if (verb == "clear" || verb == "store") return Limit::Keyring;
      break;
    }
  }
  return Limit::None;
}

// Programs made to write a device: a target the text cannot read (a
// variable, a pattern, xargs's input, find's match) may be a disk.
bool device_maker(std::string_view name) {
  return name == "mkfs" || name.starts_with("mkfs.") || name == "mke2fs" || name == "mkswap" ||
         name == "mkdosfs" || name == "mkntfs" || name == "mkexfatfs" || name == "mkudffs" ||
         name == "wipefs" || name == "blkdiscard" || name == "sgdisk" || name == "sfdisk";
}

// A word whose value the text does not give (not $HOME, which is known).
bool from_run_time(const command_walk::Word& w) {
  return (w.from_variable || w.pattern) && !w.text.starts_with("$HOME") && !w.text.starts_with("~");
}

// Whether `harmless` holds for `c` as it runs: xargs appends what it reads,
// so its form is judged with that word in place.
bool harmless_as_run(const SimpleCommand& c,
                     const std::function<bool(const SimpleCommand&)>& harmless) {
  if (!c.args_from_input) return harmless(c);
  SimpleCommand fed = c;
  fed.args.push_back({"{}", true, false});
  return harmless(fed);
}

// The disk limit: a line that names a disk anywhere is refused unless every
// program that could receive it only reads it or does an ordinary chore.
// Once a disk is named, a word built at run time (a variable, xargs's
// input, find's match) may be that disk too, and a name relative to a
// folder the text cannot tell may be one under /dev.
bool erases_disk(const command_walk::Walk& walked, const std::vector<SimpleCommand>& commands,
                 std::string_view home) {
  auto names = [&](const command_walk::Word& w, const SimpleCommand& c) {
    return disk_guard::names_disk(w.text, c.cwd, c.cwd_unknown, home);
  };
  bool named = false;
  for (const auto& list : walked.word_lists)
    for (const auto& w : list)
      if (disk_guard::names_disk(w.text, "", false, home)) named = true;
  for (const auto& c : commands) {
    if (named) break;
    for (const auto& w : c.args) named = named || names(w, c);
    for (const auto& r : c.redirects) {
      named = named || names(r.target, c);
      if (r.input)
        for (const auto& piece : tokenize(*r.input))
          named = named || disk_guard::names_disk(piece, c.cwd, c.cwd_unknown, home);
    }
    if (c.name == "find") {
      // Its start paths feed what it finds to its actions: under /dev, a disk.
      const Words args = texts(c.args);
      bool files_only = false;
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-type" && args[i + 1].find('b') == std::string::npos) files_only = true;
      for (const auto& root : find_roots(args)) {
        const std::string p = norm(command_walk::from_cwd(c.cwd, root), home);
        if (p == "/dev" || p.starts_with("/dev/") || (p == "/" && !files_only) ||
            (c.cwd_unknown && !root.starts_with("/") && !root.starts_with("~") &&
             !root.starts_with("$HOME") && !files_only))
          named = true;
      }
    }
    if (c.name == "mknod")
      for (const auto& w : c.args) named = named || w.text == "b";  // a new block device
    if (device_maker(c.name) &&
        (c.args_from_input || !c.find_action.empty() ||
         std::any_of(c.args.begin(), c.args.end(), [](const auto& w) { return from_run_time(w); })))
      named = true;
  }
  if (!named) return false;

  for (const auto& c : commands) {
    auto diskish = [&](const command_walk::Word& w) {
      return names(w, c) || from_run_time(w) ||
             ((c.args_from_input || !c.find_action.empty()) &&
              w.text.find("{}") != std::string::npos);
    };
    for (const auto& r : c.redirects)
      if (command_walk::writes(r) && diskish(r.target)) return true;
    bool receives = c.args_from_input;
    for (const auto& w : c.prefix) {
      if (!names(w, c)) continue;
      if (!is_assignment(w.text)) return true;  // a wrapper's word: it may write there
      receives = true;                          // in the program's environment
    }
    for (const auto& w : c.args)
      receives = receives || diskish(w) || (c.name == "mknod" && w.text == "b");
    receives = receives || (!c.guessed && !c.args.empty() && names(c.program, c));
    if (!receives || c.look_only || (c.program.text.empty() && c.name.empty())) continue;
    if (!harmless_as_run(c, [&](const SimpleCommand& run) {
          return disk_guard::harmless_with_disk(run, diskish);
        }))
      return true;
  }
  return false;
}

// The limits for programs that do not delete by name: a program handed a
// protected folder whole (`protects`: the root, a system folder, the home or
// a folder holding it; a folder holding the keyring), as an operand,
// xargs's input or find's match from such a start, is refused unless it is
// known to leave it whole (wipe_guard). The word named, or nothing.
std::optional<std::string> handed_whole(
    const command_walk::Walk& walked, const std::vector<SimpleCommand>& commands,
    const std::function<bool(std::string_view, std::string_view)>& protects) {
  std::unordered_map<std::string, bool> judged;
  auto whole = [&](std::string_view word, std::string_view cwd) {
    std::string key = std::string(cwd) + '\0' + std::string(word);
    if (auto it = judged.find(key); it != judged.end()) return it->second;
    const bool is = protects(word, cwd);
    judged.emplace(std::move(key), is);
    return is;
  };
  std::optional<std::string> named, found_from;
  for (const auto& list : walked.word_lists)
    for (const auto& w : list)
      if (!named && whole(w.text, "")) named = w.text;
  for (const auto& c : commands) {
    for (const auto& r : c.redirects) {
      if (command_walk::writes(r)) continue;
      if (!named && whole(r.target.text, c.cwd)) named = r.target.text;
      if (r.input)
        for (const auto& piece : tokenize(*r.input))
          if (!named && whole(piece, c.cwd)) named = piece;
    }
    if (c.name != "find") continue;
    for (const auto& root : find_roots(texts(c.args)))
      if (!found_from && whole(root, c.cwd)) found_from = root;
  }

  for (const auto& c : commands) {
    // A guessed command's program is only a word of a program the walker
    // does not know, which is judged with all its words itself.
    if (c.look_only || c.name.empty() || c.guessed) continue;
    const bool finds = !c.find_action.empty() && found_from;
    const bool fed = c.args_from_input && named;
    auto marked = [&](const command_walk::Word& w) {
      return whole(w.text, c.cwd) || ((finds || fed) && w.text.find("{}") != std::string::npos);
    };
    std::optional<std::string> target;
    for (const auto& w : c.args)
      if (!target && whole(w.text, c.cwd)) target = w.text;
    if (!target && finds)
      for (const auto& w : c.args)
        if (w.text.find("{}") != std::string::npos) target = found_from;
    if (!target && fed) target = named;
    if (!target) continue;
    if (!harmless_as_run(c, [&](const SimpleCommand& run) {
          return wipe_guard::harmless_with_whole(run, marked);
        }))
      return target;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> path_hard_limit(std::string_view path, std::string_view home) {
  if (is_disk_device(path, "", home)) return std::string(kDiskRefusal);
  const std::string p = norm(path, home);
  const std::string h = norm(home, home);
  if (keyring_limit::in_store(p, h)) return std::string(kKeychainRefusal);
  return std::nullopt;
}

std::optional<std::string> hard_denied(std::string_view command, std::string_view home) {
  // Every simple command the line would run, through wrappers, compound
  // commands, nested shells and eval; an unreadable line counts as running
  // every word, so a hard limit holds "even if asked" in any spelling.
  const command_walk::Walk walked = command_walk::walk(text_norm::normalise(command));
  const auto commands = command_walk::with_pattern_names(walked.as_run(), kJudgedPrograms);
  const std::string h = norm(home, home);
  const wipe_guard::Assigned assigned = wipe_guard::assignments(walked);
  std::unordered_set<std::string> seen;  // an unknown program's words come back many times
  for (const auto& [target, cwd] : targets_of(commands)) {
    if (!seen.insert(cwd + '\0' + target).second) continue;
    if (wipe_guard::reach_of(target, cwd, home, assigned) != wipe_guard::Reach::None)
      return wipe_refusal(target);
    if (keyring_limit::holds_store(target, cwd, home, assigned))
      return std::string(kKeychainRefusal);
    std::string p = norm(base_and_glob(command_walk::from_cwd(cwd, target)), home);
    if (keyring_limit::in_store(p, h) || p.find("/com.apple.tcc") != std::string::npos ||
        p.find("com.apple.security") != std::string::npos)
      return std::string(kKeychainRefusal);
  }
  for (const auto& c : commands) {
    if (c.name != "diskutil" || c.look_only) continue;
    std::string joined;
    for (std::size_t i = 0; i < c.args.size(); ++i) joined += (i ? " " : "") + c.args[i].text;
    joined = text_norm::to_lower(joined);
    for (std::string_view erase : {"erasedisk", "erasevolume", "secureerase", "zerodisk"})
      if (joined.find(erase) != std::string::npos) return std::string(kDiskRefusal);
  }
  if (erases_disk(walked, commands, home)) return std::string(kDiskRefusal);
  if (keyring_limit::touches(commands, home, assigned)) return std::string(kKeychainRefusal);
  for (const auto& c : commands) {
    if (c.look_only) continue;
    switch (program_limit(c, home)) {
      case Limit::DiskErase:
        return std::string(kDiskRefusal);
      case Limit::Keyring:
        return std::string(kKeychainRefusal);
      case Limit::None:
        break;
    }
  }
  auto wipes = [&](std::string_view word, std::string_view cwd) {
    return wipe_guard::reach_of(word, cwd, home, assigned) == wipe_guard::Reach::Whole;
  };
  if (auto target = handed_whole(walked, commands, wipes)) return wipe_refusal(*target);
  auto holds_keyring = [&](std::string_view word, std::string_view cwd) {
    return keyring_limit::holds_store(word, cwd, home, assigned);
  };
  if (handed_whole(walked, commands, holds_keyring)) return std::string(kKeychainRefusal);
  return std::nullopt;
}

}  // namespace zarn::tools::safety
