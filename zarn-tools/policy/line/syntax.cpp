#include "zarn-tools/policy/line/syntax.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

// The grammar's own header, for the layout of its language (which the
// runtime's header leaves opaque); it names one type the runtime's omits.
typedef uint16_t TSStateId;
#include <tree_sitter/parser.h>

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace zarn::tools::shell_syntax {
namespace {

using shell_policy::Redirect;
using shell_policy::Word;

// The grammar's work on a text is charged to the judgement's budget, as
// tree-sitter gives no count of its steps, by what it is seen to do:
// - It reads the text in pieces of kPieceBytes, each costing kPieceUnits:
//   valid text asks for each piece about once, while error recovery that
//   backs up to read a part again (`x[ x[ x[`) asks over and over.
// - It takes its memory through the metered allocator below, a block for
//   each token, node and stack version. Valid text takes up to about two
//   blocks a byte (`a;a;a;`, the densest), an ordinary script well under
//   one: the blocks past one a byte cost kBlockUnits each, as error
//   recovery keeps readings alive (`ls &; ls &;`, `a | | a | |`). And the
//   bytes it fills or copies in arrays (a block grown, or one larger than a
//   node) cost a unit each kFilledBytesPerUnit: a node that error recovery
//   grows at every word (`function f function f …`) or a pipeline of
//   thousands of stages left open at the end, whose cost grows with the
//   square of their length, spend for each copy.
// - Each search for another reading where it cannot read the text costs
//   kErrorSearchUnits (the metered scanner below): a search weighs every
//   token the grammar knows, and text of little else (`' ) ' ) `) spends
//   in step with it.
// Either way the budget runs out and the parse stops instead of taking
// seconds.
constexpr std::uint32_t kPieceBytes = 64;
constexpr std::uint64_t kPieceUnits = 16;
constexpr std::uint64_t kBlockUnits = 8;
constexpr std::uint64_t kErrorSearchUnits = 512;
constexpr std::size_t kFilledBytesPerUnit = 32;

// A node or a stack entry fits in this many bytes; a larger block is an
// array the parser fills or copies whole.
constexpr std::size_t kSmallBlock = 256;

// The text being parsed, and what its parse may still take for free.
struct Input {
  std::string_view text;
  std::size_t cancelled = 0;
  std::size_t blocks_free = text.size();
};

// Set while a text is parsed on this thread, so that what the parser does
// is charged to the judgement's budget (see parse()).
thread_local Input* metered = nullptr;

// Once the budget is spent the parser stops at its next check of the flag.
void charge(Input& in, std::uint64_t units) {
  if (!work_budget::spend(units)) in.cancelled = 1;
}

void take_block(std::size_t bytes_filled) {
  if (metered == nullptr) return;
  std::uint64_t units = bytes_filled / kFilledBytesPerUnit;
  if (metered->blocks_free > 0)
    --metered->blocks_free;
  else
    units += kBlockUnits;
  if (units > 0) charge(*metered, units);
}

void searched_for_error() {
  if (metered != nullptr) charge(*metered, kErrorSearchUnits);
}

void* metered_malloc(std::size_t n) {
  take_block(n > kSmallBlock ? n - kSmallBlock : 0);
  return std::malloc(n);
}
void* metered_calloc(std::size_t n, std::size_t size) {
  const std::size_t bytes = n * size;
  take_block(bytes > kSmallBlock ? bytes - kSmallBlock : 0);
  return std::calloc(n, size);
}
void* metered_realloc(void* p, std::size_t n) {
  take_block(n);
  return std::realloc(p, n);
}

// The grammar's scanner is asked for a token in error-recovery mode each
// time the parser meets text it cannot read and searches every reading it
// could have had instead, the costliest step it takes: each such search
// costs kErrorSearchUnits. Valid text never asks for one.
bool (*grammar_scan)(void*, TSLexer*, const bool*) = nullptr;
std::uint16_t error_recovery_token = 0;
bool metered_scan(void* payload, TSLexer* lexer, const bool* valid_symbols) {
  if (valid_symbols[error_recovery_token]) searched_for_error();
  return grammar_scan(payload, lexer, valid_symbols);
}

// The grammar with its scanner metered. The scanner's last external token
// is its error-recovery marker; a grammar without it is used as it is.
const TSLanguage* language() {
  static const TSLanguage* const metered = []() -> const TSLanguage* {
    static TSLanguage copy = *tree_sitter_bash();
    const std::uint32_t count = copy.external_token_count;
    if (count == 0 || copy.external_scanner.scan == nullptr ||
        std::strcmp(ts_language_symbol_name(&copy, copy.external_scanner.symbol_map[count - 1]),
                    "__error_recovery") != 0)
      return tree_sitter_bash();
    grammar_scan = copy.external_scanner.scan;
    error_recovery_token = static_cast<std::uint16_t>(count - 1);
    copy.external_scanner.scan = metered_scan;
    return &copy;
  }();
  return metered;
}

// The grammar's runtime takes its memory through these from the first
// parser on: set once, before any parser exists, by whichever thread comes
// first (the others wait on the static's guard).
bool metering_installed() {
  static const bool installed = [] {
    ts_set_allocator(metered_malloc, metered_calloc, metered_realloc, std::free);
    return true;
  }();
  return installed;
}

// One parser per thread: a parser is not shared between threads, and
// making one per line would cost more than most lines' reading.
struct Parser {
  bool metering = metering_installed();
  TSParser* parser = ts_parser_new();
  bool accepted = ts_parser_set_language(parser, language());
  ~Parser() { ts_parser_delete(parser); }
};
Parser& parser() {
  thread_local Parser p;
  return p;
}

bool is(TSNode n, const char* type) { return std::strcmp(ts_node_type(n), type) == 0; }

std::string_view text_of(std::string_view source, TSNode n) {
  const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(n), source.size());
  const std::uint32_t end = std::min<std::uint32_t>(ts_node_end_byte(n), source.size());
  return source.substr(start, end > start ? end - start : 0);
}

// The children of a node, read with a cursor (asking a node for its i-th
// child walks its children from the first each time).
std::vector<TSNode> children(TSNode n) {
  std::vector<TSNode> out;
  out.reserve(ts_node_child_count(n));
  TSTreeCursor c = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do out.push_back(ts_tree_cursor_current_node(&c));
    while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  return out;
}

bool substitution(TSNode n) {
  return is(n, "command_substitution") || is(n, "process_substitution");
}

bool statement(TSNode n) {
  static constexpr const char* kStatements[] = {"command",
                                                "pipeline",
                                                "list",
                                                "redirected_statement",
                                                "subshell",
                                                "compound_statement",
                                                "if_statement",
                                                "while_statement",
                                                "for_statement",
                                                "c_style_for_statement",
                                                "case_statement",
                                                "function_definition",
                                                "declaration_command",
                                                "unset_command",
                                                "test_command",
                                                "negated_command",
                                                "variable_assignment",
                                                "variable_assignments",
                                                "ERROR"};
  return std::any_of(std::begin(kStatements), std::end(kStatements),
                     [&](const char* t) { return is(n, t); });
}

bool redirect(TSNode n) {
  return is(n, "file_redirect") || is(n, "heredoc_redirect") || is(n, "herestring_redirect");
}

// The operators the walk reads between commands, as it names them.
std::optional<std::string> operator_text(std::string_view type) {
  static constexpr std::string_view kOps[] = {";", "&", "|", "&&", "||", ";;", "(", ")"};
  if (std::find(std::begin(kOps), std::end(kOps), type) != std::end(kOps)) return std::string(type);
  if (type == "|&") return std::string("|");
  if (type == ";&" || type == ";;&") return std::string(";;");
  return std::nullopt;
}

// Keywords that start a part of a compound command where a command could
// end: the shell sees a separator before them.
bool clause_keyword(std::string_view type) {
  static constexpr std::string_view kClauses[] = {"then", "do",   "done", "fi",
                                                  "elif", "else", "esac", "}"};
  return std::find(std::begin(kClauses), std::end(kClauses), type) != std::end(kClauses);
}

// Text without quotes as the shell reads it: a backslash keeps the next
// character, and a backslash before a line break joins the lines.
void unquoted(std::string_view raw, Word& w, bool& brace_open) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      if (raw[i + 1] != '\n') w.text += raw[i + 1];
      ++i;
      continue;
    }
    if (c == '*' || c == '?' || c == '[') w.pattern = true;
    if (c == '{') brace_open = true;
    if (brace_open && (c == ',' || (c == '.' && i + 1 < raw.size() && raw[i + 1] == '.')))
      w.pattern = true;
    w.text += c;
  }
}

