#include "zarn-tools/policy/line/command_walk.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_walk {
namespace {

using Kind = Resolution::Kind;
using catalogue::Alone;
using catalogue::Names;
using catalogue::OptionSyntax;
using catalogue::Then;
using catalogue::Wrapper;
using catalogue::wrapper_named;

// How deep nested shells, eval and substitutions are followed; deeper text
// is blind, so the checks fail closed rather than the stack overflowing.
constexpr unsigned kMaxDepth = 8;
// Bytes a line's nested readings may walk besides 64 times its own size;
// past it the line is blind (and the checks fail closed).
// The words after a guessed program that it is judged with: enough for any
// command's operands, and the line's cost stays linear in its length (the
// program that hands them on is judged with all of them).
constexpr std::size_t kGuessWindow = 64;
// Folders one line may be in after its `cd`s; more and it is lost.
constexpr std::size_t kMaxFolders = 16;
// A folder name longer than this is not followed: the line is lost in it.
constexpr std::size_t kMaxFolderBytes = 1024;
constexpr std::size_t kWalkBudget = std::size_t{1} << 20;

bool in(Names names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A duration or priority: digits with an optional fraction and unit letter.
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

// NAME=value, NAME+=value or NAME[index]=value.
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

// Reserved words that only open, continue or close a compound command.
bool is_reserved(std::string_view w) {
  return in({"!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until",
             "esac", "coproc"},
            w);
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = text_norm::next_char(s, i);
    if (text_norm::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

bool holds_command(std::string_view text) {
  return has_space(text) || text.find_first_of(";|&\n") != std::string_view::npos;
}

// The quoted strings of a piece of program code ('...', "..." or `...`).
std::vector<std::string> string_literals(std::string_view code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    std::string literal;
    std::size_t j = i + 1;
    for (; j < code.size() && code[j] != q; ++j) {
      if (code[j] == '\\' && j + 1 < code.size()) {
        const char e = code[++j];
        literal += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      literal += code[j];
    }
    if (j >= code.size()) break;
    if (!literal.empty()) out.push_back(std::move(literal));
    i = j;
  }
  return out;
}

struct Options {
  std::size_t next = 0;                                   // the first word after the options
  std::vector<std::pair<std::string, std::string>> seen;  // "-c"/"--command" and its value
  std::optional<std::string> unknown;                     // an option of unknown arity
  bool has(std::string_view name) const {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& o) { return o.first == name; });
  }
  const std::string* value(std::string_view a, std::string_view b = {}) const {
    for (const auto& o : seen)
      if (o.first == a || (!b.empty() && o.first == b)) return &o.second;
    return nullptr;
  }
};

Options take_options(std::span<const Word> words, std::size_t i, const OptionSyntax& syntax) {
  Options out;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "--") {
      ++i;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (syntax.any_dash) {
      const bool valued = in(syntax.dash_valued, t);
      out.seen.emplace_back(t, valued && i + 1 < words.size() ? words[i + 1].text : "");
      i += valued ? 2 : 1;
      continue;
    }
    if (t.starts_with("--")) {
      auto eq = t.find('=');
      std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos &&
          (in(syntax.long_valued, name) || in(syntax.long_flags, name))) {
        out.seen.emplace_back("--" + name, t.substr(eq + 1));
        ++i;
      } else if (eq == std::string::npos && in(syntax.long_valued, name)) {
        out.seen.emplace_back("--" + name, i + 1 < words.size() ? words[i + 1].text : "");
        i += 2;
      } else if (eq == std::string::npos && in(syntax.long_flags, name)) {
        out.seen.emplace_back("--" + name, "");
        ++i;
      } else {
        out.unknown = t;
        break;
      }
      continue;
    }
    if (syntax.numeric && is_digits(std::string_view(t).substr(1))) {
      ++i;
      continue;
    }
    std::size_t used = 1;
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      const std::string name{'-', c};
      if (syntax.flags.find(c) != std::string_view::npos) {
        out.seen.emplace_back(name, "");
      } else if (syntax.optional.find(c) != std::string_view::npos) {
        out.seen.emplace_back(name, t.substr(k + 1));
        break;
      } else if (syntax.valued.find(c) != std::string_view::npos) {
        if (k + 1 < t.size()) {
          out.seen.emplace_back(name, t.substr(k + 1));
        } else {
          out.seen.emplace_back(name, i + 1 < words.size() ? words[i + 1].text : "");
          used = 2;
        }
        break;
      } else {
        out.unknown = t;
        break;
      }
    }
    if (out.unknown) break;
    i += used;
  }
  out.next = std::min(i, words.size());
  return out;
}

std::string join_words(std::span<const Word> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

// Words handed on to a shell one by one (env -S's tail): quoted, so the
// shell that reads the joined text sees the same words.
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

// The shell scripts of AppleScript's `do shell script "..."`; nothing when
// one is built at run time (a variable, a concatenation).
std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source) {
  const std::string low = text_norm::to_lower(source);
  std::vector<std::string> scripts;
  constexpr std::string_view kVerb = "do shell script";
  for (std::size_t at = low.find(kVerb); at != std::string::npos; at = low.find(kVerb, at + 1)) {
    std::size_t p = at + kVerb.size();
    while (p < source.size() && (source[p] == ' ' || source[p] == '\t')) ++p;
    if (p >= source.size() || source[p] != '"') return std::nullopt;
    std::string script;
    bool closed = false;
    for (++p; p < source.size(); ++p) {
      char c = source[p];
      if (c == '"') {
        closed = true;
        ++p;
        break;
      }
      if (c == '\\' && p + 1 < source.size()) {
        char e = source[++p];
        script += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        continue;
      }
      script += c;
    }
    if (!closed) return std::nullopt;
    while (p < source.size() && (source[p] == ' ' || source[p] == '\t')) ++p;
    if (p < source.size() && source[p] == '&') return std::nullopt;
    scripts.push_back(std::move(script));
  }
  return scripts;
}

// Options of data programs whose value is free text they store or search.
bool text_option(std::string_view program, std::string_view option) {
  if (program != "git") return false;
  return in({"-m", "--message", "--grep", "--author", "--committer", "-S", "-G"}, option);
}

// How many keys a word may name before the command line in its value
// ("--a=b=c=..."): more is not read, and the walk fails closed.
constexpr std::size_t kMaxKeys = 4;

Resolution program_at(std::size_t i, std::optional<std::string> chdir, bool from_input) {
  Resolution r;
  r.kind = Kind::Program;
  r.program = i;
  r.chdir = std::move(chdir);
  r.args_from_input = from_input;
  return r;
}

Resolution unseen(Unseen why, std::string word) {
  Resolution r;
  r.kind = Kind::Unseen;
  r.why = why;
  r.word = std::move(word);
  return r;
}

Resolution script(std::string text) {
  Resolution r;
  r.kind = Kind::Script;
  r.script = std::move(text);
  return r;
}

Resolution reads_input(std::string word, std::string fd = "0") {
  Resolution r = unseen(Unseen::ShellReadsInput, std::move(word));
  r.input_fd = std::move(fd);
  return r;
}

// The text a process substitution's command prints, when the walker can
// tell: echo, printf or cat of a here-document or here-string.
std::optional<std::string> printed(std::string_view inner);
// What one echo, printf or cat of a here-document prints; nothing for any
// other command.
std::optional<std::string> printed_by(const SimpleCommand& c);
// The command lines a sed script runs (`e command`, the replacement of
// `s///e`); `runs_input` is set when it runs the text sed reads.
std::vector<std::string> sed_commands(std::string_view script, bool& runs_input);

