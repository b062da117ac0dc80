#include "zarn-tools/policy/read/sensitive_command.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_map>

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
using Args = std::span<const std::string_view>;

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
// The programs whose own words can hand over a secret (secret_tool_holds).
constexpr std::string_view kDumpers[] = {"gpg",      "gpg2",        "reg",      "lazagne",
                                         "mimikatz", "secretsdump", "security", "secret-tool"};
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
// Units one match against the credential places spends (place_holds: a
// copy of the text cut into its components, then a step for each lookup in
// the tables and for each name a pattern is tried against), measured so
// that a unit is about 60 to 100 ns of that work, the worst patterns
// included.
constexpr std::uint64_t kPlacesUnits = 1;
constexpr std::uint64_t kPlacesBytesPerUnit = 16;
constexpr std::uint64_t kPlacesStepsPerUnit = 4;
// A command's words hashed, and each run of them looked up among the runs
// the judgement has matched.
constexpr std::uint64_t kHashBytesPerUnit = 64;
constexpr std::uint64_t kRunsLookedUpPerUnit = 4;
constexpr std::array<std::string_view, 4> kFindActions = {"-ok", "-exec", "-okdir", "-execdir"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool is_dumper(std::string_view leader) {
  return std::find(std::begin(kDumpers), std::end(kDumpers), leader) != std::end(kDumpers);
}

std::string lower(std::string_view text) { return text_norm::to_lower(text); }

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_ws_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
  return text_norm::is_white_space(text_norm::next_char(text, pos).cp);
}

std::size_t char_len(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : text_norm::next_char(text, pos).len;
}

bool has_white_space(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); i += char_len(word, i))
    if (is_ws_char(word, i)) return true;
  return false;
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

std::string_view first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && is_ws_char(command, i)) i += char_len(command, i);
  std::size_t start = i;
  while (i < command.size() && !is_ws_char(command, i)) i += char_len(command, i);
  return command.substr(start, i - start);
}

std::string cwd_or(std::string_view fallback) {
  if (auto dir = fs_lookup::current().current_dir()) return *dir;
  return std::string(fallback);
}

// The text after the first marker of an inner command, as the shell would
// be handed it, or nothing.
std::optional<std::string_view> inner_command(std::string_view command) {
  // ASCII text lower-cases byte for byte, so positions need no map.
  if (ascii(command)) {
    const std::string low = lower(command);
    for (auto marker : kInnerMarkers)
      if (auto pos = low.find(marker); pos != std::string::npos)
        return command.substr(pos + marker.size());
    return std::nullopt;
  }
  Lowered low = lower_mapped(command);
  for (auto marker : kInnerMarkers) {
    auto pos = low.text.find(marker);
    if (pos == std::string::npos) continue;
    std::size_t end = pos + marker.size();
    return command.substr(end >= low.text.size() ? command.size() : low.origin[end]);
  }
  return std::nullopt;
}

std::optional<std::string> nested_shell(std::string_view command, std::uint32_t depth) {
  if (!one_of(winsafety::norm_leader(first_word(command)), kShellLeaders)) return std::nullopt;
  auto after = inner_command(command);
  if (!after) return std::nullopt;
  std::string_view inner = text_norm::trim(*after);
  if (inner.size() > 1 && (inner.front() == '"' || inner.front() == '\'') &&
      inner.back() == inner.front()) {
    inner = inner.substr(1, inner.size() - 2);
  }
  return command_violation_depth(inner, depth + 1);
}

bool whole_reference(std::string_view body, std::size_t at, std::size_t len) {
  bool before_ok =
      at == 0 || body[at - 1] == '"' || text_norm::is_white_space(char_before(body, at));
  std::size_t after = at + len;
  bool after_ok =
      after >= body.size() || body[after] == '"' || body[after] == ';' || is_ws_char(body, after);
  return before_ok && after_ok;
}

Words lowered(Args args) {
  Words low;
  low.reserve(args.size());
  for (auto a : args) low.push_back(lower(a));
  return low;
}

bool grep_recursive(Args args, const Words& low) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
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

template <class Word>
Words join_escaped_of(std::span<const Word> words) {
  Words out;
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
    out.emplace_back(w);
  }
  return out;
}

template <class Word>
Words search_roots_of(std::span<const Word> words, std::size_t skip) {
  Words roots;
  std::size_t positional = 0;
  for (auto& w : join_escaped_of(words)) {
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
    if (positional++ >= skip) roots.push_back(std::move(w));
  }
  return roots;
}

