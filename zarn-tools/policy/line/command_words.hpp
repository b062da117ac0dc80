// What single words are to the shell: assignments, reserved words, numbers,
// program names, paths from the line's folder, descriptors named by a path,
// and words joined back into a line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::command_words {

using shell_policy::Redirect;
using shell_policy::Word;

bool is_digits(std::string_view s);
// A duration or priority: digits with an optional fraction and unit letter.
bool is_number(std::string_view s);
// A character of a variable's name (no digit first).
bool name_char(char c, bool first);
// NAME=value, NAME+=value or NAME[index]=value.
bool is_assignment(std::string_view w);
// Reserved words that only open, continue or close a compound command.
bool is_reserved(std::string_view w);
bool has_space(std::string_view s);
// Whether a word may hold a whole command line: a blank or a separator in it.
bool holds_command(std::string_view text);

// The words joined by single spaces.
std::string join_words(std::span<const Word> words);
// Each word quoted and put after a space, so a shell that reads the joined
// text sees the same words.
std::string quote_words(std::span<const Word> words);
// The same, but a variable or pattern stays as written (the shell expands it).
std::string requoted(std::span<const Word> words);

// The base name of a program word, lower-cased, without zsh's leading "=".
std::string program_name(std::string_view word);

// `path` as seen from `cwd` (a folder of the line, possibly empty):
// absolute and home-relative paths stay as they are.
std::string from_cwd(std::string_view cwd, std::string_view path);

// Whether a redirection operator writes to its target.
bool writes(const Redirect& redirect);

// A descriptor a path names: /dev/stdin, /dev/fd/N, /proc/self/fd/N,
// /proc/PID/fd/N ("-" is the input); nothing for any other path.
std::optional<std::string> descriptor_of(std::string_view written);

// The inside of a process substitution word, <(...) or zsh's =(...);
// nothing for any other word.
std::optional<std::string_view> process_substitution(const Word& w);

}  // namespace zarn::tools::command_words
