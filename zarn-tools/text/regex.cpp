/*
 * Compiles PCRE2 patterns and runs them over UTF-8 text under limits on steps and memory, so that
 * a search can give up instead of running on. A compiled pattern is kept apart from the match
 * state, which each thread holds once and reuses for its searches. A search leaves its group
 * offsets in that shared state, so they must be read before the next search on the same thread.
 * Callers get three outcomes, match, no match and failure, and replacement treats a failure as
 * something to cover up rather than as no match.
 */
#include "zarn-tools/text/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace zarn::tools::regex {
namespace {

// A search may take a few steps per byte it can reach (a long but ordinary
// value must still match) plus a fixed allowance; a pathological subject
// gives up within a fraction of a second.
constexpr uint64_t kMatchLimitBase = 5'000'000;
constexpr uint64_t kMatchStepsPerByte = 16;
// PCRE2 takes this limit in KiB, so it is 64 MiB; the JIT stack size below is in bytes.
constexpr uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

}  // namespace

// A pattern that does not compile ends the process, so a constructed Regex always has code to run.
// PCRE2_USE_OFFSET_LIMIT is needed because find() sets an offset limit, which pcre2_match refuses
// for patterns compiled without it.
Regex::Regex(std::string_view pattern, const char* what, uint32_t extra_options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT | extra_options,
      &error, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "%s: %s at %zu in %.*s\n", what, reinterpret_cast<char*>(message),
                 static_cast<std::size_t>(offset), static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
  }
  // Without JIT the interpreter still gives the same answers, only slower.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

// Room for 16 offset pairs: the whole match and groups 1 to 15. A missing JIT stack is tolerated,
// since PCRE2 then uses its small default one.
Matcher::Matcher()
    : data_(pcre2_match_data_create(16, nullptr)),
      context_(pcre2_match_context_create(nullptr)),
      jit_stack_(pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr)) {
  if (data_ == nullptr || context_ == nullptr) {
    std::fprintf(stderr, "out of memory for regex matching\n");
    std::abort();
  }
  pcre2_set_heap_limit(context_, kHeapLimitKib);
  if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

Matcher::~Matcher() {
  pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

Matcher& Matcher::for_this_thread() {
  thread_local Matcher matcher;
  return matcher;
}

Found Matcher::find(const Regex& re, std::string_view subject, std::size_t start,
                    std::size_t last_start) {
  if (start > subject.size()) return Found::NoMatch;
  // The context outlives the call, so the limit is set each time, or an earlier search's limit
  // would still apply.
  pcre2_set_offset_limit(context_, last_start == kNoLimit ? PCRE2_UNSET : last_start);
  // One million bytes searched from 0 get 5,000,000 + 16 * 1,000,000 = 21,000,000 steps.
  uint64_t limit = test_step_limit_ != 0
                       ? test_step_limit_
                       : kMatchLimitBase + kMatchStepsPerByte * (subject.size() - start);
  pcre2_set_match_limit(context_, static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX)));
  auto run = [&](uint32_t options) {
    return pcre2_match(re.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, options, data_, context_);
  };
  int rc = run(0);
  // The JIT's own stack is bounded; the interpreter keeps its backtracking
  // on the heap (under the heap limit), so deep but finite searches finish.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
  // A positive rc is one more than the highest group that was set, so later groups have no valid
  // offsets.
  pairs_ = rc > 0 ? rc : 0;
  if (rc >= 0) return Found::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return Found::NoMatch;
  return Found::Failed;
}

// Affects the calling thread's matcher alone; 0 brings back the computed limit.
StepLimitForTesting::StepLimitForTesting(uint32_t steps)
    : saved_(std::exchange(Matcher::for_this_thread().test_step_limit_, steps)) {}

StepLimitForTesting::~StepLimitForTesting() {
  Matcher::for_this_thread().test_step_limit_ = saved_;
}

std::size_t Matcher::start(int i) const { return pcre2_get_ovector_pointer(data_)[2 * i]; }
std::size_t Matcher::end(int i) const { return pcre2_get_ovector_pointer(data_)[2 * i + 1]; }
bool Matcher::group_set(int i) const { return i < pairs_ && start(i) != PCRE2_UNSET; }

std::string_view Matcher::group(std::string_view subject, int i) const {
  if (!group_set(i)) return {};
  return subject.substr(start(i), end(i) - start(i));
}

std::string replace_all(const Regex& re, std::string_view subject, std::string_view replacement) {
  Matcher& m = Matcher::for_this_thread();
  std::string out;
  std::size_t start = 0;
  std::size_t copied = 0;
  while (start <= subject.size()) {
    const Found found = m.find(re, subject, start);
    // The unsearched rest is dropped and one replacement stands for it, so text that could not be
    // checked never reaches the output.
    if (found == Found::Failed) {
      out.append(subject.substr(copied, start - copied));
      out.append(replacement);
      return out;
    }
    if (found == Found::NoMatch) break;
    const std::size_t begin = m.start(0), end = m.end(0);
    out.append(subject.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    if (end > begin) {
      start = end;
      continue;
    }
    // An empty match: step over one whole character so the scan moves on.
    if (end >= subject.size()) break;
    // UTF-8 continuation bytes look like 10xxxxxx, so from the C3 of C3 A9 this moves two bytes
    // and keeps the character whole. With x* and "-", "axb" becomes "-a--b-".
    std::size_t next = end + 1;
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
      ++next;
    out.append(subject.substr(end, next - end));
    copied = start = next;
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

Found search(const Regex& re, std::string_view subject) {
  return Matcher::for_this_thread().find(re, subject, 0);
}

}  // namespace zarn::tools::regex
