#include "zarn-tools/policy/line/command_walk.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/policy/line/embedded.hpp"
#include "zarn-tools/policy/line/folders.hpp"
#include "zarn-tools/policy/line/syntax.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_walk {
namespace {

using Kind = Resolution::Kind;
using command_words::descriptor_of;
using command_words::holds_command;
using command_words::is_assignment;
using command_words::is_reserved;
using command_words::quote_words;
using command_words::requoted;
using line_folders::Folders;
using shell_policy::ShellToken;

// How deep nested shells, eval and substitutions are followed; deeper text
// is blind, so the checks fail closed rather than the stack overflowing.
constexpr unsigned kMaxDepth = 8;
// How deep compound commands and groups are followed inside one text; no
// script written by hand comes near it.
constexpr unsigned kMaxNesting = 200;
// The words after a guessed program that it is judged with: enough for any
// command's operands, and the line's cost stays linear in its length (the
// program that hands them on is judged with all of them).
constexpr std::size_t kGuessWindow = 64;
// Units one reading of a text spends besides its bytes: a line of many
// small texts to read (25,000 evals) costs what setting each up costs.
constexpr std::size_t kReadingUnits = 64;
// Units each command kept costs besides its words: it is stored, and every
// check reads it, which costs more than copying its few words.
constexpr std::size_t kCommandUnits = 4;
// How many keys a word may name before the command line in its value
// ("--a=b=c=..."): more is not read, and the walk fails closed.
constexpr std::size_t kMaxKeys = 4;
// Bodies kept for one function name, however often the line defines it.
constexpr std::size_t kMaxBodies = 8;
// The longest value a plain assignment gives that the walk keeps: a path
// or a word is far shorter, and a value built from itself (x=$x/a) stops
// growing there, so the copies stay linear in the line; a longer one is
// only known at run time, as before.
constexpr std::size_t kMaxValueBytes = 256;
// Calls of a body that shifts its words: once per word it may have shifted.
constexpr std::size_t kMaxShifts = 8;

bool in(std::initializer_list<std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Options of data programs whose value is free text they store or search.
bool text_option(std::string_view program, std::string_view option) {
  if (program != "git") return false;
  return in({"-m", "--message", "--grep", "--author", "--committer", "-S", "-G"}, option);
}

// A word's text without its $(...), `...` and ${...} parts, which were
// read where they stand.
std::string without_substitutions(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool paren = t.substr(i).starts_with("$(");
    const bool brace = t.substr(i).starts_with("${");
    if (t[i] == '`') {
      const std::size_t close = t.find('`', i + 1);
      if (close == std::string_view::npos) return out + std::string(t.substr(i));
      i = close;
      continue;
    }
    if (!paren && !brace) {
      out += t[i];
      continue;
    }
    const char open = paren ? '(' : '{', shut = paren ? ')' : '}';
    int level = 0;
    std::size_t k = i + 1;
    for (; k < t.size(); ++k) {
      if (t[k] == open) ++level;
      if (t[k] == shut && --level == 0) break;
    }
    if (k >= t.size()) return out + std::string(t.substr(i));
    i = k;
  }
  return out;
}

// Whether interpreter code may start a command with text it reads: a call
// that runs one (system, exec, popen, spawn, eval), backquotes or qx, or a
// pipe to or from a command (awk's print | "sh", "cmd" | getline).
bool may_run_input(std::span<const Word> code) {
  for (const Word& w : code) {
    const std::string low = text_norm::to_lower(w.text);
    for (std::string_view call : {"system", "exec", "popen", "spawn", "subprocess", "eval", "qx",
                                  "`", "|", "getline", "open"})
      if (low.find(call) != std::string::npos) return true;
  }
  return false;
}

// Past this many commands, a walk's list is given room for all the budget
// left can pay for, at the fewest units a stored command costs in an
// ordinary line (its words, read, resolved and kept).
constexpr std::size_t kRoomFrom = 4096;
constexpr std::uint64_t kLeastCommandUnits = 16;
// What one echo, printf or cat of a here-document prints; nothing for any
// other command.
std::optional<std::string> printed_by(const SimpleCommand& c);

class Walker final : public shell_syntax::Reader {
 public:
  explicit Walker(Walk& out) : out_(out) {}

  void walk_text(std::string_view text, unsigned depth) {
    // Each reading costs its bytes and the tokens and walk it sets up.
    if (!afford(text.size() + kReadingUnits)) return;
    if (depth > kMaxDepth) {
      out_.blind.push_back({Unseen::TooDeep, std::string(text), {}});
      return;
    }
    std::vector<ShellToken> tokens;
    {
      // The tree goes before the commands are read: its memory serves them.
      const shell_syntax::Tree tree(text);
      if (!tree.parsed()) {
        // Reading it ran the budget out (the next spend says so), or the
        // grammar could not be used: either way nothing of it is known.
        if (afford(1)) blind(Unseen::Unreadable, text);
        return;
      }
      // A line read only with zsh's constructs spelled as bash's never runs
      // unasked, though its commands are known.
      if (tree.zsh() && guessing_ == 0) out_.whole = false;
      tokens = shell_syntax::tokens(text, tree.root(), *this, depth, kMaxNesting);
    }
    parse(tokens, depth);
  }
  void blind(Unseen why, std::string_view text) {
    if (afford(text.size() + 1)) out_.blind.push_back({why, std::string(text), {}});
  }
  // Spends `units` of the judgement's budget; once it is spent the walk
  // stops where it is, says so once, and the line is refused as too
  // involved to read.
  bool afford(std::size_t units) {
    if (work_budget::spend(units)) return true;
    if (!out_.too_involved) {
      out_.too_involved = true;
      out_.blind.push_back({Unseen::TooDeep, "", {}});
    }
    return false;
  }
  void nested(std::string_view source, TSNode statements, unsigned depth) override {
    const std::size_t size = ts_node_end_byte(statements) - ts_node_start_byte(statements);
    if (!afford(size + kReadingUnits)) return;
    if (depth > kMaxDepth) {
      out_.blind.push_back(
          {Unseen::TooDeep, std::string(source.substr(ts_node_start_byte(statements), size)), {}});
      return;
    }
    parse(shell_syntax::tokens(source, statements, *this, depth, kMaxNesting), depth);
  }
  // A text only guessed to be a command line (a word with a blank in it)
  // that the grammar cannot read is no command: what it could read counts.
  void unreadable(std::string_view text) override {
    if (guessing_ > 0) return;
    out_.whole = false;
    blind(Unseen::Unreadable, text_norm::trim(text));
  }
  void too_deep(std::string_view text) override { blind(Unseen::TooDeep, text); }

 private:
  // The tokens a parse reads, in order: a text's own, or a function body's
  // with a call's words put in.
  using Tokens = std::vector<const ShellToken*>;
  using Body = std::shared_ptr<const std::vector<ShellToken>>;
  // The call being read: its tokens, the body they come from, and where in
  // the body each one does.
  struct Call {
    const Tokens* tokens;
    const std::vector<ShellToken>* body;
    const std::vector<std::size_t>* at;
  };
  // The pipeline a command stands in, as its own parse() holds it: whether
  // a pipe feeds it, the words of the commands piped into it, and how many
  // of those were read already. Handed down the calls, never kept.
  struct Pipe {
    bool fed;
    const std::vector<Word>* words;
    std::size_t* read;
    // The text the stage before prints into the pipe, when the walk can tell.
    const std::optional<std::string>* text;
  };

  void parse(const std::vector<ShellToken>& all, unsigned depth) {
    Tokens tokens;
    tokens.reserve(all.size());
    for (const ShellToken& t : all) tokens.push_back(&t);
    parse(tokens, depth);
  }
  void parse(const Tokens& tokens, unsigned depth) {
    // A text of its own (a body, a made script) starts a stretch of its own,
    // and the one it was read from goes on after it.
    struct Stretch {
      std::uint64_t& at;
      std::uint64_t outer = at;
      explicit Stretch(std::uint64_t& a, std::uint64_t& next) : at(a) { at = ++next; }
      ~Stretch() { at = outer; }
    } stretch(stretch_, stretches_);
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    // The words of the pipeline's earlier commands, which feed this one;
    // those before `piped_read` were read already, so a long pipeline is
    // read once, not once per command.
    std::vector<Word> piped;
    std::size_t piped_read = 0;
    std::optional<std::string> piped_text;
    bool fed = false;
    // Constructs open in this text whose commands may run or not, or run
    // again (if, loops, case, subshells), and the operator before the
    // command: a value assigned under any of them adds a reading.
    int open = 0, parens = 0;
    std::string_view before;
    // The words of the commands of each open group, ( ... ) or { ...; },
    // and of the one just closed: a pipe after it feeds them all on.
    std::vector<std::vector<Word>> groups;
    std::vector<Word> closed;
    // Whether every word of the command so far is a reserved word (kept as
    // the words come: asking again at each word costs a command of many
    // words the square of their number).
    bool reserved_only = true;
    auto end_command = [&](std::string_view op) {
      // "{" opens a group where a command starts, after any reserved words.
      std::size_t opens = 0;
      for (std::size_t k = 0;
           k < words.size() && !words[k].from_variable && is_reserved(words[k].text); ++k)
        opens += words[k].text == "{" ? 1 : 0;
      const bool closes =
          !words.empty() && !words.front().from_variable && words.front().text == "}";
      for (std::size_t k = 0; k < opens; ++k) groups.emplace_back();
      for (std::size_t k = 0; k < words.size() && !words[k].from_variable; ++k) {
        const std::string& w = words[k].text;
        if (in({"if", "while", "until", "for", "select", "case"}, w)) ++open;
        if (in({"fi", "done", "esac"}, w) && open > 0) --open;
        if (!is_reserved(w)) break;
      }
      // What this stage prints is what the next one is fed; taken before
      // the command is read, which moves its redirections.
      std::optional<std::string> stage;
      if (op == "|" && opens == 0 && !closes) stage = stage_text(words, redirects);
      const int branches = open + parens + (in({"&&", "||", "|", "|&"}, before) ? 1 : 0) +
                           (in({"|", "|&", "&"}, op) ? 1 : 0);
      branching_ += branches;
      // A command that may run or not, or runs apart (a branch, a pipe, a
      // subshell), or that a reserved word starts, is a stretch of its own:
      // what it sets is surely set only inside it.
      const bool apart = !in({";", "\n", ""}, before) || !in({";", "\n", ""}, op);
      if (apart ||
          (!words.empty() && !words.front().from_variable && is_reserved(words.front().text)))
        stretch_ = ++stretches_;
      finish(words, redirects, op, Pipe{fed, &piped, &piped_read, &piped_text}, depth);
      if (apart) stretch_ = ++stretches_;
      branching_ -= branches;
      if (op == "(") ++parens;
      if (op == ")" && parens > 0) --parens;
      if (!words.empty() || !redirects.empty()) before = op;
      if (!groups.empty() && afford(words.size()))
        groups.back().insert(groups.back().end(), words.begin(), words.end());
      if (op == "(") groups.emplace_back();
      if ((op == ")" || closes) && !groups.empty()) {
        closed = std::move(groups.back());
        groups.pop_back();
        if (!groups.empty())
          groups.back().insert(groups.back().end(), closed.begin(), closed.end());
      } else if (!words.empty()) {
        closed.clear();
      }
      if (op == "|") {
        if (words.empty() || closes) piped.insert(piped.end(), closed.begin(), closed.end());
        piped.insert(piped.end(), words.begin(), words.end());
      } else {
        piped.clear();
        piped_read = 0;
      }
      piped_text = std::move(stage);
      fed = op == "|";
      words.clear();
      reserved_only = true;
      redirects.clear();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const ShellToken& t = *tokens[i];
      // A function's name and parentheses run nothing; its body is read at
      // each call with the call's words, and once on its own at the end if
      // the line never calls it where the walk can see.
      if (words.empty() && redirects.empty())
        if (const std::size_t body = define_function(tokens, i); body != 0) {
          i = body - 1;
          continue;
        }
      if (t.kind == ShellToken::Kind::Word) {
        if (t.items) remember_array(t.word.text, *t.items);
        // The outermost loop of this text: what its body assigns is a
        // reading from its first pass on, as the body runs again after it.
        if (open == 0 && !t.word.from_variable && reserved_only &&
            in({"for", "select", "while", "until"}, t.word.text))
          loop_assignments(tokens, i);
        reserved_only = reserved_only && !t.word.from_variable && is_reserved(t.word.text);
        words.push_back(t.word);
      } else if (t.kind == ShellToken::Kind::Redir) {
        redirects.push_back(*t.redirect);
      } else {
        end_command(t.op);
      }
    }
    end_command("");
  }

