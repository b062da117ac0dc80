#include "zarn-tools/policy/line/embedded.hpp"

#include <algorithm>
#include <cctype>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::embedded {

std::vector<std::string> string_literals(std::string_view code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    std::string literal;
    std::size_t j = i + 1;
    for (; j < code.size() && code[j] != q; ++j) {
      if (code[j] == '\\' && j + 1 < code.size()) {
        const char e = code[++j];
        literal += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      literal += code[j];
    }
    if (j >= code.size()) break;
    if (!literal.empty()) out.push_back(std::move(literal));
    i = j;
  }
  return out;
}

std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source) {
  const std::string low = text_norm::to_lower(source);
  std::vector<std::string> scripts;
  constexpr std::string_view kVerb = "do shell script";
  for (std::size_t at = low.find(kVerb); at != std::string::npos; at = low.find(kVerb, at + 1)) {
    std::size_t p = at + kVerb.size();
    while (p < source.size() && (source[p] == ' ' || source[p] == '\t')) ++p;
    if (p >= source.size() || source[p] != '"') return std::nullopt;
    std::string script;
    bool closed = false;
    for (++p; p < source.size(); ++p) {
      char c = source[p];
      if (c == '"') {
        closed = true;
        ++p;
        break;
      }
      if (c == '\\' && p + 1 < source.size()) {
        char e = source[++p];
        script += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        continue;
      }
      script += c;
    }
    if (!closed) return std::nullopt;
    while (p < source.size() && (source[p] == ' ' || source[p] == '\t')) ++p;
    if (p < source.size() && source[p] == '&') return std::nullopt;
    scripts.push_back(std::move(script));
  }
  return scripts;
}

std::vector<std::string> sed_commands(std::string_view script, bool& runs_input) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  const std::size_t n = script.size();
  auto skip_space = [&] {
    while (i < n && (script[i] == ' ' || script[i] == '\t')) ++i;
  };
  // The text up to an unescaped `delim`; i ends after it. False when the
  // script ends first.
  auto delimited = [&](char delim, std::string* out) {
    for (; i < n; ++i) {
      if (script[i] == '\\' && i + 1 < n) {
        if (out != nullptr)
          *out += script[i + 1] == delim ? std::string(1, delim) : script.substr(i, 2);
        ++i;
        continue;
      }
      if (script[i] == delim) {
        ++i;
        return true;
      }
      if (out != nullptr) *out += script[i];
    }
    return false;
  };
  auto rest_of_line = [&] {
    const std::size_t end = std::min(script.find('\n', i), n);
    std::string text(script.substr(i, end - i));
    i = end;
    return text;
  };
  // sed opens the file a w command names for writing (emptying it) before
  // it reads a line: read as the shell line that does the same.
  auto writes_file = [&] {
    skip_space();
    const std::string file = rest_of_line();
    if (file.empty()) return;
    std::string quoted = ": >'";
    for (char ch : file) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    lines.push_back(quoted + "'");
  };
  while (i < n) {
    skip_space();
    // Addresses: numbers, $, first~step, /regex/ or \cregexc, "," and "!".
    while (i < n) {
      const char c = script[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '!' || c == ' ' ||
          c == '\t' || c == '+') {
        ++i;
      } else if (c == '/' || (c == '\\' && i + 1 < n)) {
        const char delim = c == '/' ? '/' : script[i + 1];
        i += c == '/' ? 1 : 2;
        if (!delimited(delim, nullptr)) return lines;
        while (i < n && (script[i] == 'I' || script[i] == 'M')) ++i;
      } else {
        break;
      }
    }
    if (i >= n) break;
    const char command = script[i++];
    switch (command) {
      case 's': {
        if (i >= n) return lines;
        const char delim = script[i++];
        std::string replacement;
        if (!delimited(delim, nullptr) || !delimited(delim, &replacement)) return lines;
        const std::size_t flags = i;
        std::size_t flags_end = n;
        while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          // The w flag's file name runs to the end of the line.
          if (script[i] == 'w') {
            flags_end = i++;
            writes_file();
            break;
          }
          ++i;
        }
        flags_end = std::min(flags_end, i);
        if (script.substr(flags, flags_end - flags).contains('e')) {
          runs_input = true;
          lines.push_back(std::move(replacement));
        }
        break;
      }
      case 'y': {
        if (i >= n) return lines;
        const char delim = script[i++];
        if (!delimited(delim, nullptr) || !delimited(delim, nullptr)) return lines;
        break;
      }
      case 'e': {
        skip_space();
        std::string line = rest_of_line();
        if (line.find_first_not_of(" \t;}") == std::string::npos)
          runs_input = true;
        else
          lines.push_back(std::move(line));
        break;
      }
      // Text, file names and comments run to the end of the line.
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
        rest_of_line();
        break;
      case 'w':
      case 'W':
        writes_file();
        break;
      // Labels run to ";" or the end of the line.
      case ':':
      case 'b':
      case 't':
      case 'T':
        while (i < n && script[i] != ';' && script[i] != '\n') ++i;
        break;
      default:
        break;
    }
    skip_space();
    while (i < n && (script[i] == ';' || script[i] == '\n' || script[i] == '}' || script[i] == '{'))
      ++i;
  }
  return lines;
}