// One simple command as the rules below read it: its words, the program
// word first (after any assignments and prefixes the rules skip).
struct Command {
  std::vector<std::string_view> words;
  bool substitution = false;  // "$(" or a backtick in it: its words are not all known
  std::string first;          // its first word as a program name (winsafety::norm_leader)
};

bool substitutes(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos;
}

// The commands of the line's text as winsafety cuts it (split_parts, then
// tokenize): parts at line feeds, "&", ";" and "|" outside quotes, words at
// white space outside quotes, quotes removed. Read in one pass: the words
// are views into `text`, which holds them one after another. Not copyable:
// the views point into it.
class TextCommands {
 public:
  explicit TextCommands(std::string_view line);
  TextCommands(const TextCommands&) = delete;
  TextCommands& operator=(const TextCommands&) = delete;

  std::span<const Command> commands() const { return commands_; }

 private:
  std::string text_;
  std::vector<Command> commands_;
};

TextCommands::TextCommands(std::string_view line) {
  // The words never hold more bytes than the line: the views stay put.
  text_.reserve(line.size());
  std::vector<std::pair<std::size_t, std::size_t>> words;  // offset and size in text_
  bool in_double = false, in_single = false, started = false;
  std::size_t word_at = 0, part_at = 0;
  auto end_word = [&] {
    if (started) words.emplace_back(word_at, text_.size() - word_at);
    started = false;
    word_at = text_.size();
  };
  auto end_part = [&](std::size_t end) {
    end_word();
    if (!words.empty()) {
      Command command;
      command.words.reserve(words.size());
      for (auto [at, size] : words)
        command.words.push_back(std::string_view(text_).substr(at, size));
      command.substitution = substitutes(line.substr(part_at, end - part_at));
      command.first = winsafety::norm_leader(command.words[0]);
      commands_.push_back(std::move(command));
    }
    words.clear();
    part_at = end + 1;
  };
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    const std::size_t n = char_len(line, i);
    if (c == '"' && !in_single) {
      in_double = !in_double;
      started = true;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
      started = true;
    } else if (!in_double && !in_single && (c == '\n' || c == '&' || c == ';' || c == '|')) {
      end_part(i);
    } else if (!in_double && !in_single && is_ws_char(line, i)) {
      end_word();
    } else {
      text_.append(line.substr(i, n));
      started = true;
    }
    i += n;
  }
  end_part(line.size());
}

// A one-line for loop: each item's body is judged as a command of its
// own; one that cannot be spelled out is refused when its body reads the
// loop's variable as part of a path. `first` is the line's first command as
// cut from its text.
std::optional<std::string> loop_rule(std::string_view command, const Command* first,
                                     std::uint32_t depth) {
  if (auto bodies = shell_policy::expand_for_loop(command)) {
    for (const auto& body : *bodies)
      if (auto refusal = command_violation_depth(body, depth + 1)) return refusal;
    return std::nullopt;
  }
  if (first == nullptr) return std::nullopt;
  const auto& words = first->words;
  if (words.size() < 3 || words[0] != "for" || words[2] != "in") return std::nullopt;
  const std::string var(words[1]);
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

// The commands the walk found, each its program's name and its words.
std::vector<Command> walked_commands(const command_walk::Walk& walk) {
  std::vector<Command> out;
  out.reserve(walk.commands.size());
  for (const auto& c : walk.commands) {
    if (c.program.text.empty()) continue;
    Command command;
    command.words.reserve(1 + c.args.size());
    command.words.emplace_back(c.name);
    command.substitution = substitutes(c.name);
    for (const auto& a : c.args) {
      command.words.emplace_back(a.text);
      command.substitution = command.substitution || substitutes(a.text);
    }
    command.first = winsafety::norm_leader(c.name);
    out.push_back(std::move(command));
  }
  return out;
}

bool same_commands(std::span<const Command> a, std::span<const Command> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.substitution == y.substitution && x.words == y.words;
  });
}

// The credential places of the word runs one judgement has matched: a run
// (one word, or two to four read as one path) is matched once however many
// commands hold it, so the walked commands do not redo what the text's
// reading did, and a command nested in another (find -exec find ...) costs
// its new runs only. An entry points at the words of the command that held
// the run first, which must outlive the table.
class SeenRuns {
 public:
  struct Run {
    Args words;
    bool spaced;  // read with its pieces (a word of its command holds white space)
    std::uint64_t hash;
  };

  static Run run(Args words, bool spaced, std::span<const std::uint64_t> word_hashes) {
    std::uint64_t hash = words.size() + (spaced && words.size() > 1 ? 8 : 0);
    for (std::uint64_t h : word_hashes)
      hash = (hash ^ h) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    return {words, spaced && words.size() > 1, hash};
  }