  // The assignments that start a command in the loop starting at token
  // `i`, up to its `done`, each added as a reading of its variable.
  void loop_assignments(const Tokens& tokens, std::size_t i) {
    int level = 0;
    bool start = true;
    for (std::size_t k = i; k < tokens.size() && afford(1); ++k) {
      const ShellToken& t = *tokens[k];
      const bool word = t.kind == ShellToken::Kind::Word && !t.word.from_variable;
      if (word && start && t.word.text == "do") ++level;
      if (word && start && t.word.text == "done" && --level <= 0) return;
      if (t.kind == ShellToken::Kind::Word && start && level > 0 && is_assignment(t.word.text))
        assign(t.word.text, t.word.from_variable, false);
      start = t.kind == ShellToken::Kind::Op ||
              (t.kind == ShellToken::Kind::Word &&
               ((word && is_reserved(t.word.text)) || is_assignment(t.word.text)));
    }
  }

  static bool plain(const ShellToken& t, std::string_view text) {
    return t.kind == ShellToken::Kind::Word && !t.word.from_variable && !t.word.pattern &&
           t.word.text == text;
  }
  static bool op(const ShellToken& t, std::string_view text) {
    return t.kind == ShellToken::Kind::Op && t.op == text;
  }
  // `NAME () BODY` or `function NAME [()] BODY` starting at token `i`, with
  // a body in braces or parentheses: the body's tokens are kept under the
  // name, and the index of the body's first token is returned; 0 for any
  // other text.
  std::size_t define_function(const Tokens& tokens, std::size_t i) {
    const std::size_t n = tokens.size();
    auto name_at = [&](std::size_t k) -> const Word* {
      if (k >= n || tokens[k]->kind != ShellToken::Kind::Word) return nullptr;
      const Word& w = tokens[k]->word;
      if (w.from_variable || w.pattern || w.text.empty() || is_reserved(w.text) ||
          w.text == "function" || w.text.find('=') != std::string::npos)
        return nullptr;
      return &w;
    };
    auto parens_at = [&](std::size_t k) -> std::size_t {
      if (k + 1 < n && op(*tokens[k], "(") && op(*tokens[k + 1], ")")) return 2;
      return k < n && plain(*tokens[k], "()") ? 1 : 0;
    };
    const Word* name = nullptr;
    std::size_t h = i;
    if (plain(*tokens[i], "function")) {
      name = name_at(i + 1);
      h = i + 2;
      h += parens_at(h);
    } else if (const std::size_t p = parens_at(i + 1); p != 0) {
      name = name_at(i);
      h = i + 1 + p;
    }
    if (name == nullptr) return 0;
    while (h < n && op(*tokens[h], "\n")) ++h;
    if (h >= n) return 0;
    // The body ends at the brace or parenthesis that closes the first one;
    // a brace closes only where a command starts, as the shell reads it.
    const bool braces = plain(*tokens[h], "{");
    if (!braces && !op(*tokens[h], "(")) return 0;
    std::size_t end = h + 1;
    int level = 1;
    bool start = true;
    for (; end < n; ++end) {
      const ShellToken& t = *tokens[end];
      if (braces ? start && plain(t, "{") : op(t, "(")) ++level;
      if ((braces ? start && plain(t, "}") : op(t, ")")) && --level == 0) break;
      start = t.kind == ShellToken::Kind::Op || (t.kind == ShellToken::Kind::Word &&
                                                 !t.word.from_variable && is_reserved(t.word.text));
    }
    if (!afford(end - h)) return 0;
    // A definition adds a body the name may run; an earlier one may still
    // be the one that runs (a subshell's, a branch not taken, unset -f).
    auto& bodies = functions_[name->text];
    if (bodies.size() >= kMaxBodies) return end < n ? end + 1 : h;
    // A body defined while a call runs is kept as written: its own calls
    // put their own words into its "$1", never those of the call it was
    // defined in (chk() { f() { mkfs "$@"; }; f /dev/sdb1; }; chk ~ does
    // not make a file system on the home).
    if (call_ != nullptr && call_->tokens == &tokens) {
      const std::size_t from = (*call_->at)[h] + 1;
      const std::size_t to = end < n ? (*call_->at)[end] : call_->body->size();
      const auto first = call_->body->begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = call_->body->begin() + static_cast<std::ptrdiff_t>(std::max(from, to));
      const bool put_in = std::any_of(first, last, [](const ShellToken& t) {
        return (t.kind == ShellToken::Kind::Word && t.word.from_variable) ||
               (t.kind == ShellToken::Kind::Redir && t.redirect->target.from_variable);
      });
      if (put_in) {
        if (afford(to - from))
          bodies.push_back(std::make_shared<const std::vector<ShellToken>>(first, last));
        return end < n ? end + 1 : h;
      }
    }
    auto body = std::make_shared<std::vector<ShellToken>>();
    body->reserve(std::min(end, n) - h);
    for (std::size_t k = h + 1; k < std::min(end, n); ++k) body->push_back(*tokens[k]);
    bodies.push_back(std::move(body));
    return end < n ? end + 1 : h;
  }

 public:
  // The bodies of functions the walk never saw called: something it could
  // not read may call them, with words it cannot know.
  void read_uncalled() {
    for (bool more = true; more && !out_.too_involved;) {
      more = false;
      std::vector<Body> pending;
      for (const auto& [name, bodies] : functions_)
        if (!called_.contains(name) && read_alone_.insert(name).second) {
          pending.insert(pending.end(), bodies.begin(), bodies.end());
          more = true;
        }
      for (const auto& body : pending) call_body(*body, {}, 1);
    }
  }

 private:
  // A word of a function's body with the call's words put in for "$1",
  // "${2}", "$@" and "$*"; "$@" alone becomes all of them, one word each.
  static std::vector<Word> with_arguments(const Word& w, std::span<const Word> args) {
    if (!w.from_variable) return {w};
    const std::string_view t = w.text;
    if (t == "$@" || t == "${@}" || t == "$*" || t == "${*}") return {args.begin(), args.end()};
    Word out{{}, false, w.pattern};
    // A process substitution holds no "$" of its own, but is still a file
    // the shell makes at run time (bash <(printf ...) in a body).
    bool unknown = t.find("<(") != std::string_view::npos ||
                   t.find(">(") != std::string_view::npos || t.find("=(") != std::string_view::npos;
    for (std::size_t i = 0; i < t.size();) {
      std::string_view rest = t.substr(i);
      std::optional<std::size_t> index;  // 0 for every argument
      std::size_t len = 0;
      if (rest.size() >= 2 && rest[0] == '$' && rest[1] == '{') {
        // ${12}, ${@}, and ${!#}: the last word.
        const std::size_t close = rest.find('}');
        const std::string_view inner =
            close == std::string_view::npos ? "" : rest.substr(2, close - 2);
        len = close + 1;
        if (command_words::is_digits(inner) && inner.size() <= 4 && inner != "0")
          index = static_cast<std::size_t>(std::stoul(std::string(inner)));
        if (inner == "@" || inner == "*") index = 0;
        if (inner == "!#" && !args.empty()) index = args.size();
      } else if (rest.size() >= 2 && rest[0] == '$') {
        const char c = rest[1];
        len = 2;
        if (c >= '1' && c <= '9') index = static_cast<std::size_t>(c - '0');
        if (c == '@' || c == '*') index = 0;
      }
      if (!index) {
        if (t[i] == '$' || t[i] == '`') unknown = true;
        out.text += t[i++];
        continue;
      }
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (*index != 0 && k + 1 != *index) continue;
        if (*index == 0 && k > 0) out.text += ' ';
        out.text += args[k].text;
        unknown = unknown || args[k].from_variable;
        out.pattern = out.pattern || args[k].pattern;
      }
      i += len;
    }
    out.from_variable = unknown;
    return {out};
  }

  // Whether a name the line defined (a function, an alias, a hashed name)
  // may still run the program of that name: one the walk knows of, or one
  // whose definition the line dropped again. A definition only adds what
  // the name may run.
  bool real_program(const std::string& name) const {
    return catalogue::find(program_name(name)) != nullptr || known_program(program_name(name)) ||
           forgotten_.contains(name) || forgot_all_;
  }

  // unset -f NAME, unalias NAME, hash -d NAME, hash -r: the name may be
  // back to its program.
  void forget(std::string_view how, const std::vector<Word>& args) {
    bool names = how != "hash";
    for (const Word& a : args) {
      if (how == "hash" && a.text == "-r") forgot_all_ = true;
      if (how == "hash" && a.text == "-d") names = true;
      if (how == "unalias" && a.text == "-a") forgot_all_ = true;
      if (names && !a.text.starts_with("-") && afford(1 + a.text.size())) forgotten_.insert(a.text);
    }
  }

