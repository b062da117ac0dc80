#include "zarn-tools/policy/places/sensitive.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <span>

#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::sensitive {
namespace {

struct Location {
  std::array<std::string_view, 3> parts;
  std::size_t count;
  std::string_view holds;
};

constexpr std::string_view kBrowser = "browser profile data";
constexpr std::string_view kZarn = "Zarn's own sign-in data";
constexpr std::string_view kAgent = "AI coding agent credentials";
constexpr std::string_view kWinAccounts = "the Windows account database";
constexpr std::string_view kShadow = "the system password hashes";
constexpr std::string_view kFileZilla = "FileZilla saved logins";
constexpr std::string_view kSafari = "Safari history, cookies and tabs";
constexpr std::string_view kSessions = "shell session history";
constexpr std::string_view kCrates = "crates.io credentials";
constexpr std::string_view kWinSetup = "Windows setup files that may hold passwords";

constexpr Location kLocations[] = {
    {{".ssh"}, 1, "SSH keys"},
    {{"com.jorvanek.zarn"}, 1, kZarn},
    {{"com.jorvanek.zarn.staging"}, 1, kZarn},
    {{".codex"}, 1, kAgent},
    {{".config", "opencode"}, 2, kAgent},
    {{".wrangler"}, 1, "Cloudflare credentials"},
    {{".config", "stripe"}, 2, "Stripe credentials"},
    {{".android"}, 1, "Android debug keys"},
    {{".aws"}, 1, "AWS credentials"},
    {{".gnupg"}, 1, "GPG keys"},
    {{".kube"}, 1, "Kubernetes credentials"},
    {{".config", "gh"}, 2, "GitHub CLI credentials"},
    {{".docker", "config.json"}, 2, "Docker registry credentials"},
    {{"library", "keychains"}, 2, "the macOS Keychain"},
    {{".local", "share", "keyrings"}, 3, "the desktop keyring"},
    {{"etc", "shadow"}, 2, kShadow},
    {{"etc", "shadow-"}, 2, kShadow},
    {{"etc", "gshadow"}, 2, kShadow},
    {{"etc", "master.passwd"}, 2, kShadow},
    {{"microsoft", "credentials"}, 2, "Windows stored credentials"},
    {{"microsoft", "protect"}, 2, "Windows encryption keys"},
    {{"microsoft", "vault"}, 2, "the Windows credential vault"},
    {{"system32", "config", "sam"}, 3, kWinAccounts},
    {{"system32", "config", "security"}, 3, kWinAccounts},
    {{"system32", "config", "system"}, 3, kWinAccounts},
    {{"user data"}, 1, kBrowser},
    {{"application support", "google", "chrome"}, 3, kBrowser},
    {{"application support", "bravesoftware"}, 2, kBrowser},
    {{"application support", "microsoft edge"}, 2, kBrowser},
    {{"application support", "chromium"}, 2, kBrowser},
    {{"application support", "firefox"}, 2, kBrowser},
    {{"mozilla", "firefox"}, 2, kBrowser},
    {{".mozilla"}, 1, kBrowser},
    {{".config", "google-chrome"}, 2, kBrowser},
    {{".config", "chromium"}, 2, kBrowser},
    {{".config", "microsoft-edge"}, 2, kBrowser},
    {{".config", "bravesoftware"}, 2, kBrowser},
    {{"library", "cookies"}, 2, "browser cookies"},
    {{"local storage", "leveldb"}, 2, "an app's saved sign-in tokens"},
    {{"session storage"}, 1, "an app's saved sign-in tokens"},
    {{"indexeddb"}, 1, "an app's saved sign-in data"},
    {{"appdata", "roaming", "filezilla"}, 3, kFileZilla},
    {{".config", "filezilla"}, 2, kFileZilla},
    {{"application support", "filezilla"}, 2, kFileZilla},
    {{"library", "safari"}, 2, kSafari},
    {{"library", "containers", "com.apple.safari"}, 3, kSafari},
    {{"application support", "arc"}, 2, kBrowser},
    {{"application support", "vivaldi"}, 2, kBrowser},
    {{"application support", "com.operasoftware.opera"}, 2, kBrowser},
    {{"opera software"}, 1, kBrowser},
    {{"powershell", "psreadline"}, 2, "PowerShell command history"},
    {{".zsh_sessions"}, 1, kSessions},
    {{".bash_sessions"}, 1, kSessions},
    {{"library", "messages"}, 2, "the user's private messages"},
    {{"library", "mail"}, 2, "the user's private email"},
    {{"library", "accounts"}, 2, "macOS account credentials"},
    {{".config", "rclone"}, 2, "cloud-storage credentials (rclone)"},
    {{".config", "gcloud"}, 2, "Google Cloud credentials"},
    {{".config", "git", "credentials"}, 3, "git credentials"},
    {{".config", "op"}, 2, "1Password CLI data"},
    {{".config", "doctl"}, 2, "DigitalOcean credentials"},
    {{".azure"}, 1, "Azure credentials"},
    {{".oci"}, 1, "Oracle Cloud credentials"},
    {{".terraform.d", "credentials.tfrc.json"}, 2, "Terraform credentials"},
    {{".password-store"}, 1, "the password store"},
    {{".pulumi", "credentials.json"}, 2, "Pulumi credentials"},
    {{".cargo", "credentials.toml"}, 2, kCrates},
    {{".cargo", "credentials"}, 2, kCrates},
    {{".gem", "credentials"}, 2, "RubyGems credentials"},
    {{".config", "hub"}, 2, "GitHub credentials"},
    {{"windows", "panther"}, 2, kWinSetup},
    {{"system32", "sysprep"}, 2, kWinSetup},
};
static_assert(std::size(kLocations) == 72);

struct FileName {
  std::string_view name, holds;
};

constexpr std::string_view kAnswerFile = "a Windows setup answer file that may hold passwords";
constexpr std::string_view kWinScp = "WinSCP saved logins";
constexpr std::string_view kEditor = "editor sign-in tokens";
constexpr std::string_view kNetrc = "network login credentials";
constexpr std::string_view kDatabase = "database passwords";
constexpr std::string_view kSshKey = "an SSH private key";
constexpr std::string_view kLogins = "saved browser logins";
constexpr std::string_view kKeyStore = "browser key store";
constexpr std::string_view kCookies = "browser cookies";
constexpr std::string_view kHistory = "shell command history";

constexpr FileName kFileNames[] = {
    {"unattend.xml", kAnswerFile},
    {"autounattend.xml", kAnswerFile},
    {"unattended.xml", kAnswerFile},
    {"sysprep.xml", kAnswerFile},
    {"sysprep.inf", kAnswerFile},
    {"recentservers.xml", kFileZilla},
    {"sitemanager.xml", kFileZilla},
    {"filezilla.xml", kFileZilla},
    {"winscp.ini", kWinScp},
    {"winscp.rnd", kWinScp},
    {"state.vscdb", kEditor},
    {"state.vscdb.backup", kEditor},
    {"session-cloud.json", kZarn},
    {"session-local.json", kZarn},
    {".netrc", kNetrc},
    {"_netrc", kNetrc},
    {".npmrc", "npm auth tokens"},
    {".pgpass", kDatabase},
    {".my.cnf", kDatabase},
    {".mylogin.cnf", kDatabase},
    {".git-credentials", "git credentials"},
    {".pypirc", "PyPI upload tokens"},
    {".s3cfg", "S3 credentials"},
    {".boto", "cloud credentials"},
    {".vault-token", "Vault tokens"},
    {"rclone.conf", "cloud-storage credentials (rclone)"},
    {"authorized_keys", "SSH access keys"},
    {"id_rsa", kSshKey},
    {"id_dsa", kSshKey},
    {"id_ecdsa", kSshKey},
    {"id_ed25519", kSshKey},
    {"login data", kLogins},
    {"login data for account", kLogins},
    {"web data", "saved browser autofill data"},
    {"logins.json", kLogins},
    {"key3.db", kKeyStore},
    {"key4.db", kKeyStore},
    {"cookies.sqlite", kCookies},
    {"cookies.binarycookies", kCookies},
    {"ntds.dit", "the Active Directory database"},
    {".zsh_history", kHistory},
    {".bash_history", kHistory},
    {".history", kHistory},
    {".zhistory", kHistory},
    {".sh_history", kHistory},
    {".python_history", kHistory},
    {".node_repl_history", kHistory},
    {".psql_history", kHistory},
    {".mysql_history", kHistory},
    {".sqlite_history", kHistory},
    {".lesshst", kHistory},
};
static_assert(std::size(kFileNames) == 51);

constexpr std::string_view kBrowserHints[] = {
    "chrome",  "chromium", "edge",   "brave",    "firefox", "mozilla",
    "opera",   "vivaldi",  "safari", "default",  "network", "slack",
    "discord", "teams",    "signal", "electron", "code",    "cursor"};

constexpr std::string_view kEnvDecoys[] = {".example", ".sample",   ".template",
                                           ".dist",    ".defaults", ".schema"};

struct RootExpansion {
  std::string_view prefix, replacement;
};

constexpr RootExpansion kRootExpansions[] = {
    {"%appdata%", "AppData/Roaming"},
    {"$env:appdata", "AppData/Roaming"},
    {"%localappdata%", "AppData/Local"},
    {"$env:localappdata", "AppData/Local"},
    {"%programdata%", "ProgramData"},
    {"$env:programdata", "ProgramData"},
    {"%userprofile%", ""},
    {"$env:userprofile", ""},
    {"$env:home", ""},
    {"${home}", ""},
    {"$home", ""},
    {"%homepath%", ""},
    {"~", ""},
};

constexpr std::string_view kShortName =
    "a Windows short (8.3) name that can hide a credential store; use the full name";
constexpr std::string_view kOnePassword = "1Password data";
constexpr std::string_view kEnvFiles = "environment files that commonly hold secrets";

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// text_norm::trim, without decoding when both ends are plain ASCII.
std::string_view trimmed(std::string_view text) {
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
  };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return text_norm::trim(text);
}