// A descriptor a path names: /dev/stdin, /dev/fd/N, /proc/self/fd/N,
// /proc/PID/fd/N; nothing for any other path.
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
  if (path.starts_with("/proc/")) {
    auto rest = path.substr(6);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && is_digits(rest.substr(0, slash)) &&
        rest.substr(slash).starts_with("/fd/") && is_digits(rest.substr(slash + 4)))
      return std::string(rest.substr(slash + 4));
  }
  return std::nullopt;
}

// A shell's or source's script operand: a descriptor the line feeds or a
// process substitution is the script itself; a file stays the program's own.
Resolution script_operand(std::span<const Word> words, std::size_t i, std::size_t j) {
  const Word& operand = words[j];
  if (operand.from_variable && (operand.text.starts_with("<(") || operand.text.starts_with("=(")) &&
      operand.text.ends_with(")")) {
    const std::string_view inner =
        std::string_view(operand.text).substr(2, operand.text.size() - 3);
    if (auto text = printed(inner)) return script(*text);
    return reads_input(words[i].text, "");  // text the walker cannot know
  }
  if (!operand.from_variable)
    if (auto fd = descriptor_of(operand.text)) return reads_input(words[i].text, *fd);
  return program_at(i, std::nullopt, false);
}

// A shell given its words from `i` (the shell's own word): the script of
// -c, a script operand, or its input. `from_input`: xargs hands it words,
// so a missing script or one that is xargs's replace string comes from there.
Resolution resolve_shell(std::span<const Word> words, std::size_t i, bool from_input,
                         std::string_view replace) {
  bool command = false, input = false;
  std::size_t j = i + 1;
  for (; j < words.size(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+') || has_space(t)) break;
    if (t.starts_with("--")) {
      if (t.starts_with("--command=")) return script(t.substr(10));
      if (t == "--command") command = true;
      if (t == "--rcfile" || t == "--init-file" || t == "--init-command") ++j;
      continue;
    }
    bool value = false;
    for (char c : std::string_view(t).substr(1)) {
      if (c == 'c') command = true;
      if (c == 's') input = true;
      if (c == 'o' || c == 'O') value = true;
    }
    if (value) ++j;
  }
  if (command) {
    if (j < words.size() &&
        !(from_input && !replace.empty() && words[j].text.find(replace) != std::string::npos))
      return script(words[j].text);
    return from_input ? reads_input(words[i].text) : Resolution{};
  }
  if (input || j >= words.size()) return reads_input(words[i].text);
  return script_operand(words, i, j);
}

// The AppleScript of osascript's -e options: its `do shell script` lines.
Resolution resolve_apple(std::span<const Word> words, std::size_t i, const Options& o) {
  std::string source;
  for (const auto& [option, value] : o.seen)
    if (option == "-e") source += value + "\n";
  if (source.empty()) {
    // A script file runs what it holds; without one (or "-") the script is the input.
    if (o.next >= words.size() || words[o.next].text == "-") return reads_input(words[i].text);
    return program_at(i, std::nullopt, false);
  }
  // JavaScript's doShellScript builds its command in code.
  if (text_norm::to_lower(source).find("doshellscript") != std::string::npos)
    return unseen(Unseen::Unreadable, source);
  auto scripts = apple_shell_scripts(source);
  if (!scripts) return unseen(Unseen::Unreadable, source);
  if (scripts->empty()) return program_at(i, std::nullopt, false);
  std::string all;
  for (const auto& s : *scripts) all += s + "\n";
  return script(std::move(all));
}

}  // namespace

bool known_program(std::string_view name) {
  return wrapper_named(name) != nullptr || catalogue::find(name) != nullptr ||
         catalogue::looks_only(name);
}

std::string program_name(std::string_view word) {
  if (word.size() > 1 && word[0] == '=') word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return text_norm::to_lower(word);
}

std::string from_cwd(std::string_view cwd, std::string_view path) {
  if (cwd.empty() || path.starts_with("/") || path.starts_with("~") || path.starts_with("$HOME"))
    return std::string(path);
  std::string out(cwd);
  if (!out.ends_with("/")) out += '/';
  return out + std::string(path);
}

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

Resolution resolve(std::span<const Word> words) {
  std::optional<std::string> chdir;
  bool from_input = false;
  std::string replace;  // xargs's replace string
  std::size_t i = 0;
  const std::size_t n = words.size();
  while (true) {
    while (i < n && !words[i].pattern && is_assignment(words[i].text)) ++i;
    if (i >= n) return {};
    const Word& w = words[i];
    if (!w.from_variable && !w.pattern) {
      if (is_reserved(w.text) || w.text == "-") {  // "-": zsh's precommand modifier
        ++i;
        continue;
      }
      if (w.text == "function") {
        i += 2;
        if (i < n && words[i].text == "()") ++i;
        continue;
      }
      if (w.text == "repeat") {  // zsh: repeat COUNT command
        i += 2;
        continue;
      }
    }
    // A lone "[" or "[[" matches only itself: the test command or zsh's and
    // bash's conditional, not a pattern.
    if (w.from_variable || (w.pattern && w.text != "[" && w.text != "[["))
      return unseen(Unseen::ProgramFromVariable, w.text);
    const std::string name = program_name(w.text);
    const Wrapper* row = wrapper_named(name);
    if (row == nullptr) {
      auto r = program_at(i, chdir, from_input);
      auto args = words.subspan(i + 1);
      // Asking a program for its help text runs nothing else.
      const bool help_only = !args.empty() &&
                             std::all_of(args.begin(), args.end(),
                                         [](const Word& a) { return a.text.starts_with("-"); }) &&
                             std::any_of(args.begin(), args.end(), [](const Word& a) {
                               return a.text == "--help" || a.text == "--version";
                             });
      r.look_only = catalogue::looks_only(name) || help_only;
      return r;
    }
    // A shell or script runs as a program of its own where it reads a file.
    auto placed = [&](Resolution r) {
      if (r.kind == Kind::Program) {
        r.chdir = chdir;
        r.args_from_input = from_input;
      }
      return r;
    };
    if (row->then == Then::Shell) return placed(resolve_shell(words, i, from_input, replace));
    if (row->then == Then::Eval) {
      auto rest = words.subspan(i + 1);
      if (std::any_of(rest.begin(), rest.end(), [](const Word& a) { return a.from_variable; }))
        return unseen(Unseen::EvalFromVariable, join_words(rest));
      return script(join_words(rest));
    }
    if (row->then == Then::Source)
      return i + 1 < n ? placed(script_operand(words, i, i + 1)) : Resolution{};

    std::size_t from = i + 1;
    if (row->assignments)
      while (from < n && words[from].text == "-") ++from;  // "env -": an empty environment
    Options o = take_options(words, from, row->syntax);
    auto has_any = [&](Names names) {
      return std::any_of(names.begin(), names.end(),
                         [&](std::string_view opt) { return o.has(opt); });
    };
    // An option that takes a number only when one follows (script -t 5).
    if (!o.unknown && o.next < n && is_number(words[o.next].text) && has_any(row->number_options)) {
      Options more = take_options(words, o.next + 1, row->syntax);
      more.seen.insert(more.seen.begin(), o.seen.begin(), o.seen.end());
      o = std::move(more);
    }
    if (o.unknown) return unseen(Unseen::UnknownOption, *o.unknown);
    if (has_any(row->idle_options)) return {};
    if (has_any(row->look_options)) {
      auto r = program_at(i, chdir, from_input);
      r.look_only = true;
      return r;
    }
    if (row->then == Then::AppleScript) return placed(resolve_apple(words, i, o));
    for (std::string_view opt : row->dir_options)
      if (auto dir = o.value(opt)) chdir = from_cwd(chdir.value_or(""), *dir);
    std::size_t k = o.next;
    if (row->assignments)
      while (k < n && !words[k].pattern && is_assignment(words[k].text)) ++k;
    for (std::string_view opt : row->line_options)
      if (auto line = o.value(opt))
        return script(*line + (row->line_takes_rest ? quote_words(words.subspan(k)) : ""));
    if (row->feeds_input) {
      from_input = true;
      if (auto r = o.value("-I")) replace = *r;
      if (auto r = o.value("-i")) replace = r->empty() ? "{}" : *r;
      if (auto r = o.value("--replace")) replace = r->empty() ? "{}" : *r;
    }
    auto alone = [&]() -> Resolution {
      if (row->alone == Alone::Itself) return program_at(i, chdir, from_input);
      if (row->alone == Alone::ReadsInput || has_any(row->shell_options)) {
        auto r = program_at(i, chdir, from_input);
        r.reads_input = true;
        return r;
      }
      return {};
    };
    switch (row->then) {
      case Then::AfterOperand:
        if (k >= n) return alone();
        ++k;
        // flock LOCK -c LINE
        if (k < n && in(row->line_options, words[k].text))
          return k + 1 < n ? script(words[k + 1].text) : Resolution{};
        break;
      case Then::AfterNumber:
        if (k < n && is_digits(words[k].text)) ++k;
        break;
      case Then::Joined:
        if (k >= n) return {};
        if (!has_any(row->run_options)) return script(join_words(words.subspan(k)));
        break;
      case Then::Applet:
        if (k >= n || words[k].text.starts_with("-")) return program_at(i, chdir, from_input);
        break;
      case Then::UserShell: {
        if (has_any(row->direct_options)) break;
        if (k < n && words[k].text == "-") ++k;
        if (k < n && !words[k].text.starts_with("-")) ++k;  // the user
        Options more = take_options(words, k, row->syntax);
        if (more.unknown) return unseen(Unseen::UnknownOption, *more.unknown);
        for (std::string_view opt : row->line_options)
          if (auto line = more.value(opt)) return script(*line);
        if (more.next >= n) return alone();
        return program_at(i, chdir, from_input);  // words for its shell: a script file
      }
      default:
        break;
    }
    if (k >= n) return alone();
    i = k;
  }
}

