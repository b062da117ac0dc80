// Reads a shell command line the way the shell will and yields every simple
// command it would start, seen through wrappers, compound commands, nested
// shells, eval, xargs and find -exec: the one place that knows them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/line/command_words.hpp"
#include "zarn-tools/policy/line/lexer.hpp"
#include "zarn-tools/policy/line/resolve.hpp"

namespace zarn::tools::command_walk {

using command_words::from_cwd;
using command_words::program_name;
using command_words::writes;
using shell_policy::Redirect;
using shell_policy::Word;

struct Blind {
  Unseen why;
  std::string word;         // the word or text that could not be read
  std::string find_action;  // "-exec" and the like when find would run it
};

// The words of many simple commands, each list end to end with the others
// in a few large blocks: a long line holds tens of thousands of lists, and
// an allocation for each would cost more memory than their words. Reads
// as a list of spans.
class WordLists {
 public:
  void push_back(std::span<const Word> words);
  std::size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  std::span<const Word> operator[](std::size_t k) const;

  class Iterator {
   public:
    using value_type = std::span<const Word>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const WordLists* lists, std::size_t at) : lists_(lists), at_(at) {}
    std::span<const Word> operator*() const { return (*lists_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return {lists_, at_++}; }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const WordLists* lists_ = nullptr;
    std::size_t at_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ranges_.size()}; }

 private:
  struct Range {
    std::uint32_t block;
    std::uint32_t from;
    std::uint32_t count;
  };
  // Each block is given its room once and never grows past it, so a list
  // is never moved once written.
  std::vector<std::vector<Word>> blocks_;
  std::vector<Range> ranges_;
};

struct SimpleCommand {
  Word program;      // empty text for a command of redirections only
  std::string name;  // the program's base name, lower-cased (the Mac's file system ignores case)
  std::vector<Word> args;
  std::vector<Redirect> redirects;
  std::vector<Word> prefix;      // the words before the program: assignments and wrappers
  std::string cwd;               // the folder an earlier `cd` of the line moved to; empty if none
  std::string_view find_action;  // "-exec", "-execdir", "-ok" or "-okdir" when find runs it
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
  WordLists word_lists;
  // Reading it would cost more than the judgement's work budget
  // (work_budget): the walk stopped part way, and the line is refused.
  bool too_involved = false;
  // A word builds a path from a loop's variable where the variable may hold
  // a value the text does not tell (for f in $(ls); do cat ~/.ssh/$f): what
  // it names cannot be checked.
  bool unknown_loop_path = false;
  // The shell grammar read every text of the line whole. A line it could
  // not (broken syntax, another shell's constructs) never runs unasked.
  bool whole = true;

  bool opaque() const { return !blind.empty(); }
  // What refusal checks judge: the commands, and for an opaque line also
  // every word as a program followed by the words after it (words holding a
  // whole command are read as lines of their own), so they fail closed.
  // Made once per walk, however many questions ask for it (a walk that is
  // about to go gives its list away instead).
  const std::vector<SimpleCommand>& as_run() const&;
  std::vector<SimpleCommand> as_run() &&;

  // as_run's list, once made.
  mutable std::shared_ptr<const std::vector<SimpleCommand>> run;
};

// Every simple command `line` would run, in text order. Pure: reads only
// the text. Spends from the judgement open on this thread (work_budget), or
// from a budget of its own.
Walk walk(std::string_view line);

// The same walk, read once per judgement (work_budget): the questions asked
// about a line inside one judgement share its reading, and only the first
// pays for it.
std::shared_ptr<const Walk> walked(std::string_view line);

// Whether `b` is eval of what a program the catalogue says prints shell
// settings prints (eval "$(ssh-agent -s)"): unread, but no command of its own.
bool evaluates_settings(const Blind& b);

// `commands` with each one whose program word is a pattern (/sbin/wipef?)
// added again under every name of `names` the pattern matches, so a check
// by program name fails closed on globs.
std::vector<SimpleCommand> with_pattern_names(std::vector<SimpleCommand> commands,
                                              std::span<const std::string_view> names);

// The text a command line prints (a process substitution's, say), when
// the walk can tell: echo, printf, or cat of a here-document or
// here-string; nothing for any other line.
std::optional<std::string> printed(std::string_view line);

}  // namespace zarn::tools::command_walk
