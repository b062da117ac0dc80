#include "zarn-tools/policy/read/sensitive_command.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/lexer.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/places/fs_lookup.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/policy/places/winsafety.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::sensitive {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kSearchRootHolds =
    "a folder that holds credential stores (searching it would read them)";
constexpr std::string_view kLoopHolds = "a path built from a loop variable that Zarn cannot check";
constexpr std::string_view kCwdName = "a file in a credential directory";
constexpr std::string_view kCwdHolds =
    "credentials (the working directory was moved into a secret store)";

constexpr std::array<std::string_view, 7> kShellLeaders = {"sh",   "cmd",  "zsh",       "pwsh",
                                                           "bash", "dash", "powershell"};
constexpr std::array<std::string_view, 5> kInnerMarkers = {" -command ", " -c ", " /c ", " /k ",
                                                           " -encodedcommand "};
constexpr std::array<std::string_view, 7> kCommandPrefixes = {"env",   "sudo",    "time",   "call",
                                                              "nohup", "command", "builtin"};
constexpr std::array<std::string_view, 18> kReaders = {
    "rg",    "ag",    "gc",      "sls",     "ack",         "cat",
    "grep",  "type",  "more",    "head",    "tail",        "egrep",
    "fgrep", "xargs", "findstr", "strings", "get-content", "select-string"};
constexpr std::array<std::string_view, 39> kMetadata = {
    "ls",        "ll",     "dir",   "stat",          "du",    "file",     "tree",
    "rm",        "unlink", "rmdir", "del",           "erase", "rd",       "remove-item",
    "ri",        "mkdir",  "md",    "touch",         "chmod", "chown",    "chgrp",
    "icacls",    "attrib", "cd",    "pushd",         "popd",  "pwd",      "echo",
    "printf",    "test",   "[",     "get-childitem", "gci",   "get-item", "gi",
    "test-path", "true",   "false", "ssh-keygen"};
constexpr std::string_view kFindstrLetters = "sipnxmolrbevq";
constexpr std::array<std::string_view, 8> kRootEndings = {
    "appdata", "application support", "library", ".config", "programdata", "windows", "users",
    "home"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRootPairEndings = {{
    {"appdata", "roaming"},
    {"appdata", "local"},
    {".local", "share"},
    {"windows", "system32"},
    {"library", "containers"},
}};
constexpr std::array<std::string_view, 6> kPrivacyFolders = {"desktop",  "documents", "downloads",
                                                             "pictures", "movies",    "music"};
constexpr std::array<std::string_view, 18> kPrivateLibrary = {"mail",
                                                              "messages",
                                                              "metadata",
                                                              "containers",
                                                              "group containers",
                                                              "daemon containers",
                                                              "application scripts",
                                                              "calendars",
                                                              "reminders",
                                                              "safari",
                                                              "cookies",
                                                              "homekit",
                                                              "suggestions",
                                                              "mobile documents",
                                                              "identityservices",
                                                              "biome",
                                                              "cloudstorage",
                                                              "accounts"};
// Units one match against the credential places spends: its tables' rows,
// and each byte read again for each of them (measured against the walk's
// units, so the budget bounds the time they take together).
constexpr std::uint64_t kPlacesUnits = 4;
constexpr std::uint64_t kPlacesUnitsPerByte = 1;
constexpr std::uint64_t kPatternUnits = 64;
constexpr std::uint64_t kPatternUnitsPerByte = 4;
constexpr std::array<std::string_view, 4> kFindActions = {"-ok", "-exec", "-okdir", "-execdir"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

std::string lower(std::string_view text) { return text_norm::to_lower(text); }

bool is_ws_char(std::string_view text, std::size_t pos) {
  return pos < text.size() && text_norm::is_white_space(text_norm::next_char(text, pos).cp);
}

// The character that ends just before `pos`, decoded (pos > 0).
char32_t char_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4)
    --start;
  return text_norm::next_char(text, start).cp;
}

// Lower-cases character by character so that a position in the lower-cased
// text can be mapped back to the original even when lengths change.
struct Lowered {
  std::string text;
  std::vector<std::size_t> origin;  // per byte of `text`: start of its source character
};

