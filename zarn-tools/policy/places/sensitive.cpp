#include "zarn-tools/policy/places/sensitive.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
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

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Where the search for a class's closing "]" that starts at each position
// ends (SIZE_MAX when it runs off the end), and whether it steps over a
// named class ("[:alpha:]") on the way. Worked out once from the right, so
// that a pattern of many unclosed "[" does not rescan its rest for each.
struct ClassScan {
  std::size_t close;
  bool named;
};
std::vector<ClassScan> class_scans(const std::vector<char32_t>& cs) {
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
  return text.find_first_of("*?[") != std::string_view::npos;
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

bool glob_match_tokens(const std::vector<GlobTok>& toks, std::span<const char32_t> text) {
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

// A path component read once as a pattern, so that matching it against
// every name of the tables costs the names, not a fresh reading of the
// component per name: a line of long patterns is read in proportion to its
// length.
struct Component {
  std::string_view text;
  bool globbed = false;
  std::vector<GlobTok> toks;  // runs of "*" kept as one: they match the same
  std::size_t fixed = 0;      // tokens that each take exactly one character
  bool any_run = false;
  int concrete = 0;  // literals and non-negated classes

  explicit Component(std::string_view c) : text(c), globbed(has_glob_char(c)) {
    if (!globbed) return;
    for (auto& t : glob_tokens(c)) {
      if (t.kind == GlobTok::Kind::AnyRun) {
        any_run = true;
        if (!toks.empty() && toks.back().kind == GlobTok::Kind::AnyRun) continue;
      } else {
        ++fixed;
      }
      if (t.kind == GlobTok::Kind::Literal ||
          (t.kind == GlobTok::Kind::Class && !t.negated && !t.ranges.empty()))
        ++concrete;
      toks.push_back(std::move(t));
    }
  }

  // glob_match(text, name) for a globbed component; text == name otherwise.
  bool matches(std::string_view name) const {
    if (!globbed) return text == name;
    // A name shorter than the characters the pattern must take, or of
    // another length when it has no run, cannot match (a name has at most
    // as many characters as bytes).
    if (name.size() < fixed) return false;
    // The tables' names are short: decoded on the stack, not the heap.
    std::array<char32_t, 64> stack{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size() && n < stack.size(); ++n) {
      auto [c, len] = text_norm::next_char(name, i);
      stack[n] = c;
      i += len;
    }
    if (n == stack.size()) {
      const auto chars = decode(name);
      if (chars.size() < fixed || (!any_run && chars.size() != fixed)) return false;
      return glob_match_tokens(toks, chars);
    }
    if (n < fixed || (!any_run && n != fixed)) return false;
    return glob_match_tokens(toks, std::span<const char32_t>(stack.data(), n));
  }
  // comp_matches(text, name).
  bool matches_name(std::string_view name) const {
    if (text == name) return true;
    if (!globbed || concrete < 2) return false;
    return matches(name);
  }
};

std::vector<Component> read_components(const std::vector<std::string>& comps) {
  std::vector<Component> out;
  out.reserve(comps.size());
  for (const auto& c : comps) out.emplace_back(c);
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

bool env_file(std::string_view component) {
  return component == ".env" || comp_matches(component, ".env") ||
         (component.starts_with(".env.") && component.size() >= 5);
}

bool browser_hint(std::string_view component) {
  if (component.size() >= 8 && component.starts_with("profile ")) return true;
  for (auto hint : kBrowserHints)
    if (contains(component, hint)) return true;
  return false;
}

template <class Compare>
std::optional<std::string_view> match_locations(const std::vector<std::string>& comps,
                                                Compare&& compare) {
  for (const auto& row : kLocations) {
    if (row.count > comps.size()) continue;
    for (std::size_t start = 0; start + row.count <= comps.size(); ++start) {
      if (compare(comps, start, row)) return row.holds;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> components(std::string_view path) {
  std::string text = text_norm::to_lower(text_norm::trim(path));
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      unified.push_back(' ');
      ++i;
    } else {
      unified.push_back(text[i] == '\\' ? '/' : text[i]);
    }
  }
  std::vector<std::string> out;
  std::string_view rest = unified;
  while (true) {
    std::size_t cut = rest.find('/');
    std::string_view piece = text_norm::trim(rest.substr(0, cut));
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.emplace_back(piece);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Counted first and removed at once: a path that repeats the prefix
  // would otherwise shift the list once per repetition.
  std::size_t drop = 0;
  while (out.size() - drop >= 3 && out[drop] == "system" && out[drop + 1] == "volumes" &&
         out[drop + 2] == "data")
    drop += 3;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  return out;
}

std::vector<GlobTok> glob_tokens(std::string_view pattern) {
  std::vector<char32_t> cs = decode(pattern);
  std::vector<GlobTok> toks;
  const std::size_t n = cs.size();
  auto scan = class_scans(cs);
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
  return toks;
}

bool glob_match(std::string_view glob, std::string_view text) {
  return glob_match_tokens(glob_tokens(glob), decode(text));
}

bool comp_matches(std::string_view component, std::string_view name) {
  if (component == name) return true;
  if (!has_glob_char(component)) return false;
  auto toks = glob_tokens(component);
  int concrete = 0;
  for (const auto& t : toks)
    if (t.kind == GlobTok::Kind::Literal ||
        (t.kind == GlobTok::Kind::Class && !t.negated && !t.ranges.empty()))
      ++concrete;
  if (concrete < 2) return false;
  return glob_match_tokens(toks, decode(name));
}

std::optional<std::string_view> is_sensitive_path(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  if (contains(path, "\\") || (path.size() >= 2 && path[1] == ':')) {
    for (const auto& c : comps)
      if (short_name(c)) return kShortName;
  }
  // Each component is read as a pattern once, not once per table row.
  const std::vector<Component> read = read_components(comps);
  auto matches = [&](std::size_t i, std::string_view name) { return read[i].matches_name(name); };
  auto hit = match_locations(comps, [&](const auto&, std::size_t start, const Location& row) {
    for (std::size_t k = 0; k < row.count; ++k)
      if (!matches(start + k, row.parts[k])) return false;
    return true;
  });
  if (hit) return hit;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    if (contains(c, "1password") || contains(c, "agilebits")) return kOnePassword;
    if (env_file(c)) {
      bool decoy = false;
      for (auto suffix : kEnvDecoys) decoy = decoy || std::string_view(c).ends_with(suffix);
      if (!decoy) return kEnvFiles;
    }
    for (const auto& row : kFileNames)
      if (matches(i, row.name)) return row.holds;
    if (c == "cookies") {
      for (std::size_t k = 0; k < i; ++k)
        if (browser_hint(comps[k])) return kCookies;
    }
  }
  return std::nullopt;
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
  std::string lower = text_norm::to_lower(bare);
  std::string home = home_dir_string().value_or("~");
  for (const auto& row : kRootExpansions) {
    std::string_view l = lower;
    bool applies =
        l == row.prefix || (l.starts_with(row.prefix) && l.size() > row.prefix.size() &&
                            (l[row.prefix.size()] == '/' || l[row.prefix.size()] == '\\'));
    if (!applies) continue;
    std::string_view rest = bare.substr(std::min(row.prefix.size(), bare.size()));
    if (row.replacement.empty()) return home + std::string(rest);
    return home + "/" + std::string(row.replacement) + std::string(rest);
  }
  return std::string(bare);
}

std::vector<std::string_view> pieces(text::BorrowedText borrowed) {
  const std::string_view word = borrowed;
  static constexpr std::string_view kCuts = "\"'(),;<=>[]`{}";
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < word.size()) {
    auto [c, n] = text_norm::next_char(word, i);
    bool cut = text_norm::is_white_space(c) ||
               (c < 0x80 && kCuts.find(static_cast<char>(c)) != std::string_view::npos);
    if (cut) {
      if (i > start) out.push_back(word.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (word.size() > start) out.push_back(word.substr(start));
  return out;
}

std::optional<TokenHit> sensitive_token(std::string_view word) {
  auto test = [](std::string_view w) -> std::optional<std::string_view> {
    if (auto h = is_sensitive_path(w)) return h;
    return glob_may_reach_secret(w);
  };
  if (auto h = test(word)) return TokenHit{std::string(word), *h};
  for (auto piece : pieces(word))
    if (auto h = test(piece)) return TokenHit{std::string(piece), *h};
  return std::nullopt;
}

std::optional<std::string_view> glob_may_reach_secret(std::string_view word) {
  if (!has_glob_char(word)) return std::nullopt;
  auto comps = components(expand_search_root(word));
  const std::vector<Component> read = read_components(comps);
  return match_locations(comps, [&read](const auto&, std::size_t start, const Location& row) {
    bool wildcard = false, literal = false;
    for (std::size_t k = 0; k < row.count; ++k) {
      const Component& c = read[start + k];
      if (!c.matches(row.parts[k])) return false;
      (c.globbed ? wildcard : literal) = true;
    }
    return wildcard && literal;
  });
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
