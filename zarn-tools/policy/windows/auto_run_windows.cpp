// The Windows half of the auto-run test and of the fixed look-only forms:
// cmd.exe syntax, the Windows allow-list and the system-folder programs.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "zarn-tools/contract/winpaths.hpp"
#include "zarn-tools/policy/allow/auto_run.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/policy/places/winsafety.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/policy/windows/argv_policy_windows.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::shell_policy {
namespace {

constexpr std::array<std::string_view, 11> kEnvRefs = {
    "tmp",     "temp",        "windir",      "systemroot",  "computername", "username",
    "appdata", "userprofile", "programdata", "systemdrive", "localappdata"};

// The look-only programs that run from the system folder, with their files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSystemPrograms = {{
    {"findstr", "findstr.exe"},
    {"find", "find.exe"},
    {"sort", "sort.exe"},
    {"more", "more.com"},
    {"tasklist", "tasklist.exe"},
    {"hostname", "hostname.exe"},
    {"ipconfig", "ipconfig.exe"},
    {"systeminfo", "systeminfo.exe"},
    {"whoami", "whoami.exe"},
    {"getmac", "getmac.exe"},
    {"driverquery", "driverquery.exe"},
    {"netstat", "netstat.exe"},
    {"sc", "sc.exe"},
    {"reg", "reg.exe"},
}};

constexpr std::array<std::string_view, 4> kBuiltIns = {"type", "echo", "dir", "ver"};

constexpr std::array<std::string_view, 26> kRegistryWords = {
    "vnc",       "snmp",      "winlogon",  "putty",    "winscp",     "teamviewer",
    "radmin",    "anydesk",   "filezilla", "openvpn",  "anyconnect", "cisco",
    "mremoteng", "securecrt", "bitvise",   "kitty",    "mobaxterm",  "terminal server client",
    "rustdesk",  "splashtop", "logmein",   "ultravnc", "uvnc",       "ammyy",
    "supremo",   "dameware"};

template <class Table>
bool in(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

std::string lower(std::string_view s) { return text_norm::to_lower(s); }

std::string without_exe(std::string name) {
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool chars_in(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool control(char32_t c, bool tab_ok) {
  if (c == '\t') return !tab_ok;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text, bool tab_ok) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    if (control(c, tab_ok)) return true;
    i += n;
  }
  return false;
}

// %NAME% of an accepted variable becomes ENVVAR; any other "%" stays and is
// refused with the special characters.
std::string replace_env_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    std::size_t close = text.find('%', i + 1);
    if (close != std::string_view::npos && in(kEnvRefs, lower(text.substr(i + 1, close - i - 1)))) {
      out += "ENVVAR";
      i = close + 1;
    } else {
      out += '%';
      ++i;
    }
  }
  return out;
}

// cmd.exe quotes only with the double quote; inside one, the grouping and
// redirection characters are plain text, but "^", "%", "!", "`" and "$"
// never are.
bool operators_ok(std::string_view text) {
  static constexpr std::string_view kSpecial = ";&<>^%!(){}`$";
  static constexpr std::string_view kPlainInQuotes = "();&<>{}";
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"')
        quoted = false;
      else if (kSpecial.find(c) != std::string_view::npos &&
               kPlainInQuotes.find(c) == std::string_view::npos)
        return false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ';' || c == '|') {
    } else if (c == '&') {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == '&') ++run;
      if (run > 2) return false;
      i += run - 1;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool pairs_ok(std::string_view text) {
  if (text.find('\'') != std::string_view::npos) return false;
  for (std::string_view pair : {"\\\"", "\"\"", "\\\\", "//", "\\/", "/\\"})
    if (text.find(pair) != std::string_view::npos) return false;
  std::string low = lower(text);
  return low.find("davwwwroot") == std::string::npos && low.find("@ssl") == std::string::npos;
}

