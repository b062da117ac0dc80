#include "zarn-tools/policy/catalogue/wrappers.hpp"

#include <algorithm>

namespace zarn::tools::catalogue {
namespace {

bool in(Names names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

const Names kShells = {"sh",   "bash", "rbash", "zsh",  "dash", "ash", "ksh",
                       "mksh", "yash", "posh",  "fish", "csh",  "tcsh"};
const Names kLookOnly = {"man",  "which", "whereis", "whatis", "apropos", "type",
                         "info", "tldr",  "help",    "whence", "where"};

// Interpreters given code in their arguments: the strings in that code may
// be handed to a shell (system("..."), os.system, `...`, execSync).
const Names kInterpreters = {"awk",    "gawk",    "mawk",    "nawk",  "perl",   "ruby",
                             "python", "python2", "python3", "node",  "nodejs", "deno",
                             "bun",    "php",     "lua",     "tclsh", "jq"};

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
    {.names = kShells, .syntax = {"", ""}, .then = Then::Shell},
};

}  // namespace

const Wrapper* wrapper_named(std::string_view name) {
  for (const auto& w : kWrappers)
    if (in(w.names, name)) return &w;
  return nullptr;
}

bool is_shell(std::string_view name) { return in(kShells, name); }
bool looks_only(std::string_view name) { return in(kLookOnly, name); }
bool runs_code(std::string_view name) { return in(kInterpreters, name); }

}  // namespace zarn::tools::catalogue