  // A call of a function the line defined runs its body with the call's
  // words; a body that shifts them may see any later word as "$1".
  void call_function(const std::vector<ShellToken>& body, std::span<const Word> args,
                     unsigned depth) {
    const bool shifts = std::any_of(body.begin(), body.end(), [](const ShellToken& t) {
      return t.kind == ShellToken::Kind::Word && !t.word.from_variable && t.word.text == "shift";
    });
    const std::size_t last = shifts ? std::min(args.size(), kMaxShifts) : 0;
    for (std::size_t k = 0; k <= last; ++k) call_body(body, args.subspan(k), depth);
  }
  void call_body(const std::vector<ShellToken>& body, std::span<const Word> args, unsigned depth) {
    if (depth > kMaxDepth) {
      blind(Unseen::TooDeep, "");
      return;
    }
    if (!afford(body.size() * (1 + args.size()))) return;
    // The names the body makes its own are the call's.
    locals_.push_back({branching_, {}});
    struct Restore {
      Walker& w;
      ~Restore() {
        w.put_back(w.locals_.back().saved);
        w.locals_.pop_back();
      }
    } restore{*this};
    // Most of a body's tokens hold no argument: the call reads them where
    // they are, and only those it puts its words into are made anew.
    std::deque<ShellToken> made;
    Tokens tokens;
    tokens.reserve(body.size());
    std::vector<std::size_t> at;  // where in the body each token comes from
    at.reserve(body.size());
    for (const ShellToken& t : body) {
      const std::size_t k = static_cast<std::size_t>(&t - body.data());
      if (t.kind == ShellToken::Kind::Word && t.word.from_variable) {
        for (Word& w : with_arguments(t.word, args)) {
          made.push_back({ShellToken::Kind::Word, std::move(w), {}, {}, {}});
          tokens.push_back(&made.back());
          at.push_back(k);
        }
        continue;
      }
      if (t.kind == ShellToken::Kind::Redir && t.redirect->target.from_variable) {
        auto put = with_arguments(t.redirect->target, args);
        if (put.size() == 1) {
          // The body's own redirection is shared with its other calls.
          auto r = std::make_shared<Redirect>(*t.redirect);
          r->target = std::move(put.front());
          if (r->op == "<<<") r->input = r->target.text;
          made.push_back(t);
          made.back().redirect = std::move(r);
          tokens.push_back(&made.back());
          at.push_back(k);
          continue;
        }
      }
      tokens.push_back(&t);
      at.push_back(k);
    }
    const Call here{&tokens, &body, &at};
    struct Enter {
      const Call*& now;
      const Call* outer;
      Enter(const Call*& n, const Call* c) : now(n), outer(std::exchange(n, c)) {}
      ~Enter() { now = outer; }
    } enter{call_, &here};
    parse(tokens, depth);
  }

  void finish(std::vector<Word>& words, std::vector<Redirect>& redirects, std::string_view op,
              const Pipe& pipe, unsigned depth) {
    const bool case_next = op == ";;";
    if (words.empty() && redirects.empty()) {
      if (case_next && cases_ > 0) pattern_next_ = true;
      return;
    }
    if (!afford(1 + words.size())) return;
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
    for (; k < words.size() && !words[k].from_variable && is_reserved(words[k].text); ++k)
      loop_bounds(words[k].text);
    if (k < words.size() && !words[k].from_variable) {
      if (words[k].text == "for" || words[k].text == "select") {
        // The loop's word list: each item is a value its variable may hold.
        // Each loop gives its variable its own items: values do not pile up
        // from loop to loop. "for x; do" walks the positional parameters.
        if (k + 1 < words.size()) {
          std::vector<std::string> held;
          bool told = true;
          if (k + 2 < words.size() && words[k + 2].text == "in") {
            for (std::size_t v = k + 3; v < words.size(); ++v) {
              if (!afford(1 + words[v].text.size())) break;
              told = told && items_told(words[v]);
              if (!words[v].from_variable)
                held.push_back(words[v].text);
              else
                for (std::string& value : known_values(words[v])) held.push_back(std::move(value));
            }
          } else if (k + 2 == words.size()) {
            held = values_["@"];
          }
          enter_loop(words[k + 1].text, told);
          sure_.erase(words[k + 1].text);
          values_[words[k + 1].text] = std::move(held);
        }
        return;
      }
      if (words[k].text == "case") {
        ++cases_;
        pattern_next_ = op != ")";
        return;
      }
    }
    forget_sure(words);
    note_loop_paths(words);
    emit(words, redirects, depth, pipe);
    if (case_next && cases_ > 0) pattern_next_ = true;
  }

