// What one simple command runs once its assignments, reserved words and
// wrappers (sudo, env, xargs, timeout, the shells, eval, osascript, ...) are
// taken off, as the catalogue's wrapper family describes them. Part of the
// walk, and asked on its own by the checks that read a single command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::command_walk {

using shell_policy::Word;

// Why a part of the line could not be read.
enum class Unseen : std::uint8_t {
  ProgramFromVariable,  // the program word is a variable, substitution or pattern
  EvalFromVariable,     // eval of text built from a variable
  ShellReadsInput,      // a shell that reads its script from its input
  TooDeep,              // nested deeper than the walk follows, or more work than it may spend
  UnknownOption,        // a wrapper option whose arity is unknown
  Unreadable,           // unclosed quotes or substitutions, AppleScript built at run time
};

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

// What `words` (program first) runs. A script operand that is a process
// substitution is read through the walk (what its command prints).
Resolution resolve(std::span<const Word> words);

// Whether the walker knows what `name` (a base name, lower-cased) does with
// its words: a wrapper it reads, a shell, or a program whose operands are
// plain data. Every other program may run its arguments.
bool known_program(std::string_view name);

}  // namespace zarn::tools::command_walk