// A pattern's characters: ASCII text, the common case, is widened byte by
// byte into `stack` without decoding; other text is decoded into `heap`.
std::span<const char32_t> widen(std::string_view text, std::array<char32_t, 128>& stack,
                                std::vector<char32_t>& heap) {
  if (text.size() <= stack.size() && ascii(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) stack[i] = static_cast<unsigned char>(text[i]);
    return {stack.data(), text.size()};
  }
  heap.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    heap.push_back(c);
    i += n;
  }
  return heap;
}

// Where the search for a class's closing "]" that starts at each position
// ends (SIZE_MAX when it runs off the end), and whether it steps over a
// named class ("[:alpha:]") on the way. Worked out once from the right, so
// that a pattern of many unclosed "[" does not rescan its rest for each.
struct ClassScan {
  std::size_t close;
  bool named;
};
std::vector<ClassScan> class_scans(std::span<const char32_t> cs) {
  const std::size_t n = cs.size();
  std::vector<ClassScan> scan(n + 1, {SIZE_MAX, false});
  // The next ":]" at or after each position.
  std::vector<std::size_t> named_end(n + 1, SIZE_MAX);
  for (std::size_t m = n; m-- > 0;)
    named_end[m] = m + 1 < n && cs[m] == ':' && cs[m + 1] == ']' ? m : named_end[m + 1];
  for (std::size_t k = n; k-- > 0;) {
    if (cs[k] == '[' && k + 1 < n && cs[k + 1] == ':' && named_end[k + 2] != SIZE_MAX) {
      scan[k] = {scan[named_end[k + 2] + 2].close, true};
    } else if (cs[k] == ']') {
      scan[k] = {k, false};
    } else {
      scan[k] = scan[k + 1];
    }
  }
  return scan;
}

