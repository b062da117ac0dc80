#include "zarn-tools/policy/limits/keyring_limit.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/limits/wipe_guard.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::keyring_limit {
namespace {

using command_walk::SimpleCommand;
using command_walk::Word;

// Folders whose files are the store itself, wherever the home is: GNOME
// Keyring's (and its older place), and the KDE wallet's.
constexpr std::string_view kStoreFolders[] = {
    "/.local/share/keyrings/", "/.gnome2/keyrings/", "/.local/share/kwalletd/",
    "/.kde/share/apps/kwallet/", "/.kde4/share/apps/kwallet/"};

// What names the Secret Service or the KDE wallet on the bus: their bus
// names, object paths and interfaces, lower-cased.
constexpr std::string_view kStoreOnTheBus[] = {
    "org.freedesktop.secrets", "org.freedesktop.secret.", "/org/freedesktop/secrets",
    "org.gnome.keyring",       "org.kde.kwallet",         "/modules/kwalletd"};

// Methods known only to read (or to open a session or a wallet for reading),
// lower-cased. Any other method may change or delete what is stored.
constexpr std::string_view kReadingMethods[] = {
    // Secret Service, and the standard interfaces every object has
    "searchitems", "getsecrets", "getsecret", "readalias", "opensession", "get", "getall",
    "introspect", "ping", "getmachineid",
    // KDE wallet
    "isenabled", "isopen", "wallets", "folderlist", "hasfolder", "folderdoesnotexist", "entrylist",
    "entrieslist", "hasentry", "keydoesnotexist", "entrytype", "readentry", "readentrylist",
    "readpassword", "readpasswordlist", "readmap", "readmaplist", "passwordlist", "maplist",
    "networkwallet", "localwallet", "users", "open", "openpath", "openasync", "openpathasync",
    "close"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

// The words that may name a path: the word itself, an option's value after
// "=" (of=, --output=), and a value attached to a short option (-o/path).
std::vector<std::string_view> path_candidates(std::string_view word) {
  std::vector<std::string_view> out{word};
  if (auto eq = word.find('='); eq != std::string_view::npos) out.push_back(word.substr(eq + 1));
  if (word.starts_with("-"))
    if (auto at = word.find_first_of("/~"); at != std::string_view::npos)
      out.push_back(word.substr(at));
  return out;
}

// The store's folders for this home, normalised.
std::vector<std::string> store_folders(std::string_view h) {
  std::vector<std::string> out;
  for (std::string_view folder : kStoreFolders)
    out.push_back(std::string(h) + std::string(folder.substr(0, folder.size() - 1)));
  out.push_back(std::string(h) + "/library/keychains");
  out.push_back("/library/keychains");
  return out;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t cut = path.find('/', at);
    if (cut == std::string_view::npos) cut = path.size();
    if (cut > at) out.emplace_back(path.substr(at, cut - at));
    at = cut + 1;
  }
  return out;
}

enum class Glob : std::uint8_t { Misses, Holds, Reaches };

// What a path with a pattern may match: a path in the store, a folder that
// holds it, or neither. Matched as the shell does, a "*" not starting a
// hidden name.
Glob glob_reach(std::string_view normalised, std::string_view h) {
  if (normalised.find_first_of("*?[") == std::string_view::npos || !normalised.starts_with("/"))
    return Glob::Misses;
  const auto pattern = components(normalised);
  Glob most = Glob::Misses;
  for (const auto& folder : store_folders(h)) {
    const auto store = components(folder);
    bool matches = true;
    for (std::size_t i = 0; matches && i < std::min(pattern.size(), store.size()); ++i)
      matches = ::fnmatch(pattern[i].c_str(), store[i].c_str(), FNM_PERIOD) == 0;
    if (!matches) continue;
    if (pattern.size() >= store.size()) return Glob::Reaches;
    most = Glob::Holds;
  }
  return most;
}

// Every normalised reading of `text` as a path: variables the line set, the
// home's other spellings, the desktop's data folder variable.
std::vector<std::string> path_readings(std::string_view text, std::string_view cwd,
                                       std::string_view home,
                                       const wipe_guard::Assigned& assigned) {
  std::vector<std::string> out;
  for (const auto& reading : wipe_guard::readings(text, home, assigned))
    out.push_back(safety::norm(command_walk::from_cwd(cwd, reading), home));
  return out;
}

// The readings of each path a word may hold (path_candidates); a relative
// path with no `cd` before it also counts from the home, where the shell
// tool starts.
std::vector<std::string> store_readings(std::string_view word, std::string_view cwd,
                                        std::string_view home,
                                        const wipe_guard::Assigned& assigned) {
  std::vector<std::string> out;
  for (std::string_view candidate : path_candidates(word)) {
    if (candidate.empty()) continue;
    for (auto& p : path_readings(candidate, cwd, home, assigned)) out.push_back(std::move(p));
    if (cwd.empty() && !candidate.starts_with("/") && !candidate.starts_with("~") &&
        !candidate.starts_with("$"))
      out.push_back(safety::norm("~/" + std::string(candidate), home));
  }
  return out;
}

}  // namespace

bool names_store(std::string_view word, std::string_view cwd, std::string_view home,
                 const wipe_guard::Assigned& assigned) {
  const std::string h = safety::norm(home, home);
  for (const auto& p : store_readings(word, cwd, home, assigned))
    if (in_store(p, h) || glob_reach(p, h) == Glob::Reaches) return true;
  return false;
}

