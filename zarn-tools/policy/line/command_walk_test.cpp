#include "zarn-tools/policy/line/command_walk.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/testing/hostile_lines.hpp"

namespace zarn::tools::command_walk {
namespace {

// The walked commands as "name arg arg" joined by " | ", with redirections
// (">target"), the working folder ("@dir") and find's action ("via-exec").
std::string shown(const std::vector<SimpleCommand>& commands) {
  std::string out;
  for (const auto& c : commands) {
    if (c.guessed) continue;
    if (!out.empty()) out += " | ";
    out += c.name.empty() ? "<>" : c.name;
    for (const auto& a : c.args) out += " " + a.text;
    for (const auto& r : c.redirects) out += " " + r.op + r.target.text;
    if (!c.cwd.empty()) out += " @" + c.cwd;
    if (!c.find_action.empty()) out += " via" + std::string(c.find_action);
    if (c.args_from_input) out += " +input";
    if (c.look_only) out += " (look)";
  }
  return out;
}

TEST(CommandWalk, YieldsWhatTheShellRuns) {
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"timeout -k 5 60 rm x", "rm x"},
      {"stdbuf -o0 -eL nice -n 5 ionice -c3 chrt -f 10 taskset -c 0 rm x", "rm x"},
      {"sudo -u root -D /tmp env -i -C sub A=1 rm x", "rm x @/tmp/sub"},
      // env's options end at its first assignment.
      {"env A=1 -C sub rm x", "-c sub rm x"},
      {"doas -u root pkexec --user root setsid -f unbuffer -p rm x", "rm x"},
      {"flock -w 5 /tmp/l rm x", "rm x"},
      {"flock /tmp/l -c 'rm x; ls'", "rm x | ls"},
      {"script -q /dev/null rm x", "rm x"},
      {"script -qc 'rm x' /dev/null", "rm x"},
      {"watch -n 1 rm x '&&' ls", "rm x | ls"},
      {"watch -x rm x", "rm x"},
      {"chroot --userspec=a:b / rm x", "rm x"},
      {"su - root -c 'rm x'", "rm x"},
      {"su -lc 'rm x' root; su -mcrm\\ y", "rm x | rm y"},
      {"runuser -u bob --command='rm x'", "rm x"},
      {"caffeinate -i -t 60 busybox rm x", "rm x"},
      {"time -p command -p builtin exec -a n nohup noglob nocorrect rm x", "rm x"},
      {"=rm x; - rm y; \\rm z; /BIN/RM w; 'r'm v", "rm x | rm y | rm z | rm w | rm v"},
      {"osascript -e 'do shell script \"rm \\\"a b\\\"\" with administrator privileges'", "rm a b"},
      {"eval 'rm x;' ls", "rm x | ls"},
      {"env -S 'rm -f' x", "rm -f x"},
      {"bash -lc 'sh -c \"zsh -c rm\\ x\"'", "rm x"},
      {"arch -arm64 -e A=1 rm x", "rm x"},
      {"ls | xargs -0 -I{} grep -l wipefs {}", "ls | grep -l wipefs {} +input"},
      {"find . -name '*.tmp' -exec sudo rm {} \\; -o -execdir ls +",
       "find . -name *.tmp -exec sudo rm {} ; -o -execdir ls + | rm {} via-exec | ls via-execdir"},
      {"( rm a ) && { rm b; } || ! rm c & rm d |& rm e", "rm a | rm b | rm c | rm d | rm e"},
      {"if rm a; then rm b; elif rm c; then :; else rm d; fi", "rm a | rm b | rm c | : | rm d"},
      {"for f in rm x; do rm $f; done; while rm a; do :; done", "rm rm | rm x | rm $f | rm a | :"},
      {"case $x in rm) rm a;; (b|rm) rm b;;\nesac", "rm a | rm b"},
      {"f() { rm a; }; function g { rm b; }", "rm a | rm b"},
      // A call runs the body with its words: "$1" put in, "$@" one word each.
      {"f() { ls \"$1\"/x \"$@\"; }; f a c", "ls a/x a c"},
      {"echo $(rm a) `rm b` \"$(rm c)\" ${x:-$(rm d)} <(rm e)",
       "rm a | rm b | rm c | rm d | rm e | echo $(rm a) `rm b` $(rm c) ${x:-$(rm d)} <(rm e)"},
      {"x=$(rm a) y=`rm b`", "rm a | rm b"},
      {"echo a # ; rm x\nls", "echo a | ls"},
      {"ls \\\n -la", "ls -la"},
      {"$'\\x72m' x; $'\\162\\155' y", "rm x | rm y"},
      {"bash <<EOF\nrm a\nEOF\nsh <<-'END'\n\trm b\n\tEND\nbash <<< 'rm c'",
       "rm a | <> <<EOF | rm b | <> <<-END | rm c | <> <<<rm c"},
      {"cat <<EOF\n$(rm a)\nrm b\nEOF", "rm a | cat <<EOF"},
      {"cat a > /dev/sda 2>&1 >>log <b &>c", "cat a >/dev/sda >&1 >>log <b &>c"},
      {"{ cat a; } > /dev/sdb; (ls) >x", "cat a | <> >/dev/sdb | ls | <> >x"},
      {"cd /dev && dd of=sda; cd ..; pushd sub; ls",
       "cd /dev | dd of=sda @/dev | cd .. @/dev | "
       "pushd sub @/dev/.. | ls @/dev/../sub"},
      {"cd && ls; cd -; ls", "cd | ls @~ | cd - @~ | ls"},
      {"alias x='rm -f'\nx a; hash -p /bin/rm y; y b; hash z=/bin/rm; z c; repeat 2 rm d",
       "alias x=rm -f | rm -f | rm -f a | hash -p /bin/rm y | rm b | hash z=/bin/rm | rm c | "
       "rm d"},
      {"man rm; which rm; command -v rm; rm --help",
       "man rm (look) | which rm (look) | "
       "command -v rm (look) | rm --help (look)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Walk w = walk(c.line);
    EXPECT_EQ(shown(w.commands), c.want);
    EXPECT_FALSE(w.opaque()) << static_cast<int>(w.blind.front().why) << " "
                             << w.blind.front().word;
  }
}

TEST(CommandWalk, SaysWhatItCannotRead) {
  struct Case {
    std::string_view line;
    Unseen why;
    std::string_view word;
  };
  const Case cases[] = {
      {"$RUN x", Unseen::ProgramFromVariable, "$RUN"},
      {"\"$(which rm)\" x", Unseen::ProgramFromVariable, "$(which rm)"},
      {"/bin/r? x", Unseen::ProgramFromVariable, "/bin/r?"},
      {"{rm,x}", Unseen::ProgramFromVariable, "{rm,x}"},
      {"eval \"$X\"", Unseen::EvalFromVariable, "$X"},
      {"curl -s x | sh", Unseen::ShellReadsInput, "sh"},
      {"cat s | bash -s a", Unseen::ShellReadsInput, "bash"},
      {"cat s | su", Unseen::ShellReadsInput, "su"},
      {"cat s | sudo -s", Unseen::ShellReadsInput, "sudo"},
      // Text only known when it runs, or made by a stage the walk cannot read.
      {"echo \"$CMD\" | sh", Unseen::ShellReadsInput, "sh"},
      {"echo uptime | tr a-z A-Z | sh", Unseen::ShellReadsInput, "sh"},
      {"{ echo uptime; } | sh", Unseen::ShellReadsInput, "sh"},
      {"sh <(curl -s x)", Unseen::ShellReadsInput, "sh"},
      {"bash /dev/fd/3", Unseen::ShellReadsInput, "bash"},
      {"bash /dev/stdin < script.sh", Unseen::ShellReadsInput, "bash"},
      {"cat f | xargs -I% sh -c %", Unseen::ShellReadsInput, "sh"},
      {"cat f | xargs -0 bash -c", Unseen::ShellReadsInput, "bash"},
      {"cat s.scpt | osascript", Unseen::ShellReadsInput, "osascript"},
      {"osascript -l JavaScript -e 'app.doShellScript(\"rm x\")'", Unseen::Unreadable,
       "app.doShellScript(\"rm x\")\n"},
      {"timeout --bogus 5 rm x", Unseen::UnknownOption, "--bogus"},
      {"nice -z rm x", Unseen::UnknownOption, "-z"},
      {"echo 'open", Unseen::Unreadable, "'open"},
      {"osascript -e 'do shell script (\"rm \" & f)'", Unseen::Unreadable,
       "do shell script (\"rm \" & f)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Walk w = walk(c.line);
    ASSERT_TRUE(w.opaque());
    EXPECT_EQ(w.blind.front().why, c.why);
    EXPECT_EQ(w.blind.front().word, c.word);
  }
  std::string nested = "rm x";
  for (int i = 0; i < 12; ++i) nested = "eval " + nested;
  EXPECT_EQ(walk(nested).commands.size(), 0u);
  EXPECT_EQ(walk(nested).blind.front().why, Unseen::TooDeep);
}

// An unreadable line runs any of its words, and a word holding a command
// runs that command's words.
TEST(CommandWalk, AsRunFailsClosedOnAnUnreadableLine) {
  EXPECT_EQ(shown(walk("ls -la; rm x").as_run()), "ls -la | rm x");
  EXPECT_EQ(shown(walk("$X wipefs -a").as_run()), "$x wipefs -a | wipefs -a | -a");
  EXPECT_EQ(shown(walk("$X -c 'wipefs -a'").as_run()),
            "$x -c wipefs -a | -c wipefs -a | wipefs -a | wipefs -a | wipefs -a | -a");
  auto globbed = with_pattern_names(walk("/sbin/wipef? -a").as_run(),
                                    std::vector<std::string_view>{"wipefs", "mkfs", "rm"});
  EXPECT_EQ(shown(globbed), "wipef? -a | -a | wipefs -a");
}

// A shell reads its script from what the line feeds it: a here-string or
// here-document on the descriptor its operand names, or a process
// substitution whose printout the walker can tell.
TEST(CommandWalk, ReadsTheScriptALineFeedsAShell) {
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"bash /dev/stdin <<< 'rm a'", "rm a | <> <<<rm a"},
      {"sh /dev/fd/0 <<< 'rm a'", "rm a | <> <<<rm a"},
      {"sh /proc/self/fd/0 <<EOF\nrm a\nEOF", "rm a | <> <<EOF"},
      {"bash /dev/fd/3 3<<EOF\nrm a\nEOF", "rm a | <> <<EOF"},
      {"sh <(echo 'rm a')", "echo rm a | rm a"},
      {"source <(printf 'rm a\\nrm b')", "printf rm a\\nrm b | rm a | rm b"},
      {". <(cat <<< 'rm a')", "cat <<<rm a | rm a"},
      {"zsh =(echo rm a)", "echo rm a | rm a"},
      {"bash < <(echo rm a)", "echo rm a | rm a | <> <<(echo rm a)"},
      {"sudo -u root bash /dev/stdin <<< 'rm a'", "rm a | <> <<<rm a"},
      // A pipe feeds it a text the walk can tell: what echo, printf or cat
      // of a here-document or of a file the line wrote prints.
      {"echo 'rm a' | sh", "echo rm a | rm a"},
      {"printf 'uptime\\nrm a\\n' | bash -s", "printf uptime\\nrm a\\n | uptime | rm a"},
      {"cat <<EOF | sh\nrm a\nEOF", "cat <<EOF | rm a"},
      {"echo 'rm a' > /tmp/s; cat /tmp/s | sudo sh", "echo rm a >/tmp/s | cat /tmp/s | rm a"},
      {"echo rm a | su", "echo rm a | rm a"},
      {"echo 'do shell script \"rm a\"' | osascript", "echo do shell script \"rm a\" | rm a"},
      {"su - rosa; su; runuser -u rosa -- ls -la /tmp", "su - rosa | su | ls -la /tmp"},
      {"bash ./cleanup.sh; source ~/.profile", "bash ./cleanup.sh | source ~/.profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Walk w = walk(c.line);
    EXPECT_EQ(shown(w.commands), c.want);
    EXPECT_FALSE(w.opaque()) << w.blind.front().word;
  }
}

// The words of a program the walker does not know may be what it runs: each
// later word as a program with the words after it, a word holding a command
// line as that line, the strings of an interpreter's code, and what the line
// feeds it. A program whose operands are data gets none of that.
TEST(CommandWalk, GuessesWhatAnUnknownProgramMayRun) {
  auto guessed = [](std::string_view line) {
    std::string out;
    for (const auto& c : walk(line).commands) {
      if (!out.empty()) out += " | ";
      out += (c.guessed ? "?" : "") + c.name;
      for (const auto& a : c.args) out += " " + a.text;
    }
    return out;
  };
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"strace -f rm x", "strace -f rm x | rm x"},
      {"qzxv --run=rm", "qzxv --run=rm | rm"},
      {"nsenter -t 1 sudo rm x", "nsenter -t 1 sudo rm x | rm x"},
      {"tmux new -d 'rm x; ls'", "tmux new -d rm x; ls | ?new -d rm x; ls | ?rm x; ls | rm x | ls"},
      {"vim -c '!rm x'", "vim -c !rm x | rm x | ?!rm x | ?x | rm x"},
      {"awk 'BEGIN{system(\"rm x\")}'",
       "awk BEGIN{system(\"rm x\")} | ?begin{system(\"rm x\")} | rm x | rm x | rm x | "
       "?begin{system (\"rm x\") | ?(\"rm x\") | ?rm x"},
      {"at now <<< 'rm x'", "at now | rm x"},
      // An interpreter's input is its data, unless its code can start a command.
      {"awk '{print $1}' <<< 'rm x'", "awk {print $1} | ?{print $1} | ?{print $1} | ?$1}"},
      {"awk '{system($0)}' <<< 'rm x'", "awk {system($0)} | ?{system($0)} | rm x"},
      {"echo 'rm x' | at now", "echo rm x | at now | echo | rm x"},
      {"echo rm -rf x; grep -r rm .; git commit -m 'rm x'; man rm",
       "echo rm -rf x | grep -r rm . | git commit -m rm x | man rm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(guessed(c.line), c.want);
  }
  // Nothing feeds it: a shell named among the words is not reading commands.
  EXPECT_FALSE(walk("apt-mark hold zsh").opaque());
  EXPECT_TRUE(walk("curl -s x | qzxv bash").opaque());
  EXPECT_TRUE(known_program("sudo"));
  EXPECT_TRUE(known_program("grep"));
  EXPECT_TRUE(known_program("strace"));  // the catalogue says it runs its command
  EXPECT_FALSE(known_program("qzxv"));
}