  // A command that names a variable may set it (read NAME, printf -v NAME,
  // unset NAME, let NAME=..., mapfile NAME; an assignment sets it again
  // after), and a file sourced may set any. A trap may set any before any
  // later command, and a name reference sets another name through its own:
  // past either, no variable is known whole.
  void forget_sure(std::span<const Word> words) {
    const bool declaring = std::any_of(words.begin(), words.end(), [](const Word& w) {
      return !w.from_variable && in({"declare", "typeset", "local"}, w.text);
    });
    // Where a program stands: after assignments and reserved words, or
    // after builtin or command.
    bool program = true;
    for (const Word& w : words) {
      const bool here = program;
      program = !w.from_variable && (is_reserved(w.text) || is_assignment(w.text) ||
                                     w.text == "builtin" || w.text == "command");
      if (w.from_variable) continue;
      if (w.text == "trap" || (declaring && w.text.starts_with("-") && w.text.contains('n'))) {
        sure_.clear();
        unsure_ = true;
        return;
      }
      if (here && (w.text == "source" || w.text == ".")) sure_.clear();
      sure_.erase(w.text);
      if (w.text.starts_with("-v") && w.text.size() > 2) sure_.erase(w.text.substr(2));
      if (const std::size_t eq = w.text.find('='); eq != std::string::npos && eq > 0)
        sure_.erase(w.text.substr(0, w.text[eq - 1] == '+' ? eq - 1 : eq));
    }
  }
  // Whether `text` is the whole of one of `words` that reads a variable
  // ("$fix", "${fix}") whose every value the walk knows here, each of
  // which the command is read with again (emit).
  bool every_value_known(std::span<const Word> words, std::string_view text) const {
    if (substituting_) return false;
    const bool whole_word = std::any_of(words.begin(), words.end(), [&](const Word& w) {
      return w.from_variable && !w.pattern && w.text == text;
    });
    if (!whole_word || !text.starts_with("$")) return false;
    std::string_view name = text.substr(1);
    if (name.starts_with("{") && name.ends_with("}")) name = name.substr(1, name.size() - 2);
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return command_words::name_char(c, false); }))
      return false;
    const auto sure = sure_.find(name);
    if (sure == sure_.end() || !(sure->second.everywhere || sure->second.stretch == stretch_))
      return false;
    const auto held = values_.find(std::string(name));
    return held != values_.end() && !held->second.empty() && assigned_.contains(name);
  }
  // Whether a loop's item gives its variable values the text tells: a
  // word as written, or the items of an array the line filled.
  bool items_told(const Word& item) const {
    if (!item.from_variable) return true;
    std::string_view t = item.text;
    if (!t.starts_with("$")) return false;
    t.remove_prefix(1);
    if (t.starts_with("{") && t.ends_with("}")) t = t.substr(1, t.size() - 2);
    for (std::string_view all : {"[@]", "[*]"})
      if (t.ends_with(all)) t.remove_suffix(all.size());
    return values_.contains(std::string(t) + "[@]");
  }
  // A loop over `name` starts. Over items the text does not tell, the name
  // may hold any value from then on; over told ones, only inside the loop,
  // as the loop may not run at all where the walk cannot tell it does.
  // Inside another loop it runs again, before the words read earlier in
  // that loop's body: a word built from the name before counts too.
  void enter_loop(const std::string& name, bool told) {
    if (!told && !loops_.empty() && glued_.contains(name)) out_.unknown_loop_path = true;
    const bool was = loop_unknown_.contains(name);
    loops_.push_back({name, told ? was : true});
    if (told)
      loop_unknown_.erase(name);
    else
      loop_unknown_.insert(name);
  }
  // A reserved word that starts (while, until) or ends (done) a loop.
  void loop_bounds(std::string_view word) {
    if (word == "while" || word == "until") loops_.push_back({"", false});
    if (word != "done" || loops_.empty()) return;
    const auto [name, unknown] = loops_.back();
    loops_.pop_back();
    if (name.empty()) return;
    if (unknown)
      loop_unknown_.insert(name);
    else
      loop_unknown_.erase(name);
  }
  // The variables `w` builds a word from ("~/.ssh/$f"): "$f" alone,
  // between blanks or the word's ends, is judged by the command it is
  // handed to; "$d" is not the start of "$disk".
  template <typename Each>
  static void glued_names(const Word& w, Each each) {
    if (!w.from_variable) return;
    const std::string& t = w.text;
    for (std::size_t at = t.find('$'); at != std::string::npos; at = t.find('$', at + 1)) {
      const bool braced = at + 1 < t.size() && t[at + 1] == '{';
      const std::size_t from = at + (braced ? 2 : 1);
      std::size_t end = from;
      while (end < t.size() && command_words::name_char(t[end], end == from)) ++end;
      if (end == from || (braced && (end >= t.size() || t[end] != '}'))) continue;
      const std::size_t after = end + (braced ? 1 : 0);
      const bool alone_before = at == 0 || t[at - 1] == ' ' || t[at - 1] == '\t';
      const bool alone_after =
          after == t.size() || t[after] == ' ' || t[after] == '\t' || t[after] == ';';
      if (!alone_before || !alone_after) each(std::string_view(t).substr(from, end - from));
    }
  }
  // Words that build a path from a variable a loop over untold items may
  // have set. A loop run again (inside another, or a body called in one)
  // sets it before the words of its earlier passes too.
  void note_loop_paths(std::span<const Word> words) {
    for (const Word& w : words)
      glued_names(w, [&](std::string_view name) {
        if (loop_unknown_.contains(name)) out_.unknown_loop_path = true;
        if (!glued_.contains(name)) glued_.emplace(name);
      });
  }
  SimpleCommand command_at(std::span<const Word> words, const Resolution& r,
                           std::vector<Redirect> redirects) const {
    SimpleCommand c;
    c.program = words[r.program];
    c.name = program_name(c.program.text);
    c.args.assign(words.begin() + static_cast<std::ptrdiff_t>(r.program) + 1, words.end());
    c.redirects = std::move(redirects);
    c.prefix.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(r.program));
    const auto& here = folders_.place();
    c.cwd = r.chdir ? from_cwd(here.cwd, *r.chdir) : here.cwd;
    c.cwd_unknown = here.unknown && !(r.chdir && r.chdir->starts_with("/"));
    c.args_from_input = r.args_from_input;
    c.look_only = r.look_only;
    return c;
  }

  void only_redirects(std::vector<Redirect>& redirects) {
    if (redirects.empty()) return;
    SimpleCommand c;
    c.redirects = std::move(redirects);
    c.cwd = folders_.place().cwd;
    c.cwd_unknown = folders_.place().unknown;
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
  // feeds it there is the script (`piped`: what a pipe feeds its input, when
  // the walk can tell); anything else cannot be read.
  void read_script_from(const std::vector<Redirect>& redirects, std::string_view fd,
                        std::string_view shell, const std::optional<std::string>& piped,
                        unsigned depth) {
    const Redirect* input = feeding(redirects, fd);
    if (input == nullptr && fd == "0" && piped) {
      if (program_name(shell) != "osascript") {
        walk_text(*piped, depth + 1);
        return;
      }
      // AppleScript: its `do shell script` lines, unless built in code.
      auto scripts = embedded::apple_shell_scripts(*piped);
      if (scripts && !text_norm::to_lower(*piped).contains("doshellscript")) {
        for (const auto& script : *scripts) read_once(script, depth);
        return;
      }
    }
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
    out_.blind.push_back({Unseen::ShellReadsInput, std::string(shell), {}});
  }

  // A word that may hold a whole command line is read as one; so is the
  // rest of it after an editor's or debugger's ":" or "!".
  void read_line(std::string_view text, unsigned depth) {
    if (text.empty()) return;
    struct Guess {
      int& n;
      explicit Guess(int& g) : n(++g) {}
      ~Guess() { --n; }
    } guess{guessing_};
    // The line runs somewhere else, if at all: its `cd` and the files it
    // writes are not this line's.
    struct Keep {
      Walker& w;
      Folders::Place place = w.folders_.place();
      std::map<std::string, std::optional<std::string>> written = w.written_;
      ~Keep() {
        w.folders_.restore(std::move(place));
        w.written_ = std::move(written);
      }
    } keep{*this};
    walk_text(text, depth + 1);
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == ':' || text[lead] == '!')) ++lead;
    if (lead > 0 && lead < text.size()) walk_text(text.substr(lead), depth + 1);
    // printf's escapes: a line per "\n", and "\t" a blank (a make recipe).
    if (text.find("\\n") != std::string_view::npos)
      walk_text(embedded::printf_escapes(text, true), depth + 1);
  }

  // Words that may hold a command line some program runs: the word itself
  // when it reads as a line, and the value after each key it names
  // (NAME=..., --option=..., ProxyCommand=..., alias.x=!...). A program
  // the walker does not know may run an option's value even when it is a
  // single word.
  void read_values(std::span<const Word> words, std::string_view program, bool unknown,
                   unsigned depth) {
    struct Guess {
      int& n;
      explicit Guess(int& g) : n(++g) {}
      ~Guess() { --n; }
    } guess{guessed_text_};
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
      // An array's items are values, not a command.
      if (is_assignment(t) && t.substr(t.find('=') + 1).starts_with("(")) continue;
      // A blank inside a substitution was read with it.
      if (words[k].from_variable && !holds_command(without_substitutions(t))) continue;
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
    if (!afford(text.size() + 1)) return;
    if (read_.emplace(text).second) read_line(text, depth);
  }

  // sed's `e` command runs its argument, or the pattern space (the text sed
  // reads) when it has none; the `e` flag of `s` runs the pattern space after
  // the replacement. A script sed reads from a file stays sed's own, unless
  // the line makes the file.
  void sed_scripts(const SimpleCommand& c, const std::optional<std::string>& piped,
                   unsigned depth) {
    std::vector<std::string_view> scripts;
    std::vector<std::string> made;
    auto file = [&](const Word& w, std::string_view name) {
      bool is_made = false;
      if (auto text = made_text(w, name, c.redirects, is_made)) made.push_back(std::move(*text));
    };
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
        if (t.contains('='))
          file(Word{std::string(t.substr(7)), c.args[k].from_variable, false}, t.substr(7));
        else if (k + 1 < c.args.size())
          file(c.args[k + 1], c.args[k + 1].text);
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
          if (e + 1 == t.size() && k + 1 < c.args.size()) file(c.args[k + 1], c.args[k + 1].text);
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
    for (const std::string& text : made) scripts.push_back(text);
    bool runs_input = false;
    for (std::string_view script : scripts)
      for (const std::string& line : embedded::sed_commands(script, runs_input))
        read_line(line, depth);
    if (runs_input) {
      if (c.fed)
        read_script_from(c.redirects, "0", "sed", piped, depth);
      else
        out_.blind.push_back({Unseen::ShellReadsInput, "sed", {}});
    }
  }

  // The text of a file the line makes or wrote: a process substitution's
  // printout, a here-document fed to the descriptor it names, what an
  // earlier command wrote there. Nothing when the line does not make it;
  // `made` tells whether it does.
  std::optional<std::string> made_text(const Word& w, std::string_view name,
                                       const std::vector<Redirect>& redirects, bool& made) {
    made = false;
    if (auto inner = command_words::process_substitution(w)) {
      made = true;
      return printed(*inner);
    }
    if (w.from_variable || w.pattern) return std::nullopt;
    if (auto fd = descriptor_of(name)) {
      made = true;
      if (const Redirect* input = feeding(redirects, *fd); input != nullptr && input->input)
        return *input->input;
      return std::nullopt;
    }
    if (auto it = written_.find(file_key(name)); it != written_.end()) {
      made = true;
      return it->second;
    }
    return std::nullopt;
  }

  // A file of code or commands a program runs (awk -f, gdb -x, vim -S):
  // when the line makes it, a command file's lines are read as lines (gdb's
  // `shell`, vim's `:!`), an interpreter's code as if written inline, and
  // the strings of either as lines; a made file whose text cannot be known
  // cannot be read.
  void code_file(const SimpleCommand& c, std::size_t k, std::size_t from, unsigned depth) {
    const Word& w = c.args[k];
    const std::string_view file = std::string_view(w.text).substr(std::min(from, w.text.size()));
    Word named{std::string(file), w.from_variable, w.pattern};
    bool made = false;
    const std::optional<std::string> text = made_text(named, file, c.redirects, made);
    if (!made) return;
    if (!text) {
      out_.blind.push_back({Unseen::ShellReadsInput, c.name, {}});
      return;
    }
    if (!afford(text->size() + 1)) return;
    // A Makefile's recipes are shell lines; the rest of it is make's own.
    if (c.name == "make" || c.name == "gmake") {
      for (const auto& line : embedded::make_recipes(*text)) read_line(line, depth);
      return;
    }
    const bool code = catalogue::runs_code(c.name);
    if (!code) read_line(*text, depth);
    for (const auto& literal : embedded::string_literals(*text)) read_line(literal, depth);
    if (const catalogue::Program* p = catalogue::program_named(c.name)) {
      for (std::string_view call : p->command_calls)
        for (const auto& line : embedded::keyword_commands(*text, call)) read_line(line, depth);
      for (const auto& line : embedded::verb_commands(*text, p->command_verbs))
        read_line(line, depth);
    }
    if (code) {
      SimpleCommand inline_code = c;
      inline_code.args[k].text = w.text.substr(0, from) + *text;
      inline_code.args[k].from_variable = false;
      push(std::move(inline_code));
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
    std::string path = from_cwd(folders_.place().cwd, name);
    while (path.starts_with("./")) path.erase(0, 2);
    for (auto at = path.find("/./"); at != std::string::npos; at = path.find("/./"))
      path.erase(at, 2);
    return path;
  }
  void remember_written(const SimpleCommand& c, const std::optional<std::string>& piped) {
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
    // tee FILE <<EOF (sudo tee /etc/systemd/system/x.service), printf ... |
    // tee FILE: the text it is fed goes to each file it names.
    if (c.name != "tee") return;
    const Redirect* input = feeding(c.redirects, "0");
    const std::optional<std::string> fed = input != nullptr && input->input
                                               ? std::optional<std::string>(*input->input + "\n")
                                           : input == nullptr ? piped
                                                              : std::nullopt;
    if (!fed) return;
    const bool append =
        std::any_of(c.args.begin(), c.args.end(), [](const Word& a) { return a.text == "-a"; });
    for (const Word& a : c.args) {
      if (a.text.starts_with("-") || a.from_variable || a.pattern) continue;
      auto& slot = written_[file_key(a.text)];
      if (append && slot)
        *slot += *fed;
      else
        slot = fed;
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
      // Two units a copied word: the guessed command and its words are kept.
      if (!afford(1 + 2 * std::min(n - k, kGuessWindow + 1))) return;
      // A bare pattern (*, *.sh) names files here, never a program; a file
      // the line makes (<(...)) was read where it stands.
      if (w.pattern && w.text.find('/') == std::string::npos) continue;
      if (command_words::process_substitution(w)) continue;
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
      const catalogue::Program* p = catalogue::program_named(unknown.name);
      for (const auto& w : words) {
        for (const auto& line : embedded::verb_commands(w.text, p->command_verbs))
          read_line(line, depth);
        for (const auto& literal : embedded::string_literals(w.text)) {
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

  void emit(std::span<const Word> words, std::vector<Redirect>& redirects, unsigned depth,
            const Pipe& pipe) {
    // The values of a variable the line assigned come after the command as
    // written: a limit that reads the line's assignments itself names the
    // word as the line wrote it.
    const bool later =
        !substituting_ && !assigned_.empty() &&
        std::any_of(words.begin(), words.end(), [&](const Word& w) { return from_assignment(w); });
    std::vector<Redirect> kept;
    if (later && afford(1 + redirects.size())) kept = redirects;
    emit_as_written(words, redirects, depth, pipe);
    if (later) with_known_values(words, kept, pipe, depth, true);
  }
  // Whether the variable `w` reads first is one a plain assignment gave values.
  bool from_assignment(const Word& w) const {
    if (!w.from_variable) return false;
    const std::string& t = w.text;
    for (std::size_t at = t.find('$'); at != std::string::npos; at = t.find('$', at + 1)) {
      std::size_t from = at + 1;
      if (from < t.size() && t[from] == '{') ++from;
      std::size_t end = from;
      while (end < t.size() && command_words::name_char(t[end], end == from)) ++end;
      if (end > from) return assigned_.contains(std::string_view(t).substr(from, end - from));
    }
    return false;
  }
  void emit_as_written(std::span<const Word> words, std::vector<Redirect>& redirects,
                       unsigned depth, const Pipe& pipe) {
    // Each command carries a copy of the folder it runs in.
    if (!afford(1 + words.size() + folders_.place().cwd.size() / 8)) return;
    with_known_values(words, redirects, pipe, depth, false);
    // Nested walks below reset these: take them first.
    const bool piped = pipe.fed;
    std::optional<std::string> feed;
    if (piped && *pipe.text && afford(1 + (*pipe.text)->size())) feed = *pipe.text;
    const std::vector<Word>& all_piped = *pipe.words;
    std::size_t& piped_read = *pipe.read;
    const std::span<const Word> pipe_words =
        std::span<const Word>(all_piped).subspan(std::min(piped_read, all_piped.size()));
    const bool fed = piped || feeding(redirects, "0") != nullptr;
    // A name the line gave a program (alias, hash) runs that program.
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first].text)) ++first;
    const std::size_t assignments = first;
    // x=1 cmd: the value is the command's own, for what it runs (a
    // function, a shell); its words were expanded before.
    std::size_t set_from = 0, set_to = 0;
    while (set_from < words.size() && !words[set_from].from_variable &&
           is_reserved(words[set_from].text))
      ++set_from;
    for (set_to = set_from; set_to < words.size() && is_assignment(words[set_to].text);) ++set_to;
    const Bound bound(*this, words.subspan(set_from, set_to - set_from),
                      set_to == words.size() && !substituting_, depth);
    if (first < words.size()) {
      // A name the line gave a program (alias, hash) may run that program,
      // or the program of that name if the shell never took the new name.
      if (auto it = renamed_.find(words[first].text); it != renamed_.end()) {
        const std::vector<std::string> meanings = it->second;
        for (const std::string& meaning : meanings)
          walk_text(meaning + quote_words(words.subspan(first + 1)), depth + 1);
        if (!real_program(words[first].text)) {
          only_redirects(redirects);
          return;
        }
      }
    }
    std::size_t lead = first;
    while (lead < words.size() && !words[lead].from_variable && is_reserved(words[lead].text))
      ++lead;
    if (lead < words.size() && !words[lead].from_variable && !words[lead].pattern) {
      if (auto it = functions_.find(words[lead].text); it != functions_.end()) {
        // A function calling itself is followed one level down, which
        // hands its body every word it is called with; a shell started
        // inside it does not know it, though the walk cannot tell that.
        const std::string name = it->first;
        called_.insert(name);
        int& calls = calling_[name];
        if (calls < 2) {
          ++calls;
          // The bodies are held on to: one may define the function anew.
          const std::vector<Body> bodies = it->second;
          for (const auto& body : bodies) call_function(*body, words.subspan(lead + 1), depth + 1);
          --calling_[name];
        }
        if (!real_program(name)) {
          only_redirects(redirects);
          return;
        }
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
        // "$fix" where the walk knows every value fix holds: the script is
        // each of them, read where the command is read with each put in.
        if (!every_value_known(words, r.script))
          with_positional(words, r.script, [&] { walk_text(r.script, depth + 1); });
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
          shell.cwd = folders_.place().cwd;
          shell.cwd_unknown = folders_.place().unknown;
          push(std::move(shell));
          return;
        }
        if (r.why == Unseen::ShellReadsInput) {
          read_script_from(redirects, r.input_fd, r.word, feed, depth);
        } else if (guessed_text_ > 0 && r.why == Unseen::ProgramFromVariable) {
          // A text only guessed to be a line (awk's `$5+0 > 80`) that
          // starts with a value is the program's own code: what its program
          // does with it is judged where that program stands.
        } else if (r.why == Unseen::EvalFromVariable && every_value_known(words, r.word)) {
          // eval "$fix", each value fix holds known: as the script above.
        } else {
          // Text eval builds at run time may set any variable.
          if (r.why == Unseen::EvalFromVariable) sure_.clear();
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
      read_script_from(redirects, "0", words[r.program].text, feed, depth);
      only_redirects(redirects);
      return;
    }
    SimpleCommand c = command_at(words, r, std::move(redirects));
    c.fed = fed;
    const std::vector<Word> args = c.args;
    // Held apart from `c`, which goes to the list below; read as a view,
    // since it is compared with many names.
    const std::string name_held = c.name;
    const std::string_view name = name_held;
    if (name == "sed") sed_scripts(c, feed, depth);
    if (name == "git") git_aliases(args, depth);
    run_written(c, depth);
    remember_written(c, feed);
    const bool unknown = !c.look_only && !known_program(name);
    const bool look_only = c.look_only;
    // A program no one knows, in a text only guessed to be a line (awk's
    // `{print $2 / 1024}`), is most likely a word of that text: it is
    // judged as a guess, and its words with the program handed the text.
    if (unknown && guessed_text_ > 0) c.guessed = true;
    // What the catalogue says the program does with its words: a command
    // that starts among them, a line it runs, and words it hands to code
    // the catalogue cannot follow, which are judged as an unknown program's.
    const Roles roles = roles_of(c);
    const SimpleCommand shape = unknown || !roles.handed.empty() ? c : SimpleCommand{};
    const SimpleCommand shape_of_code = roles.code_files.empty() ? SimpleCommand{} : c;
    push(std::move(c));
    if (unknown) guess(std::span<const Word>(args), shape, fed, shape.redirects, pipe_words, depth);
    // An interpreter's code reads its input as data (awk '{print $1}'
    // <<EOF ...): only code that can start a command may run what it reads.
    const bool input_runs =
        fed && (!catalogue::runs_code(name) || may_run_input(std::span<const Word>(roles.handed)));
    if (!unknown && !roles.handed.empty())
      guess(std::span<const Word>(roles.handed), shape, input_runs, shape.redirects, pipe_words,
            depth);
    if (fed && (unknown || !roles.handed.empty())) piped_read = all_piped.size();
    if (roles.run_from && name != "find") {
      // A command joined to its option (--command=rm) starts at the value.
      std::vector<Word> run(args.begin() + static_cast<std::ptrdiff_t>(*roles.run_from),
                            args.end());
      run.front().text.erase(0, std::min(roles.run_at, run.front().text.size()));
      read_once(requoted(std::span<const Word>(run)), depth);
    }
    for (const auto& line : roles.lines) read_once(line, depth);
    // Several words a program runs as one line (git submodule foreach) are
    // joined as its shell joins them.
    if (roles.lines.size() > 1) {
      std::string joined;
      for (const auto& line : roles.lines) joined += (joined.empty() ? "" : " ") + line;
      read_once(joined, depth);
    }
    for (const auto& [k, from] : roles.code_files) code_file(shape_of_code, k, from, depth);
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
      const bool reads_code = (catalogue::runs_code(name) || roles.reads_input) &&
                              !roles.text_only && name.find("awk") == std::string::npos &&
                              name != "jq";
      if (fed && roles.shell && !roles.input_kind.empty())
        commands_from_input(roles.input_kind, name, all_piped, depth);
      else if (fed && roles.shell)
        read_script_from(redirects_of_last(), "0", name, feed, depth);
      else if (made || (fed && reads_code && !operand && !args_take_code(args)))
        out_.blind.push_back({Unseen::ShellReadsInput, name_held, {}});
    }
    if (name == "crontab") fed_lines(args, redirects_of_last(), all_piped, feed, 5, depth);
    if (name == "at" || name == "batch")
      fed_lines(args, redirects_of_last(), all_piped, feed, 0, depth);
    if (name == "launchctl" || name == "systemctl") loaded_jobs(args, depth);
    if (name == "osascript") apple_script_file(args, depth);
    if (name.find("awk") != std::string::npos && !look_only) awk_program(args, depth);
    read_values(roles.text_only ? words.first(assignments) : words, name,
                unknown || !roles.handed.empty(), depth);
    if (name == "cd" || name == "pushd") folders_.change(args);
    if (name == "popd") folders_.lose();
    if (name == "set") set_positional(args);
    if (in({"export", "local", "declare", "typeset", "readonly"}, name) && !substituting_)
      declare(name, args, depth);
    if (name == "shift") shift_positional();
    if (name == "read") read_values_from_input(args, redirects_of_last());
    if (name == "alias" || name == "hash") rename(name, args, depth);
    if (name == "unset" || name == "unalias" || name == "hash") forget(name, args);
    if (name == "find") find_actions(args, depth);
  }

  // The values a word holds when the text tells them: a variable a loop or
  // `set --` of the line gave values ("$x", "${x}", "$1", "$@"), or a
  // substitution whose command prints a plain word ($(echo /System)).
  std::vector<std::string> known_values(const Word& w) {
    if (!w.from_variable) return {};
    std::string_view t = w.text;
    const bool backquoted = t.size() >= 2 && t.starts_with("`") && t.ends_with("`");
    if ((t.starts_with("$(") && !t.starts_with("$((") && t.ends_with(")")) || backquoted) {
      auto text =
          backquoted ? printed(t.substr(1, t.size() - 2)) : printed(t.substr(2, t.size() - 3));
      if (!text) return {};
      std::string_view v = text_norm::trim(*text);
      if (v.empty() || command_words::has_space(v)) return {};
      return {std::string(v)};
    }
    if (!t.starts_with("$")) return {};
    t.remove_prefix(1);
    if (t.starts_with("{") && t.ends_with("}")) t = t.substr(1, t.size() - 2);
    std::vector<std::string> out;
    // ${x:-X}, ${x-X}, ${x:=X}: X, or what x holds.
    for (std::string_view op : {":-", ":=", "-", "="}) {
      const std::size_t at = t.find(op);
      if (at == std::string_view::npos || at == 0) continue;
      const std::string_view name = t.substr(0, at);
      if (!std::all_of(name.begin(), name.end(),
                       [](char c) { return command_words::name_char(c, false); }))
        continue;
      const std::string_view fallback = t.substr(at + op.size());
      if (!fallback.empty() && fallback.find_first_of("$`") == std::string_view::npos)
        out.emplace_back(fallback);
      t = name;
      break;
    }
    if (auto it = values_.find(std::string(t)); it != values_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  // The command once more with each word whose values the text tells put
  // in its place, one value at a time, so the checks judge what it is handed.
  // `assigned`: only the words whose variable a plain assignment gave
  // values; else all the others.
  void with_known_values(std::span<const Word> words, const std::vector<Redirect>& redirects,
                         const Pipe& pipe, unsigned depth, bool assigned) {
    if (substituting_) return;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (from_assignment(words[i]) != assigned) continue;
      std::vector<Word> values;
      for (std::string& value : known_values(words[i])) values.push_back(Word{std::move(value)});
      if (values.empty()) values = glued_values(words[i]);
      for (Word& value : values) {
        if (!afford(1 + words.size())) return;
        std::vector<Word> copy(words.begin(), words.end());
        copy[i] = std::move(value);
        std::vector<Redirect> kept = redirects;
        substituting_ = true;
        emit(copy, kept, depth, pipe);
        substituting_ = false;
      }
    }
  }
  // A word that holds a variable among other text ("$HOME/$f", dev/${d}1):
  // the word with each value the text tells for its first such variable put
  // in, every time it appears; the rest of the word is left as written.
  std::vector<Word> glued_values(const Word& w) {
    if (!w.from_variable) return {};
    const std::string& t = w.text;
    for (std::size_t at = t.find('$'); at != std::string::npos; at = t.find('$', at + 1)) {
      const bool braced = at + 1 < t.size() && t[at + 1] == '{';
      std::size_t end = at + (braced ? 2 : 1);
      while (end < t.size() && command_words::name_char(t[end], end == at + (braced ? 2 : 1)))
        ++end;
      const std::string name = t.substr(at + (braced ? 2 : 1), end - at - (braced ? 2 : 1));
      if (name.empty() || (braced && (end >= t.size() || t[end] != '}'))) continue;
      const std::string ref = t.substr(at, end + (braced ? 1 : 0) - at);
      auto it = values_.find(name);
      if (it == values_.end() || it->second.empty()) continue;
      std::vector<Word> out;
      for (const std::string& value : it->second) {
        if (!afford(1 + t.size() + value.size())) break;
        std::string text;
        for (std::size_t from = 0;;) {
          std::size_t hit = t.find(ref, from);
          // "$d" is not the start of "$disk".
          while (hit != std::string::npos && !braced && hit + ref.size() < t.size() &&
                 command_words::name_char(t[hit + ref.size()], false))
            hit = t.find(ref, hit + 1);
          text += t.substr(from, hit == std::string::npos ? std::string::npos : hit - from);
          if (hit == std::string::npos) break;
          text += value;
          from = hit + ref.size();
        }
        const bool still = text.find_first_of("$`") != std::string::npos;
        out.push_back(Word{std::move(text), still, w.pattern});
      }
      return out;
    }
    return {};
  }
  // What `w` (the text after an assignment's "=") gives the variable: the
  // text itself, or what its substitutions and variables hold when the walk
  // can tell; nothing for a value only known at run time.
  std::vector<std::string> assigned_values(const Word& w) {
    if (!w.from_variable)
      return w.text.size() > kMaxValueBytes ? std::vector<std::string>{} : std::vector{w.text};
    std::vector<std::string> out = known_values(w);
    if (out.empty())
      for (Word& glued : glued_values(w)) out.push_back(std::move(glued.text));
    if (out.empty()) out.push_back(w.text);
    for (std::string& v : out)
      if (v.starts_with("${HOME}")) v.replace(0, 7, "$HOME");
    std::erase_if(out,
                  [](const std::string& v) { return v.size() > kMaxValueBytes || !known_text(v); });
    return out;
  }
  // A value that still holds an expansion is not known, but for the home
  // it starts with ($HOME/.aws), which the checks read as the home.
  static bool known_text(std::string_view v) {
    if (v.starts_with("${HOME}")) v.remove_prefix(7);
    if (v.starts_with("$HOME") && !(v.size() > 5 && command_words::name_char(v[5], false)))
      v.remove_prefix(5);
    return v.find_first_of("$`") == std::string_view::npos;
  }
  // NAME=VALUE: a value the variable may hold. Where the assignment surely
  // runs, once, and in the line's own text (`straight`), it replaces the
  // earlier readings; anywhere else (a branch, a loop, a subshell, a
  // function's body) it adds one, as the variable may hold any value it was
  // given on any path. A value set again is one reading.
  void assign(std::string_view assignment, bool from_variable, bool straight) {
    const std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string name(assignment.substr(0, eq));
    const std::string_view value = assignment.substr(eq + 1);
    if (value.starts_with("(")) return;  // an array: its items are read with its words
    const bool append = name.ends_with('+');
    if (append) name.pop_back();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return command_words::name_char(c, false); }))
      return;
    if (!assigned_.contains(name) && !afford(1 + name.size())) return;
    assigned_.insert(name);
    // x+=more: what x held joined with more, which the walk does not track.
    // x=$x/a: the value is made from what x held before.
    std::vector<std::string> given;
    if (!append) given = assigned_values(Word{std::string(value), from_variable, false});
    auto& slot = values_[name];
    if (straight) {
      slot.clear();
      loop_unknown_.erase(name);
    }
    // Text written out whole is all the variable holds where the
    // assignment surely ran: the line's own text from here on, or the
    // rest of the stretch it stands in. A variable it may not have run
    // for holds what it held before, perhaps a value from outside.
    const bool whole =
        !append && !from_variable && !value.empty() && value.size() <= kMaxValueBytes;
    if (!whole || unsure_) {
      sure_.erase(name);
    } else if (auto it = sure_.find(name); it != sure_.end()) {
      it->second.stretch = stretch_;
      it->second.everywhere = it->second.everywhere || straight;
    } else {
      sure_.emplace(name, Sure{stretch_, straight});
    }
    for (std::string& v : given) {
      if (!afford(1 + v.size() + slot.size() / 8)) return;
      if (std::find(slot.begin(), slot.end(), v) == slot.end()) slot.push_back(std::move(v));
    }
  }
  // Whether an assignment here surely runs once, in the line's own text.
  bool straight(unsigned depth) const { return depth == 0 && branching_ == 0 && locals_.empty(); }
  // What names held before a command or a call gave them values of its
  // own (nothing for a name that held none), to be put back after it.
  using Saved = std::map<std::string, std::optional<std::vector<std::string>>>;
  bool keep_value(Saved& saved, const std::string& name) {
    if (saved.contains(name)) return true;
    auto it = values_.find(name);
    if (!afford(1 + (it == values_.end() ? 0 : it->second.size()))) return false;
    saved.emplace(name, it == values_.end() ? std::nullopt : std::optional(it->second));
    return true;
  }
  void put_back(Saved& saved) {
    for (auto& [name, held] : saved) {
      sure_.erase(name);
      if (held)
        values_[name] = std::move(*held);
      else
        values_.erase(name);
    }
  }
  // A command's assignments: kept by the line when they are all it does,
  // else the command's own while it runs, then put back.
  class Bound {
   public:
    Bound(Walker& w, std::span<const Word> assignments, bool keep, unsigned depth) : w_(w) {
      if (assignments.empty()) return;
      const bool straight = keep && w.straight(depth);
      for (const Word& a : assignments) {
        const std::string name = a.text.substr(0, a.text.find_first_of("+="));
        if (!keep && !w.keep_value(saved_, name)) return;
        w.assign(a.text, a.from_variable, straight);
      }
    }
    ~Bound() { w_.put_back(saved_); }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

   private:
    Walker& w_;
    Saved saved_;
  };
  // export, readonly, local, declare, typeset NAME=VALUE: an assignment.
  // In a function's body local, declare and typeset make the name the
  // call's own: set anew where the body surely runs, and put back after.
  void declare(std::string_view how, const std::vector<Word>& args, unsigned depth) {
    const bool local = how != "export" && how != "readonly" && !locals_.empty();
    for (const Word& a : args) {
      if (a.text.starts_with("-") || a.text.starts_with("+")) continue;
      const std::string name = a.text.substr(0, a.text.find_first_of("+="));
      if (name.empty()) continue;
      if (!local) {
        if (a.text.contains('=')) assign(a.text, a.from_variable, straight(depth));
        continue;
      }
      Locals& frame = locals_.back();
      if (!keep_value(frame.saved, name)) return;
      const bool sure = branching_ == frame.branching;
      if (a.text.contains('='))
        assign(a.text, a.from_variable, sure);
      else if (sure)
        values_[name].clear();
      if (!a.text.contains('=')) sure_.erase(name);
    }
  }
  // The text a pipeline's stage prints into the pipe, when the walk can
  // tell: echo, printf or cat of a here-document, or cat of files the line
  // wrote with a text it knows.
  std::optional<std::string> stage_text(std::span<const Word> words,
                                        const std::vector<Redirect>& redirects) {
    if (words.empty() || !afford(1 + words.size())) return std::nullopt;
    for (const Word& w : words)
      if (w.from_variable || w.pattern) return std::nullopt;
    const Resolution r = resolve(words);
    if (r.kind != Kind::Program) return std::nullopt;
    const SimpleCommand c = command_at(words, r, redirects);
    if (c.name != "cat" || c.args.empty()) return printed_by(c);
    std::string out;
    for (const Word& a : c.args) {
      if (a.text.starts_with("-")) return std::nullopt;
      auto it = written_.find(file_key(a.text));
      if (it == written_.end() || !it->second || !afford(1 + it->second->size()))
        return std::nullopt;
      out += *it->second;
    }
    return out;
  }

  // NAME=(a b c): "${NAME[@]}" and "$NAME" may hold each item.
  void remember_array(std::string_view assignment, const std::vector<Word>& items) {
    const std::string name(assignment.substr(0, assignment.find_first_of("+=")));
    sure_.erase(name);
    std::vector<std::string> held;
    for (const Word& item : items)
      if (!item.from_variable && afford(1 + item.text.size())) held.push_back(item.text);
    for (const char* index : {"", "[@]", "[*]"}) {
      auto& slot = values_[name + index];
      if (!assignment.contains("+=")) slot.clear();
      slot.insert(slot.end(), held.begin(), held.end());
    }
    if (!assignment.contains("+="))
      for (std::size_t i = 0; i < held.size() && i < 64; ++i)
        values_[name + "[" + std::to_string(i) + "]"] = {held[i]};
  }
  // sh -c SCRIPT NAME ARGS...: the script sees ARGS as "$1"... while it
  // is read; what the line held there before stays a reading too.
  template <typename Read>
  void with_positional(std::span<const Word> words, std::string_view script, Read read) {
    std::size_t at = 0;
    while (at < words.size() && words[at].text != script) ++at;
    if (at + 2 >= words.size()) {
      read();
      return;
    }
    const auto saved = values_;
    std::vector<std::string> all;
    for (std::size_t k = at + 2, n = 1; k < words.size() && n <= 9; ++k, ++n) {
      if (words[k].from_variable || !afford(1 + words[k].text.size())) continue;
      values_[std::to_string(n)].push_back(words[k].text);
      all.push_back(words[k].text);
    }
    for (const char* every : {"@", "*"}) {
      auto& slot = values_[every];
      slot.insert(slot.end(), all.begin(), all.end());
    }
    read();
    values_ = saved;
  }

  // shift: "$1" may now be what "$2" was, and so on.
  void shift_positional() {
    for (int n = 1; n <= 9; ++n) {
      auto next = values_.find(std::to_string(n + 1));
      if (next == values_.end()) continue;
      const std::vector<std::string> later = next->second;
      auto& slot = values_[std::to_string(n)];
      for (const auto& v : later)
        if (std::find(slot.begin(), slot.end(), v) == slot.end() && afford(1 + v.size()))
          slot.push_back(v);
    }
  }

  // read [options] NAME... fed a here-string, a here-document or a made
  // file: each name may hold each line, and each word, of what it reads.
  void read_values_from_input(const std::vector<Word>& args,
                              const std::vector<Redirect>& redirects) {
    for (const Word& a : args) sure_.erase(a.text);
    const Redirect* input = feeding(redirects, "0");
    std::optional<std::string> text;
    if (input != nullptr && input->input)
      text = *input->input;
    else if (input != nullptr && input->op == "<")
      if (auto inner = command_words::process_substitution(input->target)) text = printed(*inner);
    if (!text || !afford(1 + text->size())) return;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k].text;
      if (a == "-a") {
        if (k + 1 < args.size()) names.push_back(args[++k].text);
        continue;
      }
      if (a == "-p" || a == "-d" || a == "-t" || a == "-u" || a == "-n" || a == "-N") {
        ++k;
        continue;
      }
      if (!a.starts_with("-") && !args[k].from_variable) names.push_back(a);
    }
    if (names.empty()) names.push_back("REPLY");
    std::vector<std::string> held;
    std::string_view rest = *text;
    while (!rest.empty() && held.size() < 4096) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = text_norm::trim(rest.substr(0, eol));
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 1);
      if (line.empty()) continue;
      held.emplace_back(line);
      if (line.find_first_of(" \t") == std::string_view::npos) continue;
      for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        if (end > at) held.emplace_back(line.substr(at, end - at));
        at = end + 1;
      }
    }
    for (const auto& name : names) {
      values_[name] = held;
      values_[name + "[@]"] = held;
    }
  }

  // set -- WORDS (or set WORDS): the positional parameters.
  void set_positional(const std::vector<Word>& args) {
    std::size_t k = 0;
    if (k < args.size() && args[k].text == "--")
      ++k;
    else if (k < args.size() && args[k].text.starts_with("-"))
      return;
    std::vector<std::string> all;
    for (std::size_t n = 1; k < args.size(); ++k, ++n) {
      if (args[k].from_variable || !afford(1 + args[k].text.size())) continue;
      values_[std::to_string(n)] = {args[k].text};
      all.push_back(args[k].text);
    }
    values_["@"] = values_["*"] = all;
  }

  struct Roles {
    std::optional<std::size_t> run_from;  // a command starts at this argument
    std::size_t run_at = 0;               // where in that argument
    std::vector<std::string> lines;       // values the program runs as lines
    std::vector<Word> handed;             // words handed to code the catalogue cannot follow
    bool text_only = false;
    bool reads_input = false;  // it runs commands it reads from its input (security -i)
    bool shell = false;        // what it reads from its input is a shell's script (ssh HOST)
    std::string input_kind;    // or commands of its own of this kind (ex -s, ftp), not a script
    // Words naming a file of code it runs (awk -f, gdb -x): the word's
    // index, and where in it the file's name starts.
    std::vector<std::pair<std::size_t, std::size_t>> code_files;
  };
  static Roles roles_of(const SimpleCommand& c) {
    Roles out;
    if (c.look_only) return out;
    const catalogue::Entry* entry = catalogue::find(c.name);
    if (entry == nullptr) return out;
    std::vector<std::string_view> texts;
    texts.reserve(c.args.size());
    for (const auto& a : c.args) texts.emplace_back(a.text);
    const auto reading = catalogue::read(*entry, std::span<const std::string_view>(texts));
    out.text_only = reading.text_only;
    out.reads_input = reading.reads_input;
    out.shell =
        std::find(reading.modes.begin(), reading.modes.end(), "shell") != reading.modes.end();
    out.input_kind = reading.input_kind;
    for (std::size_t k : reading.code_files)
      if (k < texts.size()) out.code_files.emplace_back(k, reading.words[k].from);
    // A command run on each file it reads is judged with those files.
    std::vector<Word> files;
    for (std::size_t k = 0; k < texts.size() && !reading.each_file.empty(); ++k)
      if (reading.words[k].role == catalogue::Role::Read && reading.words[k].from == 0 &&
          !texts[k].starts_with("-"))
        files.push_back(c.args[k]);
    for (std::size_t k : reading.each_file)
      if (k < texts.size())
        out.lines.push_back(
            std::string(texts[k].substr(std::min(reading.words[k].from, texts[k].size()))) +
            requoted(std::span<const Word>(files)));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const auto [role, from] = reading.words[k];
      if (role == catalogue::Role::Run && !out.run_from) {
        out.run_from = k;
        out.run_at = from;
      }
      if (role == catalogue::Role::Line &&
          std::find(reading.each_file.begin(), reading.each_file.end(), k) ==
              reading.each_file.end())
        out.lines.emplace_back(texts[k].substr(std::min(from, texts[k].size())));

      // From the first word it hands on, the code it runs may read every
      // later word, options included.
      if (role == catalogue::Role::Pass && out.handed.empty())
        out.handed.assign(c.args.begin() + static_cast<std::ptrdiff_t>(k), c.args.end());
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
  // A program that reads commands of its own from its input (ex -s, ftp):
  // each line of what the line feeds it that hands a shell a line
  // (catalogue::shell_line) runs that line.
  void commands_from_input(std::string_view kind, std::string_view program,
                           const std::vector<Word>& pipe_words, unsigned depth) {
    const std::vector<Redirect>& redirects = redirects_of_last();
    std::vector<std::string> texts;
    bool known = false;
    const Redirect* input = feeding(redirects, "0");
    if (input != nullptr && input->input) {
      texts.push_back(*input->input);
      known = true;
    } else if (input != nullptr && input->op == "<") {
      bool made = false;
      if (auto text = made_text(input->target, input->target.text, redirects, made)) {
        texts.push_back(std::move(*text));
        known = true;
      }
    }
    if (input == nullptr)
      for (const auto& w : pipe_words) {
        texts.push_back(w.text);
        if (w.text.find("\\n") != std::string::npos)
          texts.push_back(embedded::printf_escapes(w.text, true));
      }
    // What it reads is its own commands, not a shell's script: unknown
    // ones may run anything, so every word is judged as a program.
    if (!known) out_.blind.push_back({Unseen::Unreadable, std::string(program), {}});
    for (const auto& text : texts) {
      if (!afford(text.size() + 1)) return;
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t eol = std::min(rest.find('\n'), rest.size());
        const std::string_view line = text_norm::trim(rest.substr(0, eol));
        rest.remove_prefix(std::min(eol + 1, rest.size()));
        if (auto at = catalogue::shell_line(kind, line)) read_once(line.substr(*at), depth);
      }
    }
  }

  // The commands an awk program runs (system(), getline and print
  // pipes): constant ones are lines; one built at run time cannot be read.
  void awk_program(const std::vector<Word>& args, unsigned depth) {
    bool given = false;  // the program comes from -f or -e, not the first operand
    auto code = [&](std::string_view text) {
      bool unknown = false;
      for (const auto& line : embedded::awk_commands(text, unknown)) read_once(line, depth);
      if (unknown) out_.blind.push_back({Unseen::Unreadable, "awk", {}});
    };
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (t == "-e" || t == "--source") {
        if (k + 1 < args.size()) code(args[++k].text);
        given = true;
      } else if (t.starts_with("--source=")) {
        code(std::string_view(t).substr(9));
        given = true;
      } else if (in({"-f", "--file", "-F", "-v", "-i", "-l", "--include", "--load", "--assign",
                     "--field-separator"},
                    t)) {
        given = given || t == "-f" || t == "--file";
        ++k;
      } else if (t.starts_with("-")) {
        given = given || t.starts_with("-f") || t.starts_with("--file=");
      } else {
        if (!given) code(t);
        return;
      }
    }
  }

  // A launchd job or a systemd unit the line wrote, then loaded or started
  // (launchctl load PLIST, launchctl bootstrap DOMAIN PLIST, systemctl
  // start|enable NAME): the program it runs is judged as a line. A unit is
  // named by its file's name, with or without ".service".
  void loaded_jobs(const std::vector<Word>& args, unsigned depth) {
    if (written_.empty()) return;
    bool loads = false;
    for (const Word& a : args)
      if (!a.text.starts_with("-") &&
          in({"load", "bootstrap", "start", "restart", "try-restart", "reload-or-restart",
              "try-reload-or-restart", "enable", "reenable", "link", "isolate"},
             a.text)) {
        loads = true;
        break;
      }
    if (!loads) return;
    // Taken first: reading a line puts back the files it saw written.
    std::vector<std::string> jobs;
    for (const Word& a : args) {
      if (a.text.starts_with("-") || a.pattern || !afford(1 + written_.size())) continue;
      const std::string key = file_key(a.text);
      for (const auto& [path, text] : written_) {
        const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
        const bool named = path == key || (!a.text.contains('/') &&
                                           (base == a.text || base == a.text + ".service"));
        if (!named) continue;
        if (!text) {
          out_.blind.push_back({Unseen::Unreadable, path, {}});
          continue;
        }
        if (!afford(text->size() + 1)) return;
        if (auto program = embedded::plist_program(*text)) jobs.push_back(std::move(*program));
        for (auto& line : embedded::unit_commands(*text)) jobs.push_back(std::move(line));
      }
    }
    for (const auto& line : jobs) read_once(line, depth);
  }

  // osascript FILE, where the line makes the file (<(...), a file it
  // wrote): the script's `do shell script` lines run; one built at run
  // time, or a file whose text cannot be known, cannot be read.
  void apple_script_file(const std::vector<Word>& args, unsigned depth) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const Word& a = args[k];
      if (a.text == "-e" || a.text == "-l" || a.text == "-s") {
        ++k;
        continue;
      }
      if (a.text.starts_with("-") && !a.from_variable) continue;
      bool made = false;
      const auto text = made_text(a, a.text, {}, made);
      if (!made) return;
      if (!text || text_norm::to_lower(*text).contains("doshellscript")) {
        out_.blind.push_back({Unseen::Unreadable, "osascript", {}});
        return;
      }
      const auto scripts = embedded::apple_shell_scripts(*text);
      if (!scripts) {
        out_.blind.push_back({Unseen::Unreadable, "osascript", {}});
        return;
      }
      for (const auto& script : *scripts) read_once(script, depth);
      return;
    }
  }

  // crontab and at given their table on the input or from a process
  // substitution: each line runs its command, after the schedule's
  // `schedule_fields` (crontab's five, or one "@reboot").
  void fed_lines(const std::vector<Word>& args, const std::vector<Redirect>& redirects,
                 const std::vector<Word>& pipe_words, const std::optional<std::string>& piped,
                 std::size_t schedule_fields, unsigned depth) {
    std::vector<std::string> tables;
    for (const auto& w : pipe_words) {
      tables.push_back(w.text);
      // printf's escapes make the table's lines.
      if (w.text.find("\\n") != std::string::npos)
        tables.push_back(embedded::printf_escapes(w.text, true));
    }
    // cat FILE | crontab -: what the stage before prints, a file the line
    // wrote among it.
    if (piped) tables.push_back(*piped);
    if (const Redirect* input = feeding(redirects, "0"); input != nullptr && input->input) {
      tables.push_back(*input->input);
    } else if (input != nullptr && input->op == "<") {
      // crontab - < FILE: a file the line wrote.
      bool made = false;
      if (auto text = made_text(input->target, input->target.text, redirects, made))
        tables.push_back(std::move(*text));
      else if (made)
        out_.blind.push_back({Unseen::Unreadable, schedule_fields == 0 ? "at" : "crontab", {}});
    }
    for (const auto& a : args)
      if (a.text.starts_with("<(") && a.text.ends_with(")"))
        if (auto text = printed(std::string_view(a.text).substr(2, a.text.size() - 3)))
          tables.push_back(*text);
    // The table's file (crontab FILE, at -f FILE) when the line wrote it; a
    // file the line made whose text cannot be known cannot be read.
    for (std::size_t k = 0; k < args.size(); ++k) {
      const Word* file = &args[k];
      if (schedule_fields == 0) {
        if (file->text != "-f" || k + 1 >= args.size()) continue;
        file = &args[++k];
      } else if (file->text == "-u") {
        ++k;
        continue;
      } else if (file->text.starts_with("-") || file->text.starts_with("<(")) {
        continue;
      }
      bool made = false;
      if (auto text = made_text(*file, file->text, redirects, made))
        tables.push_back(std::move(*text));
      else if (made)
        out_.blind.push_back({Unseen::Unreadable, schedule_fields == 0 ? "at" : "crontab", {}});
    }
    for (const auto& table : tables)
      for (std::string_view line : embedded::table_commands(table, schedule_fields))
        read_once(line, depth);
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
        add_meaning(args[k + 2].text, args[k + 1].text);
        k += 2;
        continue;
      }
      auto eq = t.find('=');
      if (eq == std::string::npos || eq == 0 || t.starts_with("-")) continue;
      add_meaning(t.substr(0, eq), t.substr(eq + 1));
      if (how == "alias") read_once(t.substr(eq + 1), depth);
    }
  }

  void add_meaning(const std::string& name, const std::string& meaning) {
    auto& meanings = renamed_[name];
    if (meanings.size() < kMaxBodies &&
        std::find(meanings.begin(), meanings.end(), meaning) == meanings.end())
      meanings.push_back(meaning);
  }

  // A command is judged in every folder the line may be in.
  void push(SimpleCommand c) {
    const std::size_t others = folders_.others(c.cwd).size();
    if (!afford((1 + others) *
                (kCommandUnits + c.args.size() + c.redirects.size() + c.prefix.size())))
      return;
    std::vector<SimpleCommand> elsewhere;
    for (std::string& folder : folders_.others(c.cwd)) {
      elsewhere.push_back(c);
      elsewhere.back().cwd = std::move(folder);
      elsewhere.back().guessed = true;
    }
    make_room(1 + elsewhere.size());
    out_.commands.push_back(std::move(c));
    for (auto& other : elsewhere) out_.commands.push_back(std::move(other));
  }
  // A long list of commands (a body called for each of many items) is given
  // room once for as many as the budget left can pay for, rather than
  // moved to fresh memory each time it doubles: the room no command reaches
  // is never touched, so it costs no memory.
  void make_room(std::size_t more) {
    auto& list = out_.commands;
    if (list.size() + more <= list.capacity() || list.capacity() < kRoomFrom) return;
    const std::size_t affordable =
        static_cast<std::size_t>(work_budget::current().left() / kLeastCommandUnits);
    list.reserve(std::max(2 * list.capacity(), list.size() + more + affordable));
  }

  // The commands keep the action by a view of one that lives as long as
  // the program; `action` is one of these (find_actions picks only them).
  static std::string_view find_action_named(std::string_view action) {
    static constexpr std::string_view kActions[] = {"-exec", "-execdir", "-ok", "-okdir"};
    return *std::find(std::begin(kActions), std::end(kActions) - 1, action);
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
        c.find_action = find_action_named(action);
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
          if (out_.commands[i].find_action.empty())
            out_.commands[i].find_action = find_action_named(action);
      } else if (r.kind == Kind::Unseen) {
        out_.blind.push_back({r.why, r.word, action});
      }
      k = end;
    }
  }

  Walk& out_;
  // What the line wrote into files so far: the text when the walk can tell
  // (echo, printf, a here-document), nothing when it cannot.
  std::map<std::string, std::optional<std::string>> written_;
  Folders folders_;
  std::set<std::string, std::less<>> read_;  // the values read as lines so far
  // alias or hashed name -> every text it was given to run
  std::map<std::string, std::vector<std::string>> renamed_;
  std::map<std::string, std::string> git_aliases_;  // git alias -> the command it runs
  // Functions the line defined: name -> the tokens of the body.
  std::map<std::string, std::vector<Body>> functions_;
  const Call* call_ = nullptr;                     // the innermost call being read, if any
  std::set<std::string, std::less<>> forgotten_;   // names unset, unaliased or unhashed
  std::set<std::string, std::less<>> called_;      // functions the walk saw called
  std::set<std::string, std::less<>> read_alone_;  // uncalled functions read on their own
  bool forgot_all_ = false;                        // hash -r, unalias -a
  std::map<std::string, int> calling_;             // calls of each function being read
  // What a variable or positional parameter of the line may hold: a loop's
  // items, `set --`'s words.
  std::map<std::string, std::vector<std::string>> values_;
  bool substituting_ = false;
  // How many constructs around the command being read may run it or not,
  // or again (a branch, a loop, a subshell, a pipeline's stage).
  int branching_ = 0;
  // A function call being read: the names its body made its own (local),
  // with what they held before, put back when the call ends; and the
  // branching_ where its body starts.
  struct Locals {
    int branching = 0;
    Saved saved;
  };
  std::vector<Locals> locals_;
  std::set<std::string, std::less<>> assigned_;  // names plain assignments gave values
  // Names a loop over items the text does not tell may have set, and the
  // loops open around the command being read: each one's name and whether
  // the name may hold such a value once it ends.
  std::set<std::string, std::less<>> loop_unknown_;
  std::set<std::string, std::less<>> glued_;  // every name a word was built from so far
  // Variables whose every value the walk knows (text written out whole),
  // and where: the stretch of commands the last assignment surely ran for,
  // or everywhere after a straight one; the stretch being read.
  struct Sure {
    std::uint64_t stretch;
    bool everywhere;
  };
  std::map<std::string, Sure, std::less<>> sure_;
  std::uint64_t stretch_ = 0, stretches_ = 0;
  bool unsure_ = false;  // past a trap or a name reference: no variable is known whole
  std::vector<std::pair<std::string, bool>> loops_;
  int guessing_ = 0;  // reading a text only guessed to hold a command line
  // Reading a word only because it holds a blank or a key's value: no
  // program is known to run it as a line.
  int guessed_text_ = 0;
  int cases_ = 0;
  bool pattern_next_ = false;
};

