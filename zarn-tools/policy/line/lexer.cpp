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

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += next_char(text, i).len;
  return count;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto [c, n] = next_char(text, start);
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
    bool before = at == pos || white_before(text, at);
    bool after = end == text.size();
    if (!after) {
      auto [c, n] = next_char(text, end);
      after = is_white_space(c) || c == '&' || c == ';' || c == '|';
    }
    out.append(text.substr(pos, at - pos));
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

bool item_char(char c) { return ident_char(c) || c == '.' || c == '/' || c == '~' || c == '-'; }

constexpr std::array<std::string_view, 9> kLoopVariables = {"d",    "f",    "p",    "x",     "dir",
                                                            "file", "item", "name", "folder"};
constexpr std::array<std::string_view, 11> kCompoundWords = {
    "do", "if", "fi", "in", "for", "done", "then", "case", "esac", "while", "until"};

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
  replace_all(out, "\"" + std::string(item) + "\"", item);
  if (out.find_first_of("$(){}*?[]") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<Tok>> lex(std::string_view command, bool windows) {
  std::vector<Tok> tokens;
  std::string word;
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
    if (char_count(word) < 2 || !word.starts_with("-")) return std::string(rest);
    auto unsupported = [&] {
      return std::unexpected("Unsupported sudo option '" + std::string(word) +
                             "'. Run the command as root without options.");
    };
    if (word.starts_with("--")) return unsupported();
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
  if (after.size() - (do_at + 5) <= 5 || !text.ends_with("; done")) return std::nullopt;
  auto items = split_white(after.substr(0, do_at));
  if (items.empty() || items.size() > 12) return std::nullopt;
  for (auto item : items) {
    if (item.size() > 200 || item.starts_with("-")) return std::nullopt;
    for (char c : item)
      if (!item_char(c)) return std::nullopt;
  }
  std::string_view body = text_norm::trim(after.substr(do_at + 5, after.size() - (do_at + 5) - 6));
  if (body.empty()) return std::nullopt;
  for (auto word : split_white(body))
    if (std::find(kCompoundWords.begin(), kCompoundWords.end(), word) != kCompoundWords.end())
      return std::nullopt;
  std::vector<std::string> commands;
  for (auto item : items) {
    auto one = loop_body_for(body, var, item);
    if (!one) return std::nullopt;
    commands.push_back(std::move(*one));
  }
  return commands;
}

bool credential_like(std::string_view word) {
  std::string lower = text_norm::to_lower(word);
  for (std::string_view part : {"pass", "pwd", "secret", "token", "key", "cred"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

namespace {

using command_words::is_digits;
using command_words::name_char;

// Cuts one text into words, operators and redirections, and hands every
// command substitution inside it to the reader as a line of its own.
class Lexer {
 public:
  Lexer(std::string_view text, ExpansionReader& reader, unsigned depth, unsigned max_depth)
      : s_(text), reader_(reader), depth_(depth), max_depth_(max_depth) {}
  std::vector<ShellToken> run();
  // Reads `text` as the inside of double quotes (a here-document body),
  // walking its substitutions.
  void scan_expansions(std::string_view text);

 private:
  bool space_at(std::size_t p) const {
    return p < s_.size() && s_[p] != '\n' &&
           text_norm::is_white_space(text_norm::next_char(s_, p).cp);
  }
  void append(std::string_view piece) {
    word_.text += piece;
    started_ = true;
  }
  void end_word();
  // A redirection whose target never came (">" at the end of a command).
  void flush_redirect() {
    if (!pending_redirect_) return;
    tokens_.push_back(
        {ShellToken::Kind::Redir,
         {},
         {},
         std::make_shared<Redirect>(Redirect{*pending_redirect_, {}, std::nullopt, pending_fd_})});
    pending_redirect_.reset();
    pending_fd_.clear();
  }
  void op(std::string text) {
    end_word();
    flush_redirect();
    tokens_.push_back({ShellToken::Kind::Op, {}, std::move(text), {}});
  }
  std::size_t single_quoted(std::size_t p);
  std::size_t double_quoted(std::size_t p, bool until_quote);
  std::size_t dollar(std::size_t p, bool in_double);
  std::size_t backtick(std::size_t p);
  std::size_t ansi_c(std::size_t p);
  std::size_t redirect(std::size_t p);
  std::size_t heredoc_bodies(std::size_t p);
  // The index of the ")" that closes the "(" at `p`; npos when none does.
  std::size_t closing_paren(std::size_t p) const;
  void nested(std::string_view text);
  void unreadable(std::string_view text);

  std::string_view s_;
  ExpansionReader& reader_;
  unsigned depth_, max_depth_;
  std::vector<ShellToken> tokens_;
  Word word_;
  bool started_ = false, quoted_ = false;
  bool brace_open_ = false, brace_list_ = false;
  std::optional<std::string> pending_redirect_;
  std::string pending_fd_;  // the descriptor number written before it
  struct Heredoc {
    std::size_t token;
    std::string delimiter;
    bool strip_tabs, quoted;
  };
  std::vector<Heredoc> heredocs_;
};

void Lexer::end_word() {
  if (!started_) return;
  if (brace_list_) word_.pattern = true;
  if (pending_redirect_) {
    auto r = std::make_shared<Redirect>(Redirect{std::move(*pending_redirect_), std::move(word_),
                                                 std::nullopt, std::move(pending_fd_)});
    pending_redirect_.reset();
    pending_fd_.clear();
    if (r->op == "<<<") r->input = r->target.text;
    if (r->op == "<<" || r->op == "<<-")
      heredocs_.push_back({tokens_.size(), r->target.text, r->op == "<<-", quoted_});
    tokens_.push_back({ShellToken::Kind::Redir, {}, {}, std::move(r)});
  } else {
    tokens_.push_back({ShellToken::Kind::Word, std::move(word_), {}, {}});
  }
  word_ = {};
  started_ = quoted_ = brace_open_ = brace_list_ = false;
}

void Lexer::nested(std::string_view text) { reader_.nested(text, depth_ + 1); }

void Lexer::unreadable(std::string_view text) {
  reader_.unreadable(text);
  nested(text);
}

std::size_t Lexer::closing_paren(std::size_t p) const {
  int level = 0;
  for (std::size_t i = p; i < s_.size(); ++i) {
    char c = s_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = s_.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < s_.size() && s_[i] != '"'; ++i)
        if (s_[i] == '\\') ++i;
      if (i >= s_.size()) return std::string_view::npos;
    } else if (c == '(') {
      ++level;
    } else if (c == ')') {
      if (--level == 0) return i;
    }
  }
  return std::string_view::npos;
}

std::size_t Lexer::single_quoted(std::size_t p) {
  started_ = quoted_ = true;
  auto close = s_.find('\'', p + 1);
  if (close == std::string_view::npos) {
    append(s_.substr(p + 1));
    unreadable(s_.substr(p + 1));
    return s_.size();
  }
  append(s_.substr(p + 1, close - p - 1));
  return close + 1;
}

// From just after an opening double quote (or from the start of a
// here-document body when `until_quote` is false).
std::size_t Lexer::double_quoted(std::size_t p, bool until_quote) {
  started_ = quoted_ = true;
  while (p < s_.size()) {
    char c = s_[p];
    if (c == '"' && until_quote) return p + 1;
    if (c == '\\' && p + 1 < s_.size()) {
      char e = s_[p + 1];
      if (e == '\n') {
        p += 2;
        continue;
      }
      if (e == '$' || e == '`' || e == '"' || e == '\\') {
        append(std::string_view(&s_[p + 1], 1));
        p += 2;
        continue;
      }
      append("\\");
      ++p;
      continue;
    }
    if (c == '$') {
      p = dollar(p, true);
      continue;
    }
    if (c == '`') {
      p = backtick(p);
      continue;
    }
    append(std::string_view(&s_[p], 1));
    ++p;
  }
  if (until_quote) reader_.unreadable(word_.text);
  return p;
}

std::size_t Lexer::backtick(std::size_t p) {
  std::string inner;
  std::size_t i = p + 1;
  for (; i < s_.size() && s_[i] != '`'; ++i) {
    if (s_[i] == '\\' && i + 1 < s_.size() &&
        (s_[i + 1] == '`' || s_[i + 1] == '\\' || s_[i + 1] == '$')) {
      inner += s_[++i];
      continue;
    }
    inner += s_[i];
  }
  append(s_.substr(p, std::min(i + 1, s_.size()) - p));
  word_.from_variable = true;
  if (i >= s_.size()) {
    unreadable(inner);
    return s_.size();
  }
  nested(inner);
  return i + 1;
}

std::size_t Lexer::dollar(std::size_t p, bool in_double) {
  const std::size_t n = s_.size();
  const char next = p + 1 < n ? s_[p + 1] : '\0';
  if (next == '(') {
    std::size_t close = closing_paren(p + 1);
    word_.from_variable = true;
    if (close == std::string_view::npos) {
      append(s_.substr(p));
      unreadable(s_.substr(p + 2));
      return n;
    }
    append(s_.substr(p, close + 1 - p));
    nested(s_.substr(p + 2, close - p - 2));
    return close + 1;
  }
  if (next == '{') {
    int level = 0;
    std::size_t i = p + 1;
    for (; i < n; ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '{') {
        ++level;
      } else if (s_[i] == '}' && --level == 0) {
        break;
      }
    }
    word_.from_variable = true;
    std::size_t end = std::min(i + 1, n);
    append(s_.substr(p, end - p));
    // ${x:-$(cmd)} runs cmd: read the inside for substitutions.
    scan_expansions(s_.substr(p + 2, (i < n ? i : n) - p - 2));
    if (i >= n) reader_.unreadable(s_.substr(p));
    return end;
  }
  if (next == '\'' && !in_double) return ansi_c(p + 1);
  if (next == '"' && !in_double) return double_quoted(p + 2, true);
  if (name_char(next, true)) {
    std::size_t i = p + 1;
    while (i < n && name_char(s_[i], false)) ++i;
    append(s_.substr(p, i - p));
    word_.from_variable = true;
    return i;
  }
  if (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) != std::string_view::npos) {
    append(s_.substr(p, 2));
    word_.from_variable = true;
    return p + 2;
  }
  append("$");
  return p + 1;
}

// $'...': backslash escapes decoded as bash and zsh do.
std::size_t Lexer::ansi_c(std::size_t p) {
  started_ = quoted_ = true;
  std::size_t i = p + 1;
  const std::size_t n = s_.size();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < n && s_[i] != '\'') {
    if (s_[i] != '\\' || i + 1 >= n) {
      append(std::string_view(&s_[i], 1));
      ++i;
      continue;
    }
    char e = s_[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        append("\a");
        break;
      case 'b':
        append("\b");
        break;
      case 'e':
      case 'E':
        append("\x1b");
        break;
      case 'f':
        append("\f");
        break;
      case 'n':
        append("\n");
        break;
      case 'r':
        append("\r");
        break;
      case 't':
        append("\t");
        break;
      case 'v':
        append("\v");
        break;
      case 'c':
        if (i < n) append(std::string(1, static_cast<char>(s_[i++] & 0x1f)));
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t value = 0;
        std::size_t k = 0;
        while (k < most && i < n && hex(s_[i]) >= 0) value = value * 16 + hex(s_[i++]), ++k;
        if (k == 0) {
          append("\\");
          append(std::string_view(&e, 1));
        } else if (e == 'x') {
          append(std::string(1, static_cast<char>(value)));
        } else {
          std::string utf8;
          text_norm::append_utf8(utf8, value);
          append(utf8);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int k = 0; k < 2 && i < n && s_[i] >= '0' && s_[i] <= '7'; ++k)
            value = value * 8 + (s_[i++] - '0');
          append(std::string(1, static_cast<char>(value)));
        } else {
          append(std::string_view(&e, 1));  // \\ \' \" \?
        }
    }
  }
  if (i >= n) {
    reader_.unreadable(s_.substr(p));
    return n;
  }
  return i + 1;
}

