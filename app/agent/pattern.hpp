// Compiled regular expressions (PCRE2, UTF + UCP, JIT) for the prompt and
// error-text cleanups: Unicode \s \b \w, and no std::regex anywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zarn::agent {

// One compiled expression. Immutable after construction and safe to use from
// several threads at once (match data is per call).
class Pattern {
 public:
  // Throws std::logic_error with `what` when the expression does not compile:
  // every pattern of this program is a fixed text, so that is a programming
  // error, not an input error.
  Pattern(std::string_view source, std::string_view what);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every non-overlapping match, left to right, replaced by `replacement`
  // taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Whether the expression matches anywhere in the text.
  bool search(std::string_view text) const;
  // Whether the expression matches the whole text.
  bool full_match(std::string_view text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace zarn::agent
