/*
 * Judges shell words by their text alone and turns lists of words back into one line. Nothing here
 * keeps state or touches the file system, so the functions can be called in any order. The number
 * and descriptor checks rest on is_digits, which refuses an empty string, so a missing number does
 * not count as one. For output, requoted passes its literal words to quote_words and leaves the
 * rest bare.
 */
#include "zarn-tools/policy/line/command_words.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_words {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most one unit letter comes off before the digits are checked, so "1.5h" is judged as "1" and
// "5". ".5" passes, while "5." and a lone "s" fail because the digits left over are empty.
bool is_number(std::string_view s) {
  if (!s.empty() && (s.back() == 's' || s.back() == 'm' || s.back() == 'h' || s.back() == 'd'))
    s.remove_suffix(1);
  if (auto dot = s.find('.'); dot != std::string_view::npos)
    return (dot == 0 || is_digits(s.substr(0, dot))) && is_digits(s.substr(dot + 1));
  return is_digits(s);
}

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// For "a[1]+=x" the name stops at "[", the index is skipped through "]", the "+" is stepped over
// and "=" decides. A word that starts with a digit has no name and is refused at once.
bool is_assignment(std::string_view w) {
  std::size_t i = 0;
  while (i < w.size() && name_char(w[i], i == 0)) ++i;
  if (i == 0) return false;
  if (i < w.size() && w[i] == '[') {
    auto close = w.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

bool is_reserved(std::string_view w) {
  // The length limit and first letters tested below mirror this list. A new entry that is longer
  // or starts with another letter needs them widened too, or it is never found.
  static constexpr std::string_view kReserved[] = {"!",     "{",     "}",    "if",    "then",
                                                   "elif",  "else",  "fi",   "do",    "done",
                                                   "while", "until", "esac", "coproc"};
  // Asked of nearly every word of a long line: most are longer than any
  // reserved word, or start with a letter none of them does.
  if (w.empty() || w.size() > 6 || !std::strchr("!{}itefdwuc", w.front())) return false;
  return std::find(std::begin(kReserved), std::end(kReserved), w) != std::end(kReserved);
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Asked of every word: a plain byte is judged without decoding.
    if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
      ++i;
      continue;
    }
    auto [c, n] = text_norm::next_char(s, i);
    if (text_norm::is_white_space(c)) return true;
    // Moves on by the whole character, so the later bytes of a multi-byte one are not judged
    // alone.
    i += n;
  }
  return false;
}

bool holds_command(std::string_view text) {
  // One pass rather than a search per character of the set: it is asked of
  // every word.
  for (const char c : text)
    if (c == ';' || c == '|' || c == '&') return true;
  return has_space(text);
}

std::string join_words(std::span<const Word> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty word still comes out as '' and keeps
// its place.
std::string quote_words(std::span<const Word> words) {
  std::string out;
  for (const auto& w : words) {
    out += " '";
    for (char c : w.text) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

std::string requoted(std::span<const Word> words) {
  std::string out;
  for (const auto& w : words) {
    if (w.from_variable || w.pattern) {
      out += ' ' + w.text;
      continue;
    }
    out += quote_words(std::span<const Word>(&w, 1));
  }
  return out;
}

std::string program_name(std::string_view word) {
  // "=/usr/bin/LS" becomes "ls". A lone "=" is kept, as there is no name behind it.
  if (word.size() > 1 && word[0] == '=') word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return text_norm::to_lower(word);
}

// Joins text only: ".." is not resolved, and a cwd of "/" does not give a double slash.
std::string from_cwd(std::string_view cwd, std::string_view path) {
  if (cwd.empty() || path.starts_with("/") || path.starts_with("~") || path.starts_with("$HOME"))
    return std::string(path);
  std::string out(cwd);
  if (!out.ends_with("/")) out += '/';
  return out + std::string(path);
}

// Decides by exclusion: an operator not known to only read or duplicate counts as a write, so "<>"
// does too.
bool writes(const Redirect& redirect) {
  const std::string& op = redirect.op;
  if (op.empty() || op.starts_with("<<")) return false;
  if (op == "<") return false;
  // ">&2" and "<&0" duplicate a descriptor; ">&file" (bash) writes a file.
  if ((op == ">&" || op == "<&") &&
      (is_digits(redirect.target.text) || redirect.target.text == "-"))
    return false;
  if (op == "<&") return false;
  return true;
}

std::optional<std::string> descriptor_of(std::string_view written) {
  // As the kernel reads it: /dev/./stdin and //dev/stdin are /dev/stdin.
  const std::string plain = written.starts_with("/")
                                ? std::filesystem::path(written).lexically_normal().string()
                                : std::string(written);
  const std::string_view path = plain;
  if (path == "/dev/stdin" || path == "-") return "0";
  for (std::string_view lead : {"/dev/fd/", "/proc/self/fd/", "/proc/$$/fd/"})
    if (path.starts_with(lead) && is_digits(path.substr(lead.size())))
      return std::string(path.substr(lead.size()));
  // For "/proc/42/fd/3" rest is "42/fd/3": "42" must be digits, "/fd/" must follow, and "3" is
  // returned.
  if (path.starts_with("/proc/")) {
    auto rest = path.substr(6);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && is_digits(rest.substr(0, slash)) &&
        rest.substr(slash).starts_with("/fd/") && is_digits(rest.substr(slash + 4)))
      return std::string(rest.substr(slash + 4));
  }
  return std::nullopt;
}

// The view points into w.text, so it lives no longer than the word. "<(ls)" gives "ls", and "<()"
// gives an empty view rather than nothing.
std::optional<std::string_view> process_substitution(const Word& w) {
  const std::string_view t = w.text;
  if (!w.from_variable || !(t.starts_with("<(") || t.starts_with("=(")) || !t.ends_with(")") ||
      t.size() < 3)
    return std::nullopt;
  return t.substr(2, t.size() - 3);
}

}  // namespace zarn::tools::command_words
