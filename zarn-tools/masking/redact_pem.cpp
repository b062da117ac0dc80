// The private-key begin markers that no complete block covered: the marker
// and the key data after it, line by line, until the text reads as prose.
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/text/regex.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::redact {
namespace {

using regex::Found;
using regex::Matcher;
using regex::Regex;

constexpr std::string_view kKeyMask = "[REDACTED PRIVATE KEY]";
constexpr std::size_t kScanLimit = 16384;

const Regex& header() {
  static const Regex re(R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)re", "valid regex");
  return re;
}

bool base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of separator characters starting at `pos`.
std::size_t separator_len(std::string_view line, std::size_t pos) {
  std::size_t i = pos;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"' || c == '\'' || c == '|' || c == ',' || c == '+' || c == '(' || c == ')' ||
        c == '[' || c == ']') {
      ++i;
      continue;
    }
    auto [cp, n] = text_norm::next_char(line, i);
    if (!text_norm::is_white_space(cp)) break;
    i += n;
  }
  return i - pos;
}

bool alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool alphanumeric(char32_t c) {
  if (alphabetic(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_alphanumeric(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    auto [c, n] = text_norm::next_char(line, i);
    if (c != 0xFFFD && alphanumeric(c)) return true;
    i += n;
  }
  return false;
}

bool prose_word(std::string_view word) {
  int letters = 0;
  for (std::size_t i = 0; i < word.size() && letters < 3;) {
    auto [c, n] = text_norm::next_char(word, i);
    if (c != 0xFFFD && alphabetic(c)) ++letters;
    i += n;
  }
  return letters >= 3;
}

// "data", "Please": lower-case ASCII letters, at most one capital first.
bool plain_word(std::string_view w) {
  if (w.size() < 2) return false;
  std::size_t i = (w[0] >= 'A' && w[0] <= 'Z') ? 1 : 0;
  for (; i < w.size(); ++i)
    if (w[i] < 'a' || w[i] > 'z') return false;
  return true;
}

bool preamble_line(std::string_view line) {
  auto rest = text_norm::trim_start(line);
  return rest.starts_with("Proc-Type:") || rest.starts_with("DEK-Info:");
}

// End of the line that starts at `pos`: a line feed, a carriage return, or
// a line break written as an escape ("\n", "\r" in JSON text).
std::size_t line_end(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') return i;
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) return i;
  }
  return text.size();
}

// What the scan needs to know of one line; it depends only on the line, so
// scans from several markers over the same lines compute it once.
struct LineInfo {
  std::size_t end;  // of the line, in the text
  bool preamble_text;
  std::optional<std::size_t> run_end;
  // Data by words: all words base64, with these counts.
  bool words_base64;
  std::size_t words, plain_words, total_length, words_end;
  bool empty, has_alnum;
  std::size_t prose;

  std::optional<std::size_t> data_by_words(bool previous_was_data) const {
    if (!words_base64 || total_length < 4) return std::nullopt;
    if (2 * plain_words < words || (words == 1 && previous_was_data)) return words_end;
    return std::nullopt;
  }
};

LineInfo line_info(std::string_view text, std::size_t pos) {
  LineInfo info{};
  info.end = line_end(text, pos);
  std::string_view line = text.substr(pos, info.end - pos);
  info.preamble_text = preamble_line(line);
  info.run_end = last_data_run_end(line);
  info.empty = line.empty();
  info.has_alnum = has_alphanumeric(line);
  std::string plain = unwrapped(line);
  info.words_base64 = true;
  for (const auto& w : line_words(plain)) {
    if (prose_word(w.text)) ++info.prose;
    std::string_view t = w.text;
    while (!t.empty() && (t.back() == '-' || t.back() == '.')) t.remove_suffix(1);
    if (t.empty()) continue;
    for (unsigned char c : t) info.words_base64 = info.words_base64 && base64_char(c);
    ++info.words;
    info.total_length += t.size();
    if (plain_word(t)) ++info.plain_words;
    info.words_end = w.offset + w.text.size();
  }
  return info;
}

using LineCache = std::unordered_map<std::size_t, LineInfo>;