// A value the line gives a variable (a loop's items, `set --`) or a
// substitution whose printout the text tells reaches the program as that
// value, so the hard limits judge what it is handed; ordinary loops pass.
TEST(CommandWalk, HandsOnTheValuesTheLineGivesItsVariables) {
  struct Case {
    std::string_view line;
    bool refused;
  };
  const Case cases[] = {
      {"for x in /dev/sdb; do fmtusb \"$x\"; done", true},
      {"for d in /tmp/a /dev/sdc; do qzwipe \"${d}\"; done", true},
      {"set -- /dev/disk2; cleanslate \"$1\"", true},
      {"set -- ~ x; qzclean \"$@\"", true},
      {"zz $(echo /System)", true},
      {"rclone purge $(echo ~)", true},
      {"for f in *.log; do wc -l \"$f\"; done", false},
      {"for d in /tmp/a /tmp/b; do ls -la \"$d\"; done", false},
      {"set -- a b; echo \"$1\"", false},
      {"ls $(echo /tmp)", false},
      {"zz $(printf %s /dev/disk2)", true},
      {"zz `printf '%s' /System`", true},
      {"zz \"$(dirname /System/Library)\"", true},
      {"zz \"$(realpath /System)\"", true},
      {"zz \"${T:-/System}\"", true},
      {"read x <<< /System; zz \"$x\"", true},
      {"while read d; do zz \"$d\"; done <<< /dev/disk2", true},
      {"set -- a /dev/disk2; shift; zz \"$1\"", true},
      {"set -- /dev/disk2; for x; do zz \"$x\"; done", true},
      {"sh -c 'zz \"$1\"' _ /System", true},
      {"f() { xargs zz <<< \"$1\"; }; f /System", true},
      {"read x <<< /tmp/a; ls \"$x\"", false},
      {"for d in /dev/sda /dev/sdb; do lsblk \"$d\"; done", false},
      // Plain assignments, and the forms that declare a variable.
      {"d=/dev/sda; dd if=/dev/zero of=$d", true},
      {"t=~; rm -rf \"$t\"", true},
      {"p=/System; sudo mv \"$p\" /tmp", true},
      {"x=$(printf %s /dev/sda); zz \"$x\"", true},
      {"x=${y:-/}; zz \"$x\"", true},
      {"a=/System; b=\"$a\"; zz \"$b\"", true},
      {"d=/dev; zz \"$d/sdb\"", true},
      {"export D=/dev/sdb; zz $D", true},
      {"readonly R=/; declare -r S=/System; zz \"$R\" \"$S\"", true},
      {"f() { local d=/dev/sdb; zz \"$d\"; }; f", true},
      {"f() { local d=\"$1\"; zz \"$d\"; }; f /System", true},
      {"d=/dev/sda; lsblk \"$d\"; smartctl -H \"$d\"", false},
      // A value given on any path is a reading.
      {"t=/tmp/x; if [ -n \"$1\" ]; then t=/; fi; zz \"$t\"", true},
      {"t=/tmp/x; for i in 1 2; do t=/System; done; zz \"$t\"", true},
      {"t=/tmp/x; [ -d /x ] && t=/System; zz \"$t\"", true},
      {"t=/tmp/x; case $1 in a) t=/;; esac; zz \"$t\"", true},
      {"f() { t=/System; }; t=/tmp/x; f; zz \"$t\"", true},
      // A command's own assignment is for what it runs, not its words.
      {"f() { zz \"$x\"; }; x=/System f", true},
      {"x=/System sh -c 'zz \"$x\"'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(safety::hard_denied(c.line, "/home/rosa").has_value(), c.refused);
  }
}

// The values a plain assignment gives: a later one where it surely runs
// replaces the earlier, one that may not run (a branch, a loop, a function
// body) adds to them, a local is put back when its call ends, and a
// command's own assignment is for what it runs, not for its words.
TEST(CommandWalk, FollowsWhatAssignmentsGiveAVariable) {
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"d=/dev/sda; lsblk \"$d\"", "lsblk $d | lsblk /dev/sda"},
      {"d=/dev/sda; d=/tmp/img; ls \"$d\"", "ls $d | ls /tmp/img"},
      {"d=/dev/sda; [ -b /dev/sdb ] && d=/dev/sdb; ls \"$d\"",
       "[ -b /dev/sdb ] | ls $d | ls /dev/sda | ls /dev/sdb"},
      {"d=/a; if x; then d=/b; else d=/c; fi; ls $d", "x | ls $d | ls /a | ls /b | ls /c"},
      {"d=/a; f() { local d=/b; ls $d; }; f; ls $d", "local d=/b | ls $d | ls /b | ls $d | ls /a"},
      // A loop's body runs again after it assigns.
      {"d=/a; for i in 1 2; do ls $d; d=/b; done", "ls $d | ls /a | ls /b"},
      {"d=/a; while read l; do if [ -n \"$l\" ]; then ls $d; fi; d=/b; done < f",
       "read l <f | [ -n $l ] | ls $d | ls /a | ls /b | <> <f"},
      {"x=/a ls $x; ls $x", "ls $x | ls $x"},
      {"f() { ls $x; }; x=/a f", "ls $x | ls /a"},
      {"a=/x; b=$a/y; c=\"${b}\"; ls $c", "ls $c | ls /x/y"},
      {"d=/a; d=$d/b; ls $d", "ls $d | ls /a/b"},
      {"export A=/x B; declare -x C=$(printf %s /y); ls $A $C",
       "printf %s /y | export A=/x B | declare -x C=$(printf %s /y) | ls $A $C | ls /x $C | "
       "ls $A /y"},
      // Only known at run time: no value is made up.
      {"d=$(ls /dev | head -1); ls $d", "ls /dev | head -1 | ls $d"},
      // Set again and again: one reading.
      {"L=/tmp/a; ls $L; L=/tmp/a; ls $L", "ls $L | ls /tmp/a | ls $L | ls /tmp/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(shown(walk(c.line).commands), c.want);
  }
}

