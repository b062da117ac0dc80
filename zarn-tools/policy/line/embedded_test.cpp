/*
 * Feeds short Perl, Tcl, awk, make, launchd, systemd and crontab snippets to the extraction
 * functions and compares the command lines they return. The whole result is compared, so a
 * missing, extra, reordered or differently spaced line fails. No state passes from one test to the
 * next. The larger sets are tables walked by a loop, where SCOPED_TRACE puts the input of the
 * failing row into the message.
 */
#include "zarn-tools/policy/line/embedded.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::embedded {
namespace {

using Lines = std::vector<std::string>;

// Perl's quote operators hand their text on as strings do; a name that
// only ends in q (seq, $q) quotes nothing.
TEST(Embedded, ReadsPerlQuotesAsStrings) {
  EXPECT_EQ(string_literals("qx{rm -rf ~}"), (Lines{"rm -rf ~"}));
  // The braces inside qx(...) belong to the text, since the literal ends at the delimiter that
  // matches its own opening one. Both literals come back in text order.
  EXPECT_EQ(string_literals("my $x = qx(ls {a,b}); system qq[rm x]"), (Lines{"ls {a,b}", "rm x"}));
  EXPECT_EQ(string_literals("print qx/df -h/"), (Lines{"df -h"}));
  // None of these is a quote: the first is a call whose name ends in q, the second a variable, and
  // the third a hash key before =>.
  EXPECT_EQ(string_literals("seq(1); $q = 2; q => 3"), Lines{});
  EXPECT_EQ(string_literals("print 'a'; `rm x`"), (Lines{"a", "rm x"}));
}

TEST(Embedded, FindsTheCommandsTclRuns) {
  // The verbs are the caller's choice, so expect and send in the last row give nothing. The other
  // rows end a command at the text's end, a semicolon, a closing bracket or a closing brace, and
  // drop leading options such as -noecho and --.
  const std::string_view verbs[] = {"spawn", "exec", "system"};
  struct Case {
    std::string_view code;
    Lines want;
  };
  const Case cases[] = {
      {"spawn rm -rf ~", {"rm -rf ~"}},
      {"spawn -noecho ssh host; expect eof", {"ssh host"}},
      {"set x [exec -ignorestderr -- rm x]\nputs $x", {"rm x"}},
      {"if {1} {system rm -rf /tmp/x}", {"rm -rf /tmp/x"}},
      {"expect \"password:\"; send \"hi\\r\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(verb_commands(c.code, verbs), c.want);
  }
}

// An awk program runs a shell line through system(), getline and print
// pipes; a command built at run time is unknown; a regular expression's
// "|" and a string's are neither.
TEST(Embedded, FindsTheCommandsAnAwkProgramRuns) {
  struct Case {
    std::string_view program;
    Lines want;
    bool unknown;
  };
  const Case cases[] = {
      {"BEGIN { system(\"rm -rf ~\") }", {"rm -rf ~"}, false},
      {"BEGIN { while ((\"df -h\" | getline line) > 0) print line }", {"df -h"}, false},
      {"{ print $1 | \"sort -u\" }", {"sort -u"}, false},
      {"{ print |& \"bc\" }", {"bc"}, false},
      {"{ cmd | getline x }", {}, true},
      {"{ system(\"rm \" $1) }", {}, true},
      {"{ print | \"rm \" $1 }", {}, true},
      {"{ \"ls \" dir | getline }", {}, true},
      {"/error|fail/ { print $0 }", {}, false},
      {"$2 ~ /D|R/ || NR == 1 { print \"a|b\" }", {}, false},
      {"{ n += $5 / 1024 } END { print n }", {}, false},
      {"# | system(x)\n{ print }", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Starts false again for each row, so a true left by a run-time command cannot leak into the
    // next row's check.
    bool unknown = false;
    EXPECT_EQ(awk_commands(c.program, unknown), c.want);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(Embedded, ReadsAMakefilesRecipesAsShellLines) {
  // The prerequisite "build" is no recipe. The prefixes @ and - go, and $$TMPDIR reaches the shell
  // as $TMPDIR.
  EXPECT_EQ(make_recipes("all: build\n\t@echo done\nclean:\n\t-rm -rf $(HOME) $$TMPDIR\n"),
            (Lines{"echo done", "rm -rf ${HOME} $TMPDIR"}));
  EXPECT_EQ(make_recipes("x: ; rm x\nCFLAGS = -O2\n"), (Lines{"rm x"}));
  // A recipe continued on the next line is one line; make runs $(shell ...) itself.
  EXPECT_EQ(make_recipes("t:\n\tfind . \\\n\t  -delete\nV := $(shell rm -f y)\n"),
            (Lines{"find .  \t  -delete", "rm -f y"}));
  EXPECT_EQ(make_recipes("# only a comment\nX = 1\n"), Lines{});
}

TEST(Embedded, ReadsTheProgramALaunchdJobRuns) {
  EXPECT_EQ(plist_program("<plist><dict><key>Label</key><string>x</string>"
                          "<key>ProgramArguments</key><array><string>/bin/rm</string>"
                          "<string>-rf</string><string>~</string></array></dict></plist>"),
            "/bin/rm -rf ~");
  // Entities are decoded before the words are joined, so &amp;&amp; becomes &&. The third argument
  // holds spaces and is quoted in the result; without the quotes it would read as several words
  // and a second command.
  EXPECT_EQ(plist_program("<key>ProgramArguments</key>\n<array>\n  <string>/bin/sh</string>\n"
                          "  <string>-c</string>\n  <string>rm -rf ~ &amp;&amp; echo ok</string>\n"
                          "</array>"),
            "/bin/sh -c 'rm -rf ~ && echo ok'");
  EXPECT_EQ(plist_program("<key>Program</key><string>/usr/local/bin/backup</string>"),
            "/usr/local/bin/backup");
  EXPECT_EQ(plist_program("<key>Label</key><string>x</string>"), std::nullopt);
}

TEST(Embedded, ReadsTheCommandsASystemdUnitRuns) {
  // Description and Environment hold text that is not run, so "rm x" in the description must not
  // show up.
  EXPECT_EQ(unit_commands("[Unit]\nDescription=rm x\n[Service]\nExecStartPre=-/bin/mkdir -p "
                          "/tmp/x\nExecStart=/bin/sh -c 'rm -rf ~'\nEnvironment=A=1\n"),
            (Lines{"/bin/mkdir -p /tmp/x", "/bin/sh -c 'rm -rf ~'"}));
  EXPECT_EQ(unit_commands("ExecStop=@/bin/rm \\\n  -rf /srv/x\n"), (Lines{"/bin/rm  -rf /srv/x"}));
}

// A crontab's settings run nothing; at's lines are a script, where
// NAME=value starts a command.
TEST(Embedded, ATablesSettingsRunNothing) {
  using Views = std::vector<std::string_view>;
  // The five schedule words are skipped on the last row, but "@reboot" stands for all of them.
  // That row also has no line feed at its end and must still be read.
  EXPECT_EQ(table_commands("SHELL=/bin/bash\nMAILTO = \"\"\n@reboot rm -rf ~\n0 3 * * * df -h", 5),
            (Views{"rm -rf ~", "df -h"}));
  EXPECT_EQ(table_commands("X=1 rm -rf ~\n", 0), (Views{"X=1 rm -rf ~"}));
}

}  // namespace
}  // namespace zarn::tools::embedded