std::string join(const Stage& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool stage_ok(const Stage& stage, bool later) {
  if (stage.empty()) return false;
  const std::string& program = stage[0];
  if (program.find_first_of("/\\=") != std::string::npos) return false;
  std::string low = lower(program);
  if (low == "type.exe" || low == "echo.exe" || low == "dir.exe" || low == "ver.exe") return false;
  std::string name = without_exe(low);
  if (later && name != "sort" && name != "find" && name != "more" && name != "findstr")
    return false;
  if (!later && (name == "powershell" || name == "pwsh" || name == "cmd")) return false;
  if (!argv_policy::windows_ok(name, argv_policy::Words(stage.begin() + 1, stage.end()), later))
    return false;
  for (const auto& w : stage) {
    if (holds_credential_word(lower(w))) return false;
    if (sensitive::is_sensitive_path(w) || sensitive::glob_may_reach_secret(w)) return false;
  }
  if (stage.size() > 2 && sensitive::is_sensitive_path(join(stage, 1))) return false;
  return !sensitive::windows_command_violation(join(stage, 0));
}

std::optional<std::string> program_path(std::string_view word, std::string_view name) {
  for (const auto& [program, file] : kSystemPrograms)
    if (program == name) return windows_system32_path(file);
  // The interpreter's built-ins have no file; they run only as written, so
  // that what was checked is what cmd.exe reads.
  if (in(kBuiltIns, name) && word == name) return std::string(word);
  return std::nullopt;
}

std::optional<std::string> rebuild(std::string_view command,
                                   const std::vector<std::string>& names) {
  return replace_program_words(
      command, "\"", names.size(),
      [&](std::string_view word, std::size_t index) -> std::optional<std::string> {
        std::string name = without_exe(lower(word));
        if (name != names[index]) return std::nullopt;
        return program_path(word, name);
      });
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    auto [c, n] = text_norm::next_char(text, i);
    if (text_norm::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool value_name(std::string_view w, std::size_t most) {
  return !w.empty() && w.size() <= most && ascii_alnum(w[0]) && chars_in(w, "_.-");
}

bool reg_query_form(std::string_view text) {
  auto words = winsafety::tokenize(text);
  if (words.size() < 3 || words.size() > 6 || lower(words[1]) != "query") return false;
  const std::string& key = words[2];
  if (key.starts_with('/') || key.starts_with('\\') || !key.starts_with("HK") ||
      !chars_in(key, " -._\\"))
    return false;
  std::string joined;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i > 2) {
      std::string low = lower(w);
      if (low != "/v" && low != "/ve" && !value_name(w, 100)) return false;
      joined += ' ';
    }
    if (credential_like(w)) return false;
    joined += w;
  }
  std::string low = lower(joined);
  return std::none_of(kRegistryWords.begin(), kRegistryWords.end(),
                      [&](std::string_view word) { return low.find(word) != std::string::npos; });
}

}  // namespace

std::string windows_system32_path(std::string_view file) {
  return winpaths::system_directory() + "\\" + std::string(file);
}

std::optional<std::string> windows_rewrite_auto(std::string_view command) {
  if (text_norm::has_invisible(command)) return std::nullopt;
  // The text that runs is rebuilt from the command as given, so the copy
  // that is judged must read the same: a typographic quote is a plain
  // character to cmd.exe but a quote in the normalised copy.
  std::string copy = text_norm::normalise(command);
  if (copy != command) return std::nullopt;
  copy = replace_env_refs(copy);
  copy = strip_allowed_redirects(copy, Os::Windows);
  copy = std::string(text_norm::trim(copy));
  if (copy.empty() || copy.size() > 4000 || has_control(copy, true)) return std::nullopt;
  if (!operators_ok(copy) || !pairs_ok(copy)) return std::nullopt;
  auto tokens = lex(copy, true);
  if (!tokens) return std::nullopt;
  CommandList commands = group(*tokens);
  for (const auto& pipeline : commands)
    for (const auto& stage : pipeline)
      for (std::size_t w = 1; stage.size() >= 2 && w < stage.size(); ++w)
        if (path_guard::net_like(stage[w]) || path_guard::device_name(stage[w]) ||
            stage[w].find("\\/") != std::string::npos || stage[w].find("/\\") != std::string::npos)
          return std::nullopt;
  for (const auto& pipeline : commands)
    for (std::size_t s = 0; s < pipeline.size(); ++s)
      if (!stage_ok(pipeline[s], s > 0)) return std::nullopt;
  return rebuild(command, program_names(commands, Os::Windows));
}

bool windows_look_only_form(std::string_view command) {
  std::string stripped = strip_allowed_redirects(command, Os::Windows);
  std::string_view text = text_norm::trim(stripped);
  if (text.empty() || text.size() > 600 || !text::is_valid_utf8(text) || has_control(text, false))
    return false;
  if (text.find_first_of("|;&<>`$(){}^!%*?[]'=") != std::string_view::npos) return false;
  auto words = split_ws(text);
  std::string first = without_exe(lower(words.front()));
  if (first == "where") return words.size() == 2 && value_name(words[1], 100);
  if (first == "start") {
    if (words.size() != 2) return false;
    std::string arg = lower(words[1]);
    static constexpr std::string_view kScheme = "ms-settings:";
    return arg.starts_with(kScheme) && arg.size() <= 80 &&
           chars_in(std::string_view(arg).substr(kScheme.size()), "-");
  }
  if (first == "reg") return reg_query_form(text);
  return false;
}

}  // namespace zarn::tools::shell_policy