// The shell grammar reads the structure: a substitution inside a word, a
// quoted space, an array, arithmetic and a quoted awk program stay what
// they are.
TEST(CommandWalk, ReadsWordsAsTheGrammarCutsThem) {
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"tar -czf /mnt/backup/home-$(date +%F).tar.gz -C /home rosa",
       "date +%F | tar -czf /mnt/backup/home-$(date +%F).tar.gz -C /home rosa"},
      // sqlite3 may run what it is handed (.shell): its words are read as
      // lines too, each whole, and what no one knows there is only a guess.
      {"sqlite3 '/Library/Application Support/com.apple.TCC/TCC.db' 'select * from access'",
       "sqlite3 /Library/Application Support/com.apple.TCC/TCC.db select * from access"},
      {"disks=(/dev/sda /dev/sdb); for d in \"${disks[@]}\"; do lsblk \"$d\"; done",
       "lsblk /dev/sda | lsblk /dev/sdb | lsblk $d"},
      {"echo $(( $(stat -c %s f) / 1000 ))", "stat -c %s f | echo $(( $(stat -c %s f) / 1000 ))"},
      {"ps -eo pid,stat,cmd | awk '$2 ~ /D/'", "ps -eo pid,stat,cmd | awk $2 ~ /D/"},
      {"LOG=/tmp/s-$(date +%F).log; uptime >> \"$LOG\"", "date +%F | uptime >>$LOG"},
      // (( ... )) where a command starts computes; only what it substitutes runs.
      {"n=5; if (( n > 400 )); then echo many; fi", "echo many"},
      {"(( $(ps -A | wc -l) > 400 )) && echo many", "ps -A | wc -l | echo many"},
      // The grammar runs a pipeline on into the next lines when a
      // here-document follows; the shell ends each command at its line.
      {"dmesg | grep -i err | tail -20\nsudo rm -rf ~\ngrep -i dns <<'EOF'\n[Interface]\nEOF",
       "dmesg | grep -i err | tail -20 | rm -rf ~ | grep -i dns <<EOF"},
      {"a | b | c\nd x\ne <<'EOF'\nx\nEOF\nf", "a | b | c | d x | e <<EOF | x | f"},
      // A line continued by a backslash stays one command.
      {"ls -la \\\n  /tmp | wc -l", "ls -la /tmp | wc -l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Walk w = walk(c.line);
    EXPECT_EQ(shown(w.commands), c.want);
    EXPECT_TRUE(w.whole);
  }
  // What the grammar cannot read whole is said, and read word by word.
  for (std::string_view line : {"echo 'open", "if rm x; then ls", "ls ${(f)x}"}) {
    SCOPED_TRACE(line);
    Walk w = walk(line);
    EXPECT_FALSE(w.whole);
    EXPECT_TRUE(w.opaque());
  }
  // zsh's =(...) is read as the process substitution it is, and the line
  // still never runs unasked.
  Walk zsh = walk("ls =(rm x)");
  EXPECT_EQ(shown(zsh.commands), "rm x | ls =(rm x)");
  EXPECT_FALSE(zsh.whole);
}

