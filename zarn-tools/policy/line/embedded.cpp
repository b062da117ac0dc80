/*
 * Finds shell commands written inside other languages and formats, such as awk, make, sed,
 * property lists, unit files and schedule tables, and returns them as text without running
 * anything. The public functions are independent scanners that track just enough syntax to tell
 * strings, comments and options from commands. Where a command cannot be read from the text,
 * awk_commands sets unknown and apple_shell_scripts returns nothing at all, while sed_commands
 * sets runs_input when sed would execute its own input. Those two flags are raised but never
 * cleared, so the caller must start them at false.
 */
#include "zarn-tools/policy/line/embedded.hpp"

#include <algorithm>
#include <cctype>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::embedded {

namespace {

// The cast matters because isalnum is undefined for a negative char. A digit counts at any
// position here.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Perl's quote operators q, qq and qx at `i`: where the quoted text starts
// and the delimiter that closes it (its pair for a bracket).
std::optional<std::pair<std::size_t, char>> perl_quote(std::string_view code, std::size_t i) {
  // A q that ends a longer name, as in "freq", or that names a variable, as in "$q", is no
  // operator.
  if (code[i] != 'q' || (i > 0 && (name_char(code[i - 1]) || code[i - 1] == '$' ||
                                   code[i - 1] == '@' || code[i - 1] == '%')))
    return std::nullopt;
  std::size_t k = i + 1;
  if (k < code.size() && (code[k] == 'q' || code[k] == 'x')) ++k;
  while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
  if (k >= code.size()) return std::nullopt;
  const char open = code[k];
  // These characters after q mean it is a plain word: "q => 1" is a hash key and "q)" ends an
  // argument.
  if (name_char(open) || std::isspace(static_cast<unsigned char>(open)) != 0 ||
      std::string_view("=,;)}]>#").contains(open))
    return std::nullopt;
  const char close = open == '('   ? ')'
                     : open == '{' ? '}'
                     : open == '[' ? ']'
                     : open == '<' ? '>'
                                   : open;
  // The index is one past the opening delimiter, and string_literals relies on that to read the
  // delimiter back from the position before it.
  return std::pair{k + 1, close};
}

// The line of `text` that starts at `at`, joined with the lines a backslash
// at its end continues it onto (each piece trimmed first when `trim`, as a
// unit file's are); `at` moves past it.
std::string logical_line(std::string_view text, std::size_t& at, bool trim) {
  std::string line;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(at, end - at);
    // Trimming comes before the backslash test, so blanks after a final backslash do not stop the
    // continuation.
    if (trim) piece = text_norm::trim(piece);
    // After a last line without a newline this is one past the end of text, so callers must loop
    // on at < size and not on equality.
    at = end + 1;
    if (!piece.ends_with("\\")) {
      line += piece;
      break;
    }
    line += piece.substr(0, piece.size() - 1);
    // The space stands in for the backslash and newline, so words on the two lines do not run
    // together.
    line += ' ';
  }
  return line;
}

}  // namespace