namespace {

struct Token {
  enum class Kind : std::uint8_t { Word, Op, Redir };
  Kind kind;
  Word word;
  std::string op;
  Redirect redirect;
};

class Walker;

// Cuts one text into words, operators and redirections, and hands every
// command substitution inside it to the walker as a line of its own.
class Lexer {
 public:
  Lexer(std::string_view text, Walker& walker, unsigned depth)
      : s_(text), walker_(walker), depth_(depth) {}
  std::vector<Token> run();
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
        {Token::Kind::Redir, {}, {}, {*pending_redirect_, {}, std::nullopt, pending_fd_}});
    pending_redirect_.reset();
    pending_fd_.clear();
  }
  void op(std::string text) {
    end_word();
    flush_redirect();
    tokens_.push_back({Token::Kind::Op, {}, std::move(text), {}});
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
  Walker& walker_;
  unsigned depth_;
  std::vector<Token> tokens_;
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

class Walker {
 public:
  explicit Walker(Walk& out) : out_(out) {}

  void walk_text(std::string_view text, unsigned depth) {
    if (depth == 0) budget_ = kWalkBudget + 64 * text.size();
    if (depth > kMaxDepth || text.size() > budget_) {
      out_.blind.push_back({Unseen::TooDeep, std::string(text), {}});
      return;
    }
    budget_ -= text.size();
    Lexer lexer(text, *this, depth);
    parse(lexer.run(), depth);
  }
  void blind(Unseen why, std::string_view text) {
    out_.blind.push_back({why, std::string(text), {}});
  }

 private:
  void parse(const std::vector<Token>& tokens, unsigned depth) {
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    // The words of the pipeline's earlier commands, which feed this one;
    // those before `piped_read` were read already, so a long pipeline is
    // read once, not once per command.
    std::vector<Word> piped;
    std::size_t piped_read = 0;
    bool fed = false;
    auto end_command = [&](std::string_view op) {
      fed_ = fed;
      pipe_words_ = &piped;
      pipe_read_ = &piped_read;
      finish(words, redirects, op, depth);
      if (op == "|") {
        piped.insert(piped.end(), words.begin(), words.end());
      } else {
        piped.clear();
        piped_read = 0;
      }
      fed = op == "|";
      words.clear();
      redirects.clear();
    };
    for (const auto& t : tokens) {
      if (t.kind == Token::Kind::Word) {
        words.push_back(t.word);
      } else if (t.kind == Token::Kind::Redir) {
        redirects.push_back(t.redirect);
      } else {
        end_command(t.op);
      }
    }
    end_command("");
  }

  void finish(std::vector<Word>& words, std::vector<Redirect>& redirects, std::string_view op,
              unsigned depth) {
    const bool case_next = op == ";;";
    if (words.empty() && redirects.empty()) {
      if (case_next && cases_ > 0) pattern_next_ = true;
      return;
    }
    out_.word_lists.push_back(words);
    if (pattern_next_) {
      if (!words.empty() && words[0].text == "esac" && !words[0].from_variable) {
        --cases_;
        pattern_next_ = false;
        words.erase(words.begin());
      } else if (op == ")" || op == "|") {
        pattern_next_ = op == "|";  // a pattern of the case ("a|b)"), not a command
        return;
      }
    }
    std::size_t k = 0;
    while (k < words.size() && !words[k].from_variable && is_reserved(words[k].text)) ++k;
    if (k < words.size() && !words[k].from_variable) {
      if (words[k].text == "for" || words[k].text == "select") return;  // the loop's word list
      if (words[k].text == "case") {
        ++cases_;
        pattern_next_ = op != ")";
        return;
      }
    }
    emit(words, redirects, depth);
    if (case_next && cases_ > 0) pattern_next_ = true;
  }

  SimpleCommand command_at(std::span<const Word> words, const Resolution& r,
                           std::vector<Redirect> redirects) const {
    SimpleCommand c;
    c.program = words[r.program];
    c.name = program_name(c.program.text);
    c.args.assign(words.begin() + static_cast<std::ptrdiff_t>(r.program) + 1, words.end());
    c.redirects = std::move(redirects);
    c.prefix.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(r.program));
    c.cwd = r.chdir ? from_cwd(cwd_, *r.chdir) : cwd_;
    c.cwd_unknown = cwd_unknown_ && !(r.chdir && r.chdir->starts_with("/"));
    c.args_from_input = r.args_from_input;
    c.look_only = r.look_only;
    return c;
  }

  void only_redirects(std::vector<Redirect>& redirects) {
    if (redirects.empty()) return;
    SimpleCommand c;
    c.redirects = std::move(redirects);
    c.cwd = cwd_;
    c.cwd_unknown = cwd_unknown_;
    push(std::move(c));
  }

  // The text a redirection feeds to descriptor `fd` ("0" for the input):
  // a here-document, a here-string or a process substitution's printout.
  // Nothing when none does or its text cannot be known.
  static const Redirect* feeding(const std::vector<Redirect>& redirects, std::string_view fd) {
    const Redirect* found = nullptr;
    for (const auto& redirect : redirects) {
      const std::string_view at = redirect.fd.empty() ? std::string_view("0") : redirect.fd;
      if (at == fd &&
          (redirect.input || redirect.op == "<" || redirect.op == "<&" || redirect.op == "<>"))
        found = &redirect;
    }
    return found;
  }

  // A shell that reads its script from descriptor `fd`: the text the line
  // feeds it there is the script; anything else cannot be read.
  void read_script_from(const std::vector<Redirect>& redirects, std::string_view fd,
                        std::string_view shell, bool piped, unsigned depth) {
    const Redirect* input = feeding(redirects, fd);
    if (input != nullptr && input->input) {
      walk_text(*input->input, depth + 1);
      return;
    }
    if (input != nullptr && input->op == "<" && input->target.from_variable &&
        input->target.text.starts_with("<(") && input->target.text.ends_with(")")) {
      const std::string& t = input->target.text;
      if (auto text = printed(std::string_view(t).substr(2, t.size() - 3))) {
        walk_text(*text, depth + 1);
        return;
      }
    }
    (void)piped;
    out_.blind.push_back({Unseen::ShellReadsInput, std::string(shell), {}});
  }

  // A word that may hold a whole command line is read as one; so is the
  // rest of it after an editor's or debugger's ":" or "!".
  void read_line(std::string_view text, unsigned depth) {
    if (text.empty()) return;
    // The line runs somewhere else, if at all: its `cd` and the files it
    // writes are not this line's.
    struct Keep {
      Walker& w;
      std::string cwd = w.cwd_;
      bool cwd_unknown = w.cwd_unknown_;
      std::map<std::string, std::optional<std::string>> written = w.written_;
      ~Keep() {
        w.cwd_ = std::move(cwd);
        w.cwd_unknown_ = cwd_unknown;
        w.written_ = std::move(written);
      }
    } keep{*this};
    walk_text(text, depth + 1);
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == ':' || text[lead] == '!')) ++lead;
    if (lead > 0 && lead < text.size()) walk_text(text.substr(lead), depth + 1);
    if (text.find("\\n") != std::string_view::npos) {
      // printf's escapes: a line per "\n", and "\t" a blank (a make recipe).
      std::string lines(text);
      for (std::size_t at = lines.find("\\n"); at != std::string::npos; at = lines.find("\\n", at))
        lines.replace(at, 2, "\n");
      for (std::size_t at = lines.find("\\t"); at != std::string::npos; at = lines.find("\\t", at))
        lines.replace(at, 2, "\t");
      walk_text(lines, depth + 1);
    }
  }

  // Words that may hold a command line some program runs: the word itself
  // when it reads as a line, and the value after each key it names
  // (NAME=..., --option=..., ProxyCommand=..., alias.x=!...). A program
  // the walker does not know may run an option's value even when it is a
  // single word.
  void read_values(std::span<const Word> words, std::string_view program, bool unknown,
                   unsigned depth) {
    // A substitution was walked where it stands.
    auto substitution = [](std::string_view v) {
      return v.starts_with("$(") || v.starts_with("`") || v.starts_with("<(") ||
             v.starts_with(">(") || v.starts_with("=(");
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string_view t = words[k].text;
      // Free text the program only stores or searches (a commit message).
      if (k + 1 < words.size() && text_option(program, t)) {
        ++k;
        continue;
      }
      if (text_option(program, t.substr(0, t.find('=')))) continue;
      if (words[k].from_variable && substitution(t)) continue;
      if (holds_command(t) && !is_assignment(t)) read_once(t, depth);
      const std::string_view head = t.substr(0, std::min(t.find_first_of(" \t\n"), t.size()));
      std::size_t keys = 0;
      for (std::size_t eq = head.find('='); eq != std::string_view::npos;
           eq = head.find('=', eq + 1)) {
        const std::string_view value = t.substr(eq + 1);
        if (!holds_command(value) && !(unknown && keys == 0 && t.starts_with("-"))) break;
        if (words[k].from_variable && substitution(value)) continue;
        if (++keys > kMaxKeys) {
          blind(Unseen::TooDeep, t);
          break;
        }
        read_once(value, depth);
      }
    }
  }
  // Each text is read once per line: a value's own walk meets it again.
  void read_once(std::string_view text, unsigned depth) {
    if (read_.emplace(text).second) read_line(text, depth);
  }

  // sed's `e` command runs its argument, or the pattern space (the text sed
  // reads) when it has none; the `e` flag of `s` runs the pattern space after
  // the replacement. A script sed reads from a file stays sed's own.
  void sed_scripts(const SimpleCommand& c, bool piped, unsigned depth) {
    std::vector<std::string_view> scripts;
    bool script_option = false;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const std::string_view t = c.args[k].text;
      if (t == "--") break;
      if (t.starts_with("--expression=")) {
        scripts.push_back(t.substr(13));
        script_option = true;
      } else if (t == "--expression" || t == "-e") {
        if (k + 1 < c.args.size()) scripts.push_back(c.args[++k].text);
        script_option = true;
      } else if (t == "--file" || t == "-f" || t.starts_with("--file=")) {
        script_option = true;
        if (!t.contains('=')) ++k;
      } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
        // Joined short options: -ne 'script', -nescript, -i.bak, -l 80.
        const std::size_t e = t.find_first_of("efl");
        if (e == std::string_view::npos || t.substr(1).starts_with("i")) continue;
        if (t[e] == 'l') {
          if (e + 1 == t.size()) ++k;
          continue;
        }
        script_option = true;
        if (t[e] == 'f') {
          if (e + 1 == t.size()) ++k;
          continue;
        }
        if (e + 1 < t.size())
          scripts.push_back(t.substr(e + 1));
        else if (k + 1 < c.args.size())
          scripts.push_back(c.args[++k].text);
      }
    }
    if (!script_option)
      for (const Word& w : c.args)
        if (!w.text.starts_with("-")) {
          scripts.push_back(w.text);
          break;
        }
    bool runs_input = false;
    for (std::string_view script : scripts)
      for (const std::string& line : sed_commands(script, runs_input)) read_line(line, depth);
    if (runs_input) {
      if (c.fed)
        read_script_from(c.redirects, "0", "sed", piped, depth);
      else
        out_.blind.push_back({Unseen::ShellReadsInput, "sed", {}});
    }
  }

  // git -c alias.NAME=VALUE and git config alias.NAME VALUE: a later `git
  // NAME ...` of the line runs VALUE's command ("!...") with the words after.
  void git_aliases(const std::vector<Word>& args, unsigned depth) {
    std::size_t k = 0;
    for (; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if ((t == "-c" || t == "-C" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" ||
           t == "--config-env") &&
          k + 1 < args.size()) {
        if (t == "-c") git_alias(args[k + 1].text);
        ++k;
        continue;
      }
      if (!t.starts_with("-")) break;
    }
    if (k >= args.size()) return;
    const std::string& sub = args[k].text;
    if (sub == "config") {
      for (std::size_t j = k + 1; j + 1 < args.size(); ++j)
        if (text_norm::to_lower(args[j].text).starts_with("alias."))
          git_alias(args[j].text + "=" + args[j + 1].text);
      return;
    }
    auto it = git_aliases_.find(text_norm::to_lower(sub));
    if (it == git_aliases_.end()) return;
    walk_text(it->second + quote_words(std::span<const Word>(args).subspan(k + 1)), depth + 1);
  }
  void git_alias(std::string_view setting) {
    const auto eq = setting.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key = text_norm::to_lower(setting.substr(0, eq));
    std::string_view value = setting.substr(eq + 1);
    if (!key.starts_with("alias.") || !value.starts_with("!")) return;
    value.remove_prefix(1);
    git_aliases_[key.substr(6)] = std::string(value);
  }

  // A script the line wrote before a shell, source or the file itself runs
  // it: what the walk knows was written is read as the script.
  void run_written(const SimpleCommand& c, unsigned depth) {
    if (written_.empty()) return;
    auto read = [&](const Word& w) {
      if (w.from_variable || w.pattern) return;
      auto it = written_.find(file_key(w.text));
      if (it != written_.end() && it->second) walk_text(*it->second, depth + 1);
    };
    read(c.program);
    if (catalogue::is_shell(c.name) || c.name == "source" || c.name == ".")
      for (const Word& w : c.args) read(w);
  }
  // A file's name from the line's folder, without "./" steps.
  std::string file_key(std::string_view name) const {
    std::string path = from_cwd(cwd_, name);
    while (path.starts_with("./")) path.erase(0, 2);
    for (auto at = path.find("/./"); at != std::string::npos; at = path.find("/./"))
      path.erase(at, 2);
    return path;
  }
  void remember_written(const SimpleCommand& c) {
    for (const Redirect& r : c.redirects) {
      if (!writes(r) || r.target.from_variable || r.target.pattern) continue;
      const std::string path = file_key(r.target.text);
      std::optional<std::string> text = printed_by(c);
      auto& slot = written_[path];
      if (r.op == ">>" && slot && text)
        *slot += *text;
      else
        slot = std::move(text);
    }
  }

  // A program the walker does not know may run any of its later words as a
  // program with the words after it, and a word holding a command line as
  // that line; an interpreter may run the strings of its code; and what the
  // line feeds it may be commands it runs.
  void guess(std::span<const Word> words, const SimpleCommand& unknown, bool fed,
             const std::vector<Redirect>& redirects, std::span<const Word> pipe_words,
             unsigned depth) {
    const std::size_t n = words.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Word& w = words[k];
      if (w.text.starts_with("-")) continue;
      // A bare pattern (*, *.sh) names files here, never a program.
      if (w.pattern && w.text.find('/') == std::string::npos) continue;
      SimpleCommand c;
      c.program = w;
      c.name = program_name(w.text);
      c.args.assign(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                    words.begin() + static_cast<std::ptrdiff_t>(std::min(n, k + 1 + kGuessWindow)));
      c.cwd = unknown.cwd;
      c.cwd_unknown = unknown.cwd_unknown;
      c.fed = fed;
      c.guessed = true;
      push(std::move(c));
      // What that word runs in turn, through the wrappers the walker knows.
      const auto rest = words.subspan(k, std::min(n - k, kGuessWindow + 1));
      const Resolution r = resolve(rest);
      if (r.kind == Kind::Program && (r.program != 0 || r.reads_input)) {
        if (r.reads_input && fed) {
          out_.blind.push_back({Unseen::ShellReadsInput, rest[r.program].text, {}});
        } else if (r.program != 0) {
          SimpleCommand inner = command_at(rest, r, {});
          inner.cwd_unknown = unknown.cwd_unknown;
          inner.guessed = true;
          push(std::move(inner));
        }
      } else if (r.kind == Kind::Script) {
        walk_text(r.script, depth + 1);
      } else if (r.kind == Kind::Unseen && r.why == Unseen::ShellReadsInput && fed) {
        out_.blind.push_back({r.why, r.word, {}});
      }
    }
    if (catalogue::runs_code(unknown.name)) {
      std::string joined;
      for (const auto& w : words) {
        for (const auto& literal : string_literals(w.text)) {
          read_line(literal, depth);
          if (!joined.empty()) joined += ' ';
          joined += literal;
        }
      }
      if (joined.find(' ') != std::string::npos) read_line(joined, depth);
    }
    // at, batch, ssh, expect and the like run what they are given to read.
    if (fed) {
      for (const auto& w : pipe_words)
        if (holds_command(w.text)) read_once(w.text, depth);
      if (const Redirect* input = feeding(redirects, "0"); input != nullptr && input->input)
        read_line(*input->input, depth);
    }
  }

  void emit(std::span<const Word> words, std::vector<Redirect>& redirects, unsigned depth) {
    // Nested walks below reset these: take them first.
    const bool piped = fed_;
    static const std::vector<Word> kNoWords;
    const std::vector<Word>& all_piped = pipe_words_ != nullptr ? *pipe_words_ : kNoWords;
    std::size_t no_read = 0;
    std::size_t& piped_read = pipe_read_ != nullptr ? *pipe_read_ : no_read;
    const std::span<const Word> pipe_words =
        std::span<const Word>(all_piped).subspan(std::min(piped_read, all_piped.size()));
    const bool fed = piped || feeding(redirects, "0") != nullptr;
    // A name the line gave a program (alias, hash) runs that program.
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first].text)) ++first;
    const std::size_t assignments = first;
    if (first < words.size()) {
      if (auto it = renamed_.find(words[first].text); it != renamed_.end()) {
        walk_text(it->second + quote_words(words.subspan(first + 1)), depth + 1);
        only_redirects(redirects);
        return;
      }
    }
    const Resolution r = resolve(words);
    if (r.kind == Kind::Script ||
        (r.kind == Kind::Program && catalogue::is_shell(program_name(words[r.program].text))))
      shell_startup_files(words, depth);
    if (r.kind != Kind::Program) read_values(words.first(assignments), "", false, depth);
    switch (r.kind) {
      case Kind::Nothing:
        only_redirects(redirects);
        return;
      case Kind::Script:
        walk_text(r.script, depth + 1);
        only_redirects(redirects);
        return;
      case Kind::Unseen: {
        if (r.why == Unseen::ShellReadsInput && r.input_fd == "0" && !fed) {
          // A shell started alone reads the terminal, which nothing here
          // feeds: it runs as a program of its own, and is asked about.
          SimpleCommand shell;
          std::size_t at = 0;
          while (at + 1 < words.size() && words[at].text != r.word) ++at;
          shell.program = words[at];
          shell.name = program_name(shell.program.text);
          shell.redirects = std::move(redirects);
          shell.cwd = cwd_;
          shell.cwd_unknown = cwd_unknown_;
          push(std::move(shell));
          return;
        }
        if (r.why == Unseen::ShellReadsInput) {
          read_script_from(redirects, r.input_fd, r.word, piped, depth);
        } else {
          out_.blind.push_back({r.why, r.word, {}});
          if (r.why == Unseen::EvalFromVariable) walk_text(r.word, depth + 1);
        }
        only_redirects(redirects);
        return;
      }
      case Kind::Program:
        break;
    }
    // su alone, sudo -s: a shell that reads the terminal, unless the line
    // feeds it.
    if (r.reads_input && fed) {
      read_script_from(redirects, "0", words[r.program].text, piped, depth);
      only_redirects(redirects);
      return;
    }
    SimpleCommand c = command_at(words, r, std::move(redirects));
    c.fed = fed;
    const std::vector<Word> args = c.args;
    const std::string name = c.name;
    if (name == "sed") sed_scripts(c, piped, depth);
    if (name == "git") git_aliases(args, depth);
    run_written(c, depth);
    remember_written(c);
    const bool unknown = !c.look_only && !known_program(name);
    // What the catalogue says the program does with its words: a command
    // that starts among them, a line it runs, and words it hands to code
    // the catalogue cannot follow, which are judged as an unknown program's.
    const Roles roles = roles_of(c);
    const SimpleCommand shape = unknown || !roles.handed.empty() ? c : SimpleCommand{};
    push(std::move(c));
    if (unknown) guess(std::span<const Word>(args), shape, fed, shape.redirects, pipe_words, depth);
    if (!unknown && !roles.handed.empty())
      guess(std::span<const Word>(roles.handed), shape, fed, shape.redirects, pipe_words, depth);
    if (fed && (unknown || !roles.handed.empty())) piped_read = all_piped.size();
    if (roles.run_from && name != "find")
      read_once(requoted(std::span<const Word>(args).subspan(*roles.run_from)), depth);
    for (const auto& line : roles.lines) read_once(line, depth);
    // Several words a program runs as one line (git submodule foreach) are
    // joined as its shell joins them.
    if (roles.lines.size() > 1) {
      std::string joined;
      for (const auto& line : roles.lines) joined += (joined.empty() ? "" : " ") + line;
      read_once(joined, depth);
    }
    if (name == "socat") socat_lines(args, depth);
    // Code the catalogue cannot follow, handed a script the line makes (a
    // process substitution, the input it feeds): what it runs cannot be read.
    {
      const std::vector<Word>& code = unknown ? args : roles.handed;
      const bool made = std::any_of(code.begin(), code.end(), [](const Word& w) {
        return (w.text.starts_with("<(") && w.from_variable) || descriptor_of(w.text).has_value();
      });
      const bool operand = std::any_of(code.begin(), code.end(),
                                       [](const Word& w) { return !w.text.starts_with("-"); });
      // awk and jq read data on their input, not code.
      const bool reads_code = catalogue::runs_code(name) && !roles.text_only &&
                              name.find("awk") == std::string::npos && name != "jq";
      if (made || (fed && reads_code && !operand && !args_take_code(args)))
        out_.blind.push_back({Unseen::ShellReadsInput, name, {}});
    }
    if (name == "crontab") fed_lines(args, redirects_of_last(), all_piped, 5, depth);
    if (name == "at" || name == "batch") fed_lines(args, redirects_of_last(), all_piped, 0, depth);
    read_values(roles.text_only ? words.first(assignments) : words, name,
                unknown || !roles.handed.empty(), depth);
    if (name == "cd" || name == "pushd") change_dir(args);
    if (name == "popd") {
      cwd_.clear();
      cwd_unknown_ = true;
    }
    if (name == "alias" || name == "hash") rename(name, args, depth);
    if (name == "find") find_actions(args, depth);
  }

  struct Roles {
    std::optional<std::size_t> run_from;  // a command starts at this argument
    std::vector<std::string> lines;       // values the program runs as lines
    std::vector<Word> handed;             // words handed to code the catalogue cannot follow
    bool text_only = false;
  };
  static Roles roles_of(const SimpleCommand& c) {
    Roles out;
    if (c.look_only) return out;
    const catalogue::Entry* entry = catalogue::find(c.name);
    if (entry == nullptr) return out;
    std::vector<std::string> texts;
    for (const auto& a : c.args) texts.push_back(a.text);
    const auto reading = catalogue::read(*entry, std::span<const std::string>(texts));
    out.text_only = reading.text_only;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const auto [role, from] = reading.words[k];
      if (role == catalogue::Role::Run && !out.run_from) out.run_from = k;
      if (role == catalogue::Role::Line)
        out.lines.push_back(texts[k].substr(std::min(from, texts[k].size())));
      // From the first word it hands on, the code it runs may read every
      // later word, options included.
      if (role == catalogue::Role::Pass && out.handed.empty())
        out.handed.assign(c.args.begin() + static_cast<std::ptrdiff_t>(k), c.args.end());
    }
    return out;
  }
  // Words handed on to a shell as they stand: a variable or pattern stays
  // one, every other word is quoted.
  static std::string requoted(std::span<const Word> words) {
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
  const std::vector<Redirect>& redirects_of_last() const {
    static const std::vector<Redirect> kNone;
    return out_.commands.empty() ? kNone : out_.commands.back().redirects;
  }
  // An interpreter given its code inline (-c, -e) does not read it from its input.
  static bool args_take_code(const std::vector<Word>& args) {
    return std::any_of(args.begin(), args.end(), [](const Word& w) {
      return w.text == "-c" || w.text == "-e" || w.text == "-E" || w.text == "--eval";
    });
  }
  // socat's EXEC: and SYSTEM: addresses run their command line.
  void socat_lines(const std::vector<Word>& args, unsigned depth) {
    for (const auto& a : args) {
      const std::string upper = text_norm::to_lower(a.text);
      for (std::string_view lead : {"exec:", "system:"})
        if (upper.starts_with(lead)) {
          std::string line = a.text.substr(lead.size());
          if (auto comma = line.find(','); comma != std::string::npos) line.erase(comma);
          read_once(line, depth);
        }
    }
  }
  // crontab and at given their table on the input or from a process
  // substitution: each line runs its command, after the schedule's
  // `schedule_fields` (crontab's five, or one "@reboot").
  void fed_lines(const std::vector<Word>& args, const std::vector<Redirect>& redirects,
                 const std::vector<Word>& pipe_words, std::size_t schedule_fields, unsigned depth) {
    std::vector<std::string> tables;
    for (const auto& w : pipe_words) tables.push_back(w.text);
    if (const Redirect* input = feeding(redirects, "0"); input != nullptr && input->input)
      tables.push_back(*input->input);
    for (const auto& a : args)
      if (a.text.starts_with("<(") && a.text.ends_with(")"))
        if (auto text = printed(std::string_view(a.text).substr(2, a.text.size() - 3)))
          tables.push_back(*text);
    for (const auto& table : tables) {
      std::size_t at = 0;
      while (at <= table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        std::string_view line = text_norm::trim(std::string_view(table).substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.starts_with("#")) continue;
        // "@reboot cmd", or the schedule's fields, then the command.
        std::size_t fields = schedule_fields == 0 ? 0 : line.starts_with("@") ? 1 : schedule_fields;
        std::size_t pos = 0;
        for (; fields > 0 && pos < line.size(); --fields) {
          pos = line.find_first_of(" \t", pos);
          if (pos == std::string_view::npos) pos = line.size();
          while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        }
        if (fields == 0 && pos < line.size()) read_once(line.substr(pos), depth);
      }
    }
  }
  // BASH_ENV and ENV name a file the shell runs first: a process
  // substitution there is a script the line hands it.
  void shell_startup_files(std::span<const Word> words, unsigned depth) {
    for (const auto& w : words) {
      const auto eq = w.text.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = w.text.substr(0, eq);
      if (name != "BASH_ENV" && name != "ENV") continue;
      const std::string_view value = std::string_view(w.text).substr(eq + 1);
      if (value.starts_with("<(") && value.ends_with(")")) {
        if (auto text = printed(value.substr(2, value.size() - 3)))
          walk_text(*text, depth + 1);
        else
          out_.blind.push_back({Unseen::ShellReadsInput, std::string(name), {}});
      } else if (!value.empty()) {
        out_.blind.push_back({Unseen::ShellReadsInput, std::string(name), {}});
      }
    }
  }

  // alias NAME=TEXT; hash NAME=PATH (zsh); hash -p PATH NAME (bash). An
  // alias's text is also read as a line now, in case it runs elsewhere.
  void rename(std::string_view how, const std::vector<Word>& args, unsigned depth) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (how == "hash" && t == "-p" && k + 2 < args.size()) {
        renamed_[args[k + 2].text] = args[k + 1].text;
        k += 2;
        continue;
      }
      auto eq = t.find('=');
      if (eq == std::string::npos || eq == 0 || t.starts_with("-")) continue;
      renamed_[t.substr(0, eq)] = t.substr(eq + 1);
      if (how == "alias") read_once(t.substr(eq + 1), depth);
    }
  }

  // A `cd` may not happen (a subshell, a branch, a function, a pipeline):
  // the folder before it stays a folder the line may be in, and once the
  // text cannot tell where a `cd` goes it never can again in this line.
  void change_dir(const std::vector<Word>& args) {
    std::size_t k = 0;
    while (k < args.size() && args[k].text.size() > 1 && args[k].text[0] == '-') ++k;
    const std::string target = k < args.size() ? args[k].text : "~";
    if (k < args.size() &&
        (target == "-" || (args[k].from_variable && !target.starts_with("$HOME")) ||
         args[k].pattern)) {
      cwd_.clear();  // not known here
      cwd_unknown_ = true;
      return;
    }
    if (cwd_unknown_) {
      // The folders are no longer told apart: relative names count as
      // anywhere, and each `cd` costs no more than its own words.
      cwd_ = from_cwd(cwd_, target);
      if (cwd_.size() > kMaxFolderBytes) cwd_.clear();
      return;
    }
    std::vector<std::string> next{from_cwd(cwd_, target)};
    for (const std::string& folder : cwds_) next.push_back(from_cwd(folder, target));
    std::vector<std::string> folders = cwds_;
    if (std::find(folders.begin(), folders.end(), cwd_) == folders.end()) folders.push_back(cwd_);
    for (std::string& folder : next)
      if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(std::move(folder));
    cwd_ = from_cwd(cwd_, target);
    if (folders.size() > kMaxFolders || cwd_.size() > kMaxFolderBytes) {
      // More folders than the line can be judged in: it is lost.
      cwd_unknown_ = true;
      cwds_.clear();
      return;
    }
    cwds_ = std::move(folders);
  }

  // A command is judged in every folder the line may be in.
  void push(SimpleCommand c) {
    std::vector<SimpleCommand> elsewhere;
    if (c.cwd == cwd_)
      for (const std::string& folder : cwds_)
        if (folder != cwd_) {
          elsewhere.push_back(c);
          elsewhere.back().cwd = folder;
          elsewhere.back().guessed = true;
        }
    out_.commands.push_back(std::move(c));
    for (auto& other : elsewhere) out_.commands.push_back(std::move(other));
  }

  void find_actions(const std::vector<Word>& args, unsigned depth) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& action = args[k].text;
      if (!in({"-exec", "-execdir", "-ok", "-okdir"}, action)) continue;
      std::size_t end = k + 1;
      while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
      std::span<const Word> inner(args.data() + k + 1, end - k - 1);
      const Resolution r = resolve(inner);
      if (r.kind == Kind::Program) {
        SimpleCommand c = command_at(inner, r, {});
        c.find_action = action;
        const std::vector<Word> run_args = c.args;
        const bool unknown = !c.look_only && !known_program(c.name);
        const SimpleCommand shape = unknown ? c : SimpleCommand{};
        const bool nested_find = c.name == "find";
        push(std::move(c));
        if (unknown) guess(std::span<const Word>(run_args), shape, false, {}, {}, depth);
        if (nested_find && depth < kMaxDepth) find_actions(run_args, depth + 1);
      } else if (r.kind == Kind::Script) {
        const std::size_t before = out_.commands.size();
        walk_text(r.script, depth + 1);
        for (std::size_t i = before; i < out_.commands.size(); ++i)
          if (out_.commands[i].find_action.empty()) out_.commands[i].find_action = action;
      } else if (r.kind == Kind::Unseen) {
        out_.blind.push_back({r.why, r.word, action});
      }
      k = end;
    }
  }

  Walk& out_;
  std::size_t budget_ = 0;  // bytes the nested readings of one line may still walk
  // What the line wrote into files so far: the text when the walk can tell
  // (echo, printf, a here-document), nothing when it cannot.
  std::map<std::string, std::optional<std::string>> written_;
  std::string cwd_;
  std::vector<std::string> cwds_;            // the other folders the line may be in
  std::set<std::string, std::less<>> read_;  // the values read as lines so far
  bool cwd_unknown_ = false;
  bool fed_ = false;                                // the command being emitted is fed by a pipe
  const std::vector<Word>* pipe_words_ = nullptr;   // the words of the commands piped into it
  std::size_t* pipe_read_ = nullptr;                // how many of them were read already
  std::map<std::string, std::string> renamed_;      // alias or hashed name -> what it runs
  std::map<std::string, std::string> git_aliases_;  // git alias -> the command it runs
  int cases_ = 0;
  bool pattern_next_ = false;
};

