/*
 * Decides from a command's text whether it must be refused outright, and with which message.
 * hard_denied enters denied_at, which cuts the line into segments, finds each segment's program
 * behind prefixes such as sudo, and checks normalised delete targets first, then diskutil verbs,
 * then other disk and keyring programs. If nothing matched, words that may hold a whole command go
 * through denied_at again, one level deeper. The helpers share no changing state; home_dir reads
 * the environment, and the caller passes the home folder in.
 */
#include "zarn-tools/policy/hard_refusals.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::safety {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kKeychainRefusal =
    "Refused: this targets your Keychain / security identity — deleting it would lock you out "
    "of saved passwords and app logins, irrecoverably. This is a hard limit.";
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
  // Empty pieces are kept here and dropped later by split_commands. `sep` must not be empty, or
  // `start` would never advance. With `&&`, `a&&b` is cut at 1, gives `a`, restarts at 3 and gives
  // `b`.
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

bool deleting(std::string_view word) {
  std::string w = program_name(word);
  return w == "rm" || w == "srm" || w == "unlink";
}

bool has_white_space(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    auto [c, n] = text_norm::next_char(word, i);
    if (text_norm::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

// Shells whose arguments may carry a whole command of their own ("-c ...").
bool is_shell(std::string_view name) {
  return name == "sh" || name == "bash" || name == "zsh" || name == "dash";
}

// How deep commands nested in shell arguments are read.
constexpr int kMaxNesting = 8;

// Unset, set to nothing and invalid UTF-8 all come back as an empty string, which home_dir takes
// as the sign to try the next variable.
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
  // Each pass cuts the pieces left by the one before. Since quotes are not looked at, `sh -c 'a;
  // b'` becomes `sh -c 'a` and `b'`; tokenize accepts the unclosed quote in both.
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
  // `started` separates an empty quoted word from no word at all: `''` yields an empty word, while
  // extra spaces yield nothing. `sq` and `dq` are never both true, since each quote is plain text
  // inside the other.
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

// Wants a non-empty name of ASCII letters, digits and underscores that does not begin with a
// digit: `A=1` and `A=` pass, while `=x`, `1a=2` and `--user=root` do not.
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = word.substr(0, eq);
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// `pos` must be the index of the sudo word itself. Options in the table take two words; others,
// including joined forms such as `--user=root`, take one.
std::size_t skip_sudo(const Words& words, std::size_t pos) {
  static constexpr std::string_view kWithValue[] = {
      "-u",     "-g",     "-h",      "-p",      "-C",       "-D",
      "--user", "--host", "--group", "--chdir", "--prompt", "--close-from"};
  ++pos;  // "sudo"
  while (pos < words.size() && !words[pos].empty() && words[pos][0] == '-') {
    bool value =
        std::find(std::begin(kWithValue), std::end(kWithValue), words[pos]) != std::end(kWithValue);
    pos += value ? 2 : 1;
  }
  // An option whose value is absent steps past the end: for `sudo -u`, `pos` goes from 1 to 3 and
  // is brought back to 2.
  return std::min(pos, words.size());
}

// Peels one prefix per turn and starts over, so prefixes can come in any order and number. For
// `A=1 sudo -u root nice -n 5 rm x` the index moves 0, 1, 4, 7 and stops at `rm`.
std::pair<std::string, Words> leader_and_args(std::string_view segment) {
  Words words = tokenize(segment);
  std::size_t i = 0;
  auto dash = [&](std::size_t k) { return !words[k].empty() && words[k][0] == '-'; };
  while (i < words.size()) {
    const std::string w = is_assignment(words[i]) ? std::string() : program_name(words[i]);
    if (is_assignment(words[i])) {
      ++i;
    } else if (w == "env") {
      // For `env -S 'rm -rf ~'` the option is skipped and the quoted text becomes the leader.
      // denied_at notices the white space in it and reads it as a command.
      ++i;
      while (i < words.size() && !words[i].empty() && (dash(i) || is_assignment(words[i]))) ++i;
    } else if (w == "sudo") {
      i = skip_sudo(words, i);
    } else if (w == "time" || w == "nohup" || w == "noglob" || w == "command" || w == "builtin" ||
               w == "nocorrect") {
      ++i;
    } else if (w == "nice") {
      ++i;
      while (i < words.size()) {
        if (words[i] == "-n" || words[i] == "--adjustment")
          i += 2;
        else if (dash(i))
          ++i;
        else
          break;
      }
      i = std::min(i, words.size());
    } else if (w == "arch") {
      ++i;
      while (i < words.size() && dash(i)) ++i;
    } else {
      break;
    }
  }
  if (i >= words.size()) return {"", {}};
  return {words[i], Words(words.begin() + i + 1, words.end())};
}

bool find_args_destructive(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-delete") return true;
    if ((args[i] == "-exec" || args[i] == "-execdir") && i + 1 < args.size() &&
        deleting(args[i + 1]))
      return true;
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

// Looks at all words after xargs, not just the first, because options and their values may stand
// before the program, as in `xargs -n 1 rm`.
bool has_xargs_rm(std::string_view command) {
  for (const auto& segment : split_commands(command)) {
    auto [leader, args] = leader_and_args(segment);
    if (program_name(leader) == "xargs" && std::any_of(args.begin(), args.end(), deleting))
      return true;
  }
  return false;
}

Words delete_targets_raw(std::string_view command) {
  Words targets;
  for (const auto& segment : split_commands(command)) {
    auto [leader, args] = leader_and_args(segment);
    const std::string name = program_name(leader);
    if (name == "rm" || name == "srm" || name == "unlink") {
      for (const auto& a : args)
        if (a.empty() || a[0] != '-') targets.push_back(a);
    } else if (name == "find") {
      // The rm may sit in another segment, so the whole command is searched for xargs: `find /
      // -name x | xargs rm` is cut in two, and the first part alone deletes nothing.
      if (find_args_destructive(args) || has_xargs_rm(command))
        for (auto& root : find_roots(args)) targets.push_back(std::move(root));
    }
  }
  return targets;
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
  // Both spellings must compare equal, so `/system/volumes/data/users/bob` becomes `/users/bob`.
  // The slash check keeps a longer name such as `/system/volumes/database` from being cut.
  if (text == kData)
    text = "/";
  else if (text.starts_with(kData) && text.size() > kData.size() && text[kData.size()] == '/')
    text.erase(0, kData.size());
  // Remembered now, since `text` may be empty by the end. Dots are resolved just for absolute
  // paths; a relative one has no known starting folder and keeps them.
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

// The desktop keyring's folder (GNOME Keyring and KWallet's Secret Service
// keep the login keyring there), the counterpart of ~/Library/Keychains.
bool in_keyrings(std::string_view normalised) {
  // Expects norm's output. The added slashes make the folder itself match as well as what lies in
  // it, and keep `keyrings-old` from matching.
  return ("/" + std::string(normalised) + "/").find("/.local/share/keyrings/") != std::string::npos;
}

// A device under /dev that holds data: a disk, partition, volume or mapping.
// The character devices that only sink, source or echo bytes are the
// exceptions, so a disk named in any other way still counts.
bool is_disk_device(std::string_view word, std::string_view home) {
  const std::string p = norm(word, home);
  if (!p.starts_with("/dev/")) return false;
  const std::string_view rest = std::string_view(p).substr(5);
  for (std::string_view harmless :
       {"null", "zero", "full", "random", "urandom", "stdin", "stdout", "stderr"})
    if (rest == harmless) return false;
  // These are prefixes: `tty` also covers `ttyS0`, while the slash in `fd/` leaves `/dev/fd0`
  // counted as a disk.
  for (std::string_view harmless : {"tty", "fd/", "pts/", "shm/"})
    if (rest.starts_with(harmless)) return false;
  return true;
}

enum class Limit { None, DiskErase, Keyring };

// This system's counterparts of diskutil's erase verbs and of deleting the
// Keychain: programs that only make or wipe file systems, writers aimed at a
// disk, and changes to the desktop keyring's stored secrets.
Limit program_limit(std::string_view name, std::span<const std::string> args,
                    std::string_view home) {
  // `name` must already be lower-cased and without its folder. These programs are refused by name
  // alone, whatever their arguments.
  if (name == "mkfs" || name.starts_with("mkfs.") || name == "mke2fs" || name == "wipefs" ||
      name == "blkdiscard")
    return Limit::DiskErase;
  if (name == "dd") {
    for (const auto& a : args)
      if (a.starts_with("of=") && is_disk_device(std::string_view(a).substr(3), home))
        return Limit::DiskErase;
  } else if (name == "shred") {
    for (const auto& a : args) {
      if (!a.empty() && a[0] == '-') continue;
      if (is_disk_device(a, home)) return Limit::DiskErase;
      if (in_keyrings(norm(a, home))) return Limit::Keyring;
    }
  } else if (name == "secret-tool") {
    // Reading a secret is the credential-store rule's; storing over one or
    // clearing it loses the saved secret for good.
    for (const auto& a : args) {
      if (!a.empty() && a[0] == '-') continue;
      const std::string verb = text_norm::to_lower(a);
      if (verb == "clear" || verb == "store") return Limit::Keyring;
      // The first word that is no option is the verb, so a later `clear` that is an attribute's
      // value does not count.
      break;
    }
  }
  return Limit::None;
}

// The limit of a segment's leader, also when xargs or find -exec runs the
// program (with the words after it as its first arguments).
Limit segment_limit(std::string_view leader, const Words& args, std::string_view home) {
  const std::string name = program_name(leader);
  if (auto limit = program_limit(name, args, home); limit != Limit::None) return limit;
  const bool xargs = name == "xargs";
  if (!xargs && name != "find") return Limit::None;
  // For xargs each word is tried as the program, since its options may take values: in `xargs -n 1
  // wipefs` the third word matches. For find, just the word after an -exec or -ok style option is
  // tried.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::size_t program = i;
    if (!xargs) {
      if (args[i] != "-exec" && args[i] != "-execdir" && args[i] != "-ok" && args[i] != "-okdir")
        continue;
      program = i + 1;
      if (program >= args.size()) break;
    }
    const std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(program) + 1,
                                            args.end());
    if (auto limit = program_limit(program_name(args[program]), rest, home); limit != Limit::None)
      return limit;
  }
  return Limit::None;
}

std::optional<std::string> denied_at(std::string_view command, std::string_view home, int depth) {
  // The home folder goes through the same norm as the targets, so that `/Users/Bob` and
  // `/users/bob` compare equal.
  const std::string h = norm(home, home);
  for (const auto& target : delete_targets_raw(command)) {
    std::string p = norm(base_and_glob(target), home);
    // `/users` and `/library` match exactly, so `/Library/Caches/x` is let through, while
    // `/system` and `/usr` also cover what lies below them.
    if (p == "/" || p == "/users" || p == "/library" || p == "/system" ||
        p.starts_with("/system/") || p == "/usr" || p.starts_with("/usr/") || p == h)
      return wipe_refusal(target);
    if (p.starts_with(h + "/library/keychains") || p.find("/com.apple.tcc") != std::string::npos ||
        p.find("com.apple.security") != std::string::npos || in_keyrings(p))
      return std::string(kKeychainRefusal);
  }
  const auto segments = split_commands(command);
  for (const auto& segment : segments) {
    auto [leader, args] = leader_and_args(segment);
    if (program_name(leader) != "diskutil") continue;
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    joined = text_norm::to_lower(joined);
    for (std::string_view erase : {"erasedisk", "erasevolume", "secureerase", "zerodisk"})
      if (joined.find(erase) != std::string::npos) return std::string(kDiskRefusal);
  }
  for (const auto& segment : segments) {
    auto [leader, args] = leader_and_args(segment);
    switch (segment_limit(leader, args, home)) {
      case Limit::DiskErase:
        return std::string(kDiskRefusal);
      case Limit::Keyring:
        return std::string(kKeychainRefusal);
      case Limit::None:
        break;
    }
  }
  // A hard limit holds "even if asked", so also for a command handed to a
  // shell as one argument (bash -c '...', sudo sh -c "...") or to env -S as
  // one word: each such word is read as a command of its own.
  if (depth >= kMaxNesting) return std::nullopt;
  for (const auto& segment : segments) {
    auto [leader, args] = leader_and_args(segment);
    if (has_white_space(leader))
      if (auto refusal = denied_at(leader, home, depth + 1)) return refusal;
    if (!is_shell(program_name(leader))) continue;
    // Arguments holding white space are read wherever they stand, not just after -c, so combined
    // options such as `-lc` need no parsing.
    for (const auto& arg : args)
      if (has_white_space(arg))
        if (auto refusal = denied_at(arg, home, depth + 1)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hard_denied(std::string_view command, std::string_view home) {
  return denied_at(command, home, 0);
}

}  // namespace zarn::tools::safety
