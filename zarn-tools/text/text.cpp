/*
 * Cuts, checks, repairs and splits UTF-8 held as plain bytes. Validation and repair both walk the
 * text through valid_sequence, so they agree on what is invalid; the cutting and counting helpers
 * only look for bytes that start a character and do not validate. Helpers that return views point
 * into the caller's text, which must outlive them, while the others build new strings.
 */
#include "zarn-tools/text/text.hpp"

namespace zarn::tools::text {
namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of
// the maximal invalid subpart to replace there.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a lead-dependent range: raising lo after E0 or F0 rejects overlong
  // forms, and lowering hi after F4 rejects code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  // k counts accepted bytes, the lead included. For E2 82 'z' it stops at 2, so the caller skips
  // two bytes and reads 'z' afresh.
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (t < l || t > h) break;
  }
  if (k > need) return need + 1;
  bad = k;  // the lead and the continuation bytes that still fitted
  return 0;
}

}  // namespace

std::string_view truncate_at_char_boundary(BorrowedText borrowed, std::size_t max_bytes) {
  const std::string_view text = borrowed;
  if (max_bytes >= text.size()) return text;
  // text[pos] is the first byte left out, in range because of the check above; a cut is allowed
  // only where that byte starts a character.
  for (std::size_t pos = max_bytes; pos >= 1; --pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xc0) != 0x80) return text.substr(0, pos);
  }
  return text.substr(0, 0);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(BorrowedText borrowed, std::size_t chars) {
  const std::string_view text = borrowed;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // Stopping at the start of the next character, not after counting the last one, keeps all
      // continuation bytes of the last character wanted.
      if (seen == chars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, run_start = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      i += n;
      continue;
    }
    // Valid bytes are copied as one run when an invalid part ends it; run_start then moves past
    // that part so its bytes never reach the output.
    out.append(bytes.substr(run_start, i - run_start));
    out += "\xEF\xBF\xBD";
    i += bad;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<HeaderField> header_field(std::string_view line) {
  // Only the first colon separates, so a value such as a URL keeps its own colons.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{ascii_lower(trim_blanks(line.substr(0, colon))),
                     std::string(trim_blanks(line.substr(colon + 1)))};
}

std::vector<std::string_view> split_lines(BorrowedText borrowed) {
  const std::string_view text = borrowed;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    // Reached only for lines that ended in "\n", which is why a "\r" at the very end of the text
    // survives.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace zarn::tools::text