std::size_t Lexer::redirect(std::size_t p) {
  // A descriptor number right before the operator belongs to it (2>x);
  // zsh and bash also take {name}>x.
  const bool fd = started_ && !quoted_ && !word_.from_variable &&
                  (is_digits(word_.text) || (word_.text.size() > 2 && word_.text.front() == '{' &&
                                             word_.text.back() == '}'));
  std::string fd_text = fd && is_digits(word_.text) ? word_.text : "";
  if (fd) {
    word_ = {};
    started_ = brace_open_ = brace_list_ = false;
  } else {
    end_word();
  }
  flush_redirect();
  pending_fd_ = std::move(fd_text);
  const std::size_t n = s_.size();
  std::string op(1, s_[p]);
  std::size_t i = p + 1;
  if (op == "<") {
    if (i < n && s_[i] == '<') {
      op += s_[i++];
      if (i < n && (s_[i] == '<' || s_[i] == '-')) op += s_[i++];
    } else if (i < n && (s_[i] == '&' || s_[i] == '>')) {
      op += s_[i++];
    }
  } else {  // ">"
    if (i < n && s_[i] == '>') op += s_[i++];
    if (i < n && (s_[i] == '&' || s_[i] == '|' || s_[i] == '!')) op += s_[i++];
  }
  pending_redirect_ = op;
  return i;
}

