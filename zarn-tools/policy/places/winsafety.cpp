/*
 * Splits a command line in stages that keep no shared state: separators cut it into parts, white
 * space cuts a part into words, and a word is reduced to a lower-case program name.
 */
#include "zarn-tools/policy/places/winsafety.hpp"

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::winsafety {

// Quote marks stay in the parts so that tokenize can still group by them. Blank parts are dropped,
// so "a && b" yields "a" and "b"; after an unclosed quote, separators no longer cut.
std::vector<Part> split_parts(std::string_view command) {
  std::vector<Part> parts;
  std::string buffer;
  bool in_double = false, in_single = false;
  auto end_part = [&] {
    std::string_view t = text_norm::trim(buffer);
    if (!t.empty()) parts.push_back({std::string(t)});
    buffer.clear();
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if ((c == '\n' || c == '&' || c == ';' || c == '|') && !in_double && !in_single) {
      end_part();
      continue;
    }
    buffer.push_back(c);
  }
  end_part();
  return parts;
}

// Quotes group but are removed: a"b c"d is the single word "ab cd".
std::vector<std::string> tokenize(std::string_view part) {
  std::vector<std::string> words;
  std::string buffer;
  // `started` lets a quoted empty word "" count as a word, which an empty buffer alone could not
  // show.
  bool in_double = false, in_single = false, started = false;
  for (std::size_t i = 0; i < part.size();) {
    auto [c, n] = text_norm::next_char(part, i);
    std::string_view raw = part.substr(i, n);
    i += n;
    if (c == '"' && !in_single) {
      in_double = !in_double;
      started = true;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
      started = true;
    } else if (!in_double && !in_single && text_norm::is_white_space(c)) {
      if (started) words.push_back(std::move(buffer));
      buffer.clear();
      started = false;
    } else {
      buffer.append(raw);
      started = true;
    }
  }
  if (started) words.push_back(std::move(buffer));
  return words;
}

// Lower-casing first lets ".EXE" match: "C:\Bin\CMD.EXE" gives "cmd". A word ending in a slash
// gives an empty name.
std::string norm_leader(std::string_view word) {
  std::string lower = text_norm::to_lower(word);
  std::size_t slash = lower.find_last_of("\\/");
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace zarn::tools::winsafety
