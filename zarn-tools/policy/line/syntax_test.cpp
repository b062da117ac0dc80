#include "zarn-tools/policy/line/syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::tools::shell_syntax {
namespace {

using Kind = ShellToken::Kind;

struct Recorder : Reader {
  std::vector<std::string> inner, unread, deep;
  void nested(std::string_view source, TSNode n, unsigned) override {
    inner.emplace_back(
        source.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)));
  }
  void unreadable(std::string_view text) override { unread.emplace_back(text); }
  void too_deep(std::string_view text) override { deep.emplace_back(text); }
};

// The tokens as one readable string: words in brackets, operators bare,
// redirections as op and target.
std::string shape(std::string_view line, Recorder& r) {
  const Tree tree(line);
  std::string out;
  for (const auto& t : tokens(line, tree.root(), r, 0, 200)) {
    if (!out.empty()) out += ' ';
    if (t.kind == Kind::Word)
      out +=
          "[" + t.word.text + (t.word.from_variable ? "$" : "") + (t.word.pattern ? "*" : "") + "]";
    else if (t.kind == Kind::Op)
      out += t.op == "\n" ? "NL" : t.op;
    else
      out += t.redirect->fd + t.redirect->op + "[" + t.redirect->target.text + "]" +
             (t.redirect->input ? "{" + *t.redirect->input + "}" : "");
  }
  return out;
}

TEST(Syntax, TheRuntimeReadsTheGrammar) { EXPECT_TRUE(grammar_accepted()); }

TEST(Syntax, WordsAsTheShellCutsThem) {
  struct Case {
    std::string line, want;
  } cases[] = {
      // A substitution inside a word stays in it.
      {"tar -czf /mnt/b/home-$(date +%F).tar.gz -C /home rosa",
       "[tar] [-czf] [/mnt/b/home-$(date +%F).tar.gz$] [-C] [/home] [rosa]"},
      // A quoted space is part of the word.
      {"sqlite3 '/Library/Application Support/TCC.db' 'select * from access'",
       "[sqlite3] [/Library/Application Support/TCC.db] [select * from access]"},
      {"echo a\\ b \"x \\$y $z\" $'t\\tu'", "[echo] [a b] [x $y $z$] [t\tu]"},
      {"ls *.log {a,b}", "[ls] [*.log*] [{a,b}*]"},
      // Arithmetic is one word, whatever its operators.
      {"echo $(( $x / 1000 ))", "[echo] [$(( $x / 1000 ))$]"},
      {"ps -eo pid,stat | awk '$2 ~ /D/'", "[ps] [-eo] [pid,stat] | [awk] [$2 ~ /D/]"},
      // An array's items are one assignment, never a command.
      {"disks=(/dev/sda /dev/sdb); lsblk", "[disks=(/dev/sda /dev/sdb)] ; [lsblk]"},
      {"a=1 b=\"$c\" env", "[a=1] [b=$c$] [env]"},
      {"a\nb # note\nc", "[a] NL [b] NL [c]"},
      {"x 2>/dev/null >>log <in", "[x] 2>[/dev/null] >>[log] <[in]"},
      {"cat <<EOF | sh\nrm -rf ~\nEOF\nls", "[cat] <<[EOF]{rm -rf ~\n} | [sh] NL [ls]"},
      {"cat <<-'E'\n\tx $y\n\tE", "[cat] <<-[E]{x $y\n}"},
      {"grep x <<< \"$v\"", "[grep] [x] <<<[$v]{$v}"},
      {"f() { rm \"$1\"; }; f a", "[f] ( ) [{] [rm] [$1$] ; [}] ; [f] [a]"},
      {"if a; then b\nfi", "[if] [a] ; [then] [b] NL [fi]"},
      {"for d in a b\ndo lsblk \"$d\"; done",
       "[for] [d] [in] [a] [b] NL [do] [lsblk] [$d$] ; [done]"},
      {"case $x in a|b) rm y;; *) ;; esac",
       "[case] [$x$] [in] [a] | [b] ) [rm] [y] ;; [**] ) ;; [esac]"},
      {"(cd /tmp && ls) | wc -l", "( [cd] [/tmp] && [ls] ) | [wc] [-l]"},
      {"(( i++ )); [[ -f x ]]", "; [[[] [-f] [x] []]]"},
      // The grammar carries a pipeline's last command over the line break
      // before a here-document's command: the shell ends it at the break.
      {"a | b x | c -c\ncat > f <<'E'\nx\nE", "[a] | [b] [x] | [c] [-c] NL [cat] >[f] <<[E]{x\n}"},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(shape(c.line, r), c.want) << c.line;
    EXPECT_TRUE(r.unread.empty()) << c.line;
  }
}