bool has_glob_char(std::string_view text) {
  for (char c : text)
    if (c == '*' || c == '?' || c == '[') return true;
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool tok_matches(const GlobTok& tok, char32_t c) {
  switch (tok.kind) {
    case GlobTok::Kind::Literal:
      return tok.literal == c;
    case GlobTok::Kind::AnyChar:
      return true;
    case GlobTok::Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : tok.ranges) in = in || (lo <= c && c <= hi);
      return in != tok.negated;
    }
    case GlobTok::Kind::AnyRun:
      break;
  }
  return false;
}

bool glob_match_tokens(std::span<const GlobTok> toks, std::span<const char32_t> text) {
  std::size_t t = 0, x = 0, star = SIZE_MAX, star_x = 0;
  while (x < text.size()) {
    if (t < toks.size() && toks[t].kind == GlobTok::Kind::AnyRun) {
      star = t++;
      star_x = x;
    } else if (t < toks.size() && tok_matches(toks[t], text[x])) {
      ++t;
      ++x;
    } else if (star != SIZE_MAX) {
      t = star + 1;
      x = ++star_x;
    } else {
      return false;
    }
  }
  while (t < toks.size() && toks[t].kind == GlobTok::Kind::AnyRun) ++t;
  return t == toks.size();
}

// The tables' names looked up at once instead of row by row: for each name,
// the places it is a part of, in table order, and the file name row it is,
// if any. An open-addressed table small enough to stay in cache, so a
// component that names nothing costs a hash of its bytes and a probe or
// two. Built on first use; read-only after.
class NameIndex {
 public:
  struct Entry {
    std::string_view name;
    // Rows of kLocations whose part k is the name, for each k.
    std::array<std::vector<std::uint8_t>, 3> places;
    int file = -1;  // its row of kFileNames
  };

  NameIndex() {
    for (std::size_t r = 0; r < std::size(kLocations); ++r)
      for (std::size_t k = 0; k < kLocations[r].count; ++k)
        add(kLocations[r].parts[k]).places[k].push_back(static_cast<std::uint8_t>(r));
    for (std::size_t r = 0; r < std::size(kFileNames); ++r) {
      Entry& entry = add(kFileNames[r].name);
      if (entry.file < 0) entry.file = static_cast<int>(r);
    }
  }