void Lexer::end_word() {
  if (!started_) return;
  if (brace_list_) word_.pattern = true;
  if (pending_redirect_) {
    Redirect r{*pending_redirect_, word_, std::nullopt, pending_fd_};
    pending_redirect_.reset();
    pending_fd_.clear();
    if (r.op == "<<<") r.input = word_.text;
    if (r.op == "<<" || r.op == "<<-")
      heredocs_.push_back({tokens_.size(), word_.text, r.op == "<<-", quoted_});
    tokens_.push_back({Token::Kind::Redir, {}, {}, std::move(r)});
  } else {
    tokens_.push_back({Token::Kind::Word, std::move(word_), {}, {}});
  }
  word_ = {};
  started_ = quoted_ = brace_open_ = brace_list_ = false;
}

void Lexer::nested(std::string_view text) { walker_.walk_text(text, depth_ + 1); }

void Lexer::unreadable(std::string_view text) {
  walker_.blind(Unseen::Unreadable, text);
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
  if (until_quote) walker_.blind(Unseen::Unreadable, word_.text);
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
    if (i >= n) walker_.blind(Unseen::Unreadable, s_.substr(p));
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
    walker_.blind(Unseen::Unreadable, s_.substr(p));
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
    tokens_[doc.token].redirect.input = std::move(body);
  }
  heredocs_.clear();
  return p;
}