std::size_t Lexer::heredoc_bodies(std::size_t p) {
  const std::size_t n = s_.size();
  for (const auto& doc : heredocs_) {
    std::string body;
    bool ended = false;
    while (p < n) {
      std::size_t eol = s_.find('\n', p);
      std::string_view line = s_.substr(p, eol == std::string_view::npos ? n - p : eol - p);
      p = eol == std::string_view::npos ? n : eol + 1;
      if (doc.strip_tabs)
        while (line.starts_with('\t')) line.remove_prefix(1);
      if (line == doc.delimiter) {
        ended = true;
        break;
      }
      body += line;
      body += '\n';
    }
    (void)ended;  // an unended body runs to the end of the text, as in the shells
    if (!doc.quoted) scan_expansions(body);
    tokens_[doc.token].redirect->input = std::move(body);
  }
  heredocs_.clear();
  return p;
}

void Lexer::scan_expansions(std::string_view text) {
  // ${a:-${b:-...}} nests without a new line: bound it like one.
  if (depth_ + 1 > max_depth_) {
    reader_.too_deep(text);
    return;
  }
  Lexer inner(text, reader_, depth_ + 1, max_depth_);
  inner.double_quoted(0, false);
}

std::vector<ShellToken> Lexer::run() {
  const std::size_t n = s_.size();
  // Most of a long line is short words and operators: a token every few
  // bytes, without growing the list again and again.
  tokens_.reserve(n / 4 + 1);
  std::size_t p = 0;
  while (p < n) {
    const char c = s_[p];
    if (c == '#' && !started_) {
      while (p < n && s_[p] != '\n') ++p;
      continue;
    }
    if (c == '\n') {
      op("\n");
      p = heredoc_bodies(p + 1);
      continue;
    }
    if (space_at(p)) {
      end_word();
      p += text_norm::next_char(s_, p).len;
      continue;
    }
    switch (c) {
      case '\\':
        if (p + 1 < n && s_[p + 1] == '\n') {
          p += 2;
        } else if (p + 1 < n) {
          const std::size_t len = text_norm::next_char(s_, p + 1).len;
          append(s_.substr(p + 1, len));
          quoted_ = true;
          p += 1 + len;
        } else {
          ++p;
        }
        continue;
      case '\'':
        p = single_quoted(p);
        continue;
      case '"':
        p = double_quoted(p + 1, true);
        continue;
      case '$':
        p = dollar(p, false);
        continue;
      case '`':
        p = backtick(p);
        continue;
      case '=':
        // zsh's =(...): a process substitution read from a temporary file.
        if (p + 1 < n && s_[p + 1] == '(' && !started_) {
          std::size_t close = closing_paren(p + 1);
          if (close != std::string_view::npos) {
            word_.from_variable = true;
            append(s_.substr(p, close + 1 - p));
            nested(s_.substr(p + 2, close - p - 2));
            p = close + 1;
            continue;
          }
        }
        break;
      case '<':
      case '>':
        // A process substitution, wherever it stands in a word (bash and
        // zsh expand x=<(...) and a<(...) alike).
        if (p + 1 < n && s_[p + 1] == '(') {
          std::size_t close = closing_paren(p + 1);
          word_.from_variable = true;
          if (close == std::string_view::npos) {
            append(s_.substr(p));
            unreadable(s_.substr(p + 2));
            p = n;
          } else {
            append(s_.substr(p, close + 1 - p));
            nested(s_.substr(p + 2, close - p - 2));
            p = close + 1;
          }
          continue;
        }
        p = redirect(p);
        continue;
      case '&':
        if (p + 1 < n && s_[p + 1] == '>') {
          end_word();
          std::size_t i = p + 2;
          std::string op_text = "&>";
          if (i < n && s_[i] == '>') op_text += s_[i++];
          flush_redirect();
          pending_redirect_ = op_text;
          p = i;
          continue;
        }
        if (p + 1 < n && s_[p + 1] == '&') {
          op("&&");
          p += 2;
        } else {
          op("&");
          p += (p + 1 < n && (s_[p + 1] == '|' || s_[p + 1] == '!')) ? 2 : 1;
        }
        continue;
      case '|':
        op(p + 1 < n && s_[p + 1] == '|' ? "||" : "|");
        p += (p + 1 < n && (s_[p + 1] == '|' || s_[p + 1] == '&')) ? 2 : 1;
        continue;
      case ';':
        if (p + 1 < n && (s_[p + 1] == ';' || s_[p + 1] == '&' || s_[p + 1] == '|')) {
          op(";;");
          p += 2;
          if (p < n && s_[p] == '&') ++p;  // ;;&
        } else {
          op(";");
          ++p;
        }
        continue;
      case '(':
      case ')':
        op(std::string(1, c));
        ++p;
        continue;
      case '*':
      case '?':
      case '[':
        word_.pattern = true;
        break;
      case '{':
        brace_open_ = true;
        break;
      case ',':
        if (brace_open_) brace_list_ = true;
        break;
      case '.':
        if (brace_open_ && p + 1 < n && s_[p + 1] == '.') brace_list_ = true;
        break;
      default:
        break;
    }
    const std::size_t len = text_norm::next_char(s_, p).len;
    append(s_.substr(p, len));
    p += len;
  }
  end_word();
  flush_redirect();
  return std::move(tokens_);
}

}  // namespace

std::vector<ShellToken> shell_tokens(std::string_view line, ExpansionReader& reader, unsigned depth,
                                     unsigned max_depth) {
  return Lexer(line, reader, depth, max_depth).run();
}

}  // namespace zarn::tools::shell_policy
