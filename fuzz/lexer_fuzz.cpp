// The shell grammar's reading, the auto-run test's token list and their
// neighbours read hostile command text: no input may crash them, every
// substitution handed on lies inside the text, and normalising must remove
// every invisible character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/lexer.hpp"
#include "zarn-tools/policy/line/syntax.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace {

// Stands in for the real consumer of substitutions. Nodes carry byte offsets, so they only make
// sense against the whole text: a shorter source, an end past it or a start after the end aborts.
struct Inside : zarn::tools::shell_syntax::Reader {
  std::size_t size;
  explicit Inside(std::size_t n) : size(n) {}
  void nested(std::string_view source, TSNode n, unsigned) override {
    if (source.size() != size || ts_node_end_byte(n) > size ||
        ts_node_start_byte(n) > ts_node_end_byte(n))
      std::abort();
  }
  void unreadable(std::string_view) override {}
  void too_deep(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::tools;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    const shell_syntax::Tree tree(text);
    Inside inside(size);
    // A token marked as a redirection must also carry its redirect details.
    for (const auto& t : shell_syntax::tokens(text, tree.root(), inside, 0, 200))
      if (t.kind == shell_policy::ShellToken::Kind::Redir && !t.redirect) std::abort();
  }
  command_walk::walk(text);
  for (bool windows : {false, true}) {
    // A refused line is fine, but one that lexes must give at least one command, even for empty
    // input.
    if (auto toks = shell_policy::lex(text, windows)) {
      auto commands = shell_policy::group(*toks);
      if (commands.empty()) std::abort();
      shell_policy::program_names(commands,
                                  windows ? shell_policy::Os::Windows : shell_policy::Os::MacOs);
    }
  }
  // Tests a bare prefix, so "sudoku" gets through as well as "sudo ls".
  if (text_norm::trim_start(text).starts_with("sudo")) shell_policy::strip_sudo(text);
  shell_policy::strip_allowed_redirects(text, shell_policy::Os::MacOs);
  shell_policy::strip_allowed_redirects(text, shell_policy::Os::Windows);
  // An expanded loop holds 1 to 12 entries; an empty one must come back as no expansion.
  if (auto loop = shell_policy::expand_for_loop(text))
    if (loop->empty() || loop->size() > 12) std::abort();
  shell_policy::credential_like(text);
  std::string plain = text_norm::normalise(text);
  if (text_norm::has_invisible(plain)) std::abort();
  // Normalising twice must equal normalising once, so callers may pass on text that was already
  // normalised.
  if (text_norm::normalise(plain) != plain) std::abort();
  return 0;
}
