/*
 * Appends JSON to a buffer the caller owns, without clearing it first. Strings are made valid
 * UTF-8 before they are escaped, because the escaping step copies bytes from 0x80 up unchanged.
 * Free-form values are left to the JSON library's own dump.
 */
#include "app/llm/json_writer.hpp"

#include "zarn-tools/text/text.hpp"

namespace zarn::agent::llm_client::json_writer {
namespace {

// Copies plain stretches with one append each and stops only at characters that JSON requires to
// be escaped. For a"b it appends a, then \", then b.
void escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending plain run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because as a negative char a byte from 0x80 up would fail the 0x20 test and be
    // escaped as a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // The rest after the last escape. If the text ended with an escaped character, run equals
  // s.size() and this appends nothing.
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

void string(std::string& out, std::string_view text) {
  // Valid text is escaped straight from the input; the repaired copy is made only when it is
  // needed.
  if (tools::text::is_valid_utf8(text)) {
    escaped(out, text);
  } else {
    escaped(out, tools::text::from_utf8_lossy(text));
  }
}

void value(std::string& out, const json::Value& v) { out.append(json::dump(v)); }

}  // namespace zarn::agent::llm_client::json_writer
