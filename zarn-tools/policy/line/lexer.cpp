/*
 * Cuts a command text into words, pipes and separators, and rewrites simple command texts by plain
 * string work. The token path runs from lex through group to program_names, which reads the first
 * word of each stage. The other public functions take text and stand alone: they drop a leading
 * sudo, blank out harmless redirections, unroll a one-line loop or test a word. Nothing is kept
 * between calls. Input outside the accepted shapes is refused with an empty optional or an error
 * message, never half converted.
 */
#include "zarn-tools/policy/line/lexer.hpp"

#include <algorithm>
#include <array>

#include "zarn-tools/policy/line/command_words.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::shell_policy {
namespace {

using text_norm::is_white_space;
using text_norm::next_char;

// Whitespace-separated words (Unicode White_Space).
std::vector<std::string_view> split_white(std::string_view text) {
  // The words are views into `text`, so they must not outlive it.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = next_char(text, i);
    if (is_white_space(c)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < text.size()) {
      auto [c2, n2] = next_char(text, i);
      if (is_white_space(c2)) break;
      i += n2;
    }
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Counts characters, not bytes, so a one-character word of several bytes still counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += next_char(text, i).len;
  return count;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lower-cased, so `pattern` must already be in lower case. Folding is byte for
// byte, which keeps the returned offset valid in the original text.
std::size_t find_ignore_ascii_case(std::string_view text, std::string_view pattern,
                                   std::size_t from) {
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + pattern.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < pattern.size() && lower_ascii(text[i + k]) == pattern[k]) ++k;
    if (k == pattern.size()) return i;
  }
  return std::string_view::npos;
}

// Whether the character that ends at `end` is white space.
bool white_before(std::string_view text, std::size_t end) {
  // Steps back over at most three UTF-8 continuation bytes (10xxxxxx) to find where the character
  // starts. `end` must be above zero; strip_one calls this only for a match that lies beyond its
  // current position.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto [c, n] = next_char(text, start);
  // The decoded character must end exactly at `end`; otherwise the bytes before it are not one
  // whole character and do not count as white space.
  return start + n == end && is_white_space(c);
}