Lowered lower_mapped(std::string_view text) {
  Lowered out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = text_norm::next_char(text, i);
    if (cp < 0x80) {
      char c = text[i];
      out.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      out.origin.push_back(i);
    } else {
      std::string piece = text_norm::to_lower(text.substr(i, n));
      out.text += piece;
      out.origin.insert(out.origin.end(), piece.size(), i);
    }
    i += n;
  }
  return out;
}

std::string first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && is_ws_char(command, i)) i += text_norm::next_char(command, i).len;
  std::size_t start = i;
  while (i < command.size() && !is_ws_char(command, i)) i += text_norm::next_char(command, i).len;
  return std::string(command.substr(start, i - start));
}

std::string cwd_or(std::string_view fallback) {
  if (auto dir = fs_lookup::current().current_dir()) return *dir;
  return std::string(fallback);
}

std::optional<std::string> nested_shell(std::string_view command, std::uint32_t depth) {
  if (!one_of(winsafety::norm_leader(first_word(command)), kShellLeaders)) return std::nullopt;
  Lowered low = lower_mapped(command);
  for (auto marker : kInnerMarkers) {
    auto pos = low.text.find(marker);
    if (pos == std::string::npos) continue;
    std::size_t end = pos + marker.size();
    std::size_t from = end >= low.text.size() ? command.size() : low.origin[end];
    std::string_view inner = text_norm::trim(command.substr(from));
    if (inner.size() > 1 && (inner.front() == '"' || inner.front() == '\'') &&
        inner.back() == inner.front()) {
      inner = inner.substr(1, inner.size() - 2);
    }
    return command_violation_depth(inner, depth + 1);
  }
  return std::nullopt;
}

bool whole_reference(std::string_view body, std::size_t at, std::size_t len) {
  bool before_ok =
      at == 0 || body[at - 1] == '"' || text_norm::is_white_space(char_before(body, at));
  std::size_t after = at + len;
  bool after_ok =
      after >= body.size() || body[after] == '"' || body[after] == ';' || is_ws_char(body, after);
  return before_ok && after_ok;
}

std::optional<std::string> loop_rule(std::string_view command, std::uint32_t depth) {
  if (auto bodies = shell_policy::expand_for_loop(command)) {
    for (const auto& body : *bodies)
      if (auto refusal = command_violation_depth(body, depth + 1)) return refusal;
    return std::nullopt;
  }
  Words words = winsafety::tokenize(command);
  if (words.size() < 3 || words[0] != "for" || words[2] != "in") return std::nullopt;
  const std::string& var = words[1];
  std::string_view body = command;
  if (auto at = command.find("do "); at != std::string_view::npos) body = command.substr(at + 3);
  for (const std::string& needle : {"${" + var + "}", "$" + var}) {
    for (std::size_t at = body.find(needle); at != std::string_view::npos;
         at = body.find(needle, at + 1)) {
      if (!whole_reference(body, at, needle.size())) return denial_message(command, kLoopHolds);
    }
  }
  return std::nullopt;
}

bool grep_recursive(const Words& args, const Words& low) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR", 1) != std::string::npos)
      return true;
    if (a == "--recursive" || a == "--dereference-recursive") return true;
    bool next_recurse = i + 1 < low.size() && low[i + 1] == "recurse";
    if (low[i] == "-d" && next_recurse) return true;
    if (low[i].size() >= 8 && low[i].starts_with("--dir") && low[i].ends_with("=recurse"))
      return true;
    if (low[i].starts_with("--dir") && next_recurse) return true;
  }
  return false;
}

bool findstr_recursive(const Words& low) {
  for (const auto& a : low) {
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) continue;
    std::string_view rest = std::string_view(a).substr(1);
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t cut = rest.find_first_of("/-", start);
      std::string_view piece =
          rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
      bool skipped = piece.starts_with("c:") || piece.starts_with("d:") ||
                     piece.starts_with("f:") || piece.starts_with("g:") ||
                     piece.starts_with("a:") || (piece.size() > 2 && piece.starts_with("off"));
      if (!skipped && piece.find('s') != std::string_view::npos &&
          piece.find_first_not_of(kFindstrLetters) == std::string_view::npos)
        return true;
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  return false;
}