// The scan after one marker: where the masked region ends.
std::size_t scan_after_marker(std::string_view text, std::size_t marker_end, LineCache& cache) {
  std::size_t last = marker_end, pos = marker_end;
  bool previous_was_data = true, pending_prose = false, first = true;
  while (true) {
    if (pos - marker_end > kScanLimit) return text.size();
    auto found = cache.find(pos);
    if (found == cache.end()) {
      // A single line running past the limit counts as reaching it, so one
      // huge line is never read again for each marker on it.
      std::size_t end = line_end(text, pos);
      if (end - marker_end > kScanLimit) return text.size();
      found = cache.emplace(pos, line_info(text, pos)).first;
    }
    const LineInfo& info = found->second;
    if (info.end - marker_end > kScanLimit) return text.size();
    bool preamble = first || info.preamble_text;
    if (info.run_end) {
      last = pos + *info.run_end;
      previous_was_data = true;
      pending_prose = false;
    } else if (auto words_end = info.data_by_words(previous_was_data)) {
      last = pos + *words_end;
      previous_was_data = true;
      pending_prose = false;
    } else if (info.empty || preamble || !info.has_alnum) {
      // Blank, punctuation and encryption-header lines change nothing.
    } else if (info.prose >= 2) {
      previous_was_data = false;
      if (pending_prose) return last;
      pending_prose = true;
    } else {
      previous_was_data = false;
      pending_prose = false;
    }
    std::size_t end = info.end;
    if (end >= text.size()) return last;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      pos = end + 2;
    else if (text[end] == '\\')
      pos = end + 2;
    else
      pos = end + 1;
    if (pos >= text.size()) return last;
    first = false;
  }
}

}  // namespace

std::optional<std::size_t> last_data_run_end(std::string_view line) {
  std::optional<std::size_t> end;
  for (std::size_t i = 0; i < line.size();) {
    if (!base64_char(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && base64_char(static_cast<unsigned char>(line[j]))) ++j;
    if (j - i >= 16) end = j;
    i = j;
  }
  if (!end) return std::nullopt;
  std::size_t e = *end;
  while (true) {
    std::size_t gap = separator_len(line, e);
    if (gap == 0 || e + gap >= line.size()) return e;
    std::size_t chunk = 0;
    while (e + gap + chunk < line.size() &&
           base64_char(static_cast<unsigned char>(line[e + gap + chunk])))
      ++chunk;
    if (chunk < 4) return e;
    e += gap + chunk;
  }
}

std::string unwrapped(std::string_view line) {
  std::string out(line);
  for (char& c : out) {
    switch (c) {
      case '"':
      case '\'':
      case '|':
      case ',':
      case '(':
      case ')':
      case '[':
      case ']':
      case '\\':
        c = ' ';
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<Word> line_words(std::string_view line) {
  std::size_t pos = line.size() - text_norm::trim_start(line).size();
  // A line number before the line: 1 to 6 digits and one mark.
  std::size_t digits = 0;
  while (pos + digits < line.size() && ascii_digit(line[pos + digits])) ++digits;
  if (digits >= 1 && digits <= 6 && pos + digits < line.size()) {
    char mark = line[pos + digits];
    if (mark == '\t' || mark == ')' || mark == '-' || mark == '.' || mark == ':' || mark == '|') {
      pos += digits + 1;
      pos = line.size() - text_norm::trim_start(line.substr(pos)).size();
    }
  }
  std::vector<Word> words;
  while (pos < line.size()) {
    auto [c, n] = text_norm::next_char(line, pos);
    if (text_norm::is_white_space(c)) {
      pos += n;
      continue;
    }
    std::size_t start = pos;
    while (pos < line.size()) {
      auto [c2, n2] = text_norm::next_char(line, pos);
      if (text_norm::is_white_space(c2)) break;
      pos += n2;
    }
    std::string_view w = line.substr(start, pos - start);
    if (w != "+") words.push_back({start, w});
  }
  if (!words.empty()) {
    std::string_view f = words.front().text;
    bool mark = f == "*" || f == "-" || f == "\xE2\x80\xA2";
    if (!mark && f.size() >= 2 && f.size() <= 7) {
      char last = f.back();
      bool all_digits = true;
      for (char c : f.substr(0, f.size() - 1)) all_digits = all_digits && ascii_digit(c);
      mark = all_digits && (last == ')' || last == '.' || last == ':');
    }
    if (mark) words.erase(words.begin());
  }
  return words;
}

std::optional<std::string> redact_unterminated_pem(std::string_view text) {
  if (text.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
  auto& m = Matcher::for_this_thread();
  std::optional<std::string> out;
  std::size_t last = 0, search = 0;
  LineCache cache;
  Found found;
  while ((found = m.find(header(), text, search)) == Found::Match) {
    std::size_t start = m.start(0), end = m.end(0);
    search = end;
    if (start < last) continue;
    if (!out) {
      out.emplace();
      out->reserve(text.size());
    }
    out->append(text.substr(last, start - last));
    out->append(kKeyMask);
    last = end;
    if (end == text.size()) continue;
    last = scan_after_marker(text, end, cache);
  }
  // A stopped search cannot rule out a further marker: what it had not
  // searched yet is masked.
  if (const std::size_t from = std::max(search, last);
      found == Found::Failed && from < text.size()) {
    if (!out) out.emplace();
    out->append(text.substr(last, from - last));
    out->append(kKeyMask);
    last = text.size();
  }
  if (!out) return std::nullopt;
  out->append(text.substr(last));
  return out;
}

}  // namespace zarn::tools::redact