// Perl's quoted text is returned raw, backslashes included, while text in ordinary quotes has \n
// and \t decoded and the backslash dropped from other escapes. Empty literals are left out. A
// literal that never closes ends the scan, and the ones found before it are still returned.
std::vector<std::string> string_literals(std::string_view code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (auto quote = perl_quote(code, i)) {
      const auto [start, close] = *quote;
      const char open = code[start - 1];
      // Brackets nest: in q{a{b}c} the level goes 1, 2, 1, 0 and the text is a{b}c. When the
      // delimiter closes itself, as in q|a|, the first unescaped one ends the text.
      int level = 1;
      std::size_t j = start;
      for (; j < code.size(); ++j) {
        if (code[j] == '\\') {
          ++j;
          continue;
        }
        if (code[j] == close && open != close && --level == 0) break;
        if (code[j] == close && open == close) break;
        if (code[j] == open && open != close) ++level;
      }
      // A trailing backslash can push j one past the end, so the test is >= and not ==.
      if (j >= code.size()) break;
      if (j > start) out.emplace_back(code.substr(start, j - start));
      // Rests on the closing delimiter so the loop's own step passes it. Otherwise a closing quote
      // character would be taken for the start of a new literal.
      i = j;
      continue;
    }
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

// With the verb "spawn", the line "spawn -noecho ssh host" gives "ssh host". The verb must be the
// whole first word of a piece, so "spawned x" does not match.
std::vector<std::string> verb_commands(std::string_view code,
                                       std::span<const std::string_view> verbs) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < code.size()) {
    // A command ends at a line's end, ";" or the "]" of a [...] call, and
    // one starts after "[" or "{" (a body).
    std::size_t end = code.find_first_of("\n;[]{}", at);
    if (end == std::string_view::npos) end = code.size();
    std::string_view command = text_norm::trim(code.substr(at, end - at));
    at = end + 1;
    // The min turns "no blank found" into the full length, so a verb without arguments leaves an
    // empty command, which is dropped below.
    const std::size_t blank = std::min(command.find_first_of(" \t"), command.size());
    if (std::find(verbs.begin(), verbs.end(), command.substr(0, blank)) == verbs.end()) continue;
    command = text_norm::trim(command.substr(blank));
    // Its own options (spawn -noecho, exec -ignorestderr --).
    while (command.starts_with("-")) {
      // Only a "--" standing as its own word ends the options. What follows it is kept even when
      // it starts with a dash.
      const bool last = command.starts_with("--") &&
                        (command.size() == 2 || command[2] == ' ' || command[2] == '\t');
      const std::size_t next = std::min(command.find_first_of(" \t"), command.size());
      command = text_norm::trim(command.substr(next));
      if (last) break;
    }
    if (!command.empty()) out.emplace_back(command);
  }
  return out;
}

