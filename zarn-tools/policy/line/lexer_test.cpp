/*
 * Pins down how command text is cut into tokens and stages, and which sudo prefixes, redirections
 * and one-line loops are rewritten or refused. Token lists are turned into short strings by shown,
 * so an expected row reads almost like the command itself. Most tests are tables: one loop runs
 * the rows, and SCOPED_TRACE names the one that fails. Accepted and refused input stand side by
 * side, since the refusals are as much part of the contract as the results.
 */
#include "zarn-tools/policy/line/lexer.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::shell_policy {
namespace {

// Tokens written compactly: words as themselves, "|" a pipe, ";" a separator.
std::vector<std::string> shown(const std::vector<Tok>& toks) {
  // The angle brackets make an empty word visible as "<>" and keep a quoted "|" or ";" apart from
  // the operators.
  std::vector<std::string> out;
  for (const auto& t : toks)
    out.push_back(t.kind == Tok::Kind::Word   ? "<" + t.text + ">"
                  : t.kind == Tok::Kind::Pipe ? "|"
                                              : ";");
  return out;
}

// `windows` picks the lexing mode; `want` is in the notation of shown.
struct LexCase {
  std::string_view name, command;
  bool windows;
  std::vector<std::string> want;
};

TEST(Lex, WordsPipesAndSeparators) {
  const LexCase cases[] = {
      {"pipeline_and_quoted_space",
       "ls -la | grep x; echo \"a b\"",
       false,
       {"<ls>", "<-la>", "|", "<grep>", "<x>", ";", "<echo>", "<a b>"}},
      {"empty_quotes_word", "echo \"\"", false, {"<echo>", "<>"}},
      {"and_and", "a&&b", false, {"<a>", ";", "<b>"}},
      {"three_ampersands", "a&&&b", false, {"<a>", ";", ";", "<b>"}},
      {"spaced_ampersands", "a & &b", false, {"<a>", ";", ";", "<b>"}},
      {"double_semicolon", "a;;b", false, {"<a>", ";", ";", "<b>"}},
      {"or_or", "a||b", false, {"<a>", "|", "|", "<b>"}},
      {"quoted_glob_marked", "ls \"*.txt\" *.c", false, {"<ls>", "<\uE001.txt>", "<*.c>"}},
      {"quoted_brackets_marked", "x '[a?]'", false, {"<x>", "<\uE003a\uE002\uE004>"}},
      {"touching_pieces", "\"a\"'b'c", false, {"<abc>"}},
      {"windows_single_quote_plain", "echo 'x y'", true, {"<echo>", "<'x>", "<y'>"}},
      {"windows_glob_plain", "dir \"*.txt\"", true, {"<dir>", "<*.txt>"}},
      {"backslash_no_escape", "ls a\\ b", false, {"<ls>", "<a\\>", "<b>"}},
      {"word_space_marker", "ls a\uE005b", false, {"<ls>", "<a b>"}},
      {"unicode_space_splits", "ls\u00A0-l", false, {"<ls>", "<-l>"}},
      {"quoted_separators_plain", "echo 'a|b;c&d'", false, {"<echo>", "<a|b;c&d>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto toks = lex(c.command, c.windows);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(toks.has_value());
    EXPECT_EQ(shown(*toks), c.want);
  }
  EXPECT_FALSE(lex("echo \"open", false).has_value());
  EXPECT_FALSE(lex("echo 'open", false).has_value());
  // The same text fails in the line above: in Windows mode the single quote is an ordinary
  // character and leaves nothing open.
  EXPECT_TRUE(lex("echo 'open", true).has_value());
}

TEST(Lex, GroupingKeepsEmptyStages) {
  auto commands = group(*lex("ls;", false));
  // The trailing semicolon opens a second command that holds one empty stage, which the caller can
  // see and reject.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], Pipeline{Stage{"ls"}});
  EXPECT_EQ(commands[1], Pipeline{Stage{}});

  auto piped = group(*lex("a||b", false));
  ASSERT_EQ(piped.size(), 1u);
  // "||" is two pipes, so an empty stage sits between a and b.
  EXPECT_EQ(piped[0].size(), 3u);
  EXPECT_TRUE(piped[0][1].empty());

  EXPECT_EQ(program_names(group(*lex("Reg.EXE query x | FINDSTR y", true)), Os::Windows),
            (std::vector<std::string>{"reg", "findstr"}));
  // Outside Windows, case and ending are part of the name and stay as written.
  EXPECT_EQ(program_names(group(*lex("Reg.EXE q", false)), Os::MacOs),
            (std::vector<std::string>{"Reg.EXE"}));
}

TEST(StripSudo, OptionsAndRefusals) {
  struct Case {
    std::string_view command;
    std::string_view want;  // the command left
    std::string_view refusal;
  };
  const std::string_view no_command = "No command given after sudo.";
  // Accepted rows show options dropped alone, clustered or ended by "--", and the double spaces of
  // "ls  -la  x" kept. Refused rows name the whole word, so "-nu" is reported, not just its u.
  const Case cases[] = {
      {"sudo -n -- ls -l", "ls -l", ""},
      {"  sudo -nE ls", "ls", ""},
      {"sudo ls  -la  x", "ls  -la  x", ""},
      {"sudo - ls", "- ls", ""},
      {"sudo -u root ls", "",
       "Unsupported sudo option '-u'. Run the command as root without options."},
      {"sudo -nu root ls", "",
       "Unsupported sudo option '-nu'. Run the command as root without options."},
      {"sudo --login ls", "",
       "Unsupported sudo option '--login'. Run the command as root without options."},
      {"sudo -n", "", no_command},
      {"sudo --", "", no_command},
      {"sudo ", "", no_command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = strip_sudo(c.command);
    // An empty `refusal` marks a row that must succeed. The error text is streamed only when the
    // assertion fails, which is when error() may be read.
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

TEST(StripAllowedRedirects, OnlyStandAloneOccurrences) {
  struct Case {
    std::string_view command;
    Os os;
    std::string_view want;
  };
  // The replacement space adds to those already there: "ls x 2>/dev/null" ends in two. "2>nul"
  // counts for Windows alone, and a match glued to a letter on either side stays.
  const Case cases[] = {
      {"ls x 2>/dev/null", Os::MacOs, "ls x  "},  {"ls x2>/dev/null", Os::MacOs, "ls x2>/dev/null"},
      {"ls 2>&1|wc -l", Os::MacOs, "ls  |wc -l"}, {"ls 2>nul", Os::MacOs, "ls 2>nul"},
      {"dir 2>NUL", Os::Windows, "dir  "},        {"ls 2>/DEV/NULL;x", Os::Posix, "ls  ;x"},
      {"2>&12>&1 x", Os::MacOs, "2>&1  x"},       {"ls 2>&1x", Os::MacOs, "ls 2>&1x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(strip_allowed_redirects(c.command, c.os), c.want);
  }
}

TEST(ExpandForLoop, AcceptedShapesOnly) {
  using List = std::vector<std::string>;
  // One semicolon after "done" is accepted, and the quotes around the variable are gone from the
  // results.
  EXPECT_EQ(expand_for_loop("for f in a b; do stat \"$f\"; done;"), (List{"stat a", "stat b"}));
  EXPECT_EQ(expand_for_loop("for f in a b; do stat ${f}x; done"), (List{"stat ax", "stat bx"}));
  // A pipe may stand in the body; each item gets the whole pipeline.
  EXPECT_EQ(expand_for_loop("for dir in ~/x /tmp; do ls $dir | wc -l; done"),
            (List{"ls ~/x | wc -l", "ls /tmp | wc -l"}));
  // These fail for different reasons: a name that runs on past the variable, a loop variable not
  // on the list, thirteen items where twelve are allowed, an item that looks like an option, a
  // nested loop word, a foreign "$", a glob, a line feed, a command substitution, an empty body,
  // and no "for" at the start.
  const std::string_view refused[] = {
      "for f in a; do echo $fx; done",
      "for i in a b; do echo $i; done",
      "for f in 1 2 3 4 5 6 7 8 9 10 11 12 13; do echo $f; done",
      "for f in -rf; do rm $f; done",
      "for f in a; do while true; done",
      "for f in a; do echo $HOME; done",
      "for f in a*; do echo $f; done",
      "for f in a; do echo $f\n; done",
      "for f in a; do echo $(x) $f; done",
      "for f in a; do; done",
      "while true; do x; done",
  };
  for (auto r : refused) EXPECT_FALSE(expand_for_loop(r).has_value()) << r;
}

TEST(CredentialLike, Fragments) {
  for (std::string_view w : {"DB_PASSWORD", "apiKey", "client_secret", "Tokens", "pwd", "creds"})
    EXPECT_TRUE(credential_like(w)) << w;
  // The expected value is worked out from the word: "monkey-less" contains "key" and must count,
  // while "ls" and "path" must not.
  for (std::string_view w : {"ls", "monkey-less", "path"})
    EXPECT_EQ(credential_like(w), std::string_view(w).find("key") != std::string_view::npos) << w;
}

}  // namespace
}  // namespace zarn::tools::shell_policy
