// Reads a shell command line the way the shell will and yields every simple
// command it would start, seen through wrappers, compound commands, nested
// shells, eval, xargs and find -exec: the one place that knows them all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::command_walk {

// One word after quote removal. `from_variable`: its value is only known when
// the shell runs (a "$" expansion or a command substitution). `pattern`: an
// unquoted glob or brace list, which the shell may turn into other words.
struct Word {
  std::string text;
  bool from_variable = false;
  bool pattern = false;
  bool operator==(const Word&) const = default;
};

// A redirection: its operator as written without a leading descriptor
// number (">", ">>", "<", "&>", "<<<", ...) and its target; `input` holds
// the text a here-document or here-string feeds.
struct Redirect {
  std::string op;
  Word target;
  std::optional<std::string> input;
  std::string fd;  // the descriptor number written before the operator, if any
};

// Why a part of the line could not be read.
enum class Unseen : std::uint8_t {
  ProgramFromVariable,  // the program word is a variable, substitution or pattern
  EvalFromVariable,     // eval of text built from a variable
  ShellReadsInput,      // a shell that reads its script from its input
  TooDeep,              // nested deeper than the walk follows
  UnknownOption,        // a wrapper option whose arity is unknown
  Unreadable,           // unclosed quotes or substitutions, AppleScript built at run time
};

struct Blind {
  Unseen why;
  std::string word;         // the word or text that could not be read
  std::string find_action;  // "-exec" and the like when find would run it
};

struct SimpleCommand {
  Word program;      // empty text for a command of redirections only
  std::string name;  // the program's base name, lower-cased (the Mac's file system ignores case)
  std::vector<Word> args;
  std::vector<Redirect> redirects;
  std::vector<Word> prefix;      // the words before the program: assignments and wrappers
  std::string cwd;               // the folder an earlier `cd` of the line moved to; empty if none
  std::string find_action;       // "-exec", "-execdir", "-ok" or "-okdir" when find runs it
  bool args_from_input = false;  // xargs adds arguments read from its input
  bool look_only = false;        // man, which, type, apropos, whatis, command -v, --help alone
  bool cwd_unknown = false;      // an earlier `cd` went where the text cannot tell (cd -, cd $X)
  bool fed = false;              // a pipe or an input redirection feeds it
  // Not seen to run: a program the walker does not know may run it (its
  // words from this one on), so the checks judge it as if it ran.
  bool guessed = false;
};

struct Walk {
  std::vector<SimpleCommand> commands;
  std::vector<Blind> blind;
  // The words of every simple command as written, wrappers included.
  std::vector<std::vector<Word>> word_lists;

  bool opaque() const { return !blind.empty(); }
  // What refusal checks judge: the commands, and for an opaque line also
  // every word as a program followed by the words after it (words holding a
  // whole command are read as lines of their own), so they fail closed.
  std::vector<SimpleCommand> as_run() const;
};

// Every simple command `line` would run, in text order. Pure: reads only the text.
Walk walk(std::string_view line);

// `commands` with each one whose program word is a pattern (/sbin/wipef?)
// added again under every name of `names` the pattern matches, so a check
// by program name fails closed on globs.
std::vector<SimpleCommand> with_pattern_names(std::vector<SimpleCommand> commands,
                                              std::span<const std::string_view> names);

// What one simple command (its words, program first) runs once its
// assignments, reserved words and wrappers are taken off.
struct Resolution {
  enum class Kind : std::uint8_t { Nothing, Program, Script, Unseen };
  Kind kind = Kind::Nothing;
  std::size_t program = 0;           // Program: index of the program word
  std::string script;                // Script: the text a shell will read
  Unseen why = Unseen::Unreadable;   // Unseen
  std::string word;                  // Unseen: what could not be read
  std::optional<std::string> chdir;  // a wrapper's working folder (env -C, sudo -D)
  std::string input_fd = "0";    // Unseen ShellReadsInput: the descriptor it reads its script from
  bool args_from_input = false;  // xargs
  bool look_only = false;
  // Program: an interactive shell (su alone) that reads commands only when
  // the line feeds it.
  bool reads_input = false;
};
Resolution resolve(std::span<const Word> words);

// Whether the walker knows what `name` (a base name, lower-cased) does with
// its words: a wrapper it reads, a shell, or a program whose operands are
// plain data. Every other program may run its arguments.
bool known_program(std::string_view name);

// The base name of a program word, lower-cased, without zsh's leading "=".
std::string program_name(std::string_view word);

// `path` as seen from `cwd` (a folder of the line, possibly empty):
// absolute and home-relative paths stay as they are.
std::string from_cwd(std::string_view cwd, std::string_view path);

// Whether a redirection operator writes to its target.
bool writes(const Redirect& redirect);

}  // namespace zarn::tools::command_walk