bool listing_flag(const Words& low, bool ls) {
  static constexpr std::string_view kRecurse = "-recurse";
  for (const auto& a : low) {
    if (a == "/s") return true;
    if (a.size() >= 2 && a.size() <= 8 && kRecurse.starts_with(a)) return true;
    if (a.starts_with(kRecurse)) return true;
    if (ls && a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != std::string::npos)
      return true;
  }
  return false;
}

std::optional<std::string> recursive_search_violation(std::string_view command) {
  std::optional<Words> saved;
  bool reader_follows = false;
  for (const auto& part : winsafety::split_parts(command)) {
    Words words = winsafety::tokenize(part.text);
    if (words.empty()) continue;
    std::string leader = winsafety::norm_leader(words[0]);
    Words args(words.begin() + 1, words.end());
    Words low;
    low.reserve(args.size());
    for (const auto& a : args) low.push_back(lower(a));

    bool search = leader == "rg" || leader == "ag" || leader == "ack" ||
                  ((leader == "grep" || leader == "egrep" || leader == "fgrep") &&
                   grep_recursive(args, low)) ||
                  (leader == "findstr" && findstr_recursive(low));
    if (search) {
      Words roots = search_roots(args, 1);
      if (roots.empty()) roots.push_back(".");
      for (auto& root : roots) {
        if (root == "." || root == "./") root = cwd_or(".");
        if (auto refusal = search_root_violation(root)) return refusal;
      }
    }

    bool listing =
        leader == "find" ||
        ((leader == "ls" || leader == "gci" || leader == "dir" || leader == "get-childitem") &&
         listing_flag(low, leader == "ls"));
    if (listing) {
      Words roots;
      if (leader == "find") {
        for (auto& w : join_escaped(args)) {
          if (w.starts_with("-")) break;
          roots.push_back(std::move(w));
        }
      } else {
        roots = search_roots(args, 0);
      }
      if (roots.empty()) roots.push_back(".");
      bool acts = leader == "find" && std::any_of(args.begin(), args.end(), [](const auto& a) {
                    return one_of(a, kFindActions);
                  });
      if (acts) {
        for (auto& root : roots) {
          if (root == ".") root = cwd_or("");
          if (auto refusal = search_root_violation(root)) return refusal;
        }
      } else {
        saved = std::move(roots);
      }
      continue;
    }
    if (one_of(leader, kReaders) && saved) reader_follows = true;
  }
  if (reader_follows) {
    for (auto root : *saved) {
      if (root == ".") root = cwd_or("");
      if (auto refusal = search_root_violation(root)) return refusal;
    }
  }
  return std::nullopt;
}

bool is_prefix_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && !word.starts_with("-") &&
         word.find('/') == std::string_view::npos;
}

std::optional<std::string_view> secret_tool_holds(std::string_view leader, const Words& low) {
  auto any = [&](auto pred) { return std::any_of(low.begin(), low.end(), pred); };
  if (leader == "gpg" || leader == "gpg2") {
    if (any([](const std::string& a) { return a.size() > 14 && a.starts_with("--export-secret"); }))
      return "GPG secret keys";
  } else if (leader == "reg") {
    if (any([](const std::string& a) { return a == "save"; }) && any([](const std::string& a) {
          return a.ends_with("\\sam") || a.ends_with("\\security") || a.ends_with("\\system");
        }))
      return "the Windows account database";
  } else if (leader == "lazagne" || leader == "mimikatz" || leader == "secretsdump") {
    return "stored credentials";
  } else if (leader == "security") {
    if (any([](const std::string& a) {
          return a == "find-generic-password" || a == "find-internet-password" ||
                 a == "find-certificate" || a == "dump-keychain" || a == "export";
        }))
      return "the macOS Keychain";
  } else if (leader == "secret-tool") {
    // The desktop keyring's own client prints a stored secret in the clear.
    if (any([](const std::string& a) { return a == "lookup" || a == "search"; }))
      return "the desktop keyring";
  }
  return std::nullopt;
}

// What matching one text against the credential places costs: every row of
// the places' tables, for the text and for each piece of it. A pattern is
// matched against every name of the tables, character by character, and
// costs that much more.
bool afford_places(std::string_view text) {
  const bool pattern = text.find_first_of("*?[") != std::string_view::npos;
  return work_budget::spend(kPlacesUnits + kPlacesUnitsPerByte * text.size() / 8 +
                            (pattern ? kPatternUnits + kPatternUnitsPerByte * text.size() : 0));
}