// Three forms run a command: system("cmd"), "cmd" | getline and print | "cmd". Each is reported
// only when the command is one whole string literal. If it is built from variables or joined
// strings, unknown is set instead and the scan goes on, so the list may hold the other commands
// beside a raised flag.
std::vector<std::string> awk_commands(std::string_view program, bool& unknown) {
  std::vector<std::string> out;
  const std::size_t n = program.size();
  // The end of the string that starts at `at` (its closing quote), or n.
  auto string_end = [&](std::size_t at) {
    std::size_t k = at + 1;
    while (k < n && program[k] != '"') k += program[k] == '\\' ? 2 : 1;
    // An escape at the very end steps two and can overshoot, so the result is held to n.
    return std::min(k, n);
  };
  // Both arguments are the positions of the quotes themselves, and neither quote is part of the
  // result.
  auto decoded = [&](std::size_t open, std::size_t close) {
    std::string text;
    for (std::size_t k = open + 1; k < close; ++k) {
      if (program[k] == '\\' && k + 1 < close) {
        const char e = program[++k];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      text += program[k];
    }
    return text;
  };
  auto last_meaningful = [&](std::size_t before) -> char {
    while (before > 0 && (program[before - 1] == ' ' || program[before - 1] == '\t')) --before;
    // The start of the program reads as a newline, so a slash there opens a regular expression as
    // it would on a fresh line.
    return before == 0 ? '\n' : program[before - 1];
  };
  auto skip_blanks = [&](std::size_t at) {
    while (at < n && (program[at] == ' ' || program[at] == '\t')) ++at;
    return at;
  };
  // A command ends its expression here: the statement goes on no further.
  auto ends_here = [&](std::size_t at) {
    // Anything else after the string is joined to it: in print | "sh " x the literal is only part
    // of the command, so it must not be reported as the whole.
    at = skip_blanks(at);
    return at >= n || std::string_view(";}\n)").contains(program[at]) ||
           program.substr(at).starts_with(">") || program.substr(at).starts_with("&&") ||
           program.substr(at).starts_with("||");
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = program[i];
    if (c == '"') {
      // Strings are passed over whole, so a pipe or the word system inside printed text is not
      // taken for code.
      i = string_end(i);
      continue;
    }
    // A regular expression, where an operand starts: /a|b/ is no pipe.
    if (c == '/' && std::string_view("(,!~{;&|\n").contains(last_meaningful(i))) {
      // A line's end stops the search as well, so a slash that opens no expression hides no more
      // than the rest of its line.
      std::size_t k = i + 1;
      while (k < n && program[k] != '/' && program[k] != '\n') k += program[k] == '\\' ? 2 : 1;
      i = std::min(k, n);
      continue;
    }
    if (c == '#') {
      while (i < n && program[i] != '\n') ++i;
      continue;
    }
    // The character before must not belong to a name, which keeps "mysystem(" out. A longer name
    // such as "systems(" fails at the parenthesis test below.
    if (program.substr(i).starts_with("system") && (i == 0 || !name_char(program[i - 1]))) {
      std::size_t open = skip_blanks(i + 6);
      if (open >= n || program[open] != '(') continue;
      const std::size_t arg = skip_blanks(open + 1);
      if (arg < n && program[arg] == '"') {
        const std::size_t close = string_end(arg);
        if (close < n && program[skip_blanks(close + 1)] == ')') {
          out.push_back(decoded(arg, close));
          i = close;
          continue;
        }
      }
      unknown = true;
      // Goes on just inside the parenthesis, so the arguments are still scanned for pipes and
      // nested calls.
      i = open;
      continue;
    }
    // Both halves of "||" are passed over, the first by looking ahead and the second by looking
    // back.
    if (c != '|' || (i + 1 < n && program[i + 1] == '|') || (i > 0 && program[i - 1] == '|'))
      continue;
    // "|&" also opens a pipe to a command, so its "&" is stepped over before the right side is
    // read.
    std::size_t right = skip_blanks(i + 1 + (i + 1 < n && program[i + 1] == '&' ? 1 : 0));
    if (program.substr(right).starts_with("getline")) {
      // "cmd" | getline: the string just before the pipe, not joined to more.
      std::size_t end = i;
      while (end > 0 && (program[end - 1] == ' ' || program[end - 1] == '\t')) --end;
      if (end > 0 && program[end - 1] == '"') {
        // The forward scan has already passed this string, so its opening quote is searched for
        // backwards, skipping quotes that follow a backslash.
        std::size_t open = end - 1;
        while (open > 0) {
          --open;
          if (program[open] == '"' && (open == 0 || program[open - 1] != '\\')) break;
        }
        const char before = last_meaningful(open);
        // A name, a string or a closing parenthesis before the literal means it is joined to
        // something: x "date" | getline runs more than "date", so it counts as unknown.
        if (program[open] == '"' && !name_char(before) && before != '"' && before != ')') {
          out.push_back(decoded(open, end - 1));
          continue;
        }
      }
      unknown = true;
      continue;
    }
    // print ... | "cmd"
    if (right < n && program[right] == '"') {
      const std::size_t close = string_end(right);
      if (close < n && ends_here(close + 1)) {
        out.push_back(decoded(right, close));
        i = close;
        continue;
      }
    }
    // Reached when the right side is no complete literal, as in print | cmd, where the command is
    // known only when awk runs.
    unknown = true;
  }
  return out;
}

// The recipe line "\t@echo $$HOME $(CC)" gives "echo $HOME ${CC}". Commands from $(shell ...) get
// entries of their own, placed before the line that holds them, because the line is added only
// once it has been expanded.
std::vector<std::string> make_recipes(std::string_view makefile) {
  std::vector<std::string> out;
  // make's own expansions: "$$" is a dollar sign for the shell, $(NAME) a
  // make variable (read as the shell's ${NAME}), $(shell cmd) a command
  // make runs itself.
  // $(shell ...) inside $(shell ...) is followed this deep; deeper text is
  // kept as it stands, so a line's cost stays linear in its length.
  constexpr int kMaxShellDepth = 4;
  // A lambda has no name to call itself by, so it receives itself as the first argument.
  auto shell_text = [&](auto&& self, std::string_view text, int depth) -> std::string {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '$' || i + 1 >= text.size()) {
        line += text[i];
        continue;
      }
      const char next = text[i + 1];
      if (next == '$') {
        line += '$';
        ++i;
        continue;
      }
      if (next != '(' && next != '{') {
        // Variables such as "$@" and "$<" stay as they are: the dollar sign is copied here and the
        // next turn copies the character after it.
        line += text[i];
        continue;
      }
      const char close = next == '(' ? ')' : '}';
      // Counts only the kind of bracket that opened the reference, so in $(a $(b)) the reference
      // ends at the last parenthesis.
      int level = 0;
      std::size_t k = i + 1;
      for (; k < text.size(); ++k) {
        if (text[k] == next) ++level;
        if (text[k] == close && --level == 0) break;
      }
      if (k >= text.size()) {
        // An unclosed reference is kept word for word to the end of the text.
        line += text.substr(i);
        break;
      }
      const std::string_view inner = text.substr(i + 2, k - i - 2);
      if ((inner.starts_with("shell ") || inner.starts_with("shell\t")) && depth < kMaxShellDepth) {
        std::string command = self(self, inner.substr(6), depth + 1);
        out.push_back(command);
        // The command also stays in the line as a substitution: $(shell date) adds "date" to the
        // list and leaves "$(date)" in place.
        line += "$(" + command + ")";
      } else {
        line += "${" + std::string(inner) + "}";
      }
      i = k;
    }
    return line;
  };
  std::size_t at = 0;
  while (at < makefile.size()) {
    const std::string line = logical_line(makefile, at, false);
    std::string_view recipe;
    if (line.starts_with("\t")) {
      recipe = line;
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      // target: prerequisites ; recipe
      const std::size_t semi = line.find(';', colon);
      if (semi != std::string::npos) recipe = std::string_view(line).substr(semi + 1);
    }
    if (recipe.empty()) {
      // Outside recipes make still runs $(shell ...), for instance in a variable's value. The call
      // is made only for the commands it adds to out, and the expanded line is dropped.
      if (line.find("$(shell") != std::string::npos || line.find("${shell") != std::string::npos)
        shell_text(shell_text, line, 0);
      continue;
    }
    recipe = text_norm::trim(recipe);
    // These marks steer make's echoing and error handling and are not part of the command. Several
    // may be stacked with blanks between them, so the text is trimmed after each.
    while (!recipe.empty() && (recipe[0] == '@' || recipe[0] == '-' || recipe[0] == '+'))
      recipe = text_norm::trim(recipe.substr(1));
    if (!recipe.empty()) out.push_back(shell_text(shell_text, recipe, 0));
  }
  return out;
}