std::string strip_one(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = find_ignore_ascii_case(text, pattern, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + pattern.size();
    // A match at `pos` stands at the text's start or right behind the previous match, and both
    // count as a boundary. In "2>&12>&1 x" the first match is kept because a 2 follows it, and the
    // second is replaced, giving "2>&1  x".
    bool before = at == pos || white_before(text, at);
    bool after = end == text.size();
    if (!after) {
      auto [c, n] = next_char(text, end);
      after = is_white_space(c) || c == '&' || c == ';' || c == '|';
    }
    out.append(text.substr(pos, at - pos));
    // A space, not nothing, takes the match's place, so the words on either side cannot grow
    // together.
    if (before && after)
      out.push_back(' ');
    else
      out.append(text.substr(at, pattern.size()));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// No quotes, globs, blanks or "$" are allowed, so an item can be pasted into the loop body without
// quoting.
bool item_char(char c) { return ident_char(c) || c == '.' || c == '/' || c == '~' || c == '-'; }

constexpr std::array<std::string_view, 9> kLoopVariables = {"d",    "f",    "p",    "x",     "dir",
                                                            "file", "item", "name", "folder"};
constexpr std::array<std::string_view, 11> kCompoundWords = {
    "do", "if", "fi", "in", "for", "done", "then", "case", "esac", "while", "until"};

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop forever.
// `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::optional<std::string> loop_body_for(std::string_view body, std::string_view var,
                                         std::string_view item) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '$') {
      out.push_back(body[i++]);
      continue;
    }
    // Reads "$f" or "${f}" and refuses any other "$". The character after a bare name must not
    // continue it: with f as the variable, "$fx" names another one and is refused, while "${f}x"
    // with item a gives "ax".
    std::string_view rest = body.substr(i + 1);
    if (rest.starts_with("{") && rest.substr(1).starts_with(var) &&
        rest.substr(1 + var.size()).starts_with("}")) {
      out.append(item);
      i += 1 + 1 + var.size() + 1;
    } else if (rest.starts_with(var) &&
               (rest.size() == var.size() || !ident_char(rest[var.size()]))) {
      out.append(item);
      i += 1 + var.size();
    } else {
      return std::nullopt;
    }
  }
  // Takes the double quotes off a lone item, so "$f" with item a ends as plain a. Any glob, brace
  // or parenthesis left in the body then refuses the loop.
  replace_all(out, "\"" + std::string(item) + "\"", item);
  if (out.find_first_of("$(){}*?[]") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<Tok>> lex(std::string_view command, bool windows) {
  std::vector<Tok> tokens;
  std::string word;
  // `started` tells an empty quoted word from no word at all: "" must give a token, two blanks
  // must not. `ampersand` holds only for the character right before this one.
  bool started = false, ampersand = false;
  char32_t quote = 0;
  auto end_word = [&] {
    if (started) tokens.push_back({Tok::Kind::Word, std::move(word)});
    word.clear();
    started = false;
  };
  for (std::size_t i = 0; i < command.size();) {
    auto [c, n] = next_char(command, i);
    std::string_view raw = command.substr(i, n);
    i += n;
    bool after_ampersand = ampersand;
    ampersand = false;
    // Comes before the tests for blanks and operators, so those are plain text inside quotes.
    // Outside Windows mode a quoted glob character becomes a marker, which later keeps it apart
    // from an unquoted one.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (!windows && c == '*') {
        word.append(kQuotedStar);
      } else if (!windows && c == '?') {
        word.append(kQuotedQuestion);
      } else if (!windows && c == '[') {
        word.append(kQuotedOpenBracket);
      } else if (!windows && c == ']') {
        word.append(kQuotedCloseBracket);
      } else {
        word.append(raw);
      }
      continue;
    }
    if (is_white_space(c)) {
      end_word();
    } else if (c == '"' || (c == '\'' && !windows)) {
      quote = c;
      started = true;
    } else if (c == '|') {
      end_word();
      tokens.push_back({Tok::Kind::Pipe, {}});
    } else if (c == ';' || c == '&') {
      end_word();
      // The second & of a pair adds nothing and leaves the flag off, so "a&&&b" gives two
      // separators. "a & &b" gives two as well, since the blank clears the flag.
      if (c == '&' && after_ampersand) continue;  // "&&" is one separator
      tokens.push_back({Tok::Kind::Separator, {}});
      ampersand = c == '&';
    } else if (c == 0xE005) {
      word.push_back(' ');
      started = true;
    } else {
      word.append(raw);
      started = true;
    }
  }
  if (quote != 0) return std::nullopt;
  end_word();
  return tokens;
}

CommandList group(const std::vector<Tok>& tokens) {
  // Starts with one command holding one empty stage, so back() is valid for every token, and an
  // empty token list still gives one empty stage.
  CommandList commands(1, Pipeline(1));
  for (const auto& tok : tokens) {
    switch (tok.kind) {
      case Tok::Kind::Word:
        commands.back().back().push_back(tok.text);
        break;
      case Tok::Kind::Pipe:
        commands.back().emplace_back();
        break;
      case Tok::Kind::Separator:
        commands.emplace_back(1);
        break;
    }
  }
  return commands;
}

std::vector<std::string> program_names(const CommandList& commands, Os os) {
  std::vector<std::string> names;
  for (const auto& pipeline : commands)
    for (const auto& stage : pipeline) {
      if (stage.empty()) continue;
      std::string name = stage.front();
      if (os == Os::Windows) {
        // Lower-cased before the suffix test, so "Reg.EXE" loses its ending and becomes "reg".
        name = text_norm::to_lower(name);
        if (name.ends_with(".exe")) name.resize(name.size() - 4);
      }
      names.push_back(std::move(name));
    }
  return names;
}