  const Entry* find(std::string_view name) const {
    if (name.empty() || name.size() > longest_) return nullptr;
    for (std::size_t i = hash(name) & kMask;; i = (i + 1) & kMask) {
      const int at = slots_[i];
      if (at < 0) return nullptr;
      if (entries_[static_cast<std::size_t>(at)].name == name)
        return &entries_[static_cast<std::size_t>(at)];
    }
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // over twice the names
  static constexpr std::size_t kMask = kSlots - 1;

  // FNV-1a: the names are short.
  static std::uint64_t hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h ^ (h >> 29);
  }

  Entry& add(std::string_view name) {
    longest_ = std::max(longest_, name.size());
    std::size_t i = hash(name) & kMask;
    for (; slots_[i] >= 0; i = (i + 1) & kMask)
      if (entries_[static_cast<std::size_t>(slots_[i])].name == name)
        return entries_[static_cast<std::size_t>(slots_[i])];
    slots_[i] = static_cast<int>(entries_.size());
    return entries_.emplace_back(Entry{name, {}, -1});
  }

  std::vector<Entry> entries_;
  std::array<int, kSlots> slots_ = [] {
    std::array<int, kSlots> empty{};
    empty.fill(-1);
    return empty;
  }();
  std::size_t longest_ = 0;
};
static_assert(std::size(kLocations) < 256);
static_assert(std::size(kLocations) * 3 + std::size(kFileNames) < 1024 / 2);

const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

