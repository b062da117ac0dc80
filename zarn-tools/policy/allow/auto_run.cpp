#include "zarn-tools/policy/allow/auto_run.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/places/fs_lookup.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::shell_policy {
namespace {

constexpr std::array<std::string_view, 53> kCredentialWords = {".ssh",
                                                               ".gnupg",
                                                               ".aws",
                                                               ".kube",
                                                               ".netrc",
                                                               ".npmrc",
                                                               ".pypirc",
                                                               ".git-credentials",
                                                               ".docker/config",
                                                               "id_rsa",
                                                               "id_ed25519",
                                                               "id_ecdsa",
                                                               "id_dsa",
                                                               ".pem",
                                                               ".p12",
                                                               ".pfx",
                                                               "keychain",
                                                               "master.passwd",
                                                               "/etc/shadow",
                                                               "/etc/sudoers",
                                                               "_history",
                                                               ".env",
                                                               "credential",
                                                               "cookies",
                                                               "login data",
                                                               "secret",
                                                               "token",
                                                               "ntuser.dat",
                                                               "system32\\config",
                                                               "env:",
                                                               "/.config/gh",
                                                               "/.config/gcloud",
                                                               ".my.cnf",
                                                               ".mylogin.cnf",
                                                               ".pgpass",
                                                               "library/messages",
                                                               "library/mail",
                                                               "rclone",
                                                               ".azure",
                                                               ".s3cfg",
                                                               ".boto",
                                                               ".vault-token",
                                                               ".git/config",
                                                               ".config/git",
                                                               ".terraform.d",
                                                               ".password-store",
                                                               "chat.db",
                                                               ".zsh_sessions",
                                                               ".bash_sessions",
                                                               "history.db",
                                                               "library/safari",
                                                               "psreadline",
                                                               "consolehost_history"};

constexpr std::array<std::string_view, 16> kReadableDomains = {"com.apple.Terminal",
                                                               "com.apple.screencapture",
                                                               "com.apple.spaces",
                                                               "com.apple.WindowManager",
                                                               "com.apple.AppleMultitouchMouse",
                                                               "com.apple.mouse",
                                                               "com.apple.keyboard",
                                                               "com.apple.print.PrintingPrefs",
                                                               "com.apple.LaunchServices",
                                                               "com.apple.CrashReporter",
                                                               "com.apple.ncprefs",
                                                               "com.apple.Spotlight",
                                                               "com.apple.systemuiserver",
                                                               "com.apple.menuextra.battery",
                                                               "com.apple.BezelServices",
                                                               "com.apple.assistant.support"};

constexpr std::array<std::string_view, 9> kLaterStages = {"wc",   "cut",  "grep",  "head", "tail",
                                                          "sort", "uniq", "egrep", "fgrep"};

bool is_ws(char32_t c) { return text_norm::is_white_space(c); }

bool is_control(char32_t c, bool tab_ok) {
  if (c == '\t') return !tab_ok;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_private_use(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = text_norm::next_char(text, i);
    if (cp >= 0xE000 && cp <= 0xF8FF) return true;
    i += n;
  }
  return false;
}

// "$HOME" and "${HOME}" at a word start become "~" in the analysis copy.
std::string replace_home_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool sq = false, dq = false, word_start = true;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    if (c == '$' && !sq && word_start) {
      std::size_t len = 0;
      if (text.substr(i).starts_with("${HOME}"))
        len = 7;
      else if (text.substr(i).starts_with("$HOME"))
        len = 5;
      if (len != 0) {
        std::size_t after = i + len;
        bool ends = after >= text.size() || text[after] == '"' || text[after] == '/' ||
                    text[after] == ';' || text[after] == '|' ||
                    is_ws(text_norm::next_char(text, after).cp);
        if (ends) {
          out += '~';
          i = after;
          word_start = false;
          continue;
        }
      }
    }
    out.append(text.substr(i, n));
    i += n;
    if (c == '\'' && !dq) {
      sq = !sq;
      word_start = false;
    } else if (c == '"' && !sq) {
      dq = !dq;
      word_start = dq;  // right after an opening double quote
    } else if (!sq && !dq && (is_ws(c) || c == ';' || c == '|')) {
      word_start = true;
    } else {
      word_start = false;
    }
  }
  return out;
}

std::string mark_escaped_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool sq = false, dq = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && !sq && !dq && i + 1 < text.size() && text[i + 1] == ' ') {
      out += kWordSpace;
      ++i;
      continue;
    }
    if (c == '\'' && !dq) sq = !sq;
    if (c == '"' && !sq) dq = !dq;
    out += c;
  }
  return out;
}