void Lexer::scan_expansions(std::string_view text) {
  // ${a:-${b:-...}} nests without a new line: bound it like one.
  if (depth_ + 1 > kMaxDepth) {
    walker_.blind(Unseen::TooDeep, text);
    return;
  }
  Lexer inner(text, walker_, depth_ + 1);
  inner.double_quoted(0, false);
}

std::vector<Token> Lexer::run() {
  const std::size_t n = s_.size();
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

void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth,
                std::set<std::string>& read);

// A word of an unreadable line that holds a whole command: it may be handed
// to a shell by what could not be read, so its own words count too. `read`:
// the words already read so, each read once (a word's walk lists it again).
void add_line(std::string_view text, std::vector<SimpleCommand>& out, unsigned depth,
              std::set<std::string>& read) {
  if (depth > kMaxDepth || !read.emplace(text).second) return;
  Walk inner = walk(text);
  out.insert(out.end(), inner.commands.begin(), inner.commands.end());
  every_word(inner, out, depth + 1, read);
  // Text printf would print: its escapes make lines and blanks.
  if (text.find("\\n") != std::string_view::npos || text.find("\\t") != std::string_view::npos) {
    std::string printed_text(text);
    for (auto [from, to] : {std::pair{"\\n", "\n"}, std::pair{"\\t", "\t"}})
      for (std::size_t at = printed_text.find(from); at != std::string::npos;
           at = printed_text.find(from, at))
        printed_text.replace(at, 2, to);
    add_line(printed_text, out, depth + 1, read);
  }
}

