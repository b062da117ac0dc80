// Masks secrets (tokens, keys, passwords, connection strings) in any text
// before it is stored or shown. Pure: rules compiled once, no other state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::redact {

// The masked text, or nothing when no rule changed anything: the caller keeps
// its input as it is, byte for byte and uncopied.
std::optional<std::string> redact_if_needed(std::string_view text);

// The masked text; a copy of the input when nothing matched.
std::string redact_secrets(std::string_view text);

// Masking repeats its pass over the rules until nothing changes (a mask can
// complete a match of an earlier rule), at most this many times.
inline constexpr int kMaxPasses = 16;

// redact_if_needed, also telling how many passes ran: below kMaxPasses the
// result is final (masking it again changes nothing).
std::optional<std::string> redact_if_needed(std::string_view text, int& passes);

// The same masking, but every rule searches the whole text instead of only
// around the literal words its matches must contain. Slow; tests and the fuzz
// target compare the two to prove the shortcut never changes a result.
std::optional<std::string> redact_if_needed_exhaustive(std::string_view text);

// Private-key begin markers that the complete-block rule left (a key cut
// short, or inside JSON with escaped line breaks), each with the key data
// that follows it. Nothing when no marker occurs.
std::optional<std::string> redact_unterminated_pem(std::string_view text);

// Byte offset in `line` where its base64 key data ends, or nothing when the
// line holds no run of 16 base64 characters.
std::optional<std::size_t> last_data_run_end(std::string_view line);

// `line` with each wrapping character (quotes, brackets, "|", ",",
// backslash) replaced by a blank; byte offsets of the rest are unchanged.
std::string unwrapped(std::string_view line);

struct Word {
  std::size_t offset;     // byte offset in the line given to line_words
  std::string_view text;  // a view into that line
};

// The white-space separated words of `line` without a leading line number,
// list bullet or enumeration mark, and without lone "+" words.
std::vector<Word> line_words(std::string_view line);

}  // namespace zarn::tools::redact