bool operators_ok(std::string_view text) {
  static constexpr std::string_view kSpecial = ";&<>`$(){}\\!";
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else if (kSpecial.find(c) != std::string_view::npos)
        return false;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' || c == '|') {
    } else if (c == '&') {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == '&') ++run;
      if (run != 2) return false;
      i += run - 1;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool net_argument(std::string_view word) {
  if (word.starts_with("//") || word.find("://") != std::string_view::npos) return true;
  std::string low = text_norm::to_lower(word);
  return low == "/net" || low == "/network" || low.starts_with("/net/") ||
         low.starts_with("/network/");
}

std::string join(const Stage& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool stage_ok(const Stage& stage, bool later, Os os) {
  if (stage.empty()) return false;
  // Every test must pass, so the cheap program tests go first.
  const std::string& program = stage[0];
  if (program.find_first_of("/\\=") != std::string::npos) return false;
  if (later && std::find(kLaterStages.begin(), kLaterStages.end(), program) == kLaterStages.end())
    return false;
  if (!argv_policy::posix_ok(program, argv_policy::Words(stage.begin() + 1, stage.end()), os))
    return false;
  for (const auto& w : stage) {
    std::string low = text_norm::to_lower(w);
    for (auto cred : kCredentialWords)
      if (low.find(cred) != std::string::npos) return false;
    if (sensitive::is_sensitive_path(w) || sensitive::glob_may_reach_secret(w)) return false;
  }
  if (stage.size() > 2 && sensitive::is_sensitive_path(join(stage, 1))) return false;
  return !sensitive::command_violation_depth(join(stage, 0), 0);
}

std::optional<std::string> program_path(std::string_view word, Os os) {
  if (os == Os::MacOs) {
    if (auto path = mac_program_path(word)) return std::string(*path);
    return std::nullopt;
  }
  if (mac_program_path(word) || word == "free" || word == "lscpu" || word == "lsblk")
    return "/usr/bin/" + std::string(word);
  return std::nullopt;
}

// The command as given with each program word made absolute, checked
// against the program names the analysis found.
std::optional<std::string> rebuild(std::string_view command, const std::vector<std::string>& names,
                                   Os os) {
  return replace_program_words(
      command, "\"'", names.size(),
      [&](std::string_view word, std::size_t index) -> std::optional<std::string> {
        if (word != names[index]) return std::nullopt;
        return program_path(word, os);
      });
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    auto [c, n] = text_norm::next_char(text, i);
    if (is_ws(c)) {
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

bool ascii_in(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool holds_credential_word(std::string_view lower_text) {
  return std::any_of(kCredentialWords.begin(), kCredentialWords.end(), [&](std::string_view w) {
    return lower_text.find(w) != std::string_view::npos;
  });
}

namespace {
std::optional<std::string> rewrite_auto_once(std::string_view command, Os os);
}  // namespace

std::optional<std::string> rewrite_auto(std::string_view command, Os os) {
  // Each plan of a line asks this again, relaxed and not: one judgement
  // answers each way once.
  using Key = std::tuple<Os, bool, bool, std::string>;
  const auto answers = work_budget::kept<std::map<Key, std::optional<std::string>>>();
  Key key{os, argv_policy::roots_off(), argv_policy::globs_ok(), std::string(command)};
  if (auto it = answers->find(key); it != answers->end()) return it->second;
  auto answer = rewrite_auto_once(command, os);
  answers->emplace(std::move(key), answer);
  return answer;
}

namespace {

std::optional<std::string> rewrite_auto_once(std::string_view command, Os os) {
  if (has_private_use(command)) return std::nullopt;
  if (os == Os::Windows) return windows_rewrite_auto(command);
  if (!text::is_valid_utf8(command)) return std::nullopt;

  std::string copy = replace_home_refs(command);
  copy = strip_allowed_redirects(copy, os);
  copy = mark_escaped_spaces(copy);
  copy = std::string(text_norm::trim(copy));
  // Measured before the text is normalised: a long line never runs without
  // asking, and normalising it costs more than the rest of this test.
  if (copy.empty() || copy.size() > 4000) return std::nullopt;
  // Invisible characters and typographic look-alikes make words that read
  // like others ("\u2060-delete" looks like an option but is a path, a
  // minus sign looks like a dash); the deletion and credential checks read
  // the normalised text, so only plain text may run without asking.
  if (text_norm::normalise(command) != command) return std::nullopt;
  for (std::size_t i = 0; i < copy.size();) {
    auto [c, n] = text_norm::next_char(copy, i);
    if (is_control(c, true)) return std::nullopt;
    i += n;
  }
  if (!operators_ok(copy)) return std::nullopt;
  if (copy.find('#') != std::string::npos) return std::nullopt;

  auto tokens = lex(copy, false);
  if (!tokens) return std::nullopt;
  CommandList commands = group(*tokens);
  for (const auto& pipeline : commands)
    for (const auto& stage : pipeline)
      for (std::size_t w = 1; stage.size() >= 2 && w < stage.size(); ++w)
        if (net_argument(stage[w])) return std::nullopt;
  for (const auto& pipeline : commands)
    for (std::size_t s = 0; s < pipeline.size(); ++s)
      if (!stage_ok(pipeline[s], s > 0, os)) return std::nullopt;
  return rebuild(command, program_names(commands, os), os);
}

}  // namespace

bool look_only_form(std::string_view command, Os os) {
  if (os == Os::Windows) return windows_look_only_form(command);
  std::string stripped = strip_allowed_redirects(command, os);
  std::string_view text = text_norm::trim(stripped);
  if (text.empty() || text.size() > 600 || !text::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    if (is_control(c, false)) return false;
    i += n;
  }
  if (text.find_first_of("|;&<>`$(){}^!%#*?[]'=") != std::string_view::npos) return false;
  auto words = split_ws(text);
  const std::size_t n = words.size();
  if (n == 2 && words[0] == "softwareupdate") return words[1] == "-l" || words[1] == "--list";
  if (n == 2 && words[0] == "brew") return words[1] == "list";
  if (n == 2 && words[0] == "open") {
    std::string_view pane = words[1];
    static constexpr std::string_view kScheme = "x-apple.systempreferences:";
    return pane.size() >= 26 && pane.size() <= 120 && pane.starts_with(kScheme) &&
           ascii_in(pane.substr(kScheme.size()), "._-");
  }
  if ((n == 3 || n == 4) && words[0] == "defaults" && words[1] == "read") {
    if (std::find(kReadableDomains.begin(), kReadableDomains.end(), words[2]) ==
        kReadableDomains.end())
      return false;
    if (n == 3) return true;
    std::string_view key = words[3];
    return !key.empty() && key.size() <= 100 && alnum(key[0]) && ascii_in(key, "._-") &&
           !credential_like(key);
  }
  return false;
}

std::optional<std::string> look_only_body_script(std::string_view command, Os os) {
  if (auto text = rewrite_auto(command, os)) return text;
  return look_only_body_script_after_auto(command, os);
}

std::optional<std::string> look_only_body_script_after_auto(std::string_view command, Os os) {
  {
    argv_policy::Relaxed relaxed;
    if (auto text = rewrite_auto(command, os)) return text;
  }
  if (!look_only_form(command, os)) return std::nullopt;
  std::string_view trimmed = text_norm::trim(command);
  auto words = split_ws(trimmed);
  std::string_view first = words.front();
  std::optional<std::string> path;
  if (first == "open") {
    path = "/usr/bin/open";
  } else if (first == "defaults") {
    path = "/usr/bin/defaults";
  } else if (first == "softwareupdate") {
    path = "/usr/sbin/softwareupdate";
  } else if (first == "brew") {
    const auto& lookups = fs_lookup::current();
    if (lookups.file_exists("/opt/homebrew/bin/brew"))
      path = "/opt/homebrew/bin/brew";
    else if (lookups.file_exists("/usr/local/bin/brew"))
      path = "/usr/local/bin/brew";
  }
  if (!path) return std::string(command);
  std::size_t after = first.size();
  if (after < trimmed.size()) after += text_norm::next_char(trimmed, after).len;
  return *path + " " + std::string(text_norm::trim_end(trimmed.substr(after)));
}

std::optional<std::string> replace_program_words(std::string_view command, std::string_view quotes,
                                                 std::size_t expected,
                                                 const ProgramResolver& resolve) {
  std::string out;
  out.reserve(command.size() + 32 * expected);
  std::size_t count = 0;
  char32_t quote = 0;
  bool at_command = true;
  auto separator = [](char32_t c) { return c == '&' || c == ';' || c == '|'; };
  auto quote_char = [&](char32_t c) {
    return c < 0x80 && quotes.find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < command.size();) {
    auto [c, n] = text_norm::next_char(command, i);
    if (quote != 0) {
      if (c == quote) quote = 0;
      out.append(command.substr(i, n));
      i += n;
      continue;
    }
    if (at_command) {
      if (text_norm::is_white_space(c) || separator(c)) {
        out.append(command.substr(i, n));
        i += n;
        continue;
      }
      std::size_t j = i;
      while (j < command.size()) {
        auto [d, m] = text_norm::next_char(command, j);
        if (text_norm::is_white_space(d) || quote_char(d) || separator(d)) break;
        j += m;
      }
      if (count >= expected) return std::nullopt;
      auto path = resolve(command.substr(i, j - i), count);
      if (!path) return std::nullopt;
      out += *path;
      ++count;
      i = j;
      at_command = false;
      continue;
    }
    if (command.substr(i).starts_with("2>&1")) {  // its "&" is no separator
      out += "2>&1";
      i += 4;
      continue;
    }
    if (quote_char(c)) quote = c;
    if (separator(c)) at_command = true;
    out.append(command.substr(i, n));
    i += n;
  }
  if (count != expected) return std::nullopt;
  return out;
}

}  // namespace zarn::tools::shell_policy