// A path cut into its components as components() cuts it, held as views
// into one lower-cased copy; a path of ordinary length takes no heap memory.
// Not copyable: the views point into it.
class SplitPath {
 public:
  explicit SplitPath(std::string_view path) {
    const std::string_view whole = trimmed(path);
    // Lower-cased (ASCII in the same pass), then "\ " read as an escaped
    // space and any other backslash as a separator.
    std::string lowered;
    const std::string_view low = ascii(whole) ? whole : (lowered = text_norm::to_lower(whole));
    text_.resize(low.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < low.size(); ++i) {
      char c = low[i];
      if (c == '\\' && i + 1 < low.size() && low[i + 1] == ' ') {
        c = ' ';
        ++i;
      } else if (c == '\\') {
        c = '/';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      text_[out++] = c;
    }
    text_.resize(out);
    std::string_view rest = text_;
    while (true) {
      std::size_t cut = rest.find('/');
      std::string_view piece = trimmed(rest.substr(0, cut));
      if (piece == "..") {
        if (!comps_.empty()) comps_.pop_back();
      } else if (!piece.empty() && piece != ".") {
        comps_.push_back(piece);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // Counted first and removed at once: a path that repeats the prefix
    // would otherwise shift the list once per repetition.
    std::size_t drop = 0;
    while (comps_.size() - drop >= 3 && comps_[drop] == "system" && comps_[drop + 1] == "volumes" &&
           comps_[drop + 2] == "data")
      drop += 3;
    comps_.erase(comps_.begin(), comps_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  SplitPath(const SplitPath&) = delete;
  SplitPath& operator=(const SplitPath&) = delete;

  std::span<const std::string_view> comps() const { return comps_; }
  std::pmr::memory_resource* arena() { return &arena_; }

 private:
  std::array<std::byte, 1024> storage_;
  std::pmr::monotonic_buffer_resource arena_{storage_.data(), storage_.size()};
  std::pmr::string text_{&arena_};
  std::pmr::vector<std::string_view> comps_{&arena_};
};

// A path component read once as a pattern, so that matching it against
// every name of the tables costs the names, not a fresh reading of the
// component per name: a line of long patterns is read in proportion to its
// length.
struct Component {
  std::string_view text;
  bool globbed = false;
  std::pmr::vector<GlobTok> toks;  // runs of "*" kept as one: they match the same
  std::size_t fixed = 0;           // tokens that each take exactly one character
  bool any_run = false;
  int concrete = 0;  // literals and non-negated classes
  // Literal tokens that open and close the pattern: a name that does not
  // begin and end with them is turned down before any matching.
  std::size_t lead = 0, trail = 0;
  // The tables' entry for a plain component, looked up once.
  const NameIndex::Entry* entry = nullptr;

  // `arena` holds the tokens of a pattern; it must outlive the component.
  Component(std::string_view c, std::pmr::memory_resource* arena)
      : text(c), globbed(has_glob_char(c)), toks(arena) {
    if (!globbed) {
      entry = name_index().find(c);
      return;
    }
    std::array<char32_t, 128> stack;
    std::vector<char32_t> heap;
    tokens_of(widen(c, stack, heap), toks);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      GlobTok& t = toks[i];
      if (t.kind == GlobTok::Kind::AnyRun) {
        any_run = true;
        if (kept > 0 && toks[kept - 1].kind == GlobTok::Kind::AnyRun) continue;
      } else {
        ++fixed;
      }
      if (t.kind == GlobTok::Kind::Literal ||
          (t.kind == GlobTok::Kind::Class && !t.negated && !t.ranges.empty()))
        ++concrete;
      if (kept != i) toks[kept] = std::move(t);
      ++kept;
    }
    toks.resize(kept);
    while (lead < toks.size() && toks[lead].kind == GlobTok::Kind::Literal) ++lead;
    while (trail < toks.size() - lead &&
           toks[toks.size() - 1 - trail].kind == GlobTok::Kind::Literal)
      ++trail;
  }

  // Appends the tokens of a pattern's characters to `toks`.
  template <class Toks>
  static void tokens_of(std::span<const char32_t> cs, Toks& toks);

  // The longest ASCII name matched from a buffer on the stack.
  static constexpr std::size_t kShortAscii = 128;

  // glob_match(text, name) for a globbed component; text == name otherwise.
  bool matches(std::string_view name) const {
    if (!globbed) return text == name;
    // A name shorter than the characters the pattern must take cannot
    // match (a name has at most as many characters as bytes).
    if (name.size() < fixed) return false;
    if (ascii(name) && name.size() <= kShortAscii) return matches_ascii(name);
    return matches_wide(name);
  }
  bool matches_wide(std::string_view name) const {
    std::array<char32_t, 128> stack;
    std::vector<char32_t> heap;
    const auto chars = widen(name, stack, heap);
    if (chars.size() < fixed || (!any_run && chars.size() != fixed)) return false;
    return glob_match_tokens(toks, chars);
  }
  // comp_matches(text, name).
  bool matches_name(std::string_view name) const {
    if (text == name) return true;
    if (!globbed || concrete < 2) return false;
    return matches(name);
  }

  // The same for a name of the tables, which are ASCII: one character a
  // byte, so most names are turned down by their length or their first and
  // last bytes before any matching.
  bool matches_ascii(std::string_view name) const {
    if (!globbed) return text == name;
    if (name.size() < fixed || (!any_run && name.size() != fixed)) return false;
    // "*" alone matches every name.
    if (fixed == 0) return true;
    for (std::size_t k = 0; k < lead; ++k)
      if (toks[k].literal != static_cast<unsigned char>(name[k])) return false;
    for (std::size_t k = 0; k < trail; ++k)
      if (toks[toks.size() - 1 - k].literal !=
          static_cast<unsigned char>(name[name.size() - 1 - k]))
        return false;
    if (name.size() > kShortAscii) return matches_wide(name);
    std::array<char32_t, kShortAscii> chars;
    for (std::size_t i = 0; i < name.size(); ++i) chars[i] = static_cast<unsigned char>(name[i]);
    return glob_match_tokens(toks, std::span<const char32_t>(chars.data(), name.size()));
  }
  bool matches_name_ascii(std::string_view name) const {
    if (text == name) return true;
    if (!globbed || concrete < 2) return false;
    return matches_ascii(name);
  }
};

constexpr bool plain_ascii(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (name[i] < 0) return false;
  return true;
}

constexpr bool all_ascii_names() {
  for (std::size_t r = 0; r < std::size(kLocations); ++r)
    for (std::size_t k = 0; k < kLocations[r].count; ++k)
      if (!plain_ascii(kLocations[r].parts[k])) return false;
  for (std::size_t r = 0; r < std::size(kFileNames); ++r)
    if (!plain_ascii(kFileNames[r].name)) return false;
  return true;
}
static_assert(all_ascii_names(), "the tables' names are matched a byte a character");

template <class Toks>
void Component::tokens_of(std::span<const char32_t> cs, Toks& toks) {
  toks.reserve(toks.size() + cs.size());
  const std::size_t n = cs.size();
  // Only a "[" opens a class: without one there is nothing to scan for.
  const bool brackets = std::find(cs.begin(), cs.end(), U'[') != cs.end();
  const auto scan = brackets ? class_scans(cs) : std::vector<ClassScan>{};
  for (std::size_t i = 0; i < n;) {
    char32_t c = cs[i];
    if (c == '*') {
      toks.push_back({GlobTok::Kind::AnyRun});
      ++i;
      continue;
    }
    if (c == '?') {
      toks.push_back({GlobTok::Kind::AnyChar});
      ++i;
      continue;
    }
    if (c != '[') {
      toks.push_back({GlobTok::Kind::Literal, c});
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool negated = false;
    if (j < n && (cs[j] == '^' || cs[j] == '!')) {
      negated = true;
      ++j;
    }
    const std::size_t members = j;
    std::size_t k = j;
    if (k < n && cs[k] == ']') ++k;
    const std::size_t close = scan[k].close;
    const bool named = scan[k].named;
    if (close == SIZE_MAX) {
      toks.push_back({GlobTok::Kind::Literal, '['});
      ++i;
      continue;
    }
    GlobTok cls{GlobTok::Kind::Class};
    if (named) {
      cls.ranges.push_back({0, 0x10FFFF});
    } else {
      cls.negated = negated;
      for (std::size_t p = members; p < close;) {
        if (p + 2 < close && cs[p + 1] == '-') {
          cls.ranges.push_back({cs[p], cs[p + 2]});
          p += 3;
        } else {
          cls.ranges.push_back({cs[p], cs[p]});
          ++p;
        }
      }
    }
    toks.push_back(std::move(cls));
    i = close + 1;
  }
}

// The components of a split path, each read as a pattern once.
std::pmr::vector<Component> read_components(SplitPath& split) {
  std::pmr::vector<Component> out(split.arena());
  out.reserve(split.comps().size());
  for (std::string_view c : split.comps()) out.emplace_back(c, split.arena());
  return out;
}

// A path's folder and final name as a person reads them: trailing slashes
// and a final "." do not hide the name ("x/new/" names "new"); a final ".."
// or a bare root names nothing.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> parent_and_name(
    std::filesystem::path p) {
  while ((!p.has_filename() || p.filename() == ".") && p.has_relative_path()) p = p.parent_path();
  if (!p.has_filename() || p.filename() == ".." || !p.has_parent_path()) return std::nullopt;
  return std::pair{p.parent_path(), p.filename()};
}

std::string lossy(const std::filesystem::path& path) {
  return text::from_utf8_lossy(path.string());
}

// The 8.3 form: a "~" that is not first, followed only by digits, before
// the first dot.
bool short_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  std::size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == base.size()) return false;
  for (char c : base.substr(tilde + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool env_file(const Component& component) {
  return component.matches_name(".env") || component.text.starts_with(".env.");
}

bool browser_hint(std::string_view component) {
  if (component.size() >= 8 && component.starts_with("profile ")) return true;
  for (auto hint : kBrowserHints)
    if (contains(component, hint)) return true;
  return false;
}

// The row of kLocations a run of the components starting at `start`
// matches part by part, when it comes before `best` (the table's order
// decides between places): `best` lowered to it.
template <class Match>
void try_location(std::span<const Component> read, std::size_t start, std::size_t r,
                  std::size_t& best, Match&& match) {
  const Location& row = kLocations[r];
  if (r < best && start + row.count <= read.size() && match(read.subspan(start, row.count), row))
    best = r;
}

std::optional<std::string_view> location_holds(std::size_t best) {
  if (best == std::size(kLocations)) return std::nullopt;
  return kLocations[best].holds;
}

// Whether a component holds "1password" or "agilebits", read in one pass.
bool names_one_password(std::string_view c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '1' && c.substr(i).starts_with("1password")) return true;
    if (c[i] == 'a' && c.substr(i).starts_with("agilebits")) return true;
  }
  return false;
}

// is_sensitive_path over a path already split and read.
// Steps of `work` (when given) are taken as it goes: nothing once it runs out.
std::optional<std::string_view> sensitive_in(std::string_view path, std::span<const Component> read,
                                             MatchWork* work) {
  auto take = [work](std::uint64_t steps) { return work == nullptr || work->spend(steps); };
  if (read.empty() || !take(read.size())) return std::nullopt;
  if (contains(path, "\\") || (path.size() >= 2 && path[1] == ':')) {
    for (const auto& c : read)
      if (short_name(c.text)) return kShortName;
  }
  auto whole = [](std::span<const Component> run, const Location& row) {
    for (std::size_t k = 0; k < row.count; ++k)
      if (!run[k].matches_name_ascii(row.parts[k])) return false;
    return true;
  };
  // A plain component begins only the rows the index gives for it; a
  // pattern of two concrete characters may begin any; one of fewer, none.
  std::size_t best = std::size(kLocations);
  for (std::size_t start = 0; start < read.size(); ++start) {
    const Component& c = read[start];
    if (!c.globbed) {
      if (const auto* entry = c.entry)
        for (std::size_t r : entry->places[0]) try_location(read, start, r, best, whole);
    } else if (c.concrete >= 2) {
      if (!take(best)) return std::nullopt;
      for (std::size_t r = 0; r < best; ++r) try_location(read, start, r, best, whole);
    }
  }
  if (auto hit = location_holds(best)) return hit;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Component& c = read[i];
    if (names_one_password(c.text)) return kOnePassword;
    if (env_file(c)) {
      bool decoy = false;
      for (auto suffix : kEnvDecoys) decoy = decoy || c.text.ends_with(suffix);
      if (!decoy) return kEnvFiles;
    }
    if (!c.globbed) {
      const auto* entry = c.entry;
      if (entry != nullptr && entry->file >= 0) return kFileNames[entry->file].holds;
    } else if (c.concrete >= 2) {
      if (!take(std::size(kFileNames))) return std::nullopt;
      for (const auto& row : kFileNames)
        if (c.matches_ascii(row.name)) return row.holds;
    }
    if (c.text == "cookies") {
      for (std::size_t k = 0; k < i; ++k)
        if (browser_hint(read[k].text)) return kCookies;
    }
  }
  return std::nullopt;
}

// glob_may_reach_secret over a path already split and read. A run it
// counts holds a plain component, so each place is found from the plain
// components through the index, at every part of the place they may be.
std::optional<std::string_view> reach_in(std::span<const Component> read, MatchWork* work) {
  auto take = [work](std::uint64_t steps) { return work == nullptr || work->spend(steps); };
  if (!take(read.size())) return std::nullopt;
  auto mixed = [](std::span<const Component> run, const Location& row) {
    bool wildcard = false, literal = false;
    for (std::size_t k = 0; k < row.count; ++k) {
      if (!run[k].matches_ascii(row.parts[k])) return false;
      (run[k].globbed ? wildcard : literal) = true;
    }
    return wildcard && literal;
  };
  std::size_t best = std::size(kLocations);
  for (std::size_t at = 0; at < read.size(); ++at) {
    if (read[at].globbed) continue;
    const auto* entry = read[at].entry;
    if (entry == nullptr) continue;
    for (std::size_t k = 0; k < entry->places.size() && k <= at; ++k) {
      if (!take(entry->places[k].size())) return std::nullopt;
      for (std::size_t r : entry->places[k]) try_location(read, at - k, r, best, mixed);
    }
  }
  return location_holds(best);
}

std::optional<std::string_view> reach(std::string_view word) {
  SplitPath split(expand_search_root(word));
  return reach_in(read_components(split), nullptr);
}

// Calls `visit` with each piece of `word` (see pieces()) until it says stop.
template <class Visit>
void each_piece(std::string_view word, Visit&& visit) {
  static constexpr auto kCuts = [] {
    std::array<bool, 128> cuts{};
    for (char c : std::string_view("\"'(),;<=>[]`{} \t\n\v\f\r"))
      cuts[static_cast<unsigned char>(c)] = true;
    return cuts;
  }();
  std::size_t start = 0, i = 0;
  while (i < word.size()) {
    const auto byte = static_cast<unsigned char>(word[i]);
    bool cut;
    std::size_t n = 1;
    if (byte < 0x80) {
      cut = kCuts[byte];
    } else {
      auto [c, len] = text_norm::next_char(word, i);
      cut = text_norm::is_white_space(c);
      n = len;
    }
    if (cut) {
      if (i > start && !visit(word.substr(start, i - start))) return;
      start = i + n;
    }
    i += n;
  }
  if (word.size() > start) visit(word.substr(start));
}

}  // namespace

std::vector<std::string> components(std::string_view path) {
  SplitPath split(path);
  return {split.comps().begin(), split.comps().end()};
}

std::vector<GlobTok> glob_tokens(std::string_view pattern) {
  std::array<char32_t, 128> stack;
  std::vector<char32_t> heap;
  std::vector<GlobTok> toks;
  Component::tokens_of(widen(pattern, stack, heap), toks);
  return toks;
}

bool glob_match(std::string_view glob, std::string_view text) {
  std::array<char32_t, 128> stack;
  std::vector<char32_t> heap;
  return glob_match_tokens(glob_tokens(glob), widen(text, stack, heap));
}

bool comp_matches(std::string_view component, std::string_view name) {
  return Component(component, std::pmr::get_default_resource()).matches_name(name);
}

std::optional<std::string_view> is_sensitive_path(std::string_view path) {
  SplitPath split(path);
  return sensitive_in(path, read_components(split), nullptr);
}

std::optional<std::string_view> protected_change_target(std::string_view path) {
  auto holds = is_sensitive_path(path);
  if (!holds || *holds == kEnvFiles) return std::nullopt;
  if (*holds != kZarn) return holds;
  // A note sits below ".../com.jorvanek.zarn/subscription-cloud/knowledge";
  // with those three steps taken out, the rest of the path must hold nothing
  // either, so a sign-in file kept among the notes, or a data folder inside
  // another protected place, stays protected.
  auto comps = components(path);
  for (std::size_t i = 0; i + 3 < comps.size(); ++i) {
    if ((comps[i] != "com.jorvanek.zarn" && comps[i] != "com.jorvanek.zarn.staging") ||
        comps[i + 1] != "subscription-cloud" || comps[i + 2] != "knowledge") {
      continue;
    }
    comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i),
                comps.begin() + static_cast<std::ptrdiff_t>(i + 3));
    std::string rest;
    for (const auto& c : comps) rest += "/" + c;
    auto left = is_sensitive_path(rest);
    if (!left || *left == kEnvFiles) return std::nullopt;
    return left;
  }
  return holds;
}