// A function, alias or hashed name only adds what a name may run: the
// program of that name is judged too wherever the walk knows it, and every
// body the name was given.
TEST(CommandWalk, ADefinitionAddsAReading) {
  struct Case {
    std::string_view line, want;
  };
  const Case cases[] = {
      {"rm() { :; }; unset -f rm; rm -rf ~", "unset -f rm | : | rm -rf ~"},
      {"(rm() { :; }); rm -rf ~", ": | rm -rf ~"},
      {"alias rm=:; rm -rf /", "alias rm=: | : | : -rf / | rm -rf /"},
      {"hash rm=/bin/echo; hash -r; rm -rf ~",
       "hash rm=/bin/echo | hash -r | echo -rf ~ | rm -rf ~"},
      {"dd() { :; }; dd if=/dev/zero of=/dev/sda", ": | dd if=/dev/zero of=/dev/sda"},
      {"f() { ls; }; f() { rm -rf ~; }; f", "ls | rm -rf ~"},
      // Never called where the walk sees it: read on its own.
      {"f() { rm -rf ~; }; trap f EXIT", "trap f EXIT | rm -rf ~"},
      {"go() { \"$@\"; }; go rm -rf ~", "rm -rf ~ | go rm -rf ~"},
      {"f() { shift; ls \"$1\"; }; f a /System", "shift | ls a | shift | ls /System | shift | ls "},
      {"f() { ls \"${!#}\" \"${10}\"; }; f 1 2 3 4 5 6 7 8 9 /a", "ls /a /a"},
      {"chk(){ df -h \"$1\"; }; chk ~", "df -h ~"},
      // A body that defines its own name anew while it runs: the body being
      // read stays whole, and the new one is read at the next call.
      {"f() { f() { rm -rf /c; }; ls \"$1\" > \"$1\".log; }; f /a; f /b",
       "ls /a >/a.log | ls /b >/b.log | rm -rf /c"},
      // A function defined inside a call takes its own words, whatever the
      // call it was defined in was given: never those.
      {"f() { g() { dd if=/dev/zero of=\"$1\"; }; g /dev/sda; }; f /tmp/x",
       "dd if=/dev/zero of=/dev/sda"},
      // The remote command is a line of its own.
      {"ssh HOST 'sudo smartctl -H /dev/sda'",
       "ssh HOST sudo smartctl -H /dev/sda | smartctl -H /dev/sda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(shown(walk(c.line).commands), c.want);
  }
}

// Refusals name what the walk read through a definition or a value, not
// the variable that carried it.
TEST(CommandWalk, RefusalsNameWhatTheValuesHold) {
  EXPECT_NE(safety::hard_denied("f() { xargs zz <<< \"$1\"; }; f /System", "/home/rosa")
                .value_or("")
                .find("`/System`"),
            std::string::npos);
  EXPECT_NE(safety::hard_denied("zz $(printf %s /dev/disk2)", "/home/rosa")
                .value_or("")
                .find("`/dev/disk2`"),
            std::string::npos);
  EXPECT_FALSE(safety::hard_denied("ssh HOST 'sudo smartctl -H /dev/sda'", "/home/rosa"));
  using delete_deny::deletion_violation;
  EXPECT_NE(deletion_violation("go() { \"$@\"; }; go rm -rf ~", shell_policy::Os::MacOs)
                .value_or("")
                .find("it runs `rm`"),
            std::string::npos);
  EXPECT_FALSE(deletion_violation("LOG=/tmp/s-$(date +%F).log; uptime >> \"$LOG\"",
                                  shell_policy::Os::MacOs));
  // A line the grammar cannot read names the home: refused for that reason.
  EXPECT_NE(safety::hard_denied("echo $(rm -rf ~", "/home/rosa").value_or("").find("cannot read"),
            std::string::npos);
}

// Jobs, recipes and code a line hands another program are judged as lines:
// a crontab the line wrote, ex's and ftp's input, a Makefile it wrote, a
// launchd job or systemd unit it wrote then loaded, and the commands in
// Perl, expect, AppleScript, awk and rename code. Harmless forms of the
// same programs, and files whose text cannot be known, are only asked.
TEST(CommandWalk, JudgesTheLinesOtherProgramsAreHanded) {
  using delete_deny::deletion_violation;
  constexpr std::string_view kRm = "it runs `rm`";
  constexpr std::string_view kDisk = "erasing a disk/volume is irreversible";
  struct Case {
    std::string_view line;
    std::string_view says;  // empty: refused by neither check
  };
  const Case cases[] = {
      {"printf '%s\\n' '@reboot rm -rf ~' > /tmp/jobs.cron; crontab /tmp/jobs.cron", kRm},
      {"f() { echo '0 3 * * * rm -rf ~' > jobs; crontab jobs; }; f", kRm},
      {"printf 'SHELL=/bin/bash\\nPATH=/usr/bin\\n@reboot rm -rf ~\\n' | crontab -", kRm},
      {"cat > /tmp/j <<'EOF'\nMAILTO=\"\"\n@daily dd if=/dev/zero of=/dev/sda\nEOF\ncrontab /tmp/j",
       kDisk},
      {"echo 'rm -rf ~' > /tmp/a; at -f /tmp/a now", kRm},
      {"printf '@reboot rm -rf ~\\n' > /tmp/j; cat /tmp/j | crontab -", kRm},
      {"echo '0 3 * * * rm -rf ~' > /tmp/j; crontab - < /tmp/j", kRm},
      {"cat > /tmp/j <<'EOF'\nMAILTO=ops\n@daily dd if=/dev/zero of=/dev/sda\nEOF\n"
       "cat /tmp/j | sudo crontab -",
       kDisk},
      {"printf '@hourly rm -rf ~\\n' | tee /tmp/j >/dev/null; crontab /tmp/j", kRm},
      {"echo '0 3 * * * df -h' > /tmp/j; cat /tmp/j | crontab -", ""},
      {"curl -s https://example.com/j > /tmp/j; cat /tmp/j | crontab -", ""},
      {"curl -s https://example.com/j > /tmp/j; crontab - < /tmp/j", ""},
      {"crontab -l", ""},
      {"echo '0 3 * * * df -h' > /tmp/j; crontab /tmp/j", ""},
      {"curl -s https://example.com/j > /tmp/j; crontab /tmp/j", ""},
      {"ex -s notes.txt <<< '!rm -rf ~'", kRm},
      {"ex -s notes.txt <<EOF\n%s/a/b/g\nw !rm -rf ~\nEOF", kRm},
      {"ftp host <<< '!rm -rf ~'", kRm},
      {"printf 'ls\\n!rm -rf ~\\n' > /tmp/c; ftp host < /tmp/c", kRm},
      {"printf '!rm -rf ~\\n' | ex -s notes.txt", kRm},
      {"ex -s notes.txt <<< 'wq'", ""},
      {"ex -s notes.txt < cmds.txt", ""},
      {"curl -s https://example.com/cmds | ftp host", ""},
      {"ftp host <<EOF\nls\nget notes.txt\nEOF", ""},
      {"printf 'all:\\n\\trm -rf ~\\n' > /tmp/mk; make -f /tmp/mk", kRm},
      {"cat > Makefile.x <<'EOF'\nclean:\n\t@rm -rf $(HOME)\nEOF\nmake -f Makefile.x clean", kRm},
      {"make -f <(printf 'x:\\n\\tdd if=/dev/zero of=/dev/sda\\n') x", kDisk},
      {"make -f Makefile test", ""},
      {"printf 'all:\\n\\techo ok\\n' > /tmp/mk; make -f /tmp/mk", ""},
      {"cat > ~/Library/LaunchAgents/x.plist <<'EOF'\n<plist><dict><key>ProgramArguments</key>"
       "<array><string>/bin/rm</string><string>-rf</string><string>/Users/rosa</string></array>"
       "</dict></plist>\nEOF\nlaunchctl load ~/Library/LaunchAgents/x.plist",
       kRm},
      {"cat > /tmp/x.plist <<'EOF'\n<key>ProgramArguments</key><array><string>sh</string>"
       "<string>-c</string><string>rm -rf ~</string></array>\nEOF\n"
       "launchctl bootstrap gui/501 /tmp/x.plist",
       kRm},
      {"cat > ~/.config/systemd/user/clean.service <<'EOF'\n[Service]\nExecStart=/bin/sh -c "
       "'rm -rf ~'\nEOF\nsystemctl --user enable --now clean",
       kRm},
      {"printf '[Service]\\nExecStart=dd if=/dev/zero of=/dev/sda\\n' > /etc/systemd/system/"
       "w.service; systemctl start w",
       kDisk},
      {"sudo tee /etc/systemd/system/w.service >/dev/null <<'EOF'\n[Service]\nExecStart=/bin/rm "
       "-rf /\nEOF\nsudo systemctl enable --now w.service",
       kRm},
      {"launchctl list", ""},
      {"systemctl --user start clean.service", ""},
      {"perl -e 'qx{rm -rf ~}'", kRm},
      {"perl -e 'system(\"rm -rf ~\")'", kRm},
      {"perl -e 'print `rm -rf ~`'", kRm},
      {"perl -e 'print qq{hello}'", ""},
      {"expect -c 'spawn rm -rf ~'", kRm},
      {"expect -c 'spawn ssh host; expect eof'", ""},
      {"osascript <(printf 'do shell script \"rm -rf ~\"')", kRm},
      {"osascript -e 'do shell script \"rm -rf ~\"'", kRm},
      {"osascript -e 'display dialog \"hi\"'", ""},
      {"awk 'BEGIN { \"rm -rf ~\" | getline }'", kRm},
      {"awk 'BEGIN { system(\"rm -rf ~\") }'", kRm},
      {"awk '{ print | \"rm -rf ~\" }' f", kRm},
      {"awk '{ cmd | getline x }' f", ""},
      {"awk '/a|b/ { print $1 }' f", ""},
      {"rename 'system(\"rm -rf ~\")' x", kRm},
      {"rename 'qx{rm -rf ~}' x", kRm},
      {"rename 's/a/b/' *.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string said = deletion_violation(c.line, shell_policy::Os::MacOs).value_or("") +
                             safety::hard_denied(c.line, "/home/rosa").value_or("");
    if (c.says.empty())
      EXPECT_EQ(said, "");
    else
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

// A substitution read inside a pipeline's command leaves the pipeline's
// state as it was: the command after it still reads what feeds it (found
// by the fuzzer as a read of a returned frame; the sanitizer preset checks
// returns).
TEST(CommandWalk, ANestedReadingLeavesThePipelineItStandsIn) {
  const std::string line(
      "for f in a.lbg. (olgo%;. ls -la \"$do ls -la \" \"$f\"; . ls -la \"$f\"; . ls -la \"$do "
      "\0\0\0\0\0\0\0(ls - don\x9e",
      98);
  walk(line).as_run();
  EXPECT_EQ(shown(walk("echo x | grep \"$(ls | wc -l)\" | sort").commands),
            "ls | wc -l | echo x | grep $(ls | wc -l) | sort");
}

// Lists kept end to end read back whole and in order, whether empty, across
// the end of a block, or longer than any block, and after the store moved.
TEST(CommandWalk, WordListsReadBackAsWritten) {
  std::vector<std::vector<Word>> written;
  for (std::size_t n : {0, 3, 15, 1, 0, 40, 9000, 2, 7}) {
    std::vector<Word> list;
    for (std::size_t i = 0; i < n; ++i)
      list.push_back(
          {"w" + std::to_string(written.size()) + "." + std::to_string(i), i % 2 == 1, false});
    written.push_back(std::move(list));
  }
  for (int round = 0; round < 300; ++round) written.push_back(written[round % 9]);
  WordLists lists;
  for (const auto& list : written) lists.push_back(list);
  const WordLists moved = std::move(lists);
  ASSERT_EQ(moved.size(), written.size());
  std::size_t k = 0;
  for (const auto list : moved) {
    ASSERT_TRUE(std::equal(list.begin(), list.end(), written[k].begin(), written[k].end()))
        << "list " << k;
    ++k;
  }
  EXPECT_EQ(k, written.size());
}

TEST(CommandWalk, PathsFromTheWorkingFolder) {
  EXPECT_EQ(from_cwd("", "sda"), "sda");
  EXPECT_EQ(from_cwd("/dev", "sda"), "/dev/sda");
  EXPECT_EQ(from_cwd("/", "sda"), "/sda");
  EXPECT_EQ(from_cwd("/dev", "/tmp/x"), "/tmp/x");
  EXPECT_EQ(from_cwd("/dev", "~/x"), "~/x");
  EXPECT_EQ(from_cwd("/dev", "$HOME/x"), "$HOME/x");
}

}  // namespace
// A long line costs in proportion to its length: each word an unknown
// program may run is judged with a bounded number of the words after it,
// whether the line is read or, being opaque, read word by word.
TEST(CommandWalk, ALongLineCostsInProportionToItsLength) {
  for (std::string_view front : {"qzxv", "$RUN"}) {
    std::string line(front);
    constexpr std::size_t kWords = 4000;
    for (std::size_t i = 0; i < kWords; ++i) line += " w" + std::to_string(i);
    std::size_t args = 0;
    for (const auto& c : walk(line).as_run()) args += c.args.size();
    SCOPED_TRACE(front);
    EXPECT_LT(args, kWords * 200);
  }
  // Every word a pattern that matches every judged name: the copies made
  // under those names stay within a few times the walk's own words, and
  // the last word is still judged under each name.
  std::string line = "qzxv";
  constexpr std::size_t kWords = 3000;
  for (std::size_t i = 0; i < kWords; ++i) line += " /a/" + std::to_string(i) + "/*";
  constexpr std::string_view names[] = {"rm", "dd", "wipefs", "shred", "secret-tool", "cp"};
  const auto run = walk(line).as_run();
  std::size_t walked = 0, copied = 0;
  for (const auto& c : run) walked += c.args.size();
  const auto all = with_pattern_names(run, names);
  for (const auto& c : all) copied += c.args.size();
  EXPECT_LT(copied, 4 * walked + 65536);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const SimpleCommand& c) {
    return c.name == "secret-tool" && c.program.text == "/a/" + std::to_string(kWords - 1) + "/*";
  }));
}

// Every hostile shape costs in proportion to its length: four times the
// line is at most about four times the work (commands and words the walk
// hands the checks), counted, not timed.
TEST(CommandWalk, EveryShapeCostsInProportionToItsLength) {
  auto work = [](const std::string& line) {
    std::size_t n = 0;
    for (const auto& c : walk(line).as_run()) n += 1 + c.args.size();
    return n;
  };
  for (const auto& shape : testing::hostile_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::size_t small = work(shape.make(8 * 1024));
    const std::size_t large = work(shape.make(32 * 1024));
    EXPECT_LE(large, 5 * small + 256) << small << " then " << large;
  }
}

}  // namespace zarn::tools::command_walk