  // The places the run was found to hold (nothing: none), or null when it
  // was not matched yet.
  const std::optional<TokenHit>* find(const Run& run) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = run.hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.words == nullptr) return nullptr;
      if (slot.hash == run.hash && slot.spaced == run.spaced && slot.count == run.words.size() &&
          std::equal(run.words.begin(), run.words.end(), slot.words))
        return &hits_[slot.hit];
    }
  }

  // Past kMostRuns, runs are matched each time they come: the table's
  // memory stays a few MB whatever the line.
  void add(const Run& run, std::optional<TokenHit> hit) {
    if (used_ == kMostRuns) return;
    if (2 * (used_ + 1) > slots_.size()) grow();
    std::size_t i = run.hash & (slots_.size() - 1);
    while (slots_[i].words != nullptr) i = (i + 1) & (slots_.size() - 1);
    std::uint32_t at = 0;  // hits_[0] is the empty answer
    if (hit) {
      at = static_cast<std::uint32_t>(hits_.size());
      hits_.push_back(std::move(hit));
    }
    slots_[i] = {run.words.data(), run.hash, at, static_cast<std::uint8_t>(run.words.size()),
                 run.spaced};
    ++used_;
  }

 private:
  static constexpr std::size_t kMostRuns = std::size_t{1} << 15;

  struct Slot {
    const std::string_view* words = nullptr;  // the run's words, where it was first seen
    std::uint64_t hash = 0;
    std::uint32_t hit = 0;  // its answer in hits_
    std::uint8_t count = 0;
    bool spaced = false;
  };

  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, 2 * slots_.size())));
    for (const Slot& slot : old) {
      if (slot.words == nullptr) continue;
      std::size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].words != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::vector<std::optional<TokenHit>> hits_{std::nullopt};
  std::size_t used_ = 0;
};

// What one judgement of a line has already worked out: the word runs
// matched against the credential places, and the verdict on each search
// root (a walk of its tree).
struct Seen {
  SeenRuns runs;
  std::unordered_map<std::string, std::optional<std::string>> roots;
};

std::optional<std::string> root_violation(std::string_view root, Seen& seen) {
  auto [at, fresh] = seen.roots.try_emplace(std::string(root));
  if (fresh) at->second = search_root_violation(root);
  return at->second;
}