namespace {

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded a second time to "<".
// An ampersand that starts none of the five named entities is kept as it is.
std::string xml_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    bool named = false;
    for (auto [entity, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                              {"&lt;", '<'},
                              {"&gt;", '>'},
                              {"&quot;", '"'},
                              {"&apos;", '\''}})
      if (text.substr(i).starts_with(entity)) {
        out += ch;
        i += entity.size() - 1;
        named = true;
        break;
      }
    if (!named) out += text[i];
  }
  return out;
}

// A word as the shell would take it back: bare when it holds nothing the
// shell reads (so "~" still names the home, failing closed), quoted else.
std::string as_word(std::string_view word) {
  // all_of is true for an empty range, so the empty word is ruled out first and comes out as ''.
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return name_char(c) || std::string_view("/.~:=@%+,-").contains(c);
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text of each <string> element of `xml`.
std::vector<std::string> plist_strings(std::string_view xml) {
  std::vector<std::string> out;
  for (std::size_t at = xml.find("<string>"); at != std::string_view::npos;
       at = xml.find("<string>", at)) {
    // Steps over the eight characters of the opening tag.
    at += 8;
    const std::size_t end = xml.find("</string>", at);
    if (end == std::string_view::npos) break;
    out.push_back(xml_text(xml.substr(at, end - at)));
    at = end;
  }
  return out;
}

// The value element after <key>NAME</key>, whole.
std::optional<std::string_view> plist_value(std::string_view plist, std::string_view name) {
  // The tags are part of the search, so asking for Program does not stop at ProgramArguments.
  const std::string key = "<key>" + std::string(name) + "</key>";
  const std::size_t at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // The first tag after the key has to be the value. If it opens neither an array nor a string
  // there is no result, so a later key's value is not picked up by mistake.
  const std::size_t start = plist.find('<', at + key.size());
  if (start == std::string_view::npos) return std::nullopt;
  for (std::string_view element : {"array", "string"}) {
    const std::string open = "<" + std::string(element) + ">";
    const std::string close = "</" + std::string(element) + ">";
    if (!plist.substr(start).starts_with(open)) continue;
    const std::size_t end = plist.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    // The element's own tags are included, which lets plist_strings read a single string and an
    // array in the same way.
    return plist.substr(start, end + close.size() - start);
  }
  return std::nullopt;
}

}  // namespace

