/*
 * Answers, for the name of a command, whether it runs another command, runs code of its own
 * language or only looks things up. The knowledge sits in two constant tables, one of wrappers and
 * one of other programs, and each gets an index by name on the first question put to it. The two
 * lookup functions return a pointer to the matching row or null, and the yes-or-no questions are
 * built on them, reading one field of the row. No command line is taken apart here: the rows only
 * describe options and where the inner command starts, for callers to apply.
 */
#include "zarn-tools/policy/catalogue/wrappers.hpp"

#include <algorithm>
#include <unordered_map>

namespace zarn::tools::catalogue {
namespace {

// The programs of this family that are not wrappers, from their manuals.
// An interpreter's delete calls are its language's own ways to delete a file
// or a folder; a call that hands a command to a shell (system, os.system,
// execSync) is not among them: the walk reads the strings of the code.
const Program kPrograms[] = {
    {.names = {"man", "which", "whereis", "whatis", "apropos", "type", "info", "tldr", "help",
               "whence", "where", "perldoc", "pydoc", "pydoc3"},
     .does = Does::LooksUp},
    {.names = {"python", "python2", "python3", "pypy", "pypy3", "ipython"},
     .does = Does::RunsCode,
     .code_options = {"-c"},
     .delete_calls = {"os.remove", "os.unlink", "os.rmdir", "os.removedirs", "shutil.rmtree",
                      "rmtree", ".unlink(", ".rmdir("},
     .program_options = {"-m"}},
    {.names = {"perl"},
     .does = Does::RunsCode,
     .code_options = {"-e", "-E"},
     .delete_calls = {"unlink", "rmdir", "remove_tree", "rmtree"}},
    // rename's first operand (or -e's value) is Perl code it runs on each name.
    {.names = {"rename", "prename", "file-rename", "perl-rename"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"unlink", "rmdir", "remove_tree", "rmtree"}},
    {.names = {"ruby", "irb"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"file.delete", "file.unlink", "fileutils.rm", "fileutils.remove",
                      "dir.delete", "dir.rmdir", "dir.unlink", "rmtree"}},
    {.names = {"node", "nodejs", "bun"},
     .does = Does::RunsCode,
     .code_options = {"-e", "--eval", "-p", "--print"},
     .delete_calls = {"fs.rm", "fs.unlink", "fs.rmdir", "rmsync", "unlinksync", "rmdirsync",
                      "promises.rm", "promises.unlink", "promises.rmdir"}},
    {.names = {"deno"},
     .does = Does::RunsCode,
     .code_options = {"eval"},
     .delete_calls = {"deno.remove"}},
    {.names = {"php"},
     .does = Does::RunsCode,
     .code_options = {"-r"},
     .delete_calls = {"unlink", "rmdir"}},
    {.names = {"lua", "luajit"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"os.remove"}},
    {.names = {"tclsh", "wish"},
     .does = Does::RunsCode,
     .delete_calls = {"file delete"},
     .command_verbs = {"exec"}},
    // cmake -P runs a script of cmake's own language.
    {.names = {"cmake"},
     .does = Does::RunsCode,
     .code_options = {"-P"},
     .delete_calls = {"file(remove"},
     .command_calls = {"execute_process("}},
    {.names = {"expect"},
     .does = Does::RunsCode,
     .code_options = {"-c"},
     .delete_calls = {"file delete"},
     .command_verbs = {"spawn", "exec", "system"}},
    {.names = {"rscript"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"unlink", "file.remove"}},
    {.names = {"julia"},
     .does = Does::RunsCode,
     .code_options = {"-e", "--eval", "-E", "--print"},
     .delete_calls = {"rm("}},
    {.names = {"guile"},
     .does = Does::RunsCode,
     .code_options = {"-c"},
     .delete_calls = {"delete-file", "rmdir"}},
    {.names = {"racket", "sbcl"},
     .does = Does::RunsCode,
     .code_options = {"-e", "--eval"},
     .delete_calls = {"delete-file", "delete-directory"}},
    {.names = {"ghci"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"removefile", "removedirectory", "removepathforcibly"}},
    {.names = {"jshell"}, .does = Does::RunsCode, .delete_calls = {"files.delete", ".delete("}},
    {.names = {"groovy", "scala", "kotlin"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"files.delete", ".delete(", ".deletedir(", ".deleterecursively("}},
    {.names = {"swift"},
     .does = Does::RunsCode,
     .code_options = {"-e"},
     .delete_calls = {"removeitem"}},
    {.names = {"elixir"},
     .does = Does::RunsCode,
     .code_options = {"-e", "--eval"},
     .delete_calls = {"file.rm"}},
    // awk's code is its first operand; it deletes only through system().
    {.names = {"awk", "gawk", "mawk", "nawk"}, .does = Does::RunsCode},
};

// In `syntax` the first string holds the option letters that stand alone and the second those that
// take a value; `then` tells where the inner command begins. Take timeout -k 5 10 ls: k is among
// the valued letters, so 5 belongs to it, 10 is the operand and, by AfterOperand, ls is the
// command. Were k listed as a plain flag, 5 would pass for the operand and 10 for the command. The
// same holds for the long names, so a letter or word put in the wrong list shifts everything after
// it.
const Wrapper kWrappers[] = {
    {.names = {"sudo"},
     .syntax = {"AbEeHiKklnPSsVv",
                "ugChpDrtTUR",
                {},
                {"login", "shell", "preserve-env", "non-interactive", "stdin", "background", "edit",
                 "list", "validate", "reset-timestamp", "remove-timestamp", "set-home", "askpass",
                 "bell", "version", "help"},
                {"user", "group", "host", "prompt", "chdir", "close-from", "role", "type",
                 "other-user", "command-timeout", "chroot"}},
     .dir_options = {"-D", "--chdir"},
     .shell_options = {"-s", "-i", "--shell", "--login"}},
    {.names = {"doas"}, .syntax = {"ns", "uC"}, .shell_options = {"-s"}},
    {.names = {"pkexec"},
     .syntax = {"", "", {}, {"disable-internal-agent", "keep-cwd", "version", "help"}, {"user"}}},
    {.names = {"env"},
     .syntax = {"i0v",
                "uCSP",
                {},
                {"ignore-environment", "null", "debug", "default-signal", "ignore-signal",
                 "block-signal", "list-signal-handling"},
                {"unset", "chdir", "split-string"}},
     .line_options = {"-S", "--split-string"},
     .dir_options = {"-C", "--chdir"},
     .assignments = true,
     .line_takes_rest = true},
    {.names = {"nice"}, .syntax = {"", "n", {}, {}, {"adjustment"}, true}},
    {.names = {"ionice"},
     .syntax = {"th",
                "cnpPu",
                {},
                {"ignore", "help", "version"},
                {"class", "classdata", "pid", "pgid", "uid"}},
     .idle_options = {"-p", "-P", "-u", "--pid", "--pgid", "--uid"}},
    {.names = {"chrt"},
     .syntax = {"abdefiomRrpvhV",
                "TPD",
                {},
                {"all-tasks", "batch", "deadline", "ext", "fifo", "idle", "other", "rr",
                 "reset-on-fork", "max", "pid", "verbose", "help", "version"},
                {"sched-runtime", "sched-period", "sched-deadline"}},
     .then = Then::AfterNumber,
     .idle_options = {"-p", "--pid", "-m", "--max"}},
    {.names = {"taskset"},
     .syntax = {"acpVh", "", {}, {"all-tasks", "cpu-list", "pid", "help", "version"}},
     .then = Then::AfterOperand,
     .idle_options = {"-p", "--pid"}},
    {.names = {"timeout", "gtimeout"},
     .syntax =
         {"fpv", "ks", {}, {"foreground", "preserve-status", "verbose"}, {"kill-after", "signal"}},
     .then = Then::AfterOperand},
    {.names = {"stdbuf", "gstdbuf"}, .syntax = {"", "ioe", {}, {}, {"input", "output", "error"}}},
    {.names = {"time"},
     .syntax =
         {"pvaq", "of", {}, {"verbose", "portability", "append", "quiet"}, {"format", "output"}}},
    {.names = {"command"}, .syntax = {"pvV", ""}, .look_options = {"-v", "-V"}},
    {.names = {"exec"}, .syntax = {"cl", "a"}},
    {.names = {"builtin", "nohup", "noglob", "nocorrect"}, .syntax = {"", ""}},
    {.names = {"setsid"}, .syntax = {"cfw", "", {}, {"ctty", "fork", "wait"}}},
    {.names = {"unbuffer"}, .syntax = {"p", ""}},
    // moreutils' chronic runs its command and shows its output only when it fails.
    {.names = {"chronic"}, .syntax = {"ev", ""}},
    // systemd-inhibit holds off sleep or shutdown while its command runs;
    // alone, --list shows the locks held.
    {.names = {"systemd-inhibit"},
     .syntax = {"h",
                "",
                {},
                {"list", "no-pager", "no-legend", "help", "version"},
                {"what", "who", "why", "mode"}},
     .alone = Alone::Itself},
    // screen runs its command in a new session (screen -dmS name CMD...);
    // -X sends a command to a running session, and its "stuff" types text
    // into that session's shell. The letters of -Logfile and -wipe are listed
    // so that those read as the options they are.
    {.names = {"screen"},
     .syntax = {"aAdDfilmnOqQrRUvxLwog46", "cehpsStTX"},
     .alone = Alone::Itself,
     .line_options = {"-X"},
     .line_takes_rest = true},
    {.names = {"caffeinate"}, .syntax = {"dimsu", "tw"}, .alone = Alone::Itself},
    {.names = {"arch"},
     .syntax = {.flags = "", .valued = "", .any_dash = true, .dash_valued = {"-arch", "-e", "-d"}},
     .alone = Alone::Itself},
    {.names = {"busybox"}, .syntax = {"", ""}, .then = Then::Applet, .alone = Alone::Itself},
    {.names = {"xargs"},
     .syntax = {"0prtxo",
                "IaEdLnPs",
                "ile",
                {"null", "no-run-if-empty", "verbose", "interactive", "exit", "open-tty",
                 "show-limits", "replace"},
                {"arg-file", "delimiter", "max-args", "max-procs", "max-lines", "max-chars", "eof",
                 "process-slot-var"}},
     .input_options = {"-a", "--arg-file"},
     .feeds_input = true},
    {.names = {"flock"},
     .syntax = {"sxeunoFhV",
                "wEc",
                {},
                {"shared", "exclusive", "unlock", "nonblock", "close", "no-fork", "verbose", "help",
                 "version"},
                {"timeout", "conflict-exit-code", "command"}},
     .then = Then::AfterOperand,
     .line_options = {"-c", "--command"}},
    {.names = {"watch"},
     .syntax = {"bcCdeghrtwxp",
                "nq",
                {},
                {"beep", "color", "no-color", "differences", "errexit", "chgexit", "no-rerun",
                 "no-title", "no-wrap", "exec", "precise", "help", "version"},
                {"interval", "equexit"}},
     .then = Then::Joined,
     .run_options = {"-x", "--exec"}},
    // util-linux: script [options] [file], the command after -c; BSD:
    // script [options] [file [command ...]], -t alone or -t SECONDS.
    {.names = {"script"},
     .syntax = {"adefkpqrhVt",
                "cEIOBTmF",
                {},
                {"append", "return", "flush", "force", "quiet", "help", "version", "timing"},
                {"command", "log-io", "log-in", "log-out", "log-timing", "logging-format",
                 "output-limit", "echo"}},
     .then = Then::AfterOperand,
     .line_options = {"-c", "--command"},
     .number_options = {"-t"}},
    {.names = {"su", "runuser"},
     .syntax = {"lmpfPh",
                "cgGsuw",
                {},
                {"login", "preserve-environment", "pty", "fast", "help", "version"},
                {"command", "session-command", "group", "supp-group", "shell",
                 "whitelist-environment", "user"}},
     .then = Then::UserShell,
     .alone = Alone::ReadsInput,
     .line_options = {"-c", "--command", "--session-command"},
     .direct_options = {"-u", "--user"}},
    {.names = {"chroot"},
     .syntax = {"", "", {}, {"skip-chdir", "help", "version"}, {"userspec", "groups"}},
     .then = Then::AfterOperand,
     .alone = Alone::ReadsInput},
    {.names = {"osascript"}, .syntax = {"i", "els"}, .then = Then::AppleScript},
    {.names = {"eval"}, .syntax = {"", ""}, .then = Then::Eval},
    {.names = {"source", "."}, .syntax = {"", ""}, .then = Then::Source},
    {.names = {"sh", "bash", "rbash", "zsh", "dash", "ash", "ksh", "mksh", "yash", "posh", "fish",
               "csh", "tcsh"},
     .syntax = {"", ""},
     .then = Then::Shell},
};

// Each name of `table` to its first row naming it: asked about every
// command of every line, so looked up by name, not read row by row.
template <typename Row, std::size_t N>
std::unordered_map<std::string_view, const Row*> by_name(const Row (&table)[N]) {
  // Neither the names nor the rows are copied: keys are views of the names held in the rows, and
  // values are addresses of the rows. The table handed in must therefore outlive the map and stay
  // unchanged, which the constant tables above do.
  std::unordered_map<std::string_view, const Row*> out;
  // The loop variable has to be a reference, since its address is stored; a copy would leave each
  // pointer dangling. A row with several names gives several keys for one address, as timeout and
  // gtimeout do. emplace leaves a key that is already there alone, so a name repeated further down
  // would have no effect.
  for (const Row& row : table)
    for (std::string_view n : row.names) out.emplace(n, &row);
  return out;
}

// Shared by both tables, with the row type taken from the index. The match is exact: "rscript" is
// found but "Rscript" is not, nor is a name with its folder in front, so callers must pass the
// bare name in the table's spelling.
template <typename Row>
const Row* named(const std::unordered_map<std::string_view, const Row*>& index,
                 std::string_view name) {
  // find, unlike operator[], adds no entry for an unknown name, so a lookup leaves the shared
  // index as it was.
  const auto it = index.find(name);
  // The pointer leads into the table, not into the map, and the caller must not free it.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// Null means the name is no wrapper. Aliases share a row, so "su" and "runuser" give the same
// pointer; a caller that must tell them apart has to keep the name it asked with.
const Wrapper* wrapper_named(std::string_view name) {
  // Filled once, on the first call, and only read afterwards. C++ makes other threads wait while a
  // local static is being initialised, so none sees a half-built index.
  static const auto index = by_name(kWrappers);
  return named(index, name);
}

// Covers the other table only: "sudo" gives null here although wrapper_named finds it. No name
// stands in both tables, so at most one of the two lookups answers for a given word.
const Program* program_named(std::string_view name) {
  // An index of its own, as the rows are of another type; it is not built until a program is first
  // asked for.
  static const auto index = by_name(kPrograms);
  return named(index, name);
}

// Decided by the row's `then`, so a shell added to the Shell row is recognised without a change
// here. su starts a shell too but is marked UserShell and gives false. The names differ from the
// "shells" list in credentials.cpp: pwsh and cmd are there but not here, fish is here but not
// there.
bool is_shell(std::string_view name) {
  const Wrapper* w = wrapper_named(name);
  // The null test must come first, since most words of a line are no wrapper and have no row to
  // read.
  return w != nullptr && w->then == Then::Shell;
}

// True for names such as which, man and type. "command" gives false even when used as command -v,
// because it is a wrapper whose looking up depends on its options; a caller has to check that
// row's look_options for it.
bool looks_only(std::string_view name) {
  const Program* p = program_named(name);
  return p != nullptr && p->does == Does::LooksUp;
}

// Speaks of the name alone, whatever the arguments: python gives true with or without -c, and awk
// does though its row lists no code options. Shells give false, as their rows are among the
// wrappers, so a caller that wants them as well must also ask is_shell.
bool runs_code(std::string_view name) {
  const Program* p = program_named(name);
  // Tests the kind rather than just finding a row, because the lookup programs share this table:
  // "man" has a row too and must give false.
  return p != nullptr && p->does == Does::RunsCode;
}

}  // namespace zarn::tools::catalogue