// Nothing once the judgement's budget is spent (the line is then refused).
std::optional<TokenHit> secret_word(const Words& list) {
  for (const auto& w : list) {
    if (!afford_places(w)) return std::nullopt;
    if (auto hit = sensitive_token(w)) return hit;
  }
  // Shorter runs first, so the name is the smallest text that matches (a
  // path with unescaped spaces, not the program word glued in front of it).
  // The pieces of a run are the pieces of its words, already tested above,
  // so only the joined text itself is new (unless a word holds white space).
  bool spaced = std::any_of(list.begin(), list.end(), [](const std::string& w) {
    for (std::size_t i = 0; i < w.size(); i += text_norm::next_char(w, i).len)
      if (is_ws_char(w, i)) return true;
    return false;
  });
  for (std::size_t len = 2; len <= 4; ++len) {
    for (std::size_t start = 0; start + len <= list.size(); ++start) {
      std::string joined = list[start];
      for (std::size_t k = 1; k < len; ++k) joined += ' ' + list[start + k];
      if (!afford_places(joined)) return std::nullopt;
      if (spaced) {
        if (auto hit = sensitive_token(joined)) return hit;
        continue;
      }
      if (auto holds = is_sensitive_path(joined)) return TokenHit{joined, *holds};
      if (auto holds = glob_may_reach_secret(joined)) return TokenHit{joined, *holds};
    }
  }
  return std::nullopt;
}

std::optional<std::string> programs_and_words(std::string_view command, std::uint32_t depth) {
  auto parts = winsafety::split_parts(command);
  std::vector<Words> split;
  split.reserve(parts.size());
  bool any_xargs = false;
  for (const auto& part : parts) {
    split.push_back(winsafety::tokenize(part.text));
    if (!split.back().empty() && winsafety::norm_leader(split.back()[0]) == "xargs")
      any_xargs = true;
  }
  bool cwd_moved = false;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::string& text = parts[p].text;
    const Words& words = split[p];
    // Each word is matched against the credential places: the line's words
    // spend from the judgement's budget, which refuses a line past it.
    if (!work_budget::spend(text.size() / 8 + words.size())) return std::nullopt;
    std::size_t at = 0;
    while (at < words.size() && (is_prefix_assignment(words[at]) ||
                                 one_of(winsafety::norm_leader(words[at]), kCommandPrefixes)))
      ++at;
    if (at == words.size()) continue;
    std::string leader = winsafety::norm_leader(words[at]);
    Words args(words.begin() + at + 1, words.end());
    Words low;
    low.reserve(args.size());
    for (const auto& a : args) low.push_back(lower(a));

    if (auto holds = secret_tool_holds(leader, low)) {
      std::string name = leader;
      for (const auto& a : args) name += " " + a;
      return denial_message(text_norm::trim(name), *holds);
    }

    Words list(words.begin() + at, words.end());
    auto matched = secret_word(list);

    if (one_of(leader, kShellLeaders)) {
      for (const auto& a : args) {
        bool has_ws = false;
        for (std::size_t i = 0; i < a.size() && !has_ws; i += text_norm::next_char(a, i).len)
          has_ws = is_ws_char(a, i);
        if (has_ws)
          if (auto refusal = command_violation_depth(a, depth + 1)) return refusal;
      }
    }

    bool find_acts = leader == "find" && std::any_of(args.begin(), args.end(), [](const auto& a) {
                       return one_of(a, kFindActions) || a == "-fprint" || a == "-fprintf";
                     });
    bool substitution = text.find("$(") != std::string::npos || text.find('`') != std::string::npos;
    if (!substitution && one_of(leader, kMetadata)) {
      if ((leader == "cd" || leader == "pushd") && matched) cwd_moved = true;
      continue;
    }
    if (!substitution && leader == "find") {
      if (matched) {
        if (find_acts || any_xargs) return denial_message(matched->matched, matched->holds);
        continue;
      }
      if (!(find_acts && cwd_moved)) continue;
    } else if (matched) {
      return denial_message(matched->matched, matched->holds);
    }
    if (cwd_moved && std::any_of(args.begin(), args.end(),
                                 [](const std::string& a) { return a.empty() || a[0] != '-'; }))
      return denial_message(kCwdName, kCwdHolds);
  }
  return std::nullopt;
}

