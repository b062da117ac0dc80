#include "zarn-tools/policy/read/sensitive_command.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_map>

#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/command_words.hpp"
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

std::string lower(std::string_view text) { return text_norm::to_lower(text); }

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

std::string cwd_or(std::string_view fallback) {
  if (auto dir = fs_lookup::current().current_dir()) return *dir;
  return std::string(fallback);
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
// word first.
struct Command {
  std::vector<std::string_view> words;
  bool substitution = false;  // "$(" or a backtick in it: its words are not all known
  // A pipe or an input feeds it: it may read what a listing before it in
  // its pipeline prints.
  bool fed = false;
  // Only guessed to run: a later word of a program the walk does not know,
  // with the words after it, or the same command in another folder. Its
  // words are judged with the command that holds them.
  bool guessed = false;
  std::string first;  // its first word as a program name (winsafety::norm_leader)
};

bool substitutes(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos;
}

// The credential places of the word runs one judgement has matched: a run
// (one word, or two to four read as one path) is matched once however many
// commands hold it, so a script of one line repeated, or a command nested
// in another (find -exec find ...), costs its new runs only. An entry
// points at the words of the command that held the run first, which must
// outlive the table.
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

// Recursive searches, and readers a recursive listing feeds. A listing
// prints names only: what reads the stores is a reader in its pipeline
// (find ~ | xargs cat), not one in a later command of the line.
std::optional<std::string> recursive_search_violation(std::span<const Command> commands,
                                                      Seen& seen) {
  std::optional<Words> saved;
  for (const auto& command : commands) {
    if (command.words.empty()) continue;
    if (!command.fed) saved.reset();
    const std::string& leader = command.first;
    Args args = Args(command.words).subspan(1);
    const bool grep = catalogue::listed("greps", leader);
    const bool findstr = catalogue::listed("findstr", leader);
    const bool lists = catalogue::listed("listers", leader);
    const bool find = catalogue::listed("finds", leader);
    // Only these read their options lower-cased.
    const Words low = grep || lists || findstr ? lowered(args) : Words{};

    bool search = catalogue::listed("searches", leader) || (grep && grep_recursive(args, low)) ||
                  (findstr && findstr_recursive(low));
    if (search) {
      Words roots = search_roots_of(args, 1);
      if (roots.empty()) roots.push_back(".");
      for (auto& root : roots) {
        if (root == "." || root == "./") root = cwd_or(".");
        if (auto refusal = root_violation(root, seen)) return refusal;
      }
    }

    bool listing = find || (lists && listing_flag(low, leader == "ls"));
    if (listing) {
      Words roots;
      if (find) {
        for (auto& w : join_escaped_of(args)) {
          if (w.starts_with("-")) break;
          roots.push_back(std::move(w));
        }
      } else {
        roots = search_roots_of(args, 0);
      }
      if (roots.empty()) roots.push_back(".");
      bool acts = find && std::any_of(args.begin(), args.end(),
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
    if (catalogue::listed("readers", leader) && saved) {
      for (auto root : *saved) {
        if (root == ".") root = cwd_or("");
        if (auto refusal = root_violation(root, seen)) return refusal;
      }
      saved.reset();
    }
  }
  return std::nullopt;
}

bool is_prefix_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && !word.starts_with("-") &&
         word.find('/') == std::string_view::npos;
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

std::optional<std::string> windows_reading(std::string_view command, std::uint32_t depth);

// A credential place among each command's words, where the program reads
// what it is handed; the programs that only name files pass. `windows`: the
// commands were cut from a Windows line, whose nested shells are read here.
std::optional<std::string> programs_and_words(std::span<const Command> commands,
                                              std::uint32_t depth, Seen& seen, bool windows) {
  const bool any_xargs = std::any_of(commands.begin(), commands.end(),
                                     [](const Command& c) { return c.first == "xargs"; });
  bool cwd_moved = false;
  for (const auto& command : commands) {
    if (command.guessed) continue;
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
           (is_prefix_assignment(words[at]) || catalogue::listed("prefixes", leader))) {
      if (++at < words.size()) leader = winsafety::norm_leader(words[at]);
    }
    if (at == words.size()) continue;
    const Args list = Args(words).subspan(at);
    const Args args = list.subspan(1);

    if (auto holds = catalogue::reveals(leader, args)) return dumper_refusal(leader, args, *holds);

    // Matched only where the answer depends on it.
    std::optional<std::optional<TokenHit>> found;
    auto matched = [&]() -> const std::optional<TokenHit>& {
      if (!found) found = secret_word(list, seen);
      return *found;
    };

    if (windows && catalogue::listed("shells", leader)) {
      for (auto a : args)
        if (has_white_space(a))
          if (auto refusal = windows_reading(a, depth + 1)) return refusal;
    }

    const bool find = catalogue::listed("finds", leader);
    bool find_acts = find && std::any_of(args.begin(), args.end(), [](auto a) {
                       return one_of(a, kFindActions) || a == "-fprint" || a == "-fprintf";
                     });
    if (!command.substitution && catalogue::listed("names-only", leader)) {
      if ((leader == "cd" || leader == "pushd") && matched()) cwd_moved = true;
      continue;
    }
    if (!command.substitution && find) {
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

// A glob that holds no letter of its own ("*", a folder's "dir/*") may be
// any file, not one program in particular: it is not taken for a program
// that prints secrets, which a line would name.
bool names_no_program(std::string_view glob) {
  return glob.find_first_not_of("*?") == std::string_view::npos;
}

// A program that prints stored secrets among what the line really runs,
// seen through every wrapper and pattern (a program word /usr/bin/secret-t?ol
// is judged as each such program it may be). For an opaque line every word
// may be a program.
std::optional<std::string> walked_dumper(const command_walk::Walk& walk) {
  std::vector<std::string_view> args;
  auto judge = [&](std::string_view leader,
                   const command_walk::SimpleCommand& c) -> std::optional<std::string> {
    if (!work_budget::spend(1 + c.args.size())) return std::nullopt;
    args.resize(c.args.size());
    for (std::size_t i = 0; i < args.size(); ++i) args[i] = c.args[i].text;
    if (auto holds = catalogue::reveals(leader, args)) return dumper_refusal(leader, args, *holds);
    return std::nullopt;
  };
  for (const auto& c : walk.as_run()) {
    if (work_budget::spent()) return std::nullopt;
    if (c.name.empty()) continue;
    if (!c.program.pattern) {
      const std::string leader = winsafety::norm_leader(c.name);
      if (!catalogue::reveals_any(leader)) continue;
      if (auto refusal = judge(leader, c)) return refusal;
      continue;
    }
    if (names_no_program(c.name)) continue;
    for (std::string_view name : catalogue::revealing_names()) {
      if (!work_budget::spend(1)) return std::nullopt;
      if (::fnmatch(c.name.c_str(), std::string(name).c_str(), 0) != 0) continue;
      if (auto refusal = judge(name, c)) return refusal;
    }
  }
  return std::nullopt;
}

// A loop whose values the text does not tell (for f in $(ls)) may hand
// its variable any name: a word that builds a path from it (~/.ssh/$f)
// cannot be checked, and the line is refused. A loop over values the line
// writes out is judged value by value (the walk puts each in), a word that
// is the variable alone ("$f") is judged by the command it is handed to,
// and a name the line sets again after the loop holds its new values only
// (the walk tells which words read the loop's).
std::optional<std::string> loop_rule(std::string_view line, const command_walk::Walk& walk) {
  if (walk.unknown_loop_path) return denial_message(line, kLoopHolds);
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
    // An input of its own (a here-document, "< file") takes the place of
    // the pipe: it does not read what a listing before it prints.
    command.fed = c.fed && std::none_of(c.redirects.begin(), c.redirects.end(), [](const auto& r) {
                    return (r.fd.empty() || r.fd == "0") && (r.input || r.op.starts_with("<"));
                  });
    command.guessed = c.guessed;
    command.first = winsafety::norm_leader(c.name);
    out.push_back(std::move(command));
  }
  return out;
}

// Every rule over what the line really runs, as the shell's grammar reads
// it (command_walk): wrappers, nested shells, functions, loops, made
// scripts and embedded lines are the walk's; comments and here-documents
// that nothing runs are no commands. A line the walk cannot read counts as
// running any of its words as a program.
std::optional<std::string> walked_reading(std::string_view command, std::uint32_t depth) {
  const auto walked = command_walk::walked(command);
  // A walk that ran the budget out leaves nothing to judge it with: the
  // line is refused as too involved.
  if (work_budget::spent()) return std::nullopt;
  if (auto refusal = loop_rule(command, *walked)) return refusal;
  if (auto refusal = walked_dumper(*walked)) return refusal;
  const auto commands = walked_commands(*walked);
  Seen seen;  // points into `commands`: declared after them
  if (auto refusal = recursive_search_violation(commands, seen)) return refusal;
  return programs_and_words(commands, depth, seen, false);
}

// A Windows line (cmd or PowerShell) cut as Windows cuts it (winsafety):
// its parts at separators and pipes, each one's words.
std::optional<std::string> windows_reading(std::string_view command, std::uint32_t depth) {
  if (depth > 3) return std::nullopt;
  std::vector<std::vector<std::string>> store;
  for (const auto& part : winsafety::split_parts(command)) {
    if (!work_budget::spend(1 + part.text.size() / 8)) return std::nullopt;
    auto words = winsafety::tokenize(part.text);
    if (!words.empty()) store.push_back(std::move(words));
  }
  std::vector<Command> commands;
  commands.reserve(store.size());
  for (const auto& words : store) {
    Command c;
    c.words.assign(words.begin(), words.end());
    for (auto w : c.words) c.substitution = c.substitution || substitutes(w);
    // Any later part may read what a listing printed.
    c.fed = !commands.empty();
    c.first = winsafety::norm_leader(words.front());
    commands.push_back(std::move(c));
  }
  Seen seen;  // points into `commands`: declared after them
  if (auto refusal = recursive_search_violation(commands, seen)) return refusal;
  return programs_and_words(commands, depth, seen, true);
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

// The budget's checks around one reading of a line.
template <class Read>
std::optional<std::string> judged(std::string_view command, Read read) {
  // Too long or too involved to read: refused as the hard limits refuse it.
  if (auto refusal = work_budget::too_long(command)) return refusal;
  work_budget::Judgement judgement(command);
  // An earlier question of the same judgement ran the budget out.
  if (work_budget::spent()) return work_budget::refusal();
  auto refusal = read();
  if (!refusal && work_budget::spent()) return work_budget::refusal();
  return refusal;
}

}  // namespace

std::optional<std::string> command_violation_depth(std::string_view command, std::uint32_t depth) {
  if (depth > 3) return std::nullopt;
  return judged(command, [&] { return walked_reading(command, depth); });
}

std::optional<std::string> windows_command_violation(std::string_view command) {
  return judged(command, [&] { return windows_reading(command, 0); });
}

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