// With Program "/bin/sh" and ProgramArguments "sh", "-c", "x y" the line is /bin/sh -c 'x y'. The
// first argument is only the name the program is given, so the real path replaces it. Either key
// alone is enough, and without any words there is no result.
std::optional<std::string> plist_program(std::string_view plist) {
  std::vector<std::string> words;
  if (auto args = plist_value(plist, "ProgramArguments")) words = plist_strings(*args);
  if (auto program = plist_value(plist, "Program")) {
    const auto named = plist_strings(*program);
    if (!named.empty()) {
      if (words.empty())
        words = named;
      else
        words.front() = named.front();  // Program runs; ProgramArguments gives its argv
    }
  }
  if (words.empty()) return std::nullopt;
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + as_word(w);
  return line;
}

std::vector<std::string> unit_commands(std::string_view unit) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < unit.size()) {
    const std::string line = logical_line(unit, at, true);
    // setting and command are views into line, so a command is copied into out before line goes
    // away.
    std::string_view setting = text_norm::trim(line);
    const std::size_t eq = setting.find('=');
    if (!setting.starts_with("Exec") || eq == std::string_view::npos) continue;
    if (!std::all_of(setting.begin(), setting.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
      continue;
    std::string_view command = text_norm::trim(setting.substr(eq + 1));
    // Prefixes that change how the command is started can be combined, so all of them are removed:
    // "ExecStart=-/bin/true" gives "/bin/true".
    while (!command.empty() && std::string_view("-@:+!").contains(command[0]))
      command.remove_prefix(1);
    if (!command.empty()) out.emplace_back(command);
  }
  return out;
}

// An empty list means the source has no such call. Nothing is returned as soon as one call cannot
// be read whole, even if earlier ones could, so a caller does not mistake a partial list for a
// full one.
std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source) {
  // AppleScript ignores case in its keywords, so the verb is looked for in lowered text while the
  // script is copied from source with its case kept.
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
    // "&" joins more text to the string, so the literal is only the start of the script.
    if (p < source.size() && source[p] == '&') return std::nullopt;
    scripts.push_back(std::move(script));
  }
  return scripts;
}

// Commands written in the script go to the result, and runs_input is set when sed executes text
// that comes from its input. The helpers share i and leave it behind what they have read, so the
// order of their calls is the order of the script's parts. A missing delimiter ends the scan with
// the lines found so far.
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
        // An escaped delimiter stands for the delimiter itself, so b\|c between "|" gives b|c. Any
        // other escape keeps both characters. With no out the text is only skipped.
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
    // Without a file name there is nothing to empty, so no line is added.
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
        // With "/" the delimiter is the character itself, and after a backslash it is the next
        // one, which is why i moves by one or two.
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
        // In s/a/id/e the pattern "a" is skipped, the replacement "id" is captured and the flags
        // are "e".
        const std::size_t flags = i;
        std::size_t flags_end = n;
        while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          // The w flag's file name runs to the end of the line.
          if (script[i] == 'w') {
            // The flags stop before the w, so an "e" in the file name is not read as the flag that
            // executes.
            flags_end = i++;
            writes_file();
            break;
          }
          ++i;
        }
        // Without a w flag flags_end is still n and is cut back to where the flags stopped.
        flags_end = std::min(flags_end, i);
        if (script.substr(flags, flags_end - flags).contains('e')) {
          // The e flag executes the whole line after the substitution, and the replacement is only
          // part of that. So the input counts as run, and the replacement is listed as well.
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
        // A bare e executes the current input line, and "e date" runs the text given. Closing
        // marks alone, as in "e}", count as bare.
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
      // Other letters need no argument parsing. An opening brace also lands here, so the commands
      // of a block are read as if they stood outside it.
      default:
        break;
    }
    skip_space();
    while (i < n && (script[i] == ';' || script[i] == '\n' || script[i] == '}' || script[i] == '{'))
      ++i;
  }
  return lines;
}