std::optional<std::string> recursive_search_violation(std::span<const Command> commands,
                                                      Seen& seen) {
  std::optional<Words> saved;
  bool reader_follows = false;
  for (const auto& command : commands) {
    if (command.words.empty()) continue;
    const std::string& leader = command.first;
    Args args = Args(command.words).subspan(1);
    const bool grep = leader == "grep" || leader == "egrep" || leader == "fgrep";
    const bool lists =
        leader == "ls" || leader == "gci" || leader == "dir" || leader == "get-childitem";
    // Only these read their options lower-cased.
    const Words low = grep || lists || leader == "findstr" ? lowered(args) : Words{};

    bool search = leader == "rg" || leader == "ag" || leader == "ack" ||
                  (grep && grep_recursive(args, low)) ||
                  (leader == "findstr" && findstr_recursive(low));
    if (search) {
      Words roots = search_roots_of(args, 1);
      if (roots.empty()) roots.push_back(".");
      for (auto& root : roots) {
        if (root == "." || root == "./") root = cwd_or(".");
        if (auto refusal = root_violation(root, seen)) return refusal;
      }
    }

    bool listing = leader == "find" || (lists && listing_flag(low, leader == "ls"));
    if (listing) {
      Words roots;
      if (leader == "find") {
        for (auto& w : join_escaped_of(args)) {
          if (w.starts_with("-")) break;
          roots.push_back(std::move(w));
        }
      } else {
        roots = search_roots_of(args, 0);
      }
      if (roots.empty()) roots.push_back(".");
      bool acts = leader == "find" && std::any_of(args.begin(), args.end(),
                                                  [](auto a) { return one_of(a, kFindActions); });
      if (acts) {
        for (auto& root : roots) {
          if (root == ".") root = cwd_or("");
          if (auto refusal = root_violation(root, seen)) return refusal;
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
      if (auto refusal = root_violation(root, seen)) return refusal;
    }
  }
  return std::nullopt;
}

bool is_prefix_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && !word.starts_with("-") &&
         word.find('/') == std::string_view::npos;
}

std::optional<std::string_view> secret_tool_holds(std::string_view leader, Args args) {
  if (!is_dumper(leader)) return std::nullopt;
  const Words low = lowered(args);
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

std::string dumper_refusal(std::string_view leader, Args args, std::string_view holds) {
  std::string name(leader);
  for (auto a : args) {
    name += ' ';
    name += a;
  }
  return denial_message(text_norm::trim(name), holds);
}

// One match against the credential places, paid from the judgement's
// budget: the text's bytes before it, then the steps it took, which the
// budget bounds as it goes. Nothing when the budget runs out (the line is
// then refused), also part way through a long pattern.
template <class Match>
std::optional<TokenHit> paid_match(std::string_view text, Match&& match) {
  if (!work_budget::spend(kPlacesUnits + text.size() / kPlacesBytesPerUnit)) return std::nullopt;
  const std::uint64_t left = work_budget::current().left();
  MatchWork work(left * kPlacesStepsPerUnit);
  auto hit = match(&work);
  if (work.spent()) {
    work_budget::spend(left + 1);
    return std::nullopt;
  }
  work_budget::spend(work.used() / kPlacesStepsPerUnit);
  return hit;
}

// The first credential place among a command's words, or among runs of up
// to four of them read as one path (an unquoted path with spaces). A run
// the judgement has matched before is not matched again (SeenRuns).
// Nothing once the judgement's budget is spent (the line is then refused).
std::optional<TokenHit> secret_word(Args list, Seen& seen) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(list.size());
  std::size_t bytes = 0;
  for (auto w : list) {
    hashes.push_back(std::hash<std::string_view>{}(w));
    bytes += w.size();
  }
  // The words hashed, and each run of them looked up among those matched.
  if (!work_budget::spend(bytes / kHashBytesPerUnit + list.size() / kRunsLookedUpPerUnit + 1))
    return std::nullopt;
  const std::span<const std::uint64_t> hashed = hashes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto run = SeenRuns::run(list.subspan(i, 1), false, hashed.subspan(i, 1));
    if (const auto* known = seen.runs.find(run)) {
      if (*known) return *known;
      continue;
    }
    auto hit = paid_match(
        list[i], [word = list[i]](MatchWork* work) { return sensitive_token(word, work); });
    if (work_budget::spent()) return std::nullopt;
    seen.runs.add(run, hit);
    if (hit) return hit;
  }
  // Shorter runs first, so the name is the smallest text that matches (a
  // path with unescaped spaces, not the program word glued in front of it).
  // The pieces of a run are the pieces of its words, already tested above,
  // so only the joined text itself is new (unless a word holds white space).
  const bool spaced = std::any_of(list.begin(), list.end(), has_white_space);
  std::string joined;
  for (std::size_t len = 2; len <= 4; ++len) {
    for (std::size_t start = 0; start + len <= list.size(); ++start) {
      const auto run = SeenRuns::run(list.subspan(start, len), spaced, hashed.subspan(start, len));
      if (const auto* known = seen.runs.find(run)) {
        if (*known) return *known;
        continue;
      }
      joined.assign(list[start]);
      for (std::size_t k = 1; k < len; ++k) {
        joined += ' ';
        joined += list[start + k];
      }
      auto hit = paid_match(joined, [&](MatchWork* work) -> std::optional<TokenHit> {
        if (spaced) return sensitive_token(joined, work);
        if (auto holds = place_holds(joined, work)) return TokenHit{joined, *holds};
        return std::nullopt;
      });
      if (work_budget::spent()) return std::nullopt;
      seen.runs.add(run, hit);
      if (hit) return hit;
    }
  }
  return std::nullopt;
}

