// A simple command's words as a program's option syntax reads them, for the
// tables of programs known to be harmless with a protected thing (a disk,
// the home) among their words.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::tools::command_form {

using Names = std::initializer_list<std::string_view>;

bool in(Names names, std::string_view word);

class Form {
 public:
  // `marked` tells the words that may be the protected thing.
  Form(const command_walk::SimpleCommand& c,
       const std::function<bool(const command_walk::Word&)>& marked)
      : c_(c), marked_(marked) {}

  // A short option letter in any cluster (-lu), or a long option (--list,
  // --list=x), before a "--".
  bool has(std::string_view letters, Names longs = {}) const;
  // Every option is one of these letters or long names (values allowed).
  bool only(std::string_view letters, Names longs = {}) const;
  // The words that are not options ("-" alone is one).
  std::vector<const command_walk::Word*> operands() const;
  // The first operand, lower-cased: a sub-command such as `mount` or `info`.
  std::string verb() const;
  bool marked(const command_walk::Word& w) const { return marked_(w); }
  // The word's text from byte `from` on (an option's value) is marked.
  bool value_marked(const command_walk::Word& w, std::size_t from) const;
  const command_walk::SimpleCommand& command() const { return c_; }

 private:
  const command_walk::SimpleCommand& c_;
  const std::function<bool(const command_walk::Word&)>& marked_;
};

using Check = bool (*)(const Form&);

inline bool any_form(const Form&) { return true; }

// Whether a text tool may be fed by the line without reaching the thing.
enum class Input : std::uint8_t { Never, Fine };

// Programs of one kind and the check of their harmless forms.
struct Known {
  Names names;
  Check harmless;
  Input input = Input::Never;
};

// Whether `command` is one of `table`'s programs in a harmless form; a
// program not in the table is never harmless, nor one fed by the line
// whose entry does not allow it.
bool harmless(std::span<const Known> table, const command_walk::SimpleCommand& command,
              const std::function<bool(const command_walk::Word&)>& marked);

}  // namespace zarn::tools::command_form
