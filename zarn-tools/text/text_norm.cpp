/*
 * Prepares text for comparison by removing invisible characters, mapping look-alikes to ASCII,
 * trimming and lower-casing. Normalising, the invisible check and both trims decode through
 * next_char, so they treat malformed bytes alike: as U+FFFD, which is neither invisible nor white
 * space. Lower-casing instead hands the whole text to ICU unless it is pure ASCII. The trims
 * return views into the caller's text; normalise and to_lower return new strings.
 */
#include "zarn-tools/text/text_norm.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace zarn::tools::text_norm {
namespace {

bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// The ASCII character a look-alike stands for, or 0.
char look_alike(char32_t c) {
  // Many-to-one by design: U+2014 and U+2212 both give '-', and the no-break space U+00A0 gives '
  // '. A result of 0 tells normalise to keep the character.
  if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE63 || c == 0xFF0D) return '-';
  if (c == 0x0085 || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
      c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return ' ';
  if (c >= 0x2018 && c <= 0x201B) return '\'';
  if (c >= 0x201C && c <= 0x201E) return '"';
  return 0;
}

bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

Utf8Char next_char(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  const int32_t len = static_cast<int32_t>(text.size());
  UChar32 c;
  // The macro moves i past the character or the invalid part, at least one byte when pos is inside
  // the text, so i - pos is the length. Callers must keep pos below text.size().
  U8_NEXT_OR_FFFD(s, i, len, c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

void append_utf8(std::string& out, char32_t c) {
  // The number of bytes follows the size of the code point, six bits to each continuation byte:
  // U+20AC takes the three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_char(text, i);
    i += n;
    // Must come before the look-alike test and after i has advanced, or the loop would stay on the
    // same character.
    if (invisible(c)) continue;
    if (char a = look_alike(c)) {
      out.push_back(a);
    } else if (c == 0xFFFD) {
      // Also for an invalid sequence: passing its bytes through could let
      // the removal of an invisible join two halves into a new one.
      out.append("\xEF\xBF\xBD");
    } else {
      // Copies the original bytes instead of encoding c again; i has already moved, hence i - n.
      out.append(text.substr(i - n, n));
    }
  }
  return out;
}

bool has_invisible(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_char(text, i);
    if (c != 0xFFFD && invisible(c)) return true;
    i += n;
  }
  return false;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(text::BorrowedText borrowed) {
  std::string_view text = borrowed;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = next_char(text, i);
    if (!is_white_space(c)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(text::BorrowedText borrowed) {
  std::string_view text = borrowed;
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Stops after four bytes, the longest UTF-8 character, so a long run of stray continuation
    // bytes is not scanned back to its start.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, n] = next_char(text, start);
    // The decoded character must reach exactly to end. For a space followed by a stray 80, the
    // step back lands on the space, but its length 1 falls short of end, so nothing is trimmed.
    if (start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(text::BorrowedText text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  std::string out(text);
  if (all_ascii(text)) {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return out;
  // Lower-casing can lengthen text: U+0130 takes two bytes and becomes "i" plus a combining dot,
  // three bytes.
  out.resize(text.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    // On overflow ICU still reports the full length needed, so the second attempt has room. An
    // exact fit without a terminating zero is only a warning, which U_FAILURE does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Any failure gives the text back unchanged instead of a partial result.
  return std::string(text);
}

}  // namespace zarn::tools::text_norm