std::expected<std::string, std::string> strip_sudo(std::string_view command) {
  static constexpr std::string_view kNoCommand = "No command given after sudo.";
  std::string_view rest = text_norm::trim_start(command);
  // Drops four bytes without looking at them; the caller must have made sure the text starts with
  // sudo.
  rest.remove_prefix(std::min<std::size_t>(4, rest.size()));
  while (true) {
    rest = text_norm::trim_start(rest);
    if (rest.empty()) return std::unexpected(std::string(kNoCommand));
    std::size_t end = 0;
    while (end < rest.size()) {
      auto [c, n] = next_char(rest, end);
      if (is_white_space(c)) break;
      end += n;
    }
    std::string_view word = rest.substr(0, end);
    std::string_view after = text_norm::trim_start(rest.substr(end));
    if (word == "--") {
      if (after.empty()) return std::unexpected(std::string(kNoCommand));
      return std::string(after);
    }
    // The first word that is no option starts the command, returned with its inner spacing
    // untouched. A lone "-" is one character long and counts as a command.
    if (char_count(word) < 2 || !word.starts_with("-")) return std::string(rest);
    auto unsupported = [&] {
      return std::unexpected("Unsupported sudo option '" + std::string(word) +
                             "'. Run the command as root without options.");
    };
    if (word.starts_with("--")) return unsupported();
    // Looks at each letter of a cluster, so "-nu" is refused for its u. Options such as -u take a
    // value; skipping just the option would leave "root" of "-u root" as the command.
    for (char c : word.substr(1))
      if (std::string_view("ughprtCDRTU").find(c) != std::string_view::npos) return unsupported();
    rest = after;
  }
}

std::string strip_allowed_redirects(std::string_view command, Os os) {
  std::string first = strip_one(command, "2>&1");
  return strip_one(first, os == Os::Windows ? "2>nul" : "2>/dev/null");
}

std::optional<std::vector<std::string>> expand_for_loop(std::string_view command) {
  std::string_view text = text_norm::trim(command);
  if (text.ends_with(";")) text = text_norm::trim_end(text.substr(0, text.size() - 1));
  if (text.find_first_of("\n\r`") != std::string_view::npos) return std::nullopt;
  if (text.size() < 4 || text.size() > 600 || !text.starts_with("for ")) return std::nullopt;
  std::size_t in_at = text.find(" in ", 4);
  if (in_at == std::string_view::npos) return std::nullopt;
  std::string_view var = text.substr(4, in_at - 4);
  if (std::find(kLoopVariables.begin(), kLoopVariables.end(), var) == kLoopVariables.end())
    return std::nullopt;
  std::string_view after = text.substr(in_at + 4);
  std::size_t do_at = after.find("; do ");
  if (do_at == std::string_view::npos) return std::nullopt;
  // At least six bytes must follow "; do ", the length of "; done", or the length subtracted below
  // would wrap around.
  if (after.size() - (do_at + 5) <= 5 || !text.ends_with("; done")) return std::nullopt;
  auto items = split_white(after.substr(0, do_at));
  if (items.empty() || items.size() > 12) return std::nullopt;
  for (auto item : items) {
    // A leading dash would turn the item into an option of the body's command, as -rf would in "rm
    // $f".
    if (item.size() > 200 || item.starts_with("-")) return std::nullopt;
    for (char c : item)
      if (!item_char(c)) return std::nullopt;
  }
  // For `a b; do stat "$f"; done` do_at is 3, so the body starts at 8 and is 23 - 8 - 6 = 9 bytes
  // long: `stat "$f"`.
  std::string_view body = text_norm::trim(after.substr(do_at + 5, after.size() - (do_at + 5) - 6));
  if (body.empty()) return std::nullopt;
  for (auto word : split_white(body))
    if (std::find(kCompoundWords.begin(), kCompoundWords.end(), word) != kCompoundWords.end())
      return std::nullopt;
  std::vector<std::string> commands;
  for (auto item : items) {
    auto one = loop_body_for(body, var, item);
    // One item that cannot be filled in refuses the whole loop, so no partial list is returned.
    if (!one) return std::nullopt;
    commands.push_back(std::move(*one));
  }
  return commands;
}

bool credential_like(std::string_view word) {
  std::string lower = text_norm::to_lower(word);
  // Matches anywhere in the word, so "monkey" counts because of its "key".
  for (std::string_view part : {"pass", "pwd", "secret", "token", "key", "cred"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace zarn::tools::shell_policy
