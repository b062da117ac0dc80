// The one reading of a shell line's structure: the text is parsed by
// tree-sitter's bash grammar, and the syntax tree is handed to the walk as
// the words, operators and redirections of its commands, in text order.
// Quotes, substitutions, here-documents, arrays and arithmetic are the
// grammar's to know; nothing here cuts text by hand.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::shell_syntax {

using shell_policy::ShellToken;

// Whether the grammar this build carries is one the runtime reads.
bool grammar_accepted();

// A parsed text. The text must outlive the tree.
//
// Where the grammar misreads valid shell (a lone "~" or "/" in a test,
// "<>", "3<<<", a brace list where a command starts, "} fi"), the structure
// comes from a copy in which those few characters are spelled so that it
// reads them, every byte in its place: the words' texts are always read
// from the line as written. zsh's =(...) is read as <(...) the same way,
// and the line counts as one the grammar could not read as written.
class Tree {
 public:
  explicit Tree(std::string_view text);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Whether the text was read at all: not when reading it ran the
  // judgement's work budget out. root() is only for a text that was.
  bool parsed() const { return tree_ != nullptr; }
  TSNode root() const;
  // The grammar read all of it: no part it had to skip or make up.
  bool whole() const;
  // Read whole only with zsh's constructs spelled as bash's.
  bool zsh() const { return zsh_; }

 private:
  std::string spelled_;
  TSTree* tree_ = nullptr;
  bool zsh_ = false;
};

// Where the token reader hands what it finds inside words.
class Reader {
 public:
  virtual ~Reader() = default;
  // Code the shell runs to build a word (a command or process
  // substitution), `depth` levels deep: its statements, in `source`.
  virtual void nested(std::string_view source, TSNode statements, unsigned depth) = 0;
  // A part the grammar could not read (it skipped it or had to make up an
  // end for it): the text as written.
  virtual void unreadable(std::string_view text) = 0;
  // Structure nested deeper than it is followed.
  virtual void too_deep(std::string_view text) = 0;
};

// The words, operators and redirections of the statements under `node` (a
// program, or the inside of a substitution), in text order, with the
// separators the shell sees between them. Keywords are words ("{", "do",
// "then"); ";", "&", "|", "&&", "||", ";;", "(", ")" and "\n" are operators.
// Substitutions are handed to `reader` at `depth` + 1. Costs in proportion
// to the nodes it visits; structure nested more than `max_nesting` deep is
// handed on as too deep.
std::vector<ShellToken> tokens(std::string_view source, TSNode node, Reader& reader, unsigned depth,
                               unsigned max_nesting);

// $'...' as bash and zsh decode it, from the text between the quotes.
std::string ansi_c_text(std::string_view inner);

}  // namespace zarn::tools::shell_syntax