std::vector<std::string> path_forms(std::string_view path) {
  std::vector<std::string> forms{std::string(path)};
  std::error_code ec;
  std::filesystem::path p{std::string(path)};
  auto canonical = std::filesystem::canonical(p, ec);
  if (!ec) {
    forms.push_back(lossy(canonical));
    return forms;
  }
  if (auto split = parent_and_name(p)) {
    auto parent = std::filesystem::canonical(split->first, ec);
    if (!ec) forms.push_back(lossy(parent / split->second));
  }
  return forms;
}

std::optional<std::string> home_dir_string() {
  auto valid = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  auto home = valid("HOME");
  if (!home) home = valid("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::string expand_search_root(std::string_view root) {
  std::string_view bare = text_norm::trim(root);
  while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '"' || bare.back() == '\'')) bare.remove_suffix(1);
  // Every form expanded begins with one of these.
  if (bare.empty() || (bare.front() != '%' && bare.front() != '$' && bare.front() != '~'))
    return std::string(bare);
  std::string lower = text_norm::to_lower(bare);
  for (const auto& row : kRootExpansions) {
    std::string_view l = lower;
    bool applies =
        l == row.prefix || (l.starts_with(row.prefix) && l.size() > row.prefix.size() &&
                            (l[row.prefix.size()] == '/' || l[row.prefix.size()] == '\\'));
    if (!applies) continue;
    std::string home = home_dir_string().value_or("~");
    std::string_view rest = bare.substr(std::min(row.prefix.size(), bare.size()));
    if (row.replacement.empty()) return home + std::string(rest);
    return home + "/" + std::string(row.replacement) + std::string(rest);
  }
  return std::string(bare);
}