// Text inside double quotes (or an unquoted here-document's body): a
// backslash is kept unless it quotes $ ` " \ or a line break.
void double_quoted(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char e = raw[i + 1];
      if (e == '\n') {
        ++i;
        continue;
      }
      if (e == '$' || e == '`' || e == '"' || e == '\\') {
        out += e;
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
}

constexpr std::size_t kTokenUnits = 3;

class Emitter {
 public:
  Emitter(std::string_view source, Reader& reader, unsigned depth, unsigned max_nesting)
      : s_(source), reader_(reader), depth_(depth), max_nesting_(max_nesting) {}

  std::vector<ShellToken> run(TSNode node) {
    // Each statement or operator under the node makes a token or more:
    // room for two each spares a long line of short commands moving them
    // all (and holding them twice) as they grow past it.
    tokens_.reserve(2 * std::size_t{ts_node_child_count(node)} + 16);
    if (substitution(node)) {
      // The inside of $(...), `...` or <(...): its statements, without the
      // brackets.
      auto kids = children(node);
      std::erase_if(kids, [](TSNode k) { return !ts_node_is_named(k); });
      sequence(kids, node);
    } else {
      sequence(children(node), node);
    }
    if (!reported_ && ts_node_has_error(node)) reader_.unreadable(text_of(s_, node));
    return std::move(tokens_);
  }

 private:
  struct Deeper {
    Emitter& e;
    bool ok;
    Deeper(Emitter& em, TSNode n) : e(em), ok(++e.nesting_ <= e.max_nesting_) {
      if (!ok && !e.too_deep_) {
        e.too_deep_ = true;
        e.reader_.too_deep(text_of(e.s_, n));
      }
    }
    ~Deeper() { --e.nesting_; }
  };

  // Each node read spends from the judgement's budget; once it is spent
  // the reading stops where it is (the walk says so).
  bool afford(std::size_t units) {
    if (!stopped_ && !work_budget::spend(units)) stopped_ = true;
    return !stopped_;
  }

  // A token made costs more than a node looked at: the walk stores it and
  // every check reads it. (Where most of a line is one-letter commands,
  // `a;a;a;`, the tokens are most of its cost.)
  void op(std::string text) {
    afford(kTokenUnits);
    tokens_.push_back({ShellToken::Kind::Op, {}, std::move(text), {}});
  }
  void word(Word w) {
    afford(kTokenUnits);
    tokens_.push_back({ShellToken::Kind::Word, std::move(w), {}, {}});
  }
  void add_redirect(std::shared_ptr<Redirect> r) {
    afford(kTokenUnits);
    tokens_.push_back({ShellToken::Kind::Redir, {}, {}, std::move(r)});
  }
  // A separator where the shell sees one (a line break between commands).
  void separate() {
    if (!tokens_.empty() && tokens_.back().kind != ShellToken::Kind::Op) op("\n");
  }
  void unreadable(TSNode n) {
    reported_ = true;
    reader_.unreadable(text_of(s_, n));
  }

  // Statements, operators and keywords in text order.
  void sequence(const std::vector<TSNode>& kids, TSNode parent) {
    for (std::size_t i = 0; i < kids.size() && !stopped_; ++i) {
      const TSNode k = kids[i];
      if (!afford(1)) return;
      if (ts_node_is_missing(k)) {
        unreadable(parent);
        continue;
      }
      if (!ts_node_is_named(k)) {
        const std::string_view type = ts_node_type(k);
        if (auto o = operator_text(type)) {
          op(std::move(*o));
        } else if (type == "$(" || type == "`" || type == "<(" || type == ">(") {
          continue;
        } else {
          if (clause_keyword(type)) separate();
          Word w;
          w.text = std::string(text_of(s_, k));
          word(std::move(w));
        }
        continue;
      }
      one(k);
      // A command ends where the next one starts on a new line.
      if (statement(k) && i + 1 < kids.size() && !redirect(kids[i + 1]) &&
          (ts_node_is_named(kids[i + 1]) || !operator_text(ts_node_type(kids[i + 1]))))
        separate();
    }
  }

  void one(TSNode n) {
    Deeper deeper(*this, n);
    if (!deeper.ok) return;
    const std::string_view type = ts_node_type(n);
    if (type == "comment") return;
    if (type == "command" || type == "declaration_command" || type == "unset_command") {
      command(n);
    } else if (type == "variable_assignment") {
      assignment(n);
    } else if (type == "variable_assignments") {
      for (TSNode k : children(n))
        if (is(k, "variable_assignment")) assignment(k);
    } else if (redirect(n)) {
      redirection(n);
    } else if (type == "test_command") {
      test(n);
    } else if (type == "c_style_for_statement") {
      for (TSNode k : children(n)) {
        if (is(k, "do_group") || is(k, "compound_statement")) {
          separate();
          one(k);
        } else if (ts_node_is_named(k)) {
          substitutions_in(k);
        }
      }
    } else if (type == "case_statement") {
      case_statement(n);
    } else if (type == "redirected_statement" && loop_input(n)) {
      return;
    } else if (type == "ERROR") {
      if (!reported_) unreadable(n);
      reported_ = true;
      sequence(children(n), n);
    } else if (statement(n) || type == "do_group" || type == "else_clause" ||
               type == "elif_clause" || type == "program") {
      sequence(children(n), n);
    } else {
      word(word_of(n));
    }
  }

  // `while read x; do ...; done <<< TEXT`: the loop's input is what the
  // condition reads, so the condition's command is given it too (the walk
  // then knows what x holds in the body).
  bool loop_input(TSNode n) {
    const auto kids = children(n);
    if (kids.empty() || !is(kids.front(), "while_statement")) return false;
    std::vector<TSNode> inputs;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      const TSNode r = kids[i];
      if (is(r, "herestring_redirect")) inputs.push_back(r);
      if (is(r, "file_redirect") && !is(r, "heredoc_redirect")) {
        const auto parts = children(r);
        if (std::any_of(parts.begin(), parts.end(),
                        [](TSNode p) { return !ts_node_is_named(p) && is(p, "<"); }))
          inputs.push_back(r);
      }
    }
    if (inputs.empty()) return false;
    const auto loop = children(kids.front());
    bool given = false;
    for (std::size_t i = 0; i < loop.size() && !stopped_; ++i) {
      const TSNode k = loop[i];
      if (!ts_node_is_named(k)) {
        const std::string_view type = ts_node_type(k);
        if (auto o = operator_text(type)) {
          op(std::move(*o));
        } else {
          if (clause_keyword(type)) separate();
          word(Word{std::string(text_of(s_, k))});
        }
        continue;
      }
      one(k);
      if (!given && statement(k)) {
        for (TSNode r : inputs) redirection(r);
        given = true;
      }
      if (statement(k) && i + 1 < loop.size() && !redirect(loop[i + 1]) &&
          (ts_node_is_named(loop[i + 1]) || !operator_text(ts_node_type(loop[i + 1]))))
        separate();
    }
    for (std::size_t i = 1; i < kids.size(); ++i) one(kids[i]);
    return true;
  }

  // Whether only blanks and a line break stand between two parts of a command.
  bool line_break(std::uint32_t from, std::uint32_t to) const {
    if (to <= from || to > s_.size()) return false;
    const std::string_view gap = s_.substr(from, to - from);
    return gap.find('\n') != std::string_view::npos &&
           gap.find_first_not_of(" \t\n") == std::string_view::npos;
  }

  // `(( n > 400 ))` where a command starts: the grammar names the
  // arithmetic its program, but it only computes (as `((` of a test), so
  // only the substitutions inside it run. Anything after it fails closed.
  static bool arithmetic_command(TSNode name, const std::vector<TSNode>& kids) {
    const auto parts = children(name);
    if (parts.size() != 1 || !is(parts.front(), "arithmetic_expansion")) return false;
    const auto inner = children(parts.front());
    if (inner.empty() || !is(inner.front(), "((")) return false;
    return std::none_of(kids.begin(), kids.end(), [&](TSNode k) {
      return ts_node_is_named(k) && !is(k, "command_name") && !redirect(k);
    });
  }

  void command(TSNode n) {
    const auto kids = children(n);
    std::uint32_t last_end = ts_node_start_byte(n);
    for (TSNode k : kids) {
      if (!afford(1)) return;
      // The grammar may run a pipeline on into the next lines when a
      // here-document follows later (`a | b\nc x\nd <<EOF`); the shell
      // ends the command at a bare line break.
      if (line_break(last_end, ts_node_start_byte(k))) op("\n");
      last_end = std::max(last_end, ts_node_end_byte(k));
      if (ts_node_is_missing(k)) {
        unreadable(n);
      } else if (!ts_node_is_named(k)) {
        Word w;
        w.text = std::string(text_of(s_, k));  // export, local, unset
        word(std::move(w));
      } else if (is(k, "variable_assignment")) {
        assignment(k);
      } else if (redirect(k)) {
        redirection(k);
      } else if (is(k, "command_name") && arithmetic_command(k, kids)) {
        substitutions_in(k);
      } else if (is(k, "command_name")) {
        Word w;
        brace_open_ = false;
        for (TSNode part : children(k)) piece(part, w);
        word(std::move(w));
      } else if (is(k, "ERROR")) {
        one(k);
      } else {
        word(word_of(k));
      }
    }
  }

  // NAME=value as one word; an array's items are kept beside it, so the
  // walk knows what the array holds without reading "(a b)" as a command.
  void assignment(TSNode n) {
    Word w;
    brace_open_ = false;
    std::vector<Word> items;
    bool array = false;
    for (TSNode k : children(n)) {
      if (!ts_node_is_named(k)) {
        w.text += text_of(s_, k);  // = or +=
      } else if (is(k, "variable_name") || is(k, "subscript")) {
        w.text += text_of(s_, k);
        substitutions_in(k);
      } else if (is(k, "array")) {
        array = true;
        for (TSNode item : children(k))
          if (ts_node_is_named(item) && !is(item, "comment")) items.push_back(word_of(item));
      } else {
        piece(k, w);
      }
    }
    if (array) {
      w.text += "(";
      for (std::size_t i = 0; i < items.size(); ++i) w.text += (i ? " " : "") + items[i].text;
      w.text += ")";
    }
    word(std::move(w));
    if (array) tokens_.back().items = std::make_shared<const std::vector<Word>>(std::move(items));
  }

  void redirection(TSNode n) {
    auto r = std::make_shared<Redirect>();
    const auto kids = children(n);
    if (is(n, "heredoc_redirect")) {
      bool quoted = false;
      bool strip_tabs = false;
      bool has_body = false;
      for (TSNode k : kids) {
        if (!ts_node_is_named(k)) {
          const std::string_view t = ts_node_type(k);
          if (t == "<<" || t == "<<-") {
            r->op = std::string(t);
            strip_tabs = t == "<<-";
          }
        } else if (is(k, "file_descriptor")) {
          r->fd = std::string(text_of(s_, k));
        } else if (is(k, "heredoc_start")) {
          const std::string_view raw = text_of(s_, k);
          quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
          for (char c : raw)
            if (c != '\'' && c != '"' && c != '\\') r->target.text += c;
        } else if (is(k, "heredoc_body")) {
          has_body = true;
          r->input = body_text(text_of(s_, k), strip_tabs);
          if (!quoted) substitutions_in(k);
        }
      }
      if (!has_body) r->input = std::string();
      add_redirect(std::move(r));
      // What follows the operator on its own line: more redirections of the
      // same command, and the rest of the line after it (a pipe, a list).
      for (TSNode k : kids) {
        if (!ts_node_is_named(k) || is(k, "heredoc_start") || is(k, "heredoc_body") ||
            is(k, "heredoc_end") || is(k, "file_descriptor"))
          continue;
        one(k);
      }
      return;
    }
    if (is(n, "herestring_redirect")) {
      r->op = "<<<";
      // 3<<<: a descriptor the grammar reads only from the line as written.
      for (std::uint32_t at = ts_node_start_byte(n);
           at > 0 && s_[at - 1] >= '0' && s_[at - 1] <= '9'; --at)
        r->fd.insert(r->fd.begin(), s_[at - 1]);
      for (TSNode k : kids)
        if (is(k, "file_descriptor")) {
          r->fd = std::string(text_of(s_, k));
        } else if (ts_node_is_named(k)) {
          r->target = word_of(k);
          break;
        }
      r->input = r->target.text;
      add_redirect(std::move(r));
      return;
    }
    bool target = false;
    std::vector<std::pair<Word, bool>> after;  // a word, and whether a line break is before it
    std::uint32_t last_end = ts_node_start_byte(n);
    for (TSNode k : kids) {
      const bool broken = line_break(last_end, ts_node_start_byte(k));
      last_end = std::max(last_end, ts_node_end_byte(k));
      if (!ts_node_is_named(k)) {
        if (r->op.empty()) r->op = std::string(text_of(s_, k));
        // <> as written, read as < by the grammar.
        if (r->op == "<" && ts_node_end_byte(k) < s_.size() && s_[ts_node_end_byte(k)] == '>')
          r->op = "<>";
      } else if (is(k, "file_descriptor")) {
        r->fd = std::string(text_of(s_, k));
      } else if (!target) {
        r->target = word_of(k);
        target = true;
      } else {
        // More words after the target: the shell hands them to the command,
        // unless a line break ends it first (the grammar may run on into
        // the next lines).
        after.emplace_back(word_of(k), broken);
      }
    }
    add_redirect(std::move(r));
    for (auto& [w, broken] : after) {
      if (broken) op("\n");
      word(std::move(w));
    }
  }

  static std::string body_text(std::string_view raw, bool strip_tabs) {
    if (!strip_tabs) return std::string(raw);
    std::string out;
    bool line_start = true;
    for (char c : raw) {
      if (line_start && c == '\t') continue;
      line_start = c == '\n';
      out += c;
    }
    return out;
  }

  // [ ... ] and [[ ... ]] are commands of their words; (( ... )) computes,
  // and runs only the substitutions inside it.
  void test(TSNode n) {
    const auto kids = children(n);
    const std::string_view open = kids.empty() ? "" : ts_node_type(kids.front());
    if (open == "((") {
      substitutions_in(n);
      return;
    }
    std::vector<Word> words;
    // Depth first without recursion: a test's expression may nest deeply.
    TSTreeCursor c = ts_tree_cursor_new(n);
    bool down = ts_tree_cursor_goto_first_child(&c);
    while (down && afford(1)) {
      const TSNode k = ts_tree_cursor_current_node(&c);
      const bool leaf = !ts_node_is_named(k) || is(k, "word") || is(k, "string") ||
                        is(k, "raw_string") || is(k, "ansi_c_string") || is(k, "concatenation") ||
                        is(k, "simple_expansion") || is(k, "expansion") || substitution(k) ||
                        is(k, "number") || is(k, "test_operator") || is(k, "regex") ||
                        is(k, "extglob_pattern");
      if (leaf) {
        if (ts_node_is_named(k))
          words.push_back(word_of(k));
        else if (ts_node_child_count(k) == 0)
          words.push_back(Word{std::string(text_of(s_, k))});
      }
      if (!leaf && ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c)) {
        if (!ts_tree_cursor_goto_parent(&c)) {
          down = false;
          break;
        }
      }
    }
    ts_tree_cursor_delete(&c);
    for (Word& w : words) word(std::move(w));
  }

  void case_statement(TSNode n) {
    for (TSNode k : children(n)) {
      if (!afford(1)) return;
      if (!ts_node_is_named(k)) {
        const std::string_view t = ts_node_type(k);
        if (t == "esac") {
          separate();
          word(Word{"esac"});
        } else if (t == "case" || t == "in") {
          word(Word{std::string(t)});
        }
        continue;
      }
      if (!is(k, "case_item")) {
        if (is(k, "comment")) continue;
        word(word_of(k));
        continue;
      }
      // Patterns cut by "|" up to ")", then the arm's commands and its end.
      const auto parts = children(k);
      std::size_t i = 0;
      if (i < parts.size() && !ts_node_is_named(parts[i]) && is(parts[i], "(")) ++i;
      for (; i < parts.size(); ++i) {
        const TSNode p = parts[i];
        if (!ts_node_is_named(p) && is(p, ")")) {
          op(")");
          ++i;
          break;
        }
        if (!ts_node_is_named(p))
          op("|");
        else
          word(word_of(p));
      }
      std::vector<TSNode> body(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      const bool ended = !body.empty() && !ts_node_is_named(body.back()) &&
                         operator_text(ts_node_type(body.back())) == ";;";
      if (ended) body.pop_back();
      sequence(body, k);
      op(";;");
    }
  }

  Word word_of(TSNode n) {
    Word w;
    brace_open_ = false;
    piece(n, w);
    return w;
  }

  // One part of a word, appended to `w`.
  void piece(TSNode n, Word& w) {
    if (!afford(1)) return;
    const std::string_view type = ts_node_type(n);
    const std::string_view raw = text_of(s_, n);
    if (ts_node_is_missing(n) || type == "ERROR") {
      unreadable(n);
      unquoted(raw, w, brace_open_);
      return;
    }
    if (type == "word" || type == "extglob_pattern") {
      unquoted(raw, w, brace_open_);
    } else if (type == "raw_string") {
      w.text += raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : raw;
    } else if (type == "ansi_c_string") {
      w.text += ansi_c_text(raw.size() >= 3 ? raw.substr(2, raw.size() - 3) : "");
    } else if (type == "string" || type == "translated_string") {
      quoted_string(n, w);
    } else if (type == "concatenation" || type == "command_name") {
      for (TSNode k : children(n)) piece(k, w);
    } else if (substitution(n)) {
      w.text += raw;
      w.from_variable = true;
      reader_.nested(s_, n, depth_ + 1);
    } else if (type == "simple_expansion" || type == "expansion" ||
               type == "arithmetic_expansion") {
      w.text += raw;
      w.from_variable = true;
      substitutions_in(n);
    } else if (type == "brace_expression") {
      w.text += raw;
      w.pattern = true;
    } else {
      // Numbers, names and the like: the text as written.
      w.text += raw;
      substitutions_in(n);
    }
  }

  void quoted_string(TSNode n, Word& w) {
    const std::uint32_t start = ts_node_start_byte(n);
    const std::uint32_t end = ts_node_end_byte(n);
    // Inside the quotes: $"..." opens with two characters.
    std::uint32_t at = start + (is(n, "translated_string") ? 2 : 1);
    const std::uint32_t stop = end > at ? end - 1 : at;
    for (TSNode k : children(n)) {
      if (!ts_node_is_named(k)) continue;
      const std::uint32_t ks = ts_node_start_byte(k);
      if (ks > at) double_quoted(s_.substr(at, ks - at), w.text);
      if (is(k, "string_content")) {
        double_quoted(text_of(s_, k), w.text);
      } else {
        piece(k, w);
      }
      at = std::max(at, ts_node_end_byte(k));
    }
    if (stop > at) double_quoted(s_.substr(at, stop - at), w.text);
  }

  // The substitutions anywhere under `n` (an expansion's default, an
  // arithmetic expression, an unquoted here-document), each handed on
  // where it stands; read depth first without recursion.
  void substitutions_in(TSNode n) {
    if (ts_node_child_count(n) == 0) return;
    TSTreeCursor c = ts_tree_cursor_new(n);
    bool more = ts_tree_cursor_goto_first_child(&c);
    while (more && afford(1)) {
      const TSNode k = ts_tree_cursor_current_node(&c);
      const bool found = substitution(k);
      if (found) reader_.nested(s_, k, depth_ + 1);
      if (!found && ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c)) {
        if (!ts_tree_cursor_goto_parent(&c)) {
          more = false;
          break;
        }
      }
    }
    ts_tree_cursor_delete(&c);
  }

  std::string_view s_;
  Reader& reader_;
  unsigned depth_;
  unsigned max_nesting_;
  unsigned nesting_ = 0;
  bool too_deep_ = false;
  bool reported_ = false;
  bool stopped_ = false;
  bool brace_open_ = false;  // an unquoted "{" earlier in the word being read
  std::vector<ShellToken> tokens_;
};

}  // namespace