// A word for the part splitter and tokenizer of the rules above: quoted
// when it holds white space or a separator, so it stays one word.
std::string requoted(std::string_view word) {
  bool plain = !word.empty() && word.find_first_of(";|&\n\"'") == std::string_view::npos;
  for (std::size_t i = 0; plain && i < word.size(); i += text_norm::next_char(word, i).len)
    plain = !is_ws_char(word, i);
  if (plain) return std::string(word);
  const char quote = word.find('"') == std::string_view::npos ? '"' : '\'';
  return quote + std::string(word) + quote;
}

// The rules again over what the line really runs (command_walk): a wrapper
// the rules above do not know (timeout, setsid, flock, chroot, su -c,
// osascript's do shell script, ...) must not hide a credential-dumping
// program, a recursive search or a read. A line the walker cannot read
// counts as running any of its words as a program.
std::optional<std::string> walked_violation(std::string_view command, std::uint32_t depth) {
  static constexpr std::string_view kDumpers[] = {
      "gpg", "gpg2", "reg", "lazagne", "mimikatz", "secretsdump", "security", "secret-tool"};
  const auto walked = command_walk::walked(command);
  for (const auto& c : command_walk::with_pattern_names(walked->as_run(), kDumpers)) {
    if (!work_budget::spend(1 + c.args.size())) return std::nullopt;
    if (c.name.empty()) continue;
    Words low;
    for (const auto& a : c.args) low.push_back(lower(a.text));
    if (auto holds = secret_tool_holds(winsafety::norm_leader(c.name), low)) {
      std::string name = winsafety::norm_leader(c.name);
      for (const auto& a : c.args) name += " " + a.text;
      return denial_message(text_norm::trim(name), *holds);
    }
  }
  std::string line;
  for (const auto& c : walked->commands) {
    if (c.program.text.empty()) continue;
    if (!line.empty()) line += " ; ";
    line += requoted(c.name);
    for (const auto& a : c.args) line += " " + requoted(a.text);
  }
  if (line.empty() || line == command) return std::nullopt;
  if (auto refusal = recursive_search_violation(line)) return refusal;
  return programs_and_words(line, depth);
}

std::vector<std::string> home_components() {
  auto home = home_dir_string();
  if (!home) return {};
  return components(*home);
}

std::string expand_du_arg(std::string_view arg) {
  std::string home = home_dir_string().value_or("");
  if (arg.empty()) return {};
  if (arg == "~" || arg == "$HOME") return home;
  std::string_view rest;
  if (arg.starts_with("~/"))
    rest = arg.substr(2);
  else if (arg.starts_with("$HOME/"))
    rest = arg.substr(6);
  else
    return std::string(arg);
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/" + std::string(rest);
}

bool leads_with(const std::vector<std::string>& comps, const std::vector<std::string>& head) {
  return comps.size() >= head.size() && std::equal(head.begin(), head.end(), comps.begin());
}

}  // namespace

std::string denial_message(std::string_view name, std::string_view what) {
  return fmt::format(
      "Blocked: `{}` holds {}. Zarn never reads credential stores, even when asked. If you are "
      "troubleshooting, ask the user to check that item themselves or work from non-secret "
      "evidence (file existence, permissions, logs).",
      name, what);
}

namespace {
// Every rule of the command, without the length and budget checks.
std::optional<std::string> command_reading(std::string_view command, std::uint32_t depth);
}  // namespace

std::optional<std::string> command_violation_depth(std::string_view command, std::uint32_t depth) {
  if (depth > 3) return std::nullopt;
  // Too long or too involved to read: refused as the hard limits refuse it.
  if (auto refusal = work_budget::too_long(command)) return refusal;
  work_budget::Judgement judgement(command);
  // An earlier question of the same judgement ran the budget out.
  if (work_budget::spent()) return work_budget::refusal();
  auto refusal = command_reading(command, depth);
  if (!refusal && work_budget::spent()) return work_budget::refusal();
  return refusal;
}