// The results are views into table and must not outlive it. schedule_fields is the number of time
// fields before each command, and zero means that the whole line is the command.
std::vector<std::string_view> table_commands(std::string_view table, std::size_t schedule_fields) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The last line leaves at one past the end, which stops the loop. An equal position only yields
  // an empty line, which is skipped.
  while (at <= table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = text_norm::trim(table.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with("#")) continue;
    // A setting of the table (SHELL=/bin/bash, MAILTO = x) runs nothing;
    // at's lines are a script, where NAME=value starts a command.
    if (schedule_fields > 0) {
      std::size_t name = 0;
      while (name < line.size() && name_char(line[name])) ++name;
      std::size_t eq = name;
      while (eq < line.size() && (line[eq] == ' ' || line[eq] == '\t')) ++eq;
      // A line that starts with a digit is a schedule entry and not a setting, whatever follows.
      if (name > 0 && std::isdigit(static_cast<unsigned char>(line[0])) == 0 && eq < line.size() &&
          line[eq] == '=')
        continue;
    }
    // "@reboot cmd", or the schedule's fields, then the command.
    std::size_t fields = schedule_fields == 0 ? 0 : line.starts_with("@") ? 1 : schedule_fields;
    std::size_t pos = 0;
    // Each turn passes one field and the blanks after it. With five fields "0 3 * * * date" moves
    // pos through 2, 4, 6, 8 and 10, where "date" starts.
    for (; fields > 0 && pos < line.size(); --fields) {
      pos = line.find_first_of(" \t", pos);
      if (pos == std::string_view::npos) pos = line.size();
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    }
    // A line that ends before its fields are used up, or right after them, holds no command.
    if (fields == 0 && pos < line.size()) out.push_back(line.substr(pos));
  }
  return out;
}

// The code is lowered for the comparison but call is not, so call must be given in lower case.
// Arguments such as out COMMAND rm -f a COMMENT "x" give "rm -f a", because a word all in capitals
// ends the command before it. A call may hold several COMMAND parts, and each becomes its own
// entry.
std::vector<std::string> keyword_commands(std::string_view code, std::string_view call) {
  std::vector<std::string> out;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto starts_at = [&](std::size_t at) {
    // The length test comes first so the comparison below stays inside code. A name character just
    // before means this is the tail of a longer name.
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
      // Words are gathered only after COMMAND, and a COMMAND with nothing behind it adds no entry.
      if (in_command && !line.empty()) out.push_back(line);
      line.clear();
    };
    while (p < n) {
      while (p < n && std::isspace(static_cast<unsigned char>(code[p])) != 0) ++p;
      if (p >= n || code[p] == ')') break;
      const std::size_t start = p;
      // A quoted argument is one word even with blanks or ")" in it. It keeps its quotes, so
      // "COMMAND" in quotes is not taken for the keyword.
      if (code[p] == '"') {
        for (++p; p < n && code[p] != '"'; ++p)
          if (code[p] == '\\') ++p;
        // An escape at the end can carry p past n, so it is brought back before it is used as a
        // length.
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
    // Goes on after this call's arguments, so text inside them is not matched as another call.
    at = p;
  }
  return out;
}

// Only \n, and \t when tabs is set, are decoded. Other escapes keep their backslash, and so does
// one at the very end of the text.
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