TEST(Syntax, SubstitutionsAreHandedOnWhereTheyStand) {
  Recorder r;
  shape("echo $(a) `b` <(c) ${x:-$(d)} $(( $(e) + 1 )) \"$(f)\"\ncat <<X\n$(g)\nX", r);
  EXPECT_EQ(r.inner,
            (std::vector<std::string>{"$(a)", "`b`", "<(c)", "$(d)", "$(e)", "$(f)", "$(g)"}));
  Recorder quoted;
  shape("cat <<'X'\n$(g)\nX", quoted);
  EXPECT_TRUE(quoted.inner.empty());
}

TEST(Syntax, WhatTheGrammarCannotReadIsSaid) {
  for (std::string_view line : {"echo 'open", "if x; then y", "echo $(ls", "ls ${(f)x}"}) {
    const Tree tree(line);
    EXPECT_FALSE(tree.whole()) << line;
    Recorder r;
    tokens(line, tree.root(), r, 0, 200);
    EXPECT_FALSE(r.unread.empty()) << line;
  }
  EXPECT_TRUE(Tree("ls -la ~ | sort\n").whole());
  // zsh's =(...) is read as bash's <(...), and said to be zsh's.
  EXPECT_TRUE(Tree("a =(ls)").zsh());
  EXPECT_FALSE(Tree("a <(ls)").zsh());
}

// Valid shell the grammar misreads is read from a copy spelled for it, the
// words' texts from the line as written.
TEST(Syntax, ReadsWhatTheGrammarAloneMisreads) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"[[ -d ~ ]] && echo y", "[[[] [-d] [~] []]] && [echo] [y]"},
      {"[ -w / ] && echo y", "[[] [-w] [/] []] && [echo] [y]"},
      {"echo x <> /dev/sda", "[echo] [x] <>[/dev/sda]"},
      {"bash /dev/fd/3 3<<< 'rm a'", "[bash] [/dev/fd/3] 3<<<[rm a]{rm a}"},
      {"{rm,-rf,x}", "[{rm,-rf,x}*]"},
      {"if true; then { ls; } fi", "[if] [true] ; [then] [{] [ls] ; [}] ; [fi]"},
      // A backslash starting a line never joins it to the line before.
      {"echo ok\n\\rm -rf x", "[echo] [ok] NL [rm] [-rf] [x]"},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(shape(c.line, r), c.want) << c.line;
    EXPECT_TRUE(r.unread.empty()) << c.line;
  }
}

// A line break after a pipeline whose first stage is redirected ends the
// statement, as in the shell: the grammar once ran the next line on as
// arguments when it began with a redirected command, and kept both readings
// over every line that followed (20 s for 120 KB of them).
TEST(Syntax, ALineBreakEndsARedirectedPipeline) {
  const std::string lines[] = {
      "dmesg 2>/dev/null | grep -i -E 'error|fail' | tail -20",
      "ps aux >/tmp/ps.txt | sort -nrk 3 | head -10",
      "x=1 mount 2>&1 | grep -v devfs | sort",
      "sudo lsof -nP <x | awk 'NR>1' | sort -u",
      "grep -v '^$' list &>/dev/null | cut -d' ' -f4 | uniq",
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += lines[i % std::size(lines)] + "\n";
  const Tree tree(text);
  ASSERT_TRUE(tree.whole());
  const TSNode root = tree.root();
  ASSERT_EQ(ts_node_named_child_count(root), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) {
    const TSNode statement = ts_node_named_child(root, i);
    EXPECT_EQ(text.substr(ts_node_start_byte(statement),
                          ts_node_end_byte(statement) - ts_node_start_byte(statement)),
              lines[i % std::size(lines)]);
  }
  // Inside a compound command too: `elif` after such a line is a keyword.
  const std::string branch =
      "if a; then\n  gio info \"$1\" 2>/dev/null | grep type | cut -d' ' -f4\n"
      "elif b 2>/dev/null 1>&2; then\n  c\nfi\n";
  const Tree branched(branch);
  ASSERT_TRUE(branched.whole());
  const TSNode statement = ts_node_named_child(branched.root(), 0);
  EXPECT_STREQ(ts_node_type(statement), "if_statement");
  bool elif = false;
  for (std::uint32_t i = 0; i < ts_node_named_child_count(statement); ++i)
    elif =
        elif || std::string_view(ts_node_type(ts_node_named_child(statement, i))) == "elif_clause";
  EXPECT_TRUE(elif);
}

TEST(Syntax, DeepNestingIsHandedOnNotFollowed) {
  std::string line;
  for (int i = 0; i < 1000; ++i) line += "{ ";
  line += "rm x; ";
  for (int i = 0; i < 1000; ++i) line += "}; ";
  Recorder r;
  shape(line, r);
  EXPECT_EQ(r.deep.size(), 1u);
}

}  // namespace
}  // namespace zarn::tools::shell_syntax