std::vector<std::string_view> table_commands(std::string_view table, std::size_t schedule_fields) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = text_norm::trim(table.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with("#")) continue;
    // "@reboot cmd", or the schedule's fields, then the command.
    std::size_t fields = schedule_fields == 0 ? 0 : line.starts_with("@") ? 1 : schedule_fields;
    std::size_t pos = 0;
    for (; fields > 0 && pos < line.size(); --fields) {
      pos = line.find_first_of(" \t", pos);
      if (pos == std::string_view::npos) pos = line.size();
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    }
    if (fields == 0 && pos < line.size()) out.push_back(line.substr(pos));
  }
  return out;
}

std::vector<std::string> keyword_commands(std::string_view code, std::string_view call) {
  std::vector<std::string> out;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  auto starts_at = [&](std::size_t at) {
    if (at + call.size() > code.size() || (at > 0 && name_char(code[at - 1]))) return false;
    for (std::size_t k = 0; k < call.size(); ++k)
      if (lower(code[at + k]) != call[k]) return false;
    return true;
  };
  const std::size_t n = code.size();
  for (std::size_t at = 0; at < n; ++at) {
    if (!starts_at(at)) continue;
    std::size_t p = at + call.size();
    std::string line;
    bool in_command = false;
    auto flush = [&] {
      if (in_command && !line.empty()) out.push_back(line);
      line.clear();
    };
    while (p < n) {
      while (p < n && std::isspace(static_cast<unsigned char>(code[p])) != 0) ++p;
      if (p >= n || code[p] == ')') break;
      const std::size_t start = p;
      if (code[p] == '"') {
        for (++p; p < n && code[p] != '"'; ++p)
          if (code[p] == '\\') ++p;
        p = std::min(p + 1, n);
      } else {
        while (p < n && std::isspace(static_cast<unsigned char>(code[p])) == 0 && code[p] != ')')
          ++p;
      }
      const std::string_view word = code.substr(start, p - start);
      const bool keyword = std::all_of(word.begin(), word.end(),
                                       [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
      if (keyword) {
        flush();
        in_command = word == "COMMAND";
        continue;
      }
      if (in_command) {
        if (!line.empty()) line += ' ';
        line += word;
      }
    }
    flush();
    at = p;
  }
  return out;
}

std::string printf_escapes(std::string_view text, bool tabs) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (text[i + 1] == 'n' || (tabs && text[i + 1] == 't'))) {
      out += text[i + 1] == 'n' ? '\n' : '\t';
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace zarn::tools::embedded