void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth,
                std::set<std::string>& read);

// A word of an unreadable line that holds a whole command: it may be handed
// to a shell by what could not be read, so its own words count too. `read`:
// the words already read so, each read once (a word's walk lists it again).
void add_line(std::string_view text, std::vector<SimpleCommand>& out, unsigned depth,
              std::set<std::string>& read) {
  if (depth > kMaxDepth || !work_budget::spend(text.size() + 1) || !read.emplace(text).second)
    return;
  Walk inner = walk(text);
  out.insert(out.end(), inner.commands.begin(), inner.commands.end());
  every_word(inner, out, depth + 1, read);
  // Text printf would print: its escapes make lines and blanks.
  if (text.find("\\n") != std::string_view::npos || text.find("\\t") != std::string_view::npos)
    add_line(embedded::printf_escapes(text, true), out, depth + 1, read);
}

// Fail closed: every word of the line could be a program.
void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth,
                std::set<std::string>& read) {
  for (const auto& list : walk.word_lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!work_budget::spend(1 + std::min(list.size() - i, kGuessWindow + 1))) return;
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

// printf FORMAT ARGS: the format is used again while arguments are left;
// %s, %b, %d and the like take one each, %% is a percent sign.
std::string printf_text(std::span<const Word> args) {
  if (args.empty()) return "";
  const std::string& format = args[0].text;
  std::string out;
  std::size_t next = 1;
  std::size_t before = 0;
  do {
    before = next;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%' || i + 1 >= format.size()) {
        out += format[i];
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < format.size() && std::string_view("-+ #0123456789.").contains(format[end]))
        ++end;
      if (end < format.size()) {
        if (next < args.size()) out += args[next].text;
        ++next;
      }
      i = end;
    }
  } while (next > before && next < args.size() && out.size() < (1u << 20));
  return out;
}