namespace {

std::optional<std::string> command_reading(std::string_view command, std::uint32_t depth) {
  if (auto refusal = nested_shell(command, depth)) return refusal;
  if (auto refusal = loop_rule(command, depth)) return refusal;
  if (auto refusal = recursive_search_violation(command)) return refusal;
  if (auto refusal = programs_and_words(command, depth)) return refusal;
  return walked_violation(command, depth);
}

}  // namespace

std::vector<std::string> join_escaped(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (!out.empty()) {
      const std::string& last = out.back();
      bool drive = last.size() >= 2 && last[1] == ':';
      if (!last.empty() && last.back() == '\\' && !drive) {
        out.back() += ' ';
        out.back() += w;
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> search_roots(const std::vector<std::string>& words, std::size_t skip) {
  std::vector<std::string> roots;
  std::size_t positional = 0;
  for (const auto& w : join_escaped(words)) {
    std::string low = lower(w);
    bool option = w.starts_with("-") || (w.starts_with("/") && (w.size() == 2 || w.size() == 3)) ||
                  low.starts_with("/c:") || low.starts_with("/d:");
    if (option) {
      if (low.starts_with("/d:")) {
        std::string_view list = std::string_view(w).substr(3);
        std::size_t start = 0;
        while (true) {
          std::size_t cut = list.find(';', start);
          roots.emplace_back(list.substr(start, cut == std::string_view::npos ? cut : cut - start));
          if (cut == std::string_view::npos) break;
          start = cut + 1;
        }
      }
      continue;
    }
    if (positional++ >= skip) roots.push_back(w);
  }
  return roots;
}

std::optional<std::string> search_root_violation(std::string_view root) {
  std::string expanded = expand_search_root(root);
  while (true) {
    auto sep = expanded.find_last_of("/\\");
    if (sep == std::string::npos) break;
    if (expanded.find_first_of("*?", sep + 1) == std::string::npos) break;
    expanded.resize(sep);
  }
  std::error_code ec;
  // A share's tree is not walked: the walk would wait on its server.
  if (!expanded.empty() && !path_guard::remote_mount(text_norm::to_lower(expanded)) &&
      std::filesystem::is_directory(expanded, ec)) {
    if (auto hit = tree_sensitive(expanded)) return denial_message(hit->path, hit->holds);
  }
  auto comps = components(expanded);
  auto refuse = [&] { return denial_message(root, kSearchRootHolds); };
  if (comps.empty()) return refuse();
  if (comps.size() == 1 && comps[0].ends_with(":")) return refuse();
  if (one_of(comps.back(), kRootEndings)) return refuse();
  if (comps.size() >= 2) {
    for (auto [a, b] : kRootPairEndings)
      if (comps[comps.size() - 2] == a && comps.back() == b) return refuse();
  }
  // The home, or a folder that holds it, under any name it has on this disk
  // (/home linked to /var/home on image-based systems).
  if (auto home = home_dir_string()) {
    for (const auto& form : user_home::Home(*home).forms()) {
      auto held = components(form);
      if (!held.empty() && leads_with(held, comps)) return refuse();
    }
  }
  if (comps.size() == 2 && (comps[0] == "users" || comps[0] == "home")) return refuse();
  if (comps.size() == 3 && comps[0].ends_with(":") && comps[1] == "users") return refuse();
  return std::nullopt;
}

bool du_tcc_folder(std::string_view arg) {
  auto home = home_components();
  if (home.empty()) return false;
  auto comps = components(expand_du_arg(arg));
  return comps.size() > home.size() && leads_with(comps, home) &&
         one_of(comps[home.size()], kPrivacyFolders);
}

bool du_walk_refused(std::string_view arg) {
  auto comps = components(expand_du_arg(arg));
  if (comps.empty()) return true;
  if (comps.size() == 1 && comps[0] == "users") return true;
  auto home = home_components();
  if (home.empty()) return false;
  if (!leads_with(comps, home)) return false;
  std::size_t below = comps.size() - home.size();
  if (below == 0) return true;
  if (comps[home.size()] != "library") return false;
  if (below == 1) return true;
  return one_of(comps[home.size() + 1], kPrivateLibrary);
}

}  // namespace zarn::tools::sensitive