std::optional<std::string> programs_and_words(std::span<const Command> commands,
                                              std::uint32_t depth, Seen& seen) {
  const bool any_xargs = std::any_of(commands.begin(), commands.end(),
                                     [](const Command& c) { return c.first == "xargs"; });
  bool cwd_moved = false;
  for (const auto& command : commands) {
    const auto& words = command.words;
    // Each command's words are read and matched against the credential
    // places: they spend from the judgement's budget, which refuses a line
    // past it.
    std::size_t bytes = 0;
    for (auto w : words) bytes += w.size() + 1;
    if (!work_budget::spend(bytes / 8 + words.size())) return std::nullopt;
    std::size_t at = 0;
    std::string leader = command.first;
    while (at < words.size() &&
           (is_prefix_assignment(words[at]) || one_of(leader, kCommandPrefixes))) {
      if (++at < words.size()) leader = winsafety::norm_leader(words[at]);
    }
    if (at == words.size()) continue;
    const Args list = Args(words).subspan(at);
    const Args args = list.subspan(1);

    if (auto holds = secret_tool_holds(leader, args)) return dumper_refusal(leader, args, *holds);

    // Matched only where the answer depends on it.
    std::optional<std::optional<TokenHit>> found;
    auto matched = [&]() -> const std::optional<TokenHit>& {
      if (!found) found = secret_word(list, seen);
      return *found;
    };

    if (one_of(leader, kShellLeaders)) {
      for (auto a : args)
        if (has_white_space(a))
          if (auto refusal = command_violation_depth(a, depth + 1)) return refusal;
    }

    bool find_acts = leader == "find" && std::any_of(args.begin(), args.end(), [](auto a) {
                       return one_of(a, kFindActions) || a == "-fprint" || a == "-fprintf";
                     });
    if (!command.substitution && one_of(leader, kMetadata)) {
      if ((leader == "cd" || leader == "pushd") && matched()) cwd_moved = true;
      continue;
    }
    if (!command.substitution && leader == "find") {
      if (const auto& hit = matched()) {
        if (find_acts || any_xargs) return denial_message(hit->matched, hit->holds);
        continue;
      }
      if (!(find_acts && cwd_moved)) continue;
    } else if (const auto& hit = matched()) {
      return denial_message(hit->matched, hit->holds);
    }
    if (cwd_moved &&
        std::any_of(args.begin(), args.end(), [](auto a) { return a.empty() || a[0] != '-'; }))
      return denial_message(kCwdName, kCwdHolds);
  }
  return std::nullopt;
}

// A credential-dumping program among what the line really runs, seen
// through every wrapper and pattern (a program word /usr/bin/secret-t?ol).
std::optional<std::string> walked_dumper(const command_walk::Walk& walk) {
  auto judge = [](const command_walk::SimpleCommand& c) -> std::optional<std::string> {
    if (!work_budget::spend(1 + c.args.size())) return std::nullopt;
    if (c.name.empty()) return std::nullopt;
    const std::string leader = winsafety::norm_leader(c.name);
    if (!is_dumper(leader)) return std::nullopt;
    std::vector<std::string_view> args(c.args.size());
    for (std::size_t i = 0; i < args.size(); ++i) args[i] = c.args[i].text;
    if (auto holds = secret_tool_holds(leader, args)) return dumper_refusal(leader, args, *holds);
    return std::nullopt;
  };
  const bool as_written =
      !walk.opaque() && std::none_of(walk.commands.begin(), walk.commands.end(),
                                     [](const auto& c) { return c.program.pattern; });
  // A line read whole, with no program word a pattern, runs just its
  // commands: no copy of them is needed.
  if (as_written) {
    for (const auto& c : walk.commands)
      if (auto refusal = judge(c)) return refusal;
    return std::nullopt;
  }
  for (const auto& c : command_walk::with_pattern_names(walk.as_run(), kDumpers))
    if (auto refusal = judge(c)) return refusal;
  return std::nullopt;
}

// The rules again over what the line really runs (command_walk): a wrapper
// the rules above do not know (timeout, setsid, flock, chroot, su -c,
// osascript's do shell script, ...) must not hide a credential-dumping
// program, a recursive search or a read. A line the walker cannot read
// counts as running any of its words as a program. The walked commands'
// words are judged as they are; a word list the text's reading already
// matched is not matched again.
std::optional<std::string> walked_violation(std::string_view command,
                                            std::span<const Command> from_text, std::uint32_t depth,
                                            Seen& seen) {
  const auto walked = command_walk::walked(command);
  // A walk that ran the budget out leaves nothing to judge it with: the
  // line is refused as too involved, so its commands are not copied.
  if (work_budget::spent()) return std::nullopt;
  if (auto refusal = walked_dumper(*walked)) return refusal;
  const auto commands = walked_commands(*walked);
  // The same commands as the text's reading: judged already.
  if (commands.empty() || same_commands(commands, from_text)) return std::nullopt;
  if (auto refusal = recursive_search_violation(commands, seen)) return refusal;
  return programs_and_words(commands, depth, seen);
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
  const TextCommands text(command);
  const Command* first = text.commands().empty() ? nullptr : &text.commands().front();
  if (auto refusal = loop_rule(command, first, depth)) return refusal;
  Seen seen;  // points into `text`: declared after it
  if (auto refusal = recursive_search_violation(text.commands(), seen)) return refusal;
  if (auto refusal = programs_and_words(text.commands(), depth, seen)) return refusal;
  return walked_violation(command, text.commands(), depth, seen);
}

}  // namespace

std::vector<std::string> join_escaped(const std::vector<std::string>& words) {
  return join_escaped_of(std::span<const std::string>(words));
}

std::vector<std::string> search_roots(const std::vector<std::string>& words, std::size_t skip) {
  return search_roots_of(std::span<const std::string>(words), skip);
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
