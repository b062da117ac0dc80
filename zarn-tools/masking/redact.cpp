#include "zarn-tools/masking/redact.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zarn-tools/text/regex.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::redact {
namespace {

using regex::Found;
using regex::Matcher;
using regex::Regex;

constexpr std::string_view kMask = "[REDACTED]";

// The groups of one match, copied out of the matcher so that a replacer may
// run searches of its own.
struct Groups {
  std::size_t start = 0, end = 0;
  std::array<std::string_view, 5> g{};  // g[0] is the whole match
  std::string_view after;               // the text after the match
};

using ReplaceFn = std::string (*)(const Groups&);
using KeepFn = bool (*)(const Groups&);

// A literal that every match of a rule contains, found by one cheap pass
// over the text before any pattern runs.
struct Literal {
  std::string_view text;
  bool ignore_case;
};

// How far before a literal a match can start: over a run of the listed
// ASCII characters, and over any non-ASCII byte when `high` is set. Empty:
// the match starts at the literal.
struct WalkBack {
  std::string_view chars;
  bool high = false;
};

struct RuleSpec {
  std::string_view pattern;
  std::string_view label;  // label rule when not empty
  ReplaceFn replace = nullptr;
  KeepFn keep = nullptr;
  std::vector<Literal> literals;
  WalkBack walk_back;
};

// ---- value tests -----------------------------------------------------------

constexpr std::array<std::string_view, 27> kSafeWords = {
    "*",      "-",      "0",       "1",        "x",        "no",      "on",
    "**",     "nil",    "yes",     "off",      "***",      "n/a",     "none",
    "null",   "true",   "false",   "unset",    "(none)",   "<none>",  "(null)",
    "prompt", "hidden", "enabled", "disabled", "required", "optional"};

constexpr std::array<std::string_view, 4> kPasswordWords = {"password", "passwd", "passphrase",
                                                            "pwd"};

constexpr std::array<std::string_view, 26> kSettingWords = {
    "policy",     "authentication", "auth",    "length",  "age",      "expir", "required",
    "complexity", "history",        "reset",   "change",  "prompt",   "min",   "max",
    "never",      "enabled",        "setting", "last",    "type",     "mode",  "flag",
    "check",      "count",          "attempt", "lockout", "threshold"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

bool safe_value(std::string_view value) {
  std::string v = text_norm::to_lower(strip_quotes(text_norm::trim(value)));
  if (v.empty()) return true;
  if (v.size() >= 10 && v.starts_with("[redacted") && v.ends_with("]") &&
      v.find('[', 1) == std::string::npos)
    return true;
  // The secret writer's line template stands where the secret will go; the
  // value itself never appears in a text that is masked.
  if (v == "{{value}}") return true;
  return std::find(kSafeWords.begin(), kSafeWords.end(), v) != kSafeWords.end();
}

bool short_plain_value(std::string_view v) {
  if (v.size() > 5) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Names such as PasswordMinLength or password_policy describe a setting
// about passwords, not a password.
bool password_setting_name(std::string_view name) {
  std::string lower = text_norm::to_lower(name);
  std::size_t end = 0;
  bool found = false;
  for (auto word : kPasswordWords) {
    auto at = lower.rfind(word);
    if (at == std::string::npos) continue;
    found = true;
    end = std::max(end, at + word.size());
  }
  if (!found) return false;
  while (end < lower.size() && (lower[end] == '-' || lower[end] == '.' || lower[end] == '_')) ++end;
  std::string_view rest = std::string_view(lower).substr(end);
  return std::any_of(kSettingWords.begin(), kSettingWords.end(),
                     [&](std::string_view w) { return rest.starts_with(w); });
}

// The rules' white space is Unicode White_Space. PCRE2's \s also takes
// U+180E, which Unicode stopped counting as a space: a secret holding it
// would end early at \S or [^\s...] and the rest would stay in clear. So
// every \s and \S of a rule is spelt out as the White_Space set.
constexpr std::string_view kWhiteSpaceSet =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string with_unicode_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        if (!in_class) out.push_back('[');
        out.append(kWhiteSpaceSet);
        if (!in_class) out.push_back(']');
      } else if (e == 'S' && !in_class) {
        out.append("[^").append(kWhiteSpaceSet).push_back(']');
      } else if (e == 'S') {
        // No class can hold "not white space" as a member list; no rule needs it.
        std::fprintf(stderr, "\\S inside a class: %.*s\n", static_cast<int>(pattern.size()),
                     pattern.data());
        std::abort();
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    out.push_back(c);
    if (!in_class && c == '[') {
      in_class = true;
      // "^" negates, and a "]" first in a class is a member, not its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

const Regex& option_start() {
  static const Regex re(
      with_unicode_white_space(R"re(\s+(?:--?[A-Za-z]|[A-Za-z][A-Za-z0-9_\-]*=))re"),
      "valid regex");
  return re;
}

// `next` is the text after the value: a password value stops at a
// backslash, so the backslash of a drive path (C:\Users) lies just past it.
bool path_like(std::string_view v, std::string_view next) {
  if (v.starts_with("/") || v.starts_with("~") || v.starts_with("./") || v.starts_with(".."))
    return true;
  // The colon is the second character, not byte: the first may be non-ASCII.
  std::size_t colon = v.empty() ? 0 : text_norm::next_char(v, 0).len;
  if (colon == 0 || colon >= v.size() || v[colon] != ':') return false;
  char third = colon + 1 < v.size() ? v[colon + 1] : (next.empty() ? '\0' : next[0]);
  return third == '/' || third == '\\';
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

std::string unchanged(const Groups& m) { return std::string(m.g[0]); }

std::string password_value(const Groups& m) {
  std::string_view name = m.g[1], value = m.g[3];
  std::string_view proper = value;
  auto& matcher = Matcher::for_this_thread();
  if (matcher.find(option_start(), value, 0) == Found::Match)
    proper = value.substr(0, matcher.start(0));
  proper = text_norm::trim_end(proper);
  if (proper.empty() || safe_value(proper) || password_setting_name(name)) return unchanged(m);
  std::string_view next = proper.size() == value.size() ? m.after : value.substr(proper.size());
  if (text_norm::to_lower(name).ends_with("pwd") && path_like(proper, next)) return unchanged(m);
  return joined({name, m.g[2], kMask, value.substr(proper.size())});
}

std::string quoted_secret(const Groups& m) {
  if (short_plain_value(m.g[3]) || safe_value(m.g[3]) || password_setting_name(m.g[1]))
    return unchanged(m);
  return joined({m.g[1], m.g[2], kMask, m.g[4]});
}

std::string xml_secret(const Groups& m) {
  std::string_view v = text_norm::trim(m.g[2]);
  if (safe_value(v) && v != "x" && v != "X") return unchanged(m);
  return joined({m.g[1], kMask, m.g[3]});
}

std::string json_quoted_mask(const Groups& m) {
  if (short_plain_value(m.g[2]) || safe_value(m.g[2])) return unchanged(m);
  return joined({m.g[1], kMask, m.g[3]});
}

std::string putty_private_lines(const Groups& m) { return joined({m.g[1], kMask, m.g[3]}); }

bool keep_psk(const Groups& m) { return safe_value(text_norm::trim(m.g[3])); }

bool keep_registry(const Groups& m) {
  return safe_value(m.g[3]) || contains(text_norm::to_lower(m.g[1]), "keyboard");
}

bool keep_name_value(const Groups& m) {
  std::string name = text_norm::to_lower(m.g[1]);
  if (contains(name, "keyboard") || contains(name, "keymap") || contains(name, "keyword"))
    return true;
  if (contains(name, "pass") || contains(name, "token") || contains(name, "secret") ||
      contains(name, "key"))
    return safe_value(m.g[3]);
  std::string_view rest = name;
  while (true) {
    auto cut = rest.find_first_of("_-");
    if (rest.substr(0, cut) == "pw") return safe_value(m.g[3]);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return true;
}

// ---- the rule table --------------------------------------------------------

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
constexpr std::string_view kWhite = " \t\n\v\f\r";

// Every begin or end marker line of a PEM or OpenPGP private key.
constexpr std::string_view kHeader = R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)re";
constexpr std::string_view kFooter = R"re(-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)re";

const std::vector<Literal> kSecretWords = {
    {"pass", true}, {"secret", true}, {"token", true}, {"key", true}, {"credential", true}};

std::vector<RuleSpec> rule_specs() {
  const std::string_view ci_name = kNameChars;
  std::vector<RuleSpec> r;
  // 1: complete private-key blocks; matched by `complete_blocks`, not by this pattern.
  r.push_back({kHeader, "PRIVATE KEY", nullptr, nullptr, {{"-----BEGIN ", false}}, {}});
  // 2
  r.push_back({R"re(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})re",
               "JWT",
               nullptr,
               nullptr,
               {{"eyJ", false}},
               {}});
  // 3
  r.push_back(
      {R"re((?i)([A-Za-z0-9_\-.]*(?:refresh_?token|id_?token|access_?token|client_?secret|api_?key|private_?key|secret|token))(\\?["']?\s*[:=]\s*\\?["']?)([A-Za-z0-9/+=_.~\-]{16,}))re",
       {},
       nullptr,
       nullptr,
       {{"token", true}, {"secret", true}, {"key", true}},
       {ci_name}});
  // 4
  r.push_back(
      {R"re((?i)(\bkey)(\\?["']?\s*[:=]\s*\\?["']?)([A-Fa-f0-9]{32,}|[A-Za-z0-9/+]{40,}={0,2}))re",
       {},
       nullptr,
       nullptr,
       {{"key", true}},
       {}});
  // 5
  r.push_back({R"re(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA)[A-Z0-9]{16}\b)re",
               "AWS KEY ID",
               nullptr,
               nullptr,
               {{"AKIA", false},
                {"ASIA", false},
                {"AGPA", false},
                {"AIDA", false},
                {"AROA", false},
                {"ANPA", false}},
               {}});
  // 6
  r.push_back(
      {R"re((?i)\b((?:aws_)?(?:secret_access_key|session_token))(\\?["']?\s*[:=]\s*\\?["']?)([A-Za-z0-9/+=_\-]{8,}))re",
       {},
       nullptr,
       nullptr,
       {{"secret_access_key", true}, {"session_token", true}},
       {ci_name}});
  // 7
  r.push_back(
      {R"re(\bsk-[A-Za-z0-9_\-]{16,})re", "API KEY", nullptr, nullptr, {{"sk-", false}}, {}});
  // 8
  r.push_back({R"re(\b[rs]k_(?:live|test)_[A-Za-z0-9]{8,})re",
               "API KEY",
               nullptr,
               nullptr,
               {{"sk_live_", false}, {"sk_test_", false}, {"rk_live_", false}, {"rk_test_", false}},
               {}});
  // 9
  r.push_back(
      {R"re(\bAIza[A-Za-z0-9_\-]{35}\b)re", "API KEY", nullptr, nullptr, {{"AIza", false}}, {}});
  // 10
  r.push_back(
      {R"re(\bxox[bpars]-[A-Za-z0-9\-]{10,})re", "TOKEN", nullptr, nullptr, {{"xox", false}}, {}});
  // 11
  r.push_back(
      {R"re(\bgh[pousr]_[A-Za-z0-9]{30,})re",
       "GITHUB TOKEN",
       nullptr,
       nullptr,
       {{"ghp_", false}, {"gho_", false}, {"ghu_", false}, {"ghs_", false}, {"ghr_", false}},
       {}});
  // 12
  r.push_back({R"re(\bgithub_pat_[A-Za-z0-9_]{20,})re",
               "GITHUB TOKEN",
               nullptr,
               nullptr,
               {{"github_pat_", false}},
               {}});
  // 13
  r.push_back({R"re((?i)\b(bearer)(\s+)([A-Za-z0-9\-._~+/]{16,}=*))re",
               {},
               nullptr,
               nullptr,
               {{"bearer", true}},
               {}});
  // 14
  r.push_back(
      {R"re((?i)([A-Za-z0-9_\-.]*(?:password|passwd|pwd|passphrase)\w*)(\\?["']?[ \t]*[:=][ \t]*\\?["']?)([^\r\n"'\\,;&]+))re",
       {},
       password_value,
       nullptr,
       {{"pass", true}, {"pwd", true}},
       {ci_name}});
  // 15
  r.push_back(
      {R"re((?i)(\b[A-Za-z0-9_\-.]*(?:password|passwd|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|credentials?)["']?\s*[:=]\s*)(["'])((?:[^"'\\\r\n]|\\.)*)(["']))re",
       {},
       quoted_secret,
       nullptr,
       kSecretWords,
       {ci_name}});
  // 16
  r.push_back(
      {R"re((?i)(<(?:[A-Za-z0-9_.\-]+:)?[A-Za-z0-9_.\-]*(?:password|passwd|passphrase|secret|apikey|api_key|token|pwd)(?:\s[^>]*)?>)([^<]+)(</))re",
       {},
       xml_secret,
       nullptr,
       {{"pass", true}, {"secret", true}, {"key", true}, {"token", true}, {"pwd", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-:<"}});
  // 17
  r.push_back(
      {R"re((?is)(<(?:[A-Za-z0-9_.\-]+:)?[A-Za-z0-9_.\-]*password(?:\s[^>]*)?>\s*<Value>)([^<]*)(</Value>))re",
       {},
       xml_secret,
       nullptr,
       {{"password", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-:<"}});
  // 18
  r.push_back(
      {R"re((?i)(\b(?:key|name)\s*=\s*["'][A-Za-z0-9_.\-]*(?:password|passwd|passphrase|secret|token|apikey|api_key|pwd)["']\s+value\s*=\s*["'])([^"']*)(["']))re",
       {},
       xml_secret,
       nullptr,
       {{"key", true}, {"name", true}},
       {}});
  // 19
  r.push_back({R"re((?i)("(?:auth|identitytoken|registrytoken)"\s*:\s*")((?:[^"\\]|\\.)*)("))re",
               {},
               json_quoted_mask,
               nullptr,
               {{"\"auth\"", true}, {"\"identitytoken\"", true}, {"\"registrytoken\"", true}},
               {}});
  // 20
  r.push_back(
      {R"re((?i)(\b(?:wpa_?)?psk|pre-?shared-?key)(\\?["']?[ \t]*[:=][ \t]*\\?["']?)([^"'\\\r\n;]+))re",
       {},
       nullptr,
       keep_psk,
       {{"psk", true}, {"shared", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-"}});
  // 21
  r.push_back(
      {R"re((?i)(\b(?:mysql\w*|mariadb\w*)\b[^\r\n|;&]*?\s(?-i:-p))()([^\s'"\-][^\s'"]*))re",
       {},
       nullptr,
       nullptr,
       {{"mysql", true}, {"mariadb", true}},
       {}});
  // 22
  r.push_back(
      {R"re((?i)(\bcurl\b[^\r\n|;&]*?\s(?:-u|--user|--proxy-user)[ =]+['"]?[^\s:'"]+:)()([^\s'"]+))re",
       {},
       nullptr,
       nullptr,
       {{"curl", true}},
       {}});
  // 23
  r.push_back(
      {R"re((?i)([A-Za-z0-9_]*(?:api[_-]?key|client[_-]?secret|access[_-]?token|auth[_-]?token|secret[_-]?key))(\\?["']?\s*[:=]\s*\\?["']?)([A-Za-z0-9/+=_.\-]{16,}))re",
       {},
       nullptr,
       nullptr,
       {{"key", true}, {"secret", true}, {"token", true}},
       {ci_name}});
  // 24
  r.push_back({R"re((?i)\b[a-z][a-z0-9+.\-]*://[^\s/@:'"<>]+:[^\s/@'"<>]+@)re",
               "URL CREDENTIALS",
               nullptr,
               nullptr,
               {{"://", false}},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+.-"}});
  // 25
  r.push_back(
      {R"re((?i)\b(authorization|proxy-authorization)(["']?\s*[:=]\s*["']?(?:basic|bearer|token|digest|negotiate|ntlm)\s+)([^\s'",;]+))re",
       {},
       nullptr,
       nullptr,
       {{"authorization", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"}});
  // 26
  r.push_back({R"re((?im)^(\s*(?:set-)?cookie)(\s*:\s*)([^\r\n]+))re",
               {},
               nullptr,
               nullptr,
               {{"cookie", true}},
               {" \t\n\v\f\rSETset-", true}});
  // 27
  r.push_back({R"re((?i)(\blogin\s+\S+\s+password)(\s+)(\S+))re",
               {},
               nullptr,
               nullptr,
               {{"login", true}},
               {}});
  // 28
  r.push_back({R"re((?im)(^\s*password)([ \t]+)(\S+)[ \t]*$)re",
               {},
               nullptr,
               nullptr,
               {{"password", true}},
               {kWhite, true}});
  // 29
  r.push_back(
      {R"re(\bwhsec_[A-Za-z0-9]{16,})re", "TOKEN", nullptr, nullptr, {{"whsec_", false}}, {}});
  // 30
  r.push_back(
      {R"re(\bxapp-[A-Za-z0-9\-]{10,})re", "TOKEN", nullptr, nullptr, {{"xapp-", false}}, {}});
  // 31
  r.push_back(
      {R"re(\bya29\.[A-Za-z0-9_\-]{20,})re", "TOKEN", nullptr, nullptr, {{"ya29.", false}}, {}});
  // 32
  r.push_back({R"re(\bnpm_[A-Za-z0-9]{30,})re", "TOKEN", nullptr, nullptr, {{"npm_", false}}, {}});
  // 33
  r.push_back(
      {R"re(\bpypi-[A-Za-z0-9_\-]{20,})re", "TOKEN", nullptr, nullptr, {{"pypi-", false}}, {}});
  // 34
  r.push_back({R"re(\bhf_[A-Za-z0-9]{30,})re", "TOKEN", nullptr, nullptr, {{"hf_", false}}, {}});
  // 35
  r.push_back(
      {R"re(\bglpat-[A-Za-z0-9_\-]{15,})re", "TOKEN", nullptr, nullptr, {{"glpat-", false}}, {}});
  // 36
  r.push_back({R"re(https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9/_\-]+)re",
               "SLACK WEBHOOK",
               nullptr,
               nullptr,
               {{"https://hooks.slack.com/", false}},
               {}});
  // 37
  r.push_back(
      {R"re((?i)\b(AccountKey|SharedAccessKey|SharedAccessSignature)(\s*=\s*)([^;\s"']+))re",
       {},
       nullptr,
       nullptr,
       {{"accountkey", true}, {"sharedaccess", true}},
       {}});
  // 38
  r.push_back(
      {R"re((?i)("?\b(?:SecretAccessKey|SessionToken|SecretKey|ClientSecret)"?)(\s*[:=]\s*"?)([A-Za-z0-9/+=_\-.]{8,}))re",
       {},
       nullptr,
       nullptr,
       {{"secretaccesskey", true},
        {"sessiontoken", true},
        {"secretkey", true},
        {"clientsecret", true}},
       {"\""}});
  // 39
  r.push_back({R"re((?s)(Private-Lines:\s*\d+\r?\n)(.*?)(\r?\nPrivate-MAC:|\z))re",
               {},
               putty_private_lines,
               nullptr,
               {{"Private-Lines:", false}},
               {}});
  // 40
  r.push_back({R"re((?im)^(\s*Key Content\s*)(:\s*)(.+?)\s*$)re",
               {},
               nullptr,
               nullptr,
               {{"key content", true}},
               {kWhite, true}});
  // 41
  r.push_back(
      {R"re((?i)("[A-Za-z0-9_\-.]*(?:password|passwd|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|credentials?|authorization)"\s*:\s*")((?:[^"\\]|\\.)*)("))re",
       {},
       json_quoted_mask,
       nullptr,
       {{"pass", true},
        {"secret", true},
        {"token", true},
        {"key", true},
        {"credential", true},
        {"authorization", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-\""}});
  // 42
  r.push_back(
      {R"re((?i)(\\"[A-Za-z0-9_\-.]*(?:password|passwd|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|credentials?|authorization)\\"\s*:\s*\\")((?:[^"\\]|\\[^"])*)(\\"))re",
       {},
       json_quoted_mask,
       nullptr,
       {{"pass", true},
        {"secret", true},
        {"token", true},
        {"key", true},
        {"credential", true},
        {"authorization", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-\"\\"}});
  // 43
  r.push_back(
      {R"re((?im)^([ \t]*[A-Za-z0-9_.\- ]*(?:pass|pwd|secret|token|cred|key)[A-Za-z0-9_.\- ]*?[ \t]+REG_(?:SZ|EXPAND_SZ|MULTI_SZ|BINARY)[ \t]+)()(\S.*?)[ \t]*$)re",
       {},
       nullptr,
       keep_registry,
       {{"reg_", true}},
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.- \t"}});
  // 44
  r.push_back({R"re(\b([A-Za-z][A-Za-z0-9_\-]*)(=)([^\s'";&|<>]+))re",
               {},
               nullptr,
               keep_name_value,
               {{"=", false}},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"}});
  return r;
}

// What a failed search around one literal proves about the starts after
// it, so the search need not try them one by one (each such try can scan
// far, which would make hostile text quadratic):
// - ClassRun: the pattern begins with a run of `skip_class` characters that
//   leads to the literal; any later start in the same run sees only a subset
//   of the literals the failed start saw, so the whole run fails.
// - Segment: the pattern starts at the literal and looks ahead only up to
//   the next line break, "|", ";" or "&"; later starts in that segment see
//   a subset of what the failed start saw.
enum class Skip { None, ClassRun, Segment };

struct Rule {
  Regex pattern;
  std::string label_mask;  // "[REDACTED label]" for label rules
  ReplaceFn replace;
  KeepFn keep;
  std::bitset<128> walk_back;
  bool walk_back_high;
  Skip skip = Skip::None;
  std::bitset<128> skip_class;
  // The pattern starts with \b: a failed start only proves something when it
  // was a word boundary.
  bool skip_needs_boundary = false;
  bool segment_word_end = false;  // the literal ("curl") must end a word
};

// All literals of all rules, indexed by one pair of their bytes (the pair
// least likely in ordinary text), so that one pass over the text finds
// every candidate position and rarely has to compare a whole literal.
struct LiteralIndex {
  struct Entry {
    std::string text;  // lower-cased when ignore_case
    bool ignore_case;
    std::size_t anchor;  // offset of the indexed pair in `text`
    uint64_t rules;      // bit i: rule i needs this literal
  };
  std::vector<Entry> entries;
  // Keyed by the two bytes lower-cased, for all literals: one test per
  // byte of text; a case-sensitive literal is then compared exactly.
  std::bitset<65536> pairs;
  std::vector<std::vector<uint8_t>> by_pair = std::vector<std::vector<uint8_t>>(65536);
  uint64_t equals_rules = 0;   // rules whose literal is "="
  std::size_t max_length = 1;  // of any literal
};

struct Rules {
  std::vector<Rule> rules;
  Regex footer{kFooter, "valid redaction regex"};
  LiteralIndex index;
};

constexpr unsigned char lower_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Rough frequency of a byte in ordinary text and tool output, for picking
// the rarest pair of a literal to index.
int byte_weight(unsigned char c, bool ignore_case) {
  static constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
  if (c >= 'a' && c <= 'z') return 30 - static_cast<int>(kByFrequency.find(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z') return byte_weight(c + 32, ignore_case);
  if (c >= '0' && c <= '9') return 6;
  return c == ' ' ? 40 : 2;
}

void add_literal(LiteralIndex& index, const Literal& lit, std::size_t rule) {
  std::string text(lit.text);
  if (lit.ignore_case)
    for (char& c : text) c = static_cast<char>(lower_ascii(static_cast<unsigned char>(c)));
  auto& entries = index.entries;
  if (text == "=") {
    index.equals_rules |= uint64_t{1} << rule;
    return;
  }
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.text == text && e.ignore_case == lit.ignore_case;
  });
  if (it == entries.end()) {
    std::size_t anchor = 0;
    int best = 1 << 30;
    for (std::size_t k = 0; k + 1 < text.size(); ++k) {
      int w = byte_weight(static_cast<unsigned char>(text[k]), lit.ignore_case) *
              byte_weight(static_cast<unsigned char>(text[k + 1]), lit.ignore_case);
      if (w < best) best = w, anchor = k;
    }
    entries.push_back({text, lit.ignore_case, anchor, 0});
    index.max_length = std::max(index.max_length, text.size());
    it = entries.end() - 1;
    auto id = static_cast<uint8_t>(it - entries.begin());
    unsigned key = lower_ascii(static_cast<unsigned char>(text[anchor])) << 8 |
                   lower_ascii(static_cast<unsigned char>(text[anchor + 1]));
    index.pairs.set(key);
    index.by_pair[key].push_back(id);
  }
  it->rules |= uint64_t{1} << rule;
}

const Rules& rules() {
  static const Rules* built = [] {
    auto* out = new Rules;
    auto specs = rule_specs();
    out->rules.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const auto& s = specs[i];
      Rule rule{Regex(with_unicode_white_space(s.pattern), "valid redaction regex"),
                s.label.empty() ? std::string() : "[REDACTED " + std::string(s.label) + "]",
                s.replace,
                s.keep,
                {},
                s.walk_back.high};
      for (unsigned char c : s.walk_back.chars) rule.walk_back.set(c);
      // Rules 3, 14, 15 and 23 begin with a name run; 21 and 22 scan a segment.
      if (i == 2 || i == 13 || i == 14 || i == 22) {
        rule.skip = Skip::ClassRun;
        std::string_view cls = i == 22 ? kNameChars.substr(0, kNameChars.size() - 2) : kNameChars;
        for (unsigned char c : cls) rule.skip_class.set(c);
        rule.skip_needs_boundary = i == 14;
      } else if (i == 20 || i == 21) {
        rule.skip = Skip::Segment;
        rule.segment_word_end = i == 21;
      }
      out->rules.push_back(std::move(rule));
      if (i == 0) continue;  // complete key blocks search on their own
      for (const auto& lit : s.literals) add_literal(out->index, lit, i);
    }
    return out;
  }();
  return *built;
}

// Candidate positions of each rule: where one of its literals starts.
struct Candidates {
  std::vector<std::vector<std::size_t>> by_rule;
  // Two non-ASCII characters fold to ASCII letters under case-insensitive
  // Unicode matching (KELVIN SIGN to k, LONG S to s); the ASCII literal pass
  // cannot see them, so their presence turns the shortcut off.
  bool has_folding_char = false;
};

// Notes every literal that starts in [lo, hi) (and may run past hi).
void scan_literals(std::string_view text, const LiteralIndex& index, std::size_t lo, std::size_t hi,
                   Candidates& out) {
  out.by_rule.resize(64);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto note = [&](std::size_t at, uint64_t rules) {
    if (at < lo || at >= hi) return;
    while (rules) {
      int r = __builtin_ctzll(rules);
      rules &= rules - 1;
      auto& v = out.by_rule[r];
      if (v.empty() || v.back() != at) v.push_back(at);
    }
  };
  auto check = [&](const std::vector<uint8_t>& ids, std::size_t i) {
    for (uint8_t id : ids) {
      const auto& e = index.entries[id];
      if (i < e.anchor || e.text.size() > n - (i - e.anchor)) continue;
      std::size_t at = i - e.anchor;
      bool same = true;
      for (std::size_t k = 0; k < e.text.size() && same; ++k) {
        unsigned char c = s[at + k];
        same = (e.ignore_case ? lower_ascii(c) : c) == static_cast<unsigned char>(e.text[k]);
      }
      if (same) note(at, e.rules);
    }
  };
  // Bytes that need a second look: "=" (a one-byte literal) and the lead
  // bytes of the two folding characters.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['='] = t[0xE2] = t[0xC5] = true;
    return t;
  }();
  static constexpr auto kLower = [] {
    std::array<uint16_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = lower_ascii(static_cast<unsigned char>(c));
    return t;
  }();
  const std::size_t end = std::min(n, hi + index.max_length);
  for (std::size_t i = lo; i < end; ++i) {
    unsigned char b0 = s[i];
    if (kSpecial[b0]) [[unlikely]] {
      if (b0 == '=') {
        note(i, index.equals_rules);
      } else if ((b0 == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) ||
                 (b0 == 0xC5 && i + 1 < n && s[i + 1] == 0xBF)) {
        out.has_folding_char = true;
      }
    }
    unsigned char b1 = i + 1 < n ? s[i + 1] : 0;
    unsigned key = kLower[b0] << 8 | kLower[b1];
    if (index.pairs.test(key)) [[unlikely]]
      check(index.by_pair[key], i);
  }
}

void sort_candidates(Candidates& cands) {
  // Literals are noted when their anchor pair is met, so a rule with
  // several literals can see them out of order.
  for (auto& v : cands.by_rule) {
    if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
}

void find_candidates(std::string_view text, const LiteralIndex& index, Candidates& out) {
  for (auto& v : out.by_rule) v.clear();
  out.has_folding_char = false;
  scan_literals(text, index, 0, text.size(), out);
  sort_candidates(out);
}

// One replaced stretch of text, before and after.
struct Edit {
  std::size_t old_start, old_end, new_start, new_end;
};

// After a rule rewrote the text, the candidates of the rules still to run:
// positions in untouched text move with the edits, literals that overlapped
// an edit are dropped, and only the text around each edit is scanned again.
void update_candidates(std::string_view new_text, const std::vector<Edit>& edits,
                       const LiteralIndex& index, std::size_t next_rule, Candidates& cands) {
  const std::size_t reach = index.max_length;
  for (std::size_t r = next_rule; r < cands.by_rule.size(); ++r) {
    auto& list = cands.by_rule[r];
    std::size_t kept = 0, e = 0;
    std::ptrdiff_t delta = 0;
    for (std::size_t p : list) {
      while (e < edits.size() && edits[e].old_end <= p) {
        delta += static_cast<std::ptrdiff_t>(edits[e].new_end - edits[e].new_start) -
                 static_cast<std::ptrdiff_t>(edits[e].old_end - edits[e].old_start);
        ++e;
      }
      if (e < edits.size() && p + reach > edits[e].old_start) continue;
      list[kept++] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + delta);
    }
    list.resize(kept);
  }
  Candidates fresh;
  for (const auto& edit : edits) {
    std::size_t lo = edit.new_start + 1 > reach ? edit.new_start + 1 - reach : 0;
    scan_literals(new_text, index, lo, edit.new_end, fresh);
  }
  cands.has_folding_char = cands.has_folding_char || fresh.has_folding_char;
  sort_candidates(fresh);
  for (std::size_t r = next_rule; r < fresh.by_rule.size(); ++r) {
    auto& add = fresh.by_rule[r];
    if (add.empty()) continue;
    auto& list = cands.by_rule[r];
    std::vector<std::size_t> merged;
    merged.reserve(list.size() + add.size());
    std::merge(list.begin(), list.end(), add.begin(), add.end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    list = std::move(merged);
  }
}

// Collects the edits of one rule over one text and builds the new text only
// when an edit really changes something.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) {}

  void replace(std::size_t start, std::size_t end, std::string_view with) {
    if (text_.substr(start, end - start) == with) return;
    if (!changed_) {
      out_.reserve(text_.size());
      changed_ = true;
    }
    out_.append(text_.substr(copied_, start - copied_));
    std::size_t new_start = out_.size();
    out_.append(with);
    edits_.push_back({start, end, new_start, out_.size()});
    copied_ = end;
  }

  // A search that stopped at its limit cannot tell where the rule's next
  // match is, or whether there is one: everything from where it began is
  // masked, so no secret the rule could have matched stays in clear.
  void mask_rest(std::size_t start) {
    if (start < text_.size()) replace(start, text_.size(), kMask);
  }

  const std::vector<Edit>& edits() const { return edits_; }

  // The new text, or nothing when no edit changed anything.
  std::optional<std::string> finish() {
    if (!changed_) return std::nullopt;
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
  std::vector<Edit> edits_;
};

Groups groups_of(const Matcher& m, std::string_view text) {
  Groups g;
  g.start = m.start(0);
  g.end = m.end(0);
  for (int i = 0; i < static_cast<int>(g.g.size()); ++i) g.g[i] = m.group(text, i);
  g.after = text.substr(g.end);
  return g;
}

void write_replacement(const Rule& rule, const Groups& m, Rewriter& out) {
  if (!rule.label_mask.empty()) {
    out.replace(m.start, m.end, rule.label_mask);
  } else if (rule.replace != nullptr) {
    out.replace(m.start, m.end, rule.replace(m));
  } else if (rule.keep == nullptr || !rule.keep(m)) {
    out.replace(m.start, m.end, joined({m.g[1], m.g[2], kMask}));
  }
}

// Where a match that contains the literal at `at` can start, at the earliest.
// Never below `floor`: starts below it are settled already, and stopping
// there keeps the walks linear in total.
std::size_t walk_back(const Rule& rule, std::string_view text, std::size_t at, std::size_t floor) {
  while (at > floor) {
    auto c = static_cast<unsigned char>(text[at - 1]);
    if (c >= 0x80 ? !rule.walk_back_high : !rule.walk_back.test(c)) break;
    --at;
  }
  return at;
}

// The first start still worth trying after the starts up to `at` failed.
// A failed start only proves something about the rest of its segment when
// the program word itself matched: "curl" must end there (rule 22 wants a
// word boundary after it); "mysql" may go on with word characters.
template <class Word>
bool whole_word_start(const Rule& rule, std::string_view text, std::size_t at, Word&& word) {
  if (!rule.segment_word_end) return true;
  std::size_t after = at + 4;
  return after >= text.size() || (static_cast<unsigned char>(text[after]) < 0x80 &&
                                  !word(static_cast<unsigned char>(text[after])));
}

std::size_t skip_after_failure(const Rule& rule, std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  auto word = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  bool boundary = at == 0 || (static_cast<unsigned char>(text[at - 1]) < 0x80 &&
                              !word(static_cast<unsigned char>(text[at - 1])));
  if (rule.skip == Skip::ClassRun && (!rule.skip_needs_boundary || boundary)) {
    while (next < text.size()) {
      auto c = static_cast<unsigned char>(text[next]);
      if (c >= 0x80 || !rule.skip_class.test(c)) break;
      ++next;
    }
  } else if (rule.skip == Skip::Segment && boundary && whole_word_start(rule, text, at, word)) {
    // Non-ASCII bytes end the skip too: an invalid sequence cannot be
    // crossed by the pattern, so a start after it sees text the failed
    // start did not.
    next = at;
    while (next < text.size()) {
      auto c = static_cast<unsigned char>(text[next]);
      if (c >= 0x80 || c == '\r' || c == '\n' || c == '|' || c == ';' || c == '&') break;
      ++next;
    }
  }
  return next;
}

// One rule over the whole text: every non-overlapping match, left to right.
// With `candidates`, the pattern only runs where a match can start: within
// reach before a literal that every match contains. The matches found are
// the same, because any match contains such a literal and starts no earlier
// than the walk back from it.
std::optional<std::string> apply_rule(const Rule& rule, std::string_view text,
                                      const std::vector<std::size_t>* candidates,
                                      std::vector<Edit>* edits = nullptr) {
  auto& m = Matcher::for_this_thread();
  Rewriter out(text);
  std::size_t pos = 0;
  if (candidates == nullptr) {
    while (pos <= text.size()) {
      const Found found = m.find(rule.pattern, text, pos);
      if (found == Found::Failed) out.mask_rest(pos);
      if (found != Found::Match) break;
      Groups g = groups_of(m, text);
      write_replacement(rule, g, out);
      pos = g.end > g.start ? g.end : g.end + 1;
    }
    return out.finish();
  }
  std::size_t tried = 0;  // starts below this failed already
  for (std::size_t k = 0; k < candidates->size();) {
    std::size_t at = (*candidates)[k];
    if (at < pos || at < tried) {
      ++k;
      continue;
    }
    std::size_t floor = std::max(pos, tried);
    std::size_t from = walk_back(rule, text, at, floor);
    Found found = m.find(rule.pattern, text, from, at);
    if (found == Found::Failed) {
      out.mask_rest(from);
      break;
    }
    if (found == Found::NoMatch) {
      tried = skip_after_failure(rule, text, at);
      ++k;
      continue;
    }
    Groups g = groups_of(m, text);
    write_replacement(rule, g, out);
    pos = g.end > g.start ? g.end : g.end + 1;
    tried = pos;
  }
  if (edits != nullptr) *edits = out.edits();
  return out.finish();
}

// Rule 1: a begin marker, then the shortest run up to the nearest end
// marker. Searched as two patterns: when a begin marker has no end marker
// after it, no later one has either, so the search stops instead of
// rescanning the rest of the text for every further begin marker.
std::optional<std::string> complete_blocks(const Rules& all, std::string_view text) {
  const Rule& rule = all.rules[0];
  if (text.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
  auto& m = Matcher::for_this_thread();
  Rewriter out(text);
  std::size_t pos = 0;
  for (;;) {
    const Found header = m.find(rule.pattern, text, pos);
    if (header == Found::Failed) out.mask_rest(pos);
    if (header != Found::Match) break;
    std::size_t start = m.start(0), header_end = m.end(0);
    const Found footer = m.find(all.footer, text, header_end);
    if (footer == Found::Failed) out.mask_rest(start);
    if (footer != Found::Match) break;
    out.replace(start, m.end(0), rule.label_mask);
    pos = m.end(0);
  }
  return out.finish();
}

std::optional<std::string> one_pass(std::string_view input, bool shortcut) {
  const Rules& all = rules();
  std::string current;
  std::string_view text = input;
  bool changed = false;
  auto take = [&](std::optional<std::string> next) {
    if (!next) return false;
    current = std::move(*next);
    text = current;
    changed = true;
    return true;
  };
  take(complete_blocks(all, text));
  take(redact_unterminated_pem(text));

  Candidates candidates;
  if (shortcut) {
    find_candidates(text, all.index, candidates);
    if (candidates.has_folding_char) shortcut = false;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 1; i < all.rules.size(); ++i) {
    const std::vector<std::size_t>* cands = shortcut ? &candidates.by_rule[i] : nullptr;
    if (cands != nullptr && cands->empty()) continue;
    if (!take(apply_rule(all.rules[i], text, cands, &edits)) || !shortcut) continue;
    update_candidates(text, edits, all.index, i + 1, candidates);
    if (candidates.has_folding_char) shortcut = false;
  }
  if (!changed) return std::nullopt;
  return current;
}

// A mask written by a later rule can complete a match of an earlier one (a
// removed "<" lets an XML element close, say), so one pass over the rules
// is not always final. Passes repeat until nothing changes, which makes
// masking idempotent for any text that settles within kMaxPasses; texts
// built to need more (long chains of fragments that each pass shortens by
// one) stop there, so their cost stays bounded.
std::optional<std::string> redact_impl(std::string_view input, bool shortcut, int& passes) {
  passes = 1;
  std::optional<std::string> result = one_pass(input, shortcut);
  while (result && passes < kMaxPasses) {
    ++passes;
    auto again = one_pass(*result, shortcut);
    if (!again) break;
    result = std::move(again);
  }
  return result;
}

}  // namespace

std::optional<std::string> redact_if_needed(std::string_view text) {
  int passes = 0;
  return redact_impl(text, true, passes);
}

std::optional<std::string> redact_if_needed(std::string_view text, int& passes) {
  return redact_impl(text, true, passes);
}

std::optional<std::string> redact_if_needed_exhaustive(std::string_view text) {
  int passes = 0;
  return redact_impl(text, false, passes);
}

std::string redact_secrets(std::string_view text) {
  auto masked = redact_if_needed(text);
  return masked ? std::move(*masked) : std::string(text);
}

}  // namespace zarn::tools::redact