// Fail closed: every word of the line could be a program.
void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth,
                std::set<std::string>& read) {
  for (const auto& list : walk.word_lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      SimpleCommand c;
      c.program = list[i];
      c.name = program_name(list[i].text);
      c.args.assign(
          list.begin() + static_cast<std::ptrdiff_t>(i) + 1,
          list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + 1 + kGuessWindow)));
      out.push_back(std::move(c));
      const std::string& text = list[i].text;
      if (holds_command(text)) add_line(text, out, depth, read);
      if (list[i].pattern && text.find('{') != std::string::npos) {
        std::string spread = text;
        std::replace_if(
            spread.begin(), spread.end(),
            [](char ch) { return ch == '{' || ch == '}' || ch == ','; }, ' ');
        add_line(spread, out, depth, read);
      }
    }
  }
}

std::optional<std::string> printed_by(const SimpleCommand& c) {
  if (c.name == "echo" || c.name == "printf") {
    std::size_t k = 0;
    if (c.name == "echo")
      while (k < c.args.size() &&
             (c.args[k].text == "-n" || c.args[k].text == "-e" || c.args[k].text == "-E"))
        ++k;
    std::string line;
    for (; k < c.args.size(); ++k) line += (line.empty() ? "" : " ") + c.args[k].text;
    for (std::size_t at = line.find("\\n"); at != std::string::npos; at = line.find("\\n", at))
      line.replace(at, 2, "\n");
    return line + "\n";
  }
  if (c.name == "cat" && c.args.empty() && !c.redirects.empty()) {
    for (const Redirect& r : c.redirects)
      if (r.input) return *r.input + "\n";
  }
  return std::nullopt;
}

