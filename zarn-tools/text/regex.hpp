// PCRE2 (UTF, Unicode properties, JIT) behind a small RAII interface, with
// match limits so hostile text cannot make a search run away.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::tools::regex {

// A compiled constant pattern. Compiled for UTF-8 with Unicode \b \w \s \d;
// invalid UTF-8 in a subject never matches a pattern item but is not an
// error. A pattern that does not compile is a programming error: the process
// stops with `what` on standard error. `extra_options` adds PCRE2 compile
// options (such as PCRE2_DOLLAR_ENDONLY, so "$" never matches before a
// final line feed).
class Regex {
 public:
  Regex(std::string_view pattern, const char* what, uint32_t extra_options = 0);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_;
};

enum class Found { Match, NoMatch, Failed };

// Working state of searches: match data, match context and JIT stack. Not
// shared between threads; `for_this_thread` hands each thread its own.
class Matcher {
 public:
  Matcher();
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  static Matcher& for_this_thread();

  // Leftmost match starting at or after `start` and, when `last_start` is
  // given, no later than it (the match itself may run past it). `Failed`
  // means a limit was hit: the outcome is unknown, not "no match".
  Found find(const Regex& re, std::string_view subject, std::size_t start,
             std::size_t last_start = kNoLimit);

  // Offsets of group `i` of the last match (group 0: the whole match).
  std::size_t start(int i) const;
  std::size_t end(int i) const;
  bool group_set(int i) const;
  std::string_view group(std::string_view subject, int i) const;

  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

 private:
  friend class StepLimitForTesting;

  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
  int pairs_ = 0;                 // ovector pairs the last match set
  uint32_t test_step_limit_ = 0;  // 0: the limit grows with the subject
};

// While it lives, this thread's searches stop after `steps` match steps, so
// a test can make a search stop on ordinary text. Not for production code.
class StepLimitForTesting {
 public:
  explicit StepLimitForTesting(uint32_t steps);
  ~StepLimitForTesting();
  StepLimitForTesting(const StepLimitForTesting&) = delete;
  StepLimitForTesting& operator=(const StepLimitForTesting&) = delete;

 private:
  uint32_t saved_;
};

// Every non-overlapping match, left to right, replaced by `replacement` taken
// literally. A search that stops at a limit cannot tell whether more matches
// follow: the whole rest of the text from where that search began becomes
// one `replacement`, so nothing the pattern could have matched stays as it
// was (the callers mask or strip; losing text is the safe side).
std::string replace_all(const Regex& re, std::string_view subject, std::string_view replacement);
// Whether the expression matches anywhere in the subject. `Failed` (a limit
// was hit) is neither yes nor no: the caller picks the safe reading.
Found search(const Regex& re, std::string_view subject);

}  // namespace zarn::tools::regex