bool grammar_accepted() { return parser().accepted; }

namespace {

const char* read_piece(void* payload, std::uint32_t at, TSPoint, std::uint32_t* length) {
  auto& in = *static_cast<Input*>(payload);
  charge(in, kPieceUnits);
  if (at >= in.text.size()) {
    *length = 0;
    return "";
  }
  *length = static_cast<std::uint32_t>(std::min<std::size_t>(kPieceBytes, in.text.size() - at));
  return in.text.data() + at;
}

// Whether the parser's own work on the text may grow with the square of
// its length in steps the budget cannot stop part way: brackets left open
// deeper than kMaxOpen (`${ ${ ${`, `[[ [[`), each of which its error
// recovery sums up again as it closes the next; more than kMaxPending
// here-documents waiting on one line for their bodies, all of which it
// copies at every word; or a pipeline of more than kMaxStages stages,
// which, left open where the text or a bracket ends (`a | a | … |`), it
// copies whole for each stage in one step (4,000 stages take a second).
// Quotes are not looked at: a quoted bracket or bar counts too, which only
// errs towards calling a text too involved, and no support script opens a
// thousand brackets it does not close or pipes through a thousand programs.
constexpr int kMaxOpen = 1000;
constexpr int kMaxPending = 200;
constexpr int kMaxStages = 1000;
bool costly_to_parse(std::string_view text) {
  constexpr std::string_view kOpens = "({[", kCloses = ")}]";
  int open[3] = {0, 0, 0};
  int pending = 0;
  int stages = 0;
  char last = '\n';  // the last character that is not a blank
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\\') {
      // An escaped character is a word's: `\|` is no bar, and a line
      // break after a backslash goes on with the line.
      last = c;
      ++i;
      continue;
    }
    if (const std::size_t k = kOpens.find(c); k != std::string_view::npos) {
      if (++open[k] > kMaxOpen) return true;
    } else if (const std::size_t k = kCloses.find(c); k != std::string_view::npos) {
      open[k] = std::max(0, open[k] - 1);
    } else if (c == '\n') {
      pending = 0;
      // A line break after a bar goes on with the pipeline.
      if (last != '|') stages = 0;
    } else if (c == '<' && next == '<') {
      if (++pending > kMaxPending) return true;
      ++i;
    } else if (c == '|') {
      if (next == '|') {
        stages = 0;  // `||` ends the pipeline before it
        ++i;
      } else if (++stages > kMaxStages) {
        return true;
      }
    } else if (c == ';' || (c == '&' && last != '>' && last != '<' && last != '|' && next != '>')) {
      stages = 0;  // not the `&` of `2>&1`, `&>` or `|&`
    }
    if (c != ' ' && c != '\t' && c != '\n') last = text[i];
  }
  return false;
}