std::optional<std::string> printed(std::string_view inner) {
  const Walk w = walk(inner);
  if (w.opaque()) return std::nullopt;
  std::string out;
  for (const auto& c : w.commands) {
    auto text = printed_by(c);
    if (!text) return std::nullopt;
    out += *text;
  }
  return out;
}

std::vector<std::string> sed_commands(std::string_view script, bool& runs_input) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  const std::size_t n = script.size();
  auto skip_space = [&] {
    while (i < n && (script[i] == ' ' || script[i] == '\t')) ++i;
  };
  // The text up to an unescaped `delim`; i ends after it. False when the
  // script ends first.
  auto delimited = [&](char delim, std::string* out) {
    for (; i < n; ++i) {
      if (script[i] == '\\' && i + 1 < n) {
        if (out != nullptr)
          *out += script[i + 1] == delim ? std::string(1, delim) : script.substr(i, 2);
        ++i;
        continue;
      }
      if (script[i] == delim) {
        ++i;
        return true;
      }
      if (out != nullptr) *out += script[i];
    }
    return false;
  };
  auto rest_of_line = [&] {
    const std::size_t end = std::min(script.find('\n', i), n);
    std::string text(script.substr(i, end - i));
    i = end;
    return text;
  };
  while (i < n) {
    skip_space();
    // Addresses: numbers, $, first~step, /regex/ or \cregexc, "," and "!".
    while (i < n) {
      const char c = script[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '!' || c == ' ' ||
          c == '\t' || c == '+') {
        ++i;
      } else if (c == '/' || (c == '\\' && i + 1 < n)) {
        const char delim = c == '/' ? '/' : script[i + 1];
        i += c == '/' ? 1 : 2;
        if (!delimited(delim, nullptr)) return lines;
        while (i < n && (script[i] == 'I' || script[i] == 'M')) ++i;
      } else {
        break;
      }
    }
    if (i >= n) break;
    const char command = script[i++];
    switch (command) {
      case 's': {
        if (i >= n) return lines;
        const char delim = script[i++];
        std::string replacement;
        if (!delimited(delim, nullptr) || !delimited(delim, &replacement)) return lines;
        const std::size_t flags = i;
        while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          // The w flag's file name runs to the end of the line.
          if (script[i] == 'w') {
            rest_of_line();
            break;
          }
          ++i;
        }
        if (script.substr(flags, i - flags).contains('e')) {
          runs_input = true;
          lines.push_back(std::move(replacement));
        }
        break;
      }
      case 'y': {
        if (i >= n) return lines;
        const char delim = script[i++];
        if (!delimited(delim, nullptr) || !delimited(delim, nullptr)) return lines;
        break;
      }
      case 'e': {
        skip_space();
        std::string line = rest_of_line();
        if (line.find_first_not_of(" \t;}") == std::string::npos)
          runs_input = true;
        else
          lines.push_back(std::move(line));
        break;
      }
      // Text, file names and comments run to the end of the line.
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        rest_of_line();
        break;
      // Labels run to ";" or the end of the line.
      case ':':
      case 'b':
      case 't':
      case 'T':
        while (i < n && script[i] != ';' && script[i] != '\n') ++i;
        break;
      default:
        break;
    }
    skip_space();
    while (i < n && (script[i] == ';' || script[i] == '\n' || script[i] == '}' || script[i] == '{'))
      ++i;
  }
  return lines;
}

}  // namespace