namespace {

// The Secret Service's properties, lower-cased: named alone as the method
// (qdbus SERVICE PATH org.freedesktop.Secret.Collection.Label), one is read;
// given a value after it, it is set.
constexpr std::string_view kStoreProperties[] = {"label", "locked",      "created",    "modified",
                                                 "items", "collections", "attributes", "type"};

bool reading_method(std::string_view method) {
  if (auto dot = method.rfind('.'); dot != std::string_view::npos) method.remove_prefix(dot + 1);
  return in(kReadingMethods, text_norm::to_lower(method));
}

bool has_mode(const catalogue::Reading& r, std::string_view mode) {
  return std::find(r.modes.begin(), r.modes.end(), mode) != r.modes.end();
}

// Whether a D-Bus client (as the catalogue reads it) only reads: a form
// that calls nothing, or a call of a method known only to read.
bool bus_call_reads(const SimpleCommand& c, const catalogue::Reading& r) {
  if (!r.method || *r.method >= c.args.size()) return !has_mode(r, "call");
  const std::string& word = c.args[*r.method].text;
  std::string_view method =
      std::string_view(word).substr(std::min(r.words[*r.method].from, word.size()));
  if (reading_method(method)) return true;
  if (*r.method + 1 != c.args.size()) return false;
  if (auto dot = method.rfind('.'); dot != std::string_view::npos) method.remove_prefix(dot + 1);
  return in(kStoreProperties, text_norm::to_lower(method));
}

}  // namespace

bool in_store(std::string_view normalised, std::string_view normalised_home) {
  const std::string p = "/" + std::string(normalised) + "/";
  for (std::string_view folder : kStoreFolders)
    if (p.find(folder) != std::string::npos) return true;
  auto under = [&](const std::string& folder) {
    return normalised == folder || normalised.starts_with(folder + "/");
  };
  if (!normalised_home.empty() && under(std::string(normalised_home) + "/library/keychains"))
    return true;
  return under("/library/keychains");
}

namespace {

// names_store for one line, each word judged once in each folder: an
// unknown program's words come back in many guessed commands.
class StoreNames {
 public:
  StoreNames(std::string_view home, const wipe_guard::Assigned& assigned)
      : home_(home), assigned_(assigned) {}
  bool operator()(std::string_view word, std::string_view cwd) {
    std::string key = std::string(cwd) + '\0' + std::string(word);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const bool is = names_store(word, cwd, home_, assigned_);
    memo_.emplace(std::move(key), is);
    return is;
  }

 private:
  std::string_view home_;
  const wipe_guard::Assigned& assigned_;
  std::unordered_map<std::string, bool> memo_;
};

// Whether a program hands its words to code the catalogue does not know
// (an unknown program, an interpreter's script), which may call the bus.
bool hands_on(const catalogue::Entry* entry, const catalogue::Reading& reading) {
  if (entry == nullptr) return true;
  return std::any_of(reading.words.begin(), reading.words.end(),
                     [](const catalogue::Placed& p) { return p.role == catalogue::Role::Pass; });
}

bool touches(const SimpleCommand& c, StoreNames& names) {
  for (const auto& r : c.redirects)
    if (command_walk::writes(r) && names(r.target.text, c.cwd)) return true;
  if (c.look_only) return false;
  // A command only guessed from an unknown program's words is covered by
  // that program's own judgement: busctl's reading verbs would otherwise
  // read as programs handed the bus name. A program the catalogue knows
  // that is not a bus client only prints or searches for the name (grep
  // org.freedesktop.secrets).
  if (c.guessed) return false;
  const catalogue::Entry* entry = catalogue::find(c.name);
  catalogue::Reading reading;
  if (entry != nullptr) {
    // Read through the catalogue word by word: paid for from the
    // judgement's budget, and once that is spent the line is refused.
    if (!work_budget::spend(1 + c.args.size())) return false;
    std::vector<std::string_view> args;
    args.reserve(c.args.size());
    for (const auto& a : c.args) args.emplace_back(a.text);
    reading = catalogue::read(*entry, std::span<const std::string_view>(args));
  }
  const bool bus = has_mode(reading, "bus");
  if (!bus && !hands_on(entry, reading)) return false;
  const bool on_bus = std::any_of(c.args.begin(), c.args.end(), [](const Word& a) {
    const std::string low = text_norm::to_lower(a.text);
    return std::any_of(std::begin(kStoreOnTheBus), std::end(kStoreOnTheBus),
                       [&](std::string_view n) { return low.find(n) != std::string::npos; });
  });
  return on_bus && !(bus && bus_call_reads(c, reading));
}

}  // namespace

bool touches(const std::vector<SimpleCommand>& commands, std::string_view home,
             const wipe_guard::Assigned& assigned) {
  StoreNames names(home, assigned);
  return std::any_of(commands.begin(), commands.end(),
                     [&](const SimpleCommand& c) { return touches(c, names); });
}

bool holds_store(std::string_view word, std::string_view cwd, std::string_view home,
                 const wipe_guard::Assigned& assigned) {
  const std::string h = safety::norm(home, home);
  for (const auto& p : path_readings(word, cwd, home, assigned)) {
    if (in_store(p, h) || glob_reach(p, h) != Glob::Misses) return true;
    for (const auto& folder : store_folders(h))
      if (folder.starts_with(p + "/") && (h.empty() || p.starts_with(h + "/"))) return true;
  }
  return false;
}

}  // namespace zarn::tools::keyring_limit
