/*
 * Wraps PCRE2 so that an expression is compiled once and then used by many calls. The constructor
 * fills `Code` with the compiled expression and a match context carrying the match limit, and the
 * matching methods only read them. Each call creates its own `MatchData` for the offsets, which is
 * what lets threads share one `Pattern`. A match that fails or hits the limit is treated as no
 * match, not as an error.
 */
#include "app/agent/pattern.hpp"

// Must come before the header: it maps the unsuffixed PCRE2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace zarn::agent {
namespace {

// Holds the offsets of one match, sized for the pattern's groups. Not copyable, since two owners
// would free the same block.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Replaced texts come from model replies and service bodies: a hostile
// backtracking case must end, not hang a turn.
constexpr uint32_t kMatchLimit = 10'000'000;

}  // namespace

// Both free functions accept null, so a half-filled object is released correctly when the
// constructor throws.
struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Pattern::Pattern(std::string_view source, std::string_view what) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With these options `$` matches only at the very end, not before a final newline, and invalid
  // UTF-8 in a subject does not make the match fail.
  code_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                    &offset, nullptr);
  if (code_->code == nullptr) throw std::logic_error(std::string(what));
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  code_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code_->context, kMatchLimit);
}

// Defined here because `unique_ptr` needs the complete `Code` to delete it.
Pattern::~Pattern() = default;

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  MatchData md(code_->code);
  std::string out;
  std::size_t start = 0;
  std::size_t copied = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // `<=` lets an empty match at the very end count: `x*` over "ab" with "-" gives "-a-b-".
  while (start <= text.size()) {
    // The whole text is passed with an offset, not a substring, so `\b` and lookbehind still see
    // what precedes `start`.
    int rc = pcre2_match(code_->code, subject, text.size(), start, 0, md.data, code_->context);
    if (rc < 0) break;  // no further match (or a limit: keep the rest as it is)
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    std::size_t begin = ov[0], end = ov[1];
    out.append(text.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    if (end == begin) {
      // An empty match: step over one whole character so the scan moves on.
      if (end >= text.size()) break;
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(end, next - end));
      copied = next;
      start = next;
    } else {
      // An empty match may follow directly: `x*` over "xa" with "-" gives "--a-".
      start = end;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

bool Pattern::search(std::string_view text) const {
  MatchData md(code_->code);
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                     md.data, code_->context) >= 0;
}

bool Pattern::full_match(std::string_view text) const {
  MatchData md(code_->code);
  // Anchoring both ends makes the engine try other alternatives until one reaches the end: `a|ab`
  // matches "ab" in full.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.data, code_->context);
  return rc >= 0;
}

}  // namespace zarn::agent