Walk walk(std::string_view line) {
  Walk out;
  Walker(out).walk_text(line, 0);
  return out;
}

std::vector<SimpleCommand> Walk::as_run() const {
  std::vector<SimpleCommand> out = commands;
  std::set<std::string> read;
  if (opaque()) every_word(*this, out, 0, read);
  return out;
}

std::vector<SimpleCommand> with_pattern_names(std::vector<SimpleCommand> commands,
                                              std::span<const std::string_view> names) {
  const std::size_t count = commands.size();
  std::size_t words = 0;
  for (const auto& c : commands) words += c.args.size();
  // A line of many pattern words (each may be any judged name) would be
  // copied that many times over: past twice the line's own words, a
  // copy keeps only its first words. The pattern's own command, and the
  // unknown program whose words these are, are still judged whole.
  const std::size_t budget = 2 * words + 65536;
  constexpr std::size_t kShortCopy = 4;
  std::size_t added = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!commands[i].program.pattern) continue;
    const std::string glob = commands[i].name;
    for (std::string_view name : names) {
      if (::fnmatch(glob.c_str(), std::string(name).c_str(), 0) != 0) continue;
      const auto& args = commands[i].args;
      const std::size_t kept =
          added + args.size() > budget ? std::min(args.size(), kShortCopy) : args.size();
      SimpleCommand c = commands[i];
      c.name = name;
      c.args = std::vector<Word>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(kept));
      added += kept;
      commands.push_back(std::move(c));
    }
  }
  return commands;
}

}  // namespace zarn::tools::command_walk