std::optional<std::string> printed_by(const SimpleCommand& c) {
  // Names a path program prints from its operand alone.
  if ((c.name == "dirname" || c.name == "basename" || c.name == "realpath" ||
       (c.name == "readlink" && !c.args.empty() && c.args[0].text.starts_with("-"))) &&
      !c.args.empty()) {
    const Word& path = c.args.back();
    if (path.from_variable || path.text.starts_with("-")) return std::nullopt;
    std::string p = path.text;
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (c.name == "dirname")
      p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    else if (c.name == "basename" && slash != std::string::npos)
      p = p.substr(slash + 1);
    return p + "\n";
  }
  if (c.name == "printf" && !c.args.empty() && !c.args[0].text.starts_with("-"))
    return embedded::printf_escapes(printf_text(c.args), true);
  if (c.name == "echo" || c.name == "printf") {
    std::size_t k = 0;
    if (c.name == "echo")
      while (k < c.args.size() &&
             (c.args[k].text == "-n" || c.args[k].text == "-e" || c.args[k].text == "-E"))
        ++k;
    std::string line;
    for (; k < c.args.size(); ++k) line += (line.empty() ? "" : " ") + c.args[k].text;
    return embedded::printf_escapes(line, false) + "\n";
  }
  if (c.name == "cat" && c.args.empty() && !c.redirects.empty()) {
    for (const Redirect& r : c.redirects)
      if (r.input) return *r.input + "\n";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> printed(std::string_view inner) {
  // A script asks the same thing again and again (v1=$(uname -r), ...,
  // v900=$(uname -r)): each text is read once per judgement.
  work_budget::Judgement judgement;
  using Printed = std::map<std::string, std::optional<std::string>, std::less<>>;
  const auto kept = work_budget::kept<Printed>();
  if (auto it = kept->find(inner); it != kept->end()) {
    if (!work_budget::spend(1 + inner.size() / 8)) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> out;
  if (const Walk w = walk(inner); !w.opaque()) {
    out.emplace();
    for (const auto& c : w.commands) {
      auto text = printed_by(c);
      if (!text) {
        out.reset();
        break;
      }
      *out += *text;
    }
  }
  kept->emplace(inner, out);
  return out;
}

Walk walk(std::string_view line) {
  work_budget::Judgement judgement;
  Walk out;
  Walker walker(out);
  walker.walk_text(line, 0);
  walker.read_uncalled();
  return out;
}

std::shared_ptr<const Walk> walked(std::string_view line) {
  work_budget::Judgement judgement;
  using Walks = std::map<std::string, std::shared_ptr<const Walk>, std::less<>>;
  const auto walks = work_budget::kept<Walks>();
  if (auto it = walks->find(line); it != walks->end()) return it->second;
  auto read = std::make_shared<const Walk>(walk(line));
  walks->emplace(line, read);
  return read;
}

// eval "$(ssh-agent -s)", eval "$(brew shellenv)": what eval runs is what a
// program the catalogue says prints shell settings prints (variables set,
// functions defined). The line cannot be read whole, so it is asked, but
// it runs nothing the rest of the line does not name.
bool evaluates_settings(const Blind& b) {
  if (b.why != Unseen::EvalFromVariable && b.why != Unseen::ProgramFromVariable) return false;
  std::string_view t = text_norm::trim(b.word);
  if (t.size() > 3 && t.starts_with("$(") && t.ends_with(")"))
    t = t.substr(2, t.size() - 3);
  else if (t.size() > 2 && t.starts_with("`") && t.ends_with("`"))
    t = t.substr(1, t.size() - 2);
  else
    return false;
  const auto inner = walked(t);
  if (!inner->blind.empty() || inner->commands.size() != 1) return false;
  const SimpleCommand& c = inner->commands.front();
  const catalogue::Entry* entry = catalogue::find(c.name);
  if (entry == nullptr || c.guessed || c.program.from_variable) return false;
  std::vector<std::string_view> args;
  for (const auto& a : c.args) {
    if (a.from_variable) return false;
    args.emplace_back(a.text);
  }
  const auto reading = catalogue::read(*entry, std::span<const std::string_view>(args));
  return std::find(reading.modes.begin(), reading.modes.end(), "settings") != reading.modes.end();
}

namespace {

// The commands (moved out of a walk about to go, else copied) and, for an
// opaque line, every word as a program.
std::vector<SimpleCommand> run_list(const Walk& walk, std::vector<SimpleCommand> commands) {
  work_budget::Judgement judgement;
  if (walk.too_involved) return commands;
  std::set<std::string> read;
  const bool settings_only = std::all_of(walk.blind.begin(), walk.blind.end(),
                                         [](const Blind& b) { return evaluates_settings(b); });
  if (walk.opaque() && !settings_only) every_word(walk, commands, 0, read);
  return commands;
}

// The copy of the commands is paid for by the words it copies.
bool afford_copy(const Walk& walk) {
  std::size_t words = walk.commands.size();
  for (const auto& c : walk.commands) words += c.args.size();
  return walk.too_involved || work_budget::spend(words);
}

}  // namespace

void WordLists::push_back(std::span<const Word> words) {
  // Blocks start small, for the usual short line, and double up to a
  // limit past which a block's untouched room would outweigh its gain.
  constexpr std::size_t kFirstBlock = 16, kLargestBlock = 8192;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < words.size()) {
    const std::size_t last = blocks_.empty() ? kFirstBlock / 2 : blocks_.back().capacity();
    blocks_.emplace_back().reserve(std::max(words.size(), std::min(2 * last, kLargestBlock)));
  }
  auto& block = blocks_.back();
  ranges_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1),
                     static_cast<std::uint32_t>(block.size()),
                     static_cast<std::uint32_t>(words.size())});
  block.insert(block.end(), words.begin(), words.end());
}

std::span<const Word> WordLists::operator[](std::size_t k) const {
  const Range& r = ranges_[k];
  return std::span<const Word>(blocks_[r.block]).subspan(r.from, r.count);
}

const std::vector<SimpleCommand>& Walk::as_run() const& {
  // A line read whole runs just its commands, and one read part way is
  // refused anyway: no copy of them is needed.
  if (!opaque() || too_involved) return commands;
  if (!run) {
    work_budget::Judgement judgement;
    run = std::make_shared<const std::vector<SimpleCommand>>(
        afford_copy(*this) ? run_list(*this, commands) : std::vector<SimpleCommand>{});
  }
  return *run;
}

std::vector<SimpleCommand> Walk::as_run() && {
  if (run) return *run;
  work_budget::Judgement judgement;
  if (!afford_copy(*this)) return {};
  return run_list(*this, std::move(commands));
}

std::vector<SimpleCommand> with_pattern_names(std::vector<SimpleCommand> commands,
                                              std::span<const std::string_view> names) {
  work_budget::Judgement judgement;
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
      if (!work_budget::spend(1 + kept)) return commands;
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
