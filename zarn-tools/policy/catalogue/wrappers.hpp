// The programs that hand on a command (sudo, env, xargs, timeout, the
// shells, eval, ...): their option syntax and where the command they run
// starts. The walk reads this family of the catalogue to find what a line runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace zarn::tools::catalogue {

using Names = std::initializer_list<std::string_view>;

// The options of one wrapper: short ones alone, with a value (attached or
// the next word), with an optional attached value; long ones alone or with
// a value ("--name value" or "--name=value").
struct OptionSyntax {
  std::string_view flags;
  std::string_view valued;
  std::string_view optional = {};
  Names long_flags = {};
  Names long_valued = {};
  bool numeric = false;  // "-5" (nice's old form)
  // Every word that begins with "-" is an option, of whole-word names
  // ("-arm64"); those of `dash_valued` take the next word (arch).
  bool any_dash = false;
  Names dash_valued = {};
};

// How a wrapper the walker knows hands on its command.
enum class Then : std::uint8_t {
  Command,       // the command follows the options
  AfterOperand,  // after one word more: a duration, CPU mask, lock file, new root, typescript
  AfterNumber,   // after an optional number (a priority)
  Joined,        // its words joined are a line for sh -c (unless a run option says otherwise)
  Applet,        // the next word is the program (busybox)
  UserShell,     // [-] [user] and a shell's options, as su and runuser take them
  Shell,         // a shell: -c's line, a script operand, or its input
  Source,        // source and ".": a script operand
  Eval,          // its words joined are a line
  AppleScript,   // osascript: the shell scripts of `do shell script`
};

// What a wrapper does with no command after it.
enum class Alone : std::uint8_t {
  Nothing,     // runs nothing (sudo -v, xargs's default echo)
  Itself,      // is an ordinary program (caffeinate keeps awake, arch prints)
  ReadsInput,  // starts a shell that reads commands (su, chroot NEWROOT)
};

// One wrapper: its option syntax and where its command starts.
struct Wrapper {
  Names names;
  OptionSyntax syntax;
  Then then = Then::Command;
  Alone alone = Alone::Nothing;
  Names line_options = {};       // the value is a whole command line (flock -c, env -S)
  Names dir_options = {};        // the value is the working folder (sudo -D, env -C)
  Names idle_options = {};       // acts on a running process: no command runs (ionice -p)
  Names look_options = {};       // only says what a name is (command -v)
  Names run_options = {};        // Joined: the words are the command itself (watch -x)
  Names number_options = {};     // takes the next word only when it is a number (script -t)
  Names shell_options = {};      // alone, it starts a shell reading commands (sudo -s)
  Names direct_options = {};     // UserShell: the command follows the options (runuser -u)
  Names input_options = {};      // the value is a file it reads in place of its input (xargs -a)
  bool feeds_input = false;      // the command's arguments come from its input (xargs)
  bool assignments = false;      // NAME=value words follow the options, and "-" before them (env)
  bool line_takes_rest = false;  // the words after the line are handed to it quoted (env -S)
};

// The wrapper named `name` (a base name, lower-cased), or null.
const Wrapper* wrapper_named(std::string_view name);

// What a program of this family that is not a wrapper does with the words
// it is given.
enum class Does : std::uint8_t {
  LooksUp,   // only says what a name is or shows its manual (man, which, perldoc)
  RunsCode,  // runs the code it is handed (an interpreter)
};

// One such program. An interpreter's code comes inline from `code_options`
// (the value of the option, or the next word: -c, -e, --eval; a word without
// a dash is a verb whose next word is the code, as `deno eval`), and
// `delete_calls` are what that code calls to delete a file, lower-cased:
// each is found where it starts a name (after no letter, digit or "_").
struct Program {
  Names names;
  Does does;
  Names code_options = {};
  Names delete_calls = {};
  // Options whose value names the program it runs (python -m json.tool):
  // given one, it reads its input as data, not as code.
  Names program_options = {};
  // Calls of its language that run a program directly, the words after each
  // of their COMMAND keywords as written, quoted or not (cmake's
  // execute_process): lower-cased, with the opening parenthesis.
  Names command_calls = {};
  // Commands of its language that run the program their words name, to
  // the command's end (expect's spawn, Tcl's exec).
  Names command_verbs = {};
};

// The program of this family named `name` (a base name, lower-cased), or null.
const Program* program_named(std::string_view name);

// The shells: sh, bash, zsh, fish, ... (the wrappers that read a script).
bool is_shell(std::string_view name);
// Programs that only say what a name is or show its manual (man, which, type).
bool looks_only(std::string_view name);
// Interpreters given code in their arguments, whose strings may be handed to a shell.
bool runs_code(std::string_view name);

}  // namespace zarn::tools::catalogue