std::vector<std::string_view> pieces(text::BorrowedText borrowed) {
  std::vector<std::string_view> out;
  each_piece(std::string_view(borrowed), [&out](std::string_view piece) {
    out.push_back(piece);
    return true;
  });
  return out;
}

std::optional<TokenHit> sensitive_token(std::string_view word, MatchWork* work) {
  if (auto holds = place_holds(word, work)) return TokenHit{std::string(word), *holds};
  std::optional<TokenHit> hit;
  each_piece(word, [&](std::string_view piece) {
    // A word nothing cuts is its own only piece, tested above.
    if (piece.size() == word.size() || (work != nullptr && work->spent())) return false;
    if (auto holds = place_holds(piece, work)) {
      hit = TokenHit{std::string(piece), *holds};
      return false;
    }
    return true;
  });
  return hit;
}

std::optional<std::string_view> place_holds(std::string_view text, MatchWork* work) {
  SplitPath split(text);
  const auto read = read_components(split);
  if (auto holds = sensitive_in(text, read, work)) return holds;
  if (!has_glob_char(text)) return std::nullopt;
  // expand_search_root leaves a text alone unless it strips quotes or
  // expands a home form, each of which starts or ends it with one of these.
  const std::string_view bare = text_norm::trim(text);
  auto marks = [](char c) { return c == '"' || c == '\'' || c == '%' || c == '$' || c == '~'; };
  if (bare.empty() || (!marks(bare.front()) && !marks(bare.back()))) return reach_in(read, work);
  const std::string expanded = expand_search_root(text);
  if (expanded == bare) return reach_in(read, work);
  SplitPath other(expanded);
  return reach_in(read_components(other), work);
}

std::optional<std::string_view> glob_may_reach_secret(std::string_view word) {
  if (!has_glob_char(word)) return std::nullopt;
  return reach(word);
}

std::optional<TreeHit> tree_sensitive(std::string_view dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::path, int>> stack{{fs::path(std::string(dir)), 0}};
  int budget = 20000;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (budget == 0) return std::nullopt;
      --budget;
      std::string text = lossy(it->path());
      if (auto h = is_sensitive_path(text)) return TreeHit{text, *h};
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (depth < 6 && !type_ec && status.type() == fs::file_type::directory)
        stack.push_back({it->path(), depth + 1});
    }
  }
  return std::nullopt;
}

}  // namespace zarn::tools::sensitive