// The text's tree, or nothing if the grammar cannot be used or reading it
// ran the judgement's budget out.
TSTree* parse(std::string_view text) {
  if (costly_to_parse(text)) {
    work_budget::spend(work_budget::current().left() + 1);
    return nullptr;
  }
  // The grammar's here-document scanner keeps the here-documents of the
  // text read before (a reset empties them but keeps them counted), and a
  // line break after such a leftover reads as the start of a body: the
  // next text's commands run on into each other. Setting the grammar again
  // gives the parser a scanner of its own for each text.
  TSParser* p = parser().parser;
  if (!ts_parser_set_language(p, language())) return nullptr;
  Input in{text};
  ts_parser_set_cancellation_flag(p, &in.cancelled);
  metered = &in;
  TSTree* tree = ts_parser_parse(p, nullptr, TSInput{&in, read_piece, TSInputEncodingUTF8});
  metered = nullptr;
  ts_parser_set_cancellation_flag(p, nullptr);
  // A stopped parse is kept for resuming; this text is not read again.
  if (tree == nullptr) ts_parser_reset(p);
  return tree;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The line with what the grammar misreads spelled so that it reads it, the
// same length, each byte where it was; `zsh` respells zsh's =(...).
std::string spelled(std::string_view text, bool zsh) {
  std::string out(text);
  const std::size_t n = out.size();
  auto starts_word = [&](std::size_t i) {
    return i == 0 || blank(out[i - 1]) || out[i - 1] == ';';
  };
  auto ends_word = [&](std::size_t i) {
    return i + 1 >= n || blank(out[i + 1]) || out[i + 1] == ';';
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = out[i];
    // A lone "~" or "/" word: a test's operand.
    if ((c == '~' || c == '/') && starts_word(i) && ends_word(i)) out[i] = 'x';
    // <> opens for reading and writing: any redirection reads alike.
    if (c == '<' && i + 1 < n && out[i + 1] == '>') out[i + 1] = ' ';
    // N<<<: the descriptor is read back from the line as written.
    if (c == '<' && i + 2 < n && out[i + 1] == '<' && out[i + 2] == '<' && i > 0 &&
        out[i - 1] >= '0' && out[i - 1] <= '9' && (i < 2 || blank(out[i - 2])))
      out[i - 1] = ' ';
    // {a,b} where a word starts is a brace list, not a group.
    if (c == '{' && starts_word(i) && i + 1 < n && !blank(out[i + 1]) && out[i + 1] != '}')
      out[i] = '_';
    // "} fi": a reserved word may follow a group's close.
    if (c == '}' && i + 2 < n && out[i + 1] == ' ') {
      for (std::string_view kw : {"fi", "done", "esac", "else", "elif", "then", "}", "do"})
        if (std::string_view(out).substr(i + 2).starts_with(kw) &&
            (i + 2 + kw.size() >= n || blank(out[i + 2 + kw.size()]) ||
             out[i + 2 + kw.size()] == ';' || out[i + 2 + kw.size()] == ')'))
          out[i + 1] = ';';
    }
    if (zsh && c == '=' && i + 1 < n && out[i + 1] == '(' && starts_word(i)) out[i] = '<';
  }
  return out;
}

// A backslash that starts a line's first word is read by the grammar as
// carrying the line break into the word before: spelled as a plain
// character of the same word, the word keeps its bytes and the break stays
// a break.
std::string line_start_escapes(std::string_view text) {
  std::string out;
  for (std::size_t at = text.find("\n\\"); at != std::string_view::npos;
       at = text.find("\n\\", at + 1)) {
    const char c = at + 2 < text.size() ? text[at + 2] : '\n';
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_-./~+,@%:=#!*?[]{}^").contains(c);
    if (!plain) continue;
    if (out.empty()) out = text;
    out[at + 1] = 'x';
  }
  return out;
}

}  // namespace

Tree::Tree(std::string_view original) {
  spelled_ = line_start_escapes(original);
  const std::string_view text = spelled_.empty() ? original : std::string_view(spelled_);
  tree_ = parse(text);
  if (tree_ == nullptr || !ts_node_has_error(ts_tree_root_node(tree_))) return;
  for (bool zsh : {false, true}) {
    if (zsh && text.find("=(") == std::string_view::npos) break;
    std::string copy = spelled(text, zsh);
    if (copy == text) continue;
    TSTree* other = parse(copy);
    if (other != nullptr && !ts_node_has_error(ts_tree_root_node(other))) {
      ts_tree_delete(tree_);
      tree_ = other;
      spelled_ = std::move(copy);
      zsh_ = zsh;
      return;
    }
    if (other != nullptr) ts_tree_delete(other);
  }
}

Tree::~Tree() {
  if (tree_ != nullptr) ts_tree_delete(tree_);
}

TSNode Tree::root() const { return ts_tree_root_node(tree_); }

bool Tree::whole() const { return tree_ != nullptr && !ts_node_has_error(root()); }

std::vector<ShellToken> tokens(std::string_view source, TSNode node, Reader& reader, unsigned depth,
                               unsigned max_nesting) {
  return Emitter(source, reader, depth, max_nesting).run(node);
}

std::string ansi_c_text(std::string_view s) {
  std::string out;
  const std::size_t n = s.size();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < n) {
    if (s[i] != '\\' || i + 1 >= n) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'c':
        if (i < n) out += static_cast<char>(s[i++] & 0x1f);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t value = 0;
        std::size_t k = 0;
        while (k < most && i < n && hex(s[i]) >= 0) value = value * 16 + hex(s[i++]), ++k;
        if (k == 0) {
          out += '\\';
          out += e;
        } else if (e == 'x') {
          out += static_cast<char>(value);
        } else {
          text_norm::append_utf8(out, value);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int k = 0; k < 2 && i < n && s[i] >= '0' && s[i] <= '7'; ++k)
            value = value * 8 + (s[i++] - '0');
          out += static_cast<char>(value);
        } else {
          out += e;  // \\ \' \" \?
        }
    }
  }
  return out;
}

}  // namespace zarn::tools::shell_syntax
