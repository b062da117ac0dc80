/*
 * Works out from the text of a shell command line which programs it would run, with what
 * arguments, redirections and working folder, without running anything. walk starts a Walker,
 * whose Lexer cuts the text into tokens that the Walker gathers into commands. Each command goes
 * through resolve, which steps over wrappers such as sudo and env to a program, a script to walk
 * in turn, or a reason why it cannot tell. Lexer and Walker call each other for nested text,
 * sharing one Walker and one Walk, and a depth count ends the recursion. What cannot be read is
 * kept as blind.
 */
#include "zarn-tools/policy/command_walk.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <initializer_list>
#include <map>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_walk {
namespace {

using Kind = Resolution::Kind;
using Names = std::initializer_list<std::string_view>;

// How deep nested shells, eval and substitutions are followed; deeper text
// is blind, so the checks fail closed rather than the stack overflowing.
constexpr unsigned kMaxDepth = 8;

bool in(Names names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The empty string is refused on its own, because all_of accepts an empty range; is_number relies
// on this to refuse "5." and a lone unit letter.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A duration or priority: digits with an optional fraction and unit letter.
bool is_number(std::string_view s) {
  // "1.5s" loses its "s" and is split at the dot into "1" and "5". ".5" passes, since nothing is
  // needed before the dot.
  if (!s.empty() && (s.back() == 's' || s.back() == 'm' || s.back() == 'h' || s.back() == 'd'))
    s.remove_suffix(1);
  if (auto dot = s.find('.'); dot != std::string_view::npos)
    return (dot == 0 || is_digits(s.substr(0, dot))) && is_digits(s.substr(dot + 1));
  return is_digits(s);
}

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// NAME=value, NAME+=value or NAME[index]=value.
bool is_assignment(std::string_view w) {
  // For "a[0]=x" the name ends at 1, the "]" is at 3 and i becomes 4, where the "=" is found.
  // "1A=x" stops with i at 0, because a digit cannot begin a name.
  std::size_t i = 0;
  while (i < w.size() && name_char(w[i], i == 0)) ++i;
  if (i == 0) return false;
  if (i < w.size() && w[i] == '[') {
    auto close = w.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

// Reserved words that only open, continue or close a compound command.
bool is_reserved(std::string_view w) {
  return in({"!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until",
             "esac", "coproc"},
            w);
}

bool has_space(std::string_view s) {
  // Goes by whole characters, so the later bytes of a multi-byte character are never tested as if
  // they were characters of their own.
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = text_norm::next_char(s, i);
    if (text_norm::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

// The options of one wrapper: short ones alone, with a value (attached or
// the next word), with an optional attached value; long ones alone or with
// a value ("--name value" or "--name=value").
struct OptionSyntax {
  std::string_view flags;
  std::string_view valued;
  std::string_view optional = {};
  Names long_flags = {};
  Names long_valued = {};
  bool numeric = false;  // "-5" (nice's old form)
};

// What take_options found. The strings are copies, so they do not depend on the words or on the
// syntax built in the call. When `unknown` is set, `next` is the index of that word, and `seen`
// holds what was read before it, including earlier letters of the same cluster.
struct Options {
  std::size_t next = 0;                                   // the first word after the options
  std::vector<std::pair<std::string, std::string>> seen;  // "-c"/"--command" and its value
  std::optional<std::string> unknown;                     // an option of unknown arity
  bool has(std::string_view name) const {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& o) { return o.first == name; });
  }
  // Gives the first match in the order of the line, or null when neither name was seen. An option
  // seen without a value gives an empty string, not null. The pointer leads into `seen`, so it
  // must not outlive this object.
  const std::string* value(std::string_view a, std::string_view b = {}) const {
    for (const auto& o : seen)
      if (o.first == a || (!b.empty() && o.first == b)) return &o.second;
    return nullptr;
  }
};

// Reads options from words[i] on and stops at a lone "-", at a word without a dash, or just after
// "--". In "sudo -nu root rm" with i at 1, "n" is a flag, "u" ends its word and so takes "root",
// and `next` becomes 3. An option that the syntax does not list stops the scan, since whether it
// takes the next word decides where the command starts.
Options take_options(std::span<const Word> words, std::size_t i, const OptionSyntax& syntax) {
  Options out;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "--") {
      ++i;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (t.starts_with("--")) {
      auto eq = t.find('=');
      std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      // A listed flag may carry a value too, so "--preserve-env=PATH" is read as one word. Names
      // must match in full: a shortened long option counts as unknown.
      if (eq != std::string::npos &&
          (in(syntax.long_valued, name) || in(syntax.long_flags, name))) {
        out.seen.emplace_back("--" + name, t.substr(eq + 1));
        ++i;
      } else if (eq == std::string::npos && in(syntax.long_valued, name)) {
        out.seen.emplace_back("--" + name, i + 1 < words.size() ? words[i + 1].text : "");
        i += 2;
      } else if (eq == std::string::npos && in(syntax.long_flags, name)) {
        out.seen.emplace_back("--" + name, "");
        ++i;
      } else {
        out.unknown = t;
        break;
      }
      continue;
    }
    // Without this the digits of "-5" would be looked up as option letters and make the word
    // unknown.
    if (syntax.numeric && is_digits(std::string_view(t).substr(1))) {
      ++i;
      continue;
    }
    // `used` is how many words the cluster takes: two only when a valued letter ends the word.
    // Once a letter takes a value the rest of the word belongs to it, so "-uroot" is "-u" with
    // "root". An optional value is never looked for in the next word, which may already be the
    // command.
    std::size_t used = 1;
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      const std::string name{'-', c};
      if (syntax.flags.find(c) != std::string_view::npos) {
        out.seen.emplace_back(name, "");
      } else if (syntax.optional.find(c) != std::string_view::npos) {
        out.seen.emplace_back(name, t.substr(k + 1));
        break;
      } else if (syntax.valued.find(c) != std::string_view::npos) {
        if (k + 1 < t.size()) {
          out.seen.emplace_back(name, t.substr(k + 1));
        } else {
          out.seen.emplace_back(name, i + 1 < words.size() ? words[i + 1].text : "");
          used = 2;
        }
        break;
      } else {
        out.unknown = t;
        break;
      }
    }
    if (out.unknown) break;
    i += used;
  }
  // A valued option that is the last word moves i one past the end, so it is capped here to keep
  // `next` usable as a bound and as the start of a subspan.
  out.next = std::min(i, words.size());
  return out;
}

// The texts are joined bare, without the quotes that the Lexer took off. A single word "ls; rm x"
// therefore becomes two commands when the result is walked, which is how eval and sh -c read it.
std::string join_words(std::span<const Word> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

// Words handed on to a shell one by one (env -S's tail): quoted, so the
// shell that reads the joined text sees the same words.
std::string quote_words(std::span<const Word> words) {
  std::string out;
  for (const auto& w : words) {
    // Each word brings its own leading space, so the result can be appended straight to a command.
    // A quote inside a word closes the string, is escaped, and opens it again: it's becomes
    // 'it'\''s'.
    out += " '";
    for (char c : w.text) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

// The shell scripts of AppleScript's `do shell script "..."`; nothing when
// one is built at run time (a variable, a concatenation).
std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source) {
  // An empty list and nullopt mean different things to resolve: the first says the source has no
  // such call, so osascript counts as a plain program; the second says there is a call whose text
  // cannot be told, which is reported as Unreadable.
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
      // An escaped quote must be taken here, before the next turn of the loop could read it as the
      // end of the string.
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

// Entries have to be lower-case base names, because they are compared with what program_name
// returns.
const Names kShells = {"sh",   "bash", "rbash", "zsh",  "dash", "ash", "ksh",
                       "mksh", "yash", "posh",  "fish", "csh",  "tcsh"};
const Names kLookOnly = {"man",  "which", "whereis", "whatis", "apropos", "type",
                         "info", "tldr",  "help",    "whence", "where"};

// `i` is an index into the words that resolve was given, so the result means something only
// together with that same span.
Resolution program_at(std::size_t i, std::optional<std::string> chdir, bool from_input) {
  Resolution r;
  r.kind = Kind::Program;
  r.program = i;
  r.chdir = std::move(chdir);
  r.args_from_input = from_input;
  return r;
}

Resolution unseen(Unseen why, std::string word) {
  Resolution r;
  r.kind = Kind::Unseen;
  r.why = why;
  r.word = std::move(word);
  return r;
}

Resolution script(std::string text) {
  Resolution r;
  r.kind = Kind::Script;
  r.script = std::move(text);
  return r;
}

// A shell given its words from `i` (the shell's own word): the script of
// -c, a script file (the shell itself is the program), or its input.
Resolution resolve_shell(std::span<const Word> words, std::size_t i) {
  // The script of -c is not the word after "-c" but the first word after all the options: in "bash
  // -c -e ls" j passes both options and stops at "ls". A cluster such as "-lc" sets `command`
  // through its "c".
  bool command = false, input = false;
  std::size_t j = i + 1;
  for (; j < words.size(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    // A word with white space is no option even when it begins with a dash, since it can be the
    // text meant for -c.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+') || has_space(t)) break;
    if (t.starts_with("--")) {
      if (t.starts_with("--command=")) return script(t.substr(10));
      if (t == "--command") command = true;
      if (t == "--rcfile" || t == "--init-file" || t == "--init-command") ++j;
      continue;
    }
    bool value = false;
    for (char c : std::string_view(t).substr(1)) {
      if (c == 'c') command = true;
      if (c == 's') input = true;
      if (c == 'o' || c == 'O') value = true;
    }
    // In "bash -o pipefail -c ls" this steps over "pipefail", which would otherwise end the loop
    // and be taken for a script file.
    if (value) ++j;
  }
  // -c is tested first, so it wins over -s. Without either, a word left over is a script file, and
  // no word left means the shell reads its input.
  if (command) return j < words.size() ? script(words[j].text) : Resolution{};
  if (input || j >= words.size()) return unseen(Unseen::ShellReadsInput, words[i].text);
  return program_at(i, std::nullopt, false);
}

}  // namespace

std::string program_name(std::string_view word) {
  // In zsh "=ls" stands for the path of ls, so the "=" is dropped; a lone "=" is kept.
  // "=/usr/bin/RM" ends up as "rm".
  if (word.size() > 1 && word[0] == '=') word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return text_norm::to_lower(word);
}

std::string from_cwd(std::string_view cwd, std::string_view path) {
  // These paths do not depend on the folder, and with no known folder there is nothing to put in
  // front. Otherwise "/a" and "b" give "/a/b"; parts such as ".." stay as written.
  if (cwd.empty() || path.starts_with("/") || path.starts_with("~") || path.starts_with("$HOME"))
    return std::string(path);
  std::string out(cwd);
  if (!out.ends_with("/")) out += '/';
  return out + std::string(path);
}

bool writes(const Redirect& redirect) {
  // For "2>&1" the operator is ">&" and the target "1", so nothing is written. "<>" reaches the
  // end and counts as a write, because it opens the file for both reading and writing.
  const std::string& op = redirect.op;
  if (op.empty() || op.starts_with("<<")) return false;
  if (op == "<") return false;
  // ">&2" and "<&0" duplicate a descriptor; ">&file" (bash) writes a file.
  if ((op == ">&" || op == "<&") &&
      (is_digits(redirect.target.text) || redirect.target.text == "-"))
    return false;
  if (op == "<&") return false;
  return true;
}

// Moves i from wrapper to wrapper until a word is the program itself. In "sudo -u root env A=1
// nice -n 5 rm x" it goes from 0 to 3 (env), to 5 (nice) and to 8 (rm), and the result names word
// 8. Each branch either returns or moves i forward, so the loop ends. `chdir` and `from_input`
// gather what the wrappers passed on the way have set.
Resolution resolve(std::span<const Word> words) {
  std::optional<std::string> chdir;
  bool from_input = false;
  std::size_t i = 0;
  const std::size_t n = words.size();
  auto to = [&](std::size_t next) {
    i = next;
    return i < n;
  };
  while (true) {
    while (i < n && !words[i].pattern && is_assignment(words[i].text)) ++i;
    if (i >= n) return {};
    const Word& w = words[i];
    // Commands are cut only at operators, so "do rm x" arrives as one list, and skipping "do"
    // brings the loop to rm. Only words written out literally can be reserved words.
    if (!w.from_variable && !w.pattern) {
      if (is_reserved(w.text) || w.text == "-") {  // "-": zsh's precommand modifier
        ++i;
        continue;
      }
      if (w.text == "function") {
        i += 2;
        if (i < n && words[i].text == "()") ++i;
        continue;
      }
      if (w.text == "repeat") {  // zsh: repeat COUNT command
        i += 2;
        continue;
      }
    }
    // One expansion or glob anywhere in the word is enough: "$dir/rm" is not taken for rm,
    // although its last part reads so.
    if (w.from_variable || w.pattern) return unseen(Unseen::ProgramFromVariable, w.text);
    const std::string name = program_name(w.text);
    auto opts = [&](const OptionSyntax& syntax) { return take_options(words, i + 1, syntax); };
    // Dereferences `unknown`, so it may be called only once that has been tested.
    auto bad = [&](const Options& o) { return unseen(Unseen::UnknownOption, *o.unknown); };

    if (name == "sudo") {
      auto o = opts({"AbEeHiKklnPSsVv",
                     "ugChpDrtTUR",
                     {},
                     {"login", "shell", "preserve-env", "non-interactive", "stdin", "background",
                      "edit", "list", "validate", "reset-timestamp", "remove-timestamp", "set-home",
                      "askpass", "bell", "version", "help"},
                     {"user", "group", "host", "prompt", "chdir", "close-from", "role", "type",
                      "other-user", "command-timeout", "chroot"}});
      if (o.unknown) return bad(o);
      // A folder is taken relative to the one an earlier wrapper set: "sudo -D /srv env -C app rm
      // x" gives "/srv" first and then "/srv/app".
      if (auto dir = o.value("-D", "--chdir")) chdir = from_cwd(chdir.value_or(""), *dir);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "doas") {
      auto o = opts({"ns", "uC"});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "pkexec") {
      auto o =
          opts({"", "", {}, {"disable-internal-agent", "keep-cwd", "version", "help"}, {"user"}});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "env") {
      std::size_t j = i + 1;
      while (j < n && words[j].text == "-") ++j;  // "env -": an empty environment
      auto o = take_options(words, j,
                            {"i0v",
                             "uCSP",
                             {},
                             {"ignore-environment", "null", "debug", "default-signal",
                              "ignore-signal", "block-signal", "list-signal-handling"},
                             {"unset", "chdir", "split-string"}});
      if (o.unknown) return bad(o);
      if (auto dir = o.value("-C", "--chdir")) chdir = from_cwd(chdir.value_or(""), *dir);
      std::size_t k = o.next;
      while (k < n && !words[k].pattern && is_assignment(words[k].text)) ++k;
      // The option's value is itself a command line, and the words after the options and
      // assignments are added to it as they are: env -S 'rm -f' 'a b' is walked as rm -f 'a b',
      // with "a b" still one argument.
      if (auto split = o.value("-S", "--split-string"))
        return script(*split + quote_words(words.subspan(k)));
      if (!to(k)) return {};
      continue;
    }
    if (name == "nice") {
      auto o = opts({"", "n", {}, {}, {"adjustment"}, true});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "ionice") {
      auto o = opts({"th",
                     "cnpPu",
                     {},
                     {"ignore", "help", "version"},
                     {"class", "classdata", "pid", "pgid", "uid"}});
      if (o.unknown) return bad(o);
      if (o.has("-p") || o.has("-P") || o.has("-u")) return {};  // changes running processes
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "chrt") {
      auto o = opts({"abdefiomRrpvhV",
                     "TPD",
                     {},
                     {"all-tasks", "batch", "deadline", "ext", "fifo", "idle", "other", "rr",
                      "reset-on-fork", "max", "pid", "verbose", "help", "version"},
                     {"sched-runtime", "sched-period", "sched-deadline"}});
      if (o.unknown) return bad(o);
      if (o.has("-p") || o.has("--pid") || o.has("-m") || o.has("--max")) return {};
      std::size_t k = o.next;
      // The number is skipped only when there is one. In "chrt -f 50 make" k goes from 2 to 3; in
      // "chrt -b make" it stays at make.
      if (k < n && is_digits(words[k].text)) ++k;  // the priority
      if (!to(k)) return {};
      continue;
    }
    if (name == "taskset") {
      auto o = opts({"acpVh", "", {}, {"all-tasks", "cpu-list", "pid", "help", "version"}});
      if (o.unknown) return bad(o);
      if (o.has("-p") || o.has("--pid")) return {};
      // "-c" is a plain flag of taskset and the list is an operand: in "taskset -c 0-3 make"
      // `next` is 2, the list, and the command is word 3.
      if (!to(o.next + 1)) return {};  // the mask or CPU list
      continue;
    }
    if (name == "timeout" || name == "gtimeout") {
      auto o = opts({"fpv",
                     "ks",
                     {},
                     {"foreground", "preserve-status", "verbose"},
                     {"kill-after", "signal"}});
      if (o.unknown) return bad(o);
      if (!to(o.next + 1)) return {};  // the duration
      continue;
    }
    if (name == "stdbuf" || name == "gstdbuf") {
      auto o = opts({"", "ioe", {}, {}, {"input", "output", "error"}});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "time") {
      auto o = opts(
          {"pvaq", "of", {}, {"verbose", "portability", "append", "quiet"}, {"format", "output"}});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "command") {
      auto o = opts({"pvV", ""});
      if (o.unknown) return bad(o);
      // "command -v rm" only tells what rm is. The result names `command` itself as the program,
      // so rm stays an argument and is not reported as run.
      if (o.has("-v") || o.has("-V")) {
        auto r = program_at(i, chdir, from_input);
        r.look_only = true;
        return r;
      }
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "exec") {
      auto o = opts({"cl", "a"});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "builtin" || name == "nohup" || name == "noglob" || name == "nocorrect") {
      auto o = opts({"", ""});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "setsid") {
      auto o = opts({"cfw", "", {}, {"ctty", "fork", "wait"}});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "unbuffer") {
      auto o = opts({"p", ""});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return {};
      continue;
    }
    if (name == "caffeinate") {
      auto o = opts({"dimsu", "tw"});
      if (o.unknown) return bad(o);
      if (!to(o.next)) return program_at(i, chdir, from_input);  // alone it only keeps awake
      continue;
    }
    if (name == "arch") {
      std::size_t j = i + 1;
      // These options are whole words behind a single dash, which take_options would read as
      // clusters of letters. In "arch -arch arm64 -e A=1 make" j goes 1, 3, 5 and stops at make.
      while (j < n && words[j].text.size() > 1 && words[j].text[0] == '-')
        j += in({"-arch", "-e", "-d"}, words[j].text) ? 2 : 1;
      if (j >= n) return program_at(i, chdir, from_input);  // prints the architecture
      i = j;
      continue;
    }
    if (name == "busybox") {
      if (i + 1 >= n || words[i + 1].text.starts_with("-")) return program_at(i, chdir, from_input);
      ++i;  // the applet is the program
      continue;
    }
    if (name == "xargs") {
      auto o = opts({"0prtxo",
                     "IaEdLnPs",
                     "ile",
                     {"null", "no-run-if-empty", "verbose", "interactive", "exit", "open-tty",
                      "show-limits", "replace"},
                     {"arg-file", "delimiter", "max-args", "max-procs", "max-lines", "max-chars",
                      "eof", "process-slot-var"}});
      if (o.unknown) return bad(o);
      // Stays set for whatever follows, so in "xargs sudo rm" it is rm that is reported as taking
      // arguments from the input.
      from_input = true;
      if (!to(o.next)) return {};  // echo
      continue;
    }
    if (name == "flock") {
      auto o = opts({"sxeunoFhV",
                     "wEc",
                     {},
                     {"shared", "exclusive", "unlock", "nonblock", "close", "no-fork", "verbose",
                      "help", "version"},
                     {"timeout", "conflict-exit-code", "command"}});
      // -c may stand before the lock file or after it. In "flock /tmp/l -c make" the options end
      // at 1, k is 2, and the script is word 3.
      if (o.unknown) return bad(o);
      if (auto cmd = o.value("-c", "--command")) return script(*cmd);
      std::size_t k = o.next + 1;  // the lock file or descriptor
      if (k < n && (words[k].text == "-c" || words[k].text == "--command"))
        return k + 1 < n ? script(words[k + 1].text) : Resolution{};
      if (!to(k)) return {};
      continue;
    }
    if (name == "watch") {
      auto o = opts({"bcCdeghrtwxp",
                     "nq",
                     {},
                     {"beep", "color", "no-color", "differences", "errexit", "chgexit", "no-rerun",
                      "no-title", "no-wrap", "exec", "precise", "help", "version"},
                     {"interval", "equexit"}});
      if (o.unknown) return bad(o);
      if (o.next >= n) return {};
      // With -x the words are the command itself and the loop goes on with them. Without it they
      // form a shell line, so watch 'ls; rm x' yields two commands.
      if (o.has("-x") || o.has("--exec")) {
        i = o.next;
        continue;
      }
      return script(join_words(words.subspan(o.next)));  // handed to sh -c
    }
    if (name == "script") {
      // util-linux: script [options] [file], the command after -c; BSD:
      // script [options] [file [command ...]].
      std::size_t j = i + 1;
      Options o;
      while (true) {
        o = take_options(
            words, j,
            {"adefkpqrhV",
             "cEIOBTmF",
             {},
             {"append", "return", "flush", "force", "quiet", "help", "version", "timing"},
             {"command", "log-io", "log-in", "log-out", "log-timing", "logging-format",
              "output-limit", "echo"}});
        // -t alone (util-linux) or -t SECONDS (BSD).
        if (o.unknown && o.unknown->starts_with("-t")) {
          j = o.next + 1;
          // The next word is taken only if it looks like a number; in "script -t out.txt" the word
          // after -t is the file and has to be left in place.
          if (*o.unknown == "-t" && j < n && is_number(words[j].text)) ++j;
          continue;
        }
        break;
      }
      if (o.unknown) return bad(o);
      if (auto cmd = o.value("-c", "--command")) return script(*cmd);
      if (!to(o.next + 1)) return {};  // the typescript file
      continue;
    }
    if (name == "su" || name == "runuser") {
      // Every word is looked at, instead of stopping at the first that is not an option, because
      // the user name may come before -c, as in su postgres -c 'ls'.
      for (std::size_t k = i + 1; k < n; ++k) {
        const std::string& t = words[k].text;
        if (t == "-c" || t == "--command" || t == "--session-command")
          return k + 1 < n ? script(words[k + 1].text) : Resolution{};
        if (t.starts_with("--command=")) return script(t.substr(10));
        if (t.starts_with("--session-command=")) return script(t.substr(18));
        // A cluster such as -lc or -mcCMD: what follows its "c" is the command.
        if (t.size() > 2 && t[0] == '-' && t[1] != '-') {
          auto c = t.find('c');
          if (c == std::string::npos) continue;
          if (c + 1 < t.size()) return script(t.substr(c + 1));
          return k + 1 < n ? script(words[k + 1].text) : Resolution{};
        }
      }
      return unseen(Unseen::ShellReadsInput, w.text);
    }
    if (name == "chroot") {
      auto o = opts({"", "", {}, {"skip-chdir", "help", "version"}, {"userspec", "groups"}});
      if (o.unknown) return bad(o);
      // The new root with nothing after it starts a shell; otherwise the command begins one word
      // after the root, so in "chroot /mnt rm x" i becomes 2.
      if (o.next + 1 >= n) return unseen(Unseen::ShellReadsInput, w.text);
      i = o.next + 1;  // after the new root
      continue;
    }
    if (name == "osascript") {
      auto o = opts({"i", "els"});
      if (o.unknown) return bad(o);
      std::string source;
      // Each -e gives one line of the same script, so the values are joined with newlines and
      // searched as a whole.
      for (const auto& [option, value] : o.seen)
        if (option == "-e") source += value + "\n";
      if (source.empty()) {
        // A script file runs what it holds; without one (or "-") the script is the input.
        if (o.next >= n || words[o.next].text == "-")
          return unseen(Unseen::ShellReadsInput, w.text);
        return program_at(i, chdir, from_input);
      }
      // JavaScript's doShellScript builds its command in code.
      if (text_norm::to_lower(source).find("doshellscript") != std::string::npos)
        return unseen(Unseen::Unreadable, source);
      auto scripts = apple_shell_scripts(source);
      if (!scripts) return unseen(Unseen::Unreadable, source);
      if (scripts->empty()) return program_at(i, chdir, from_input);
      std::string all;
      for (const auto& s : *scripts) all += s + "\n";
      return script(std::move(all));
    }
    if (name == "eval") {
      auto rest = words.subspan(i + 1);
      // An expanded value can bring in operators or another program, so one such word makes the
      // result unsure. The joined text goes along as `word`, which lets emit walk the parts that
      // are written out.
      if (std::any_of(rest.begin(), rest.end(), [](const Word& a) { return a.from_variable; }))
        return unseen(Unseen::EvalFromVariable, join_words(rest));
      return script(join_words(rest));
    }
    if (in(kShells, name)) {
      auto r = resolve_shell(words, i);
      // resolve_shell sees only the shell's own words, so what the wrappers before it set is added
      // here, for the case where the shell itself is the program running a script file.
      if (r.kind == Kind::Program) {
        r.chdir = chdir;
        r.args_from_input = from_input;
      }
      return r;
    }
    auto r = program_at(i, chdir, from_input);
    auto args = words.subspan(i + 1);
    // Asking a program for its help text runs nothing else.
    const bool help_only = !args.empty() &&
                           std::all_of(args.begin(), args.end(),
                                       [](const Word& a) { return a.text.starts_with("-"); }) &&
                           std::any_of(args.begin(), args.end(), [](const Word& a) {
                             return a.text == "--help" || a.text == "--version";
                           });
    // "rm --help" sets this; "rm --help x" does not, because "x" has no dash and may be something
    // to act on.
    r.look_only = in(kLookOnly, name) || help_only;
    return r;
  }
}

namespace {

// `kind` tells which of the other members is filled in. The target of a redirection sits inside
// `redirect` and gets no Word token, so it does not turn up among a command's arguments.
struct Token {
  enum class Kind : std::uint8_t { Word, Op, Redir };
  Kind kind;
  Word word;
  std::string op;
  Redirect redirect;
};

class Walker;

// Cuts one text into words, operators and redirections, and hands every
// command substitution inside it to the walker as a line of its own.
class Lexer {
 public:
  // Keeps a view of the text and a reference to the walker, so both must outlive the Lexer.
  Lexer(std::string_view text, Walker& walker, unsigned depth)
      : s_(text), walker_(walker), depth_(depth) {}
  std::vector<Token> run();
  // Reads `text` as the inside of double quotes (a here-document body),
  // walking its substitutions.
  void scan_expansions(std::string_view text);

 private:
  // A newline is left out because run turns it into an operator that ends the command.
  bool space_at(std::size_t p) const {
    return p < s_.size() && s_[p] != '\n' &&
           text_norm::is_white_space(text_norm::next_char(s_, p).cp);
  }
  void append(std::string_view piece) {
    word_.text += piece;
    started_ = true;
  }
  void end_word();
  // A redirection whose target never came (">" at the end of a command).
  void flush_redirect() {
    if (!pending_redirect_) return;
    tokens_.push_back({Token::Kind::Redir, {}, {}, {*pending_redirect_, {}, std::nullopt}});
    pending_redirect_.reset();
  }
  void op(std::string text) {
    // The word has to end first: in "> out;" that makes "out" the target. Flushed earlier, the
    // redirection would be stored without a target and "out" would become an argument.
    end_word();
    flush_redirect();
    tokens_.push_back({Token::Kind::Op, {}, std::move(text), {}});
  }
  std::size_t single_quoted(std::size_t p);
  std::size_t double_quoted(std::size_t p, bool until_quote);
  std::size_t dollar(std::size_t p, bool in_double);
  std::size_t backtick(std::size_t p);
  std::size_t ansi_c(std::size_t p);
  std::size_t redirect(std::size_t p);
  std::size_t heredoc_bodies(std::size_t p);
  // The index of the ")" that closes the "(" at `p`; npos when none does.
  std::size_t closing_paren(std::size_t p) const;
  // Defined below Walker, like unreadable, since Walker is only declared at this point and its
  // members cannot be called yet.
  void nested(std::string_view text);
  void unreadable(std::string_view text);

  std::string_view s_;
  Walker& walker_;
  unsigned depth_;
  std::vector<Token> tokens_;
  Word word_;
  // `started_` is true for a word that is still empty, so '' counts as an argument. `quoted_`
  // remembers that some part was quoted, which decides whether digits before ">" are a descriptor
  // and whether a here-document body is expanded.
  bool started_ = false, quoted_ = false;
  bool brace_open_ = false, brace_list_ = false;
  // The operator still waiting for its target; the next word to end becomes that target.
  std::optional<std::string> pending_redirect_;
  struct Heredoc {
    // An index into tokens_, not a pointer, because the vector may move its elements as it grows
    // before the body is read.
    std::size_t token;
    std::string delimiter;
    bool strip_tabs, quoted;
  };
  std::vector<Heredoc> heredocs_;
};

class Walker {
 public:
  explicit Walker(Walk& out) : out_(out) {}

  void walk_text(std::string_view text, unsigned depth) {
    // The outermost line has depth 0, so texts at depths 0 to 8 are walked and anything deeper is
    // recorded as TooDeep.
    if (depth > kMaxDepth) {
      out_.blind.push_back({Unseen::TooDeep, std::string(text), {}});
      return;
    }
    Lexer lexer(text, *this, depth);
    // run finishes before parse starts, and it walks substitutions as it meets them. In "echo
    // $(ls)" ls is therefore recorded before echo.
    parse(lexer.run(), depth);
  }
  void blind(Unseen why, std::string_view text) {
    out_.blind.push_back({why, std::string(text), {}});
  }

 private:
  void parse(const std::vector<Token>& tokens, unsigned depth) {
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    for (const auto& t : tokens) {
      if (t.kind == Token::Kind::Word) {
        words.push_back(t.word);
      } else if (t.kind == Token::Kind::Redir) {
        redirects.push_back(t.redirect);
      } else {
        finish(words, redirects, t.op, depth);
        words.clear();
        redirects.clear();
      }
    }
    // The last command has no operator after it, so it is handed on here.
    finish(words, redirects, "", depth);
  }

  void finish(std::vector<Word>& words, std::vector<Redirect>& redirects, std::string_view op,
              unsigned depth) {
    const bool case_next = op == ";;";
    if (words.empty() && redirects.empty()) {
      // In "rm y", newline, ";;" the newline has already ended the command and ";;" arrives alone,
      // yet a pattern still comes next.
      if (case_next && cases_ > 0) pattern_next_ = true;
      return;
    }
    // Recorded before the early returns below, so every_word also gets the words of case patterns
    // and loop lists.
    out_.word_lists.push_back(words);
    // For "case $x in a|b) rm y;; esac" the first list ends at "|" and opens the case, "b" ends at
    // ")" and is dropped as a pattern, "rm y" is emitted, and its ";;" makes a pattern due again.
    // Then "esac" closes the case and is removed, leaving any words after it to be handled as
    // usual.
    if (pattern_next_) {
      if (!words.empty() && words[0].text == "esac" && !words[0].from_variable) {
        --cases_;
        pattern_next_ = false;
        words.erase(words.begin());
      } else if (op == ")" || op == "|") {
        pattern_next_ = op == "|";  // a pattern of the case ("a|b)"), not a command
        return;
      }
    }
    // Looks past words such as "do" and "then", so that a loop or case inside another compound
    // command is recognised too. The body of a loop comes in lists of its own.
    std::size_t k = 0;
    while (k < words.size() && !words[k].from_variable && is_reserved(words[k].text)) ++k;
    if (k < words.size() && !words[k].from_variable) {
      if (words[k].text == "for" || words[k].text == "select") return;  // the loop's word list
      if (words[k].text == "case") {
        ++cases_;
        // When the list ended at ")" the first pattern was on the same line and is already read;
        // after a newline or "|" a pattern is still to come.
        pattern_next_ = op != ")";
        return;
      }
    }
    emit(words, redirects, depth);
    if (case_next && cases_ > 0) pattern_next_ = true;
  }

  SimpleCommand command_at(std::span<const Word> words, const Resolution& r,
                           std::vector<Redirect> redirects) const {
    SimpleCommand c;
    // Needs a result of kind Program and the very span that resolve was given, since `r.program`
    // is an index into it.
    c.program = words[r.program];
    c.name = program_name(c.program.text);
    c.args.assign(words.begin() + static_cast<std::ptrdiff_t>(r.program) + 1, words.end());
    c.redirects = std::move(redirects);
    // A wrapper's folder is relative to the line's own: after "cd /a", "sudo -D b rm x" runs in
    // "/a/b".
    c.cwd = r.chdir ? from_cwd(cwd_, *r.chdir) : cwd_;
    c.args_from_input = r.args_from_input;
    c.look_only = r.look_only;
    return c;
  }

  void only_redirects(std::vector<Redirect>& redirects) {
    // Redirections act even where no program is reported, as in "> file" alone or around sh -c
    // '...'. They are kept as a command with an empty name, so a check on written files still sees
    // them.
    if (redirects.empty()) return;
    SimpleCommand c;
    c.redirects = std::move(redirects);
    c.cwd = cwd_;
    out_.commands.push_back(std::move(c));
  }

  void emit(std::span<const Word> words, std::vector<Redirect>& redirects, unsigned depth) {
    // A name the line gave a program (alias, hash) runs that program.
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first].text)) ++first;
    if (first < words.size()) {
      // After alias ll='rm -rf', the line "ll a" is walked as rm -rf 'a'. The added depth is what
      // ends an alias whose text begins with its own name.
      if (auto it = renamed_.find(words[first].text); it != renamed_.end()) {
        walk_text(it->second + quote_words(words.subspan(first + 1)), depth + 1);
        only_redirects(redirects);
        return;
      }
    }
    const Resolution r = resolve(words);
    switch (r.kind) {
      case Kind::Nothing:
        only_redirects(redirects);
        return;
      case Kind::Script:
        walk_text(r.script, depth + 1);
        only_redirects(redirects);
        return;
      case Kind::Unseen: {
        const Redirect* input = nullptr;
        for (const auto& redirect : redirects)
          if (redirect.input) input = &redirect;
        // A shell that reads its input can still be followed when a here-document or here-string
        // supplies that input; with several, the last one counts.
        if (r.why == Unseen::ShellReadsInput && input != nullptr) {
          walk_text(*input->input, depth + 1);  // the here-document is the script
        } else {
          out_.blind.push_back({r.why, r.word, {}});
          if (r.why == Unseen::EvalFromVariable) walk_text(r.word, depth + 1);
        }
        only_redirects(redirects);
        return;
      }
      case Kind::Program:
        break;
    }
    SimpleCommand c = command_at(words, r, std::move(redirects));
    // Copies are taken because `c` is moved into the output next, and because the calls below can
    // append to out_.commands, which may move its elements and leave references into them
    // dangling.
    const std::vector<Word> args = c.args;
    const std::string name = c.name;
    out_.commands.push_back(std::move(c));
    if (name == "cd" || name == "pushd") change_dir(args);
    if (name == "popd") cwd_.clear();
    if (name == "alias" || name == "hash") rename(name, args, depth);
    if (name == "find") find_actions(args, depth);
  }

  // alias NAME=TEXT; hash NAME=PATH (zsh); hash -p PATH NAME (bash). An
  // alias's text is also read as a line now, in case it runs elsewhere.
  void rename(std::string_view how, const std::vector<Word>& args, unsigned depth) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      // The form "-p PATH NAME" has the path first, so the name is two words on; k + 2 is checked
      // before either is read.
      if (how == "hash" && t == "-p" && k + 2 < args.size()) {
        renamed_[args[k + 2].text] = args[k + 1].text;
        k += 2;
        continue;
      }
      auto eq = t.find('=');
      if (eq == std::string::npos || eq == 0 || t.starts_with("-")) continue;
      renamed_[t.substr(0, eq)] = t.substr(eq + 1);
      if (how == "alias") walk_text(t.substr(eq + 1), depth + 1);
    }
  }

  void change_dir(const std::vector<Word>& args) {
    std::size_t k = 0;
    while (k < args.size() && args[k].text.size() > 1 && args[k].text[0] == '-') ++k;
    if (k >= args.size()) {
      cwd_ = "~";
      return;
    }
    const Word& target = args[k];
    // "cd -" and an expanded target lead to a folder the text does not show. "$HOME/x" is the
    // exception, because from_cwd treats a path beginning with "$HOME" as complete.
    if (target.text == "-" || (target.from_variable && !target.text.starts_with("$HOME")) ||
        target.pattern) {
      cwd_.clear();  // not known here
      return;
    }
    cwd_ = from_cwd(cwd_, target.text);
  }

  void find_actions(const std::vector<Word>& args, unsigned depth) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& action = args[k].text;
      if (!in({"-exec", "-execdir", "-ok", "-okdir"}, action)) continue;
      std::size_t end = k + 1;
      while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
      // For find . -exec rm {} \; the arguments are ".", "-exec", "rm", "{}" and ";". With k at 1,
      // `end` is 4 and `inner` covers two words, rm and {}. The escaped ";" is an ordinary word
      // here; an unescaped one would have ended the find command in the Lexer.
      std::span<const Word> inner(args.data() + k + 1, end - k - 1);
      const Resolution r = resolve(inner);
      if (r.kind == Kind::Program) {
        SimpleCommand c = command_at(inner, r, {});
        c.find_action = action;
        out_.commands.push_back(std::move(c));
      } else if (r.kind == Kind::Script) {
        // Remembers where the script's own commands begin, so only those are marked with the
        // action. One already marked by a find inside the script keeps its own.
        const std::size_t before = out_.commands.size();
        walk_text(r.script, depth + 1);
        for (std::size_t i = before; i < out_.commands.size(); ++i)
          if (out_.commands[i].find_action.empty()) out_.commands[i].find_action = action;
      } else if (r.kind == Kind::Unseen) {
        out_.blind.push_back({r.why, r.word, action});
      }
      k = end;
    }
  }

  Walk& out_;
  // Empty at the start and whenever the folder cannot be told; from_cwd then returns a relative
  // path unchanged.
  std::string cwd_;
  std::map<std::string, std::string> renamed_;  // alias or hashed name -> what it runs
  // How many case commands are open. `pattern_next_` says that the next list begins with a pattern
  // and not a command.
  int cases_ = 0;
  bool pattern_next_ = false;
};

void Lexer::end_word() {
  if (!started_) return;
  // Braces make a word a pattern only when they hold a list or range: "{a,b}" and "{1..3}" do,
  // find's "{}" does not.
  if (brace_list_) word_.pattern = true;
  if (pending_redirect_) {
    Redirect r{*pending_redirect_, word_, std::nullopt};
    pending_redirect_.reset();
    if (r.op == "<<<") r.input = word_.text;
    // tokens_.size() is the index the redirection is about to get, so this must come before the
    // push below.
    if (r.op == "<<" || r.op == "<<-")
      heredocs_.push_back({tokens_.size(), word_.text, r.op == "<<-", quoted_});
    tokens_.push_back({Token::Kind::Redir, {}, {}, std::move(r)});
  } else {
    tokens_.push_back({Token::Kind::Word, std::move(word_), {}, {}});
  }
  word_ = {};
  started_ = quoted_ = brace_open_ = brace_list_ = false;
}

void Lexer::nested(std::string_view text) { walker_.walk_text(text, depth_ + 1); }

void Lexer::unreadable(std::string_view text) {
  // The text is reported as unsure and walked all the same, so the commands that can be made out
  // in it are still recorded.
  walker_.blind(Unseen::Unreadable, text);
  nested(text);
}

std::size_t Lexer::closing_paren(std::size_t p) const {
  // `p` is at the "(" itself, so the first turn raises `level` to 1. Quoted text and escaped
  // characters are stepped over: in $(echo ")") the quoted ")" does not close anything.
  int level = 0;
  for (std::size_t i = p; i < s_.size(); ++i) {
    char c = s_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = s_.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < s_.size() && s_[i] != '"'; ++i)
        if (s_[i] == '\\') ++i;
      if (i >= s_.size()) return std::string_view::npos;
    } else if (c == '(') {
      ++level;
    } else if (c == ')') {
      if (--level == 0) return i;
    }
  }
  return std::string_view::npos;
}

std::size_t Lexer::single_quoted(std::size_t p) {
  started_ = quoted_ = true;
  auto close = s_.find('\'', p + 1);
  // With no closing quote the rest of the text becomes part of the word, and nothing is left for
  // run to read.
  if (close == std::string_view::npos) {
    append(s_.substr(p + 1));
    unreadable(s_.substr(p + 1));
    return s_.size();
  }
  append(s_.substr(p + 1, close - p - 1));
  return close + 1;
}

// From just after an opening double quote (or from the start of a
// here-document body when `until_quote` is false).
std::size_t Lexer::double_quoted(std::size_t p, bool until_quote) {
  started_ = quoted_ = true;
  while (p < s_.size()) {
    char c = s_[p];
    if (c == '"' && until_quote) return p + 1;
    if (c == '\\' && p + 1 < s_.size()) {
      char e = s_[p + 1];
      if (e == '\n') {
        p += 2;
        continue;
      }
      // Between double quotes a backslash escapes only these four and the newline. Before anything
      // else it stays, and the character after it is read on the next turn, so "\n" keeps both
      // characters.
      if (e == '$' || e == '`' || e == '"' || e == '\\') {
        append(std::string_view(&s_[p + 1], 1));
        p += 2;
        continue;
      }
      append("\\");
      ++p;
      continue;
    }
    if (c == '$') {
      p = dollar(p, true);
      continue;
    }
    if (c == '`') {
      p = backtick(p);
      continue;
    }
    append(std::string_view(&s_[p], 1));
    ++p;
  }
  if (until_quote) walker_.blind(Unseen::Unreadable, word_.text);
  return p;
}

std::size_t Lexer::backtick(std::size_t p) {
  std::string inner;
  std::size_t i = p + 1;
  for (; i < s_.size() && s_[i] != '`'; ++i) {
    // One level of escaping is taken off, so that backquotes nested as \` are plain ones when
    // `inner` is walked.
    if (s_[i] == '\\' && i + 1 < s_.size() &&
        (s_[i + 1] == '`' || s_[i + 1] == '\\' || s_[i + 1] == '$')) {
      inner += s_[++i];
      continue;
    }
    inner += s_[i];
  }
  // The word keeps the substitution as written, since its output is not known. The cap is for a
  // missing closing backquote, where i + 1 would pass the end.
  append(s_.substr(p, std::min(i + 1, s_.size()) - p));
  word_.from_variable = true;
  if (i >= s_.size()) {
    unreadable(inner);
    return s_.size();
  }
  nested(inner);
  return i + 1;
}

// Handles everything that begins with "$" and returns the index just after it. Expansions stay in
// the word as written and set `from_variable`, so later steps know that the text is not the real
// value.
std::size_t Lexer::dollar(std::size_t p, bool in_double) {
  const std::size_t n = s_.size();
  const char next = p + 1 < n ? s_[p + 1] : '\0';
  if (next == '(') {
    std::size_t close = closing_paren(p + 1);
    word_.from_variable = true;
    if (close == std::string_view::npos) {
      append(s_.substr(p));
      unreadable(s_.substr(p + 2));
      return n;
    }
    append(s_.substr(p, close + 1 - p));
    nested(s_.substr(p + 2, close - p - 2));
    return close + 1;
  }
  if (next == '{') {
    // Counts braces so that "${a:-${b}}" ends at the outer "}".
    int level = 0;
    std::size_t i = p + 1;
    for (; i < n; ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '{') {
        ++level;
      } else if (s_[i] == '}' && --level == 0) {
        break;
      }
    }
    word_.from_variable = true;
    std::size_t end = std::min(i + 1, n);
    append(s_.substr(p, end - p));
    // ${x:-$(cmd)} runs cmd: read the inside for substitutions.
    scan_expansions(s_.substr(p + 2, (i < n ? i : n) - p - 2));
    if (i >= n) walker_.blind(Unseen::Unreadable, s_.substr(p));
    return end;
  }
  // $'...' and $"..." are special only outside double quotes. In "a$" the quote after the dollar
  // closes the string, so the dollar is added as an ordinary character further down.
  if (next == '\'' && !in_double) return ansi_c(p + 1);
  if (next == '"' && !in_double) return double_quoted(p + 2, true);
  if (name_char(next, true)) {
    std::size_t i = p + 1;
    while (i < n && name_char(s_[i], false)) ++i;
    append(s_.substr(p, i - p));
    word_.from_variable = true;
    return i;
  }
  // One character only: "$10" is "$1" followed by a plain "0", as in the shells.
  if (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) != std::string_view::npos) {
    append(s_.substr(p, 2));
    word_.from_variable = true;
    return p + 2;
  }
  append("$");
  return p + 1;
}

// $'...': backslash escapes decoded as bash and zsh do.
std::size_t Lexer::ansi_c(std::size_t p) {
  started_ = quoted_ = true;
  std::size_t i = p + 1;
  const std::size_t n = s_.size();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < n && s_[i] != '\'') {
    // A backslash that is the last character has nothing to escape and is kept; the loop then ends
    // and the missing quote is reported.
    if (s_[i] != '\\' || i + 1 >= n) {
      append(std::string_view(&s_[i], 1));
      ++i;
      continue;
    }
    char e = s_[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        append("\a");
        break;
      case 'b':
        append("\b");
        break;
      case 'e':
      case 'E':
        append("\x1b");
        break;
      case 'f':
        append("\f");
        break;
      case 'n':
        append("\n");
        break;
      case 'r':
        append("\r");
        break;
      case 't':
        append("\t");
        break;
      case 'v':
        append("\v");
        break;
      case 'c':
        if (i < n) append(std::string(1, static_cast<char>(s_[i++] & 0x1f)));
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The most hexadecimal digits each form takes. $'\x72m' reads 7 and 2, giving 7 * 16 + 2 =
        // 114, which is "r", and stops at "m", so the word is "rm".
        const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t value = 0;
        std::size_t k = 0;
        while (k < most && i < n && hex(s_[i]) >= 0) value = value * 16 + hex(s_[i++]), ++k;
        // With no digit after it the escape is not one, and both its characters are kept.
        if (k == 0) {
          append("\\");
          append(std::string_view(&e, 1));
        } else if (e == 'x') {
          append(std::string(1, static_cast<char>(value)));
        } else {
          std::string utf8;
          text_norm::append_utf8(utf8, value);
          append(utf8);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Up to three octal digits: "\162" is 64 + 48 + 2 = 114, again "r". A value over 255
          // keeps only its low byte through the cast.
          int value = e - '0';
          for (int k = 0; k < 2 && i < n && s_[i] >= '0' && s_[i] <= '7'; ++k)
            value = value * 8 + (s_[i++] - '0');
          append(std::string(1, static_cast<char>(value)));
        } else {
          append(std::string_view(&e, 1));  // \\ \' \" \?
        }
    }
  }
  if (i >= n) {
    walker_.blind(Unseen::Unreadable, s_.substr(p));
    return n;
  }
  return i + 1;
}

std::size_t Lexer::redirect(std::size_t p) {
  // A descriptor number right before the operator belongs to it (2>x);
  // zsh and bash also take {name}>x.
  const bool fd = started_ && !quoted_ && !word_.from_variable &&
                  (is_digits(word_.text) || (word_.text.size() > 2 && word_.text.front() == '{' &&
                                             word_.text.back() == '}'));
  // In "2>x" the "2" belongs to the operator and is dropped. In "echo 2 >x" the space has already
  // ended the word, so "2" stays an argument.
  if (fd) {
    word_ = {};
    started_ = brace_open_ = brace_list_ = false;
  } else {
    end_word();
  }
  // In "> > x" the first operator never got a target and has to be stored before the second takes
  // its place.
  flush_redirect();
  const std::size_t n = s_.size();
  std::string op(1, s_[p]);
  std::size_t i = p + 1;
  if (op == "<") {
    if (i < n && s_[i] == '<') {
      op += s_[i++];
      if (i < n && (s_[i] == '<' || s_[i] == '-')) op += s_[i++];
    } else if (i < n && (s_[i] == '&' || s_[i] == '>')) {
      op += s_[i++];
    }
  } else {  // ">"
    if (i < n && s_[i] == '>') op += s_[i++];
    if (i < n && (s_[i] == '&' || s_[i] == '|' || s_[i] == '!')) op += s_[i++];
  }
  pending_redirect_ = op;
  return i;
}

std::size_t Lexer::heredoc_bodies(std::size_t p) {
  const std::size_t n = s_.size();
  // Bodies follow the line in the order of their operators, so "cat <<A <<B" reads the body up to
  // A and then the one up to B. The index returned is past them all, which keeps run from reading
  // their lines as commands.
  for (const auto& doc : heredocs_) {
    std::string body;
    bool ended = false;
    while (p < n) {
      std::size_t eol = s_.find('\n', p);
      std::string_view line = s_.substr(p, eol == std::string_view::npos ? n - p : eol - p);
      p = eol == std::string_view::npos ? n : eol + 1;
      if (doc.strip_tabs)
        while (line.starts_with('\t')) line.remove_prefix(1);
      if (line == doc.delimiter) {
        ended = true;
        break;
      }
      body += line;
      body += '\n';
    }
    (void)ended;  // an unended body runs to the end of the text, as in the shells
    // Must come before the move below, which takes the body away. A quoted delimiter turns
    // expansion off, so such a body is not scanned for substitutions.
    if (!doc.quoted) scan_expansions(body);
    tokens_[doc.token].redirect.input = std::move(body);
  }
  heredocs_.clear();
  return p;
}

void Lexer::scan_expansions(std::string_view text) {
  // ${a:-${b:-...}} nests without a new line: bound it like one.
  if (depth_ + 1 > kMaxDepth) {
    walker_.blind(Unseen::TooDeep, text);
    return;
  }
  // A separate Lexer leaves the word being built here untouched. Its own word is thrown away; only
  // the substitutions it hands to the walker matter.
  Lexer inner(text, walker_, depth_ + 1);
  inner.double_quoted(0, false);
}

std::vector<Token> Lexer::run() {
  const std::size_t n = s_.size();
  std::size_t p = 0;
  while (p < n) {
    const char c = s_[p];
    // Only at the start of a word does "#" open a comment; "a#b" is an ordinary word.
    if (c == '#' && !started_) {
      while (p < n && s_[p] != '\n') ++p;
      continue;
    }
    if (c == '\n') {
      op("\n");
      p = heredoc_bodies(p + 1);
      continue;
    }
    if (space_at(p)) {
      end_word();
      p += text_norm::next_char(s_, p).len;
      continue;
    }
    // A case that ends in `continue` has dealt with its characters itself; one that ends in
    // `break` only sets a flag and lets the character be added to the word below.
    switch (c) {
      case '\\':
        if (p + 1 < n && s_[p + 1] == '\n') {
          p += 2;
        } else if (p + 1 < n) {
          // Takes the whole character, so a multi-byte one is not split. Marking the word as
          // quoted also means that <<\EOF leaves its body unexpanded.
          const std::size_t len = text_norm::next_char(s_, p + 1).len;
          append(s_.substr(p + 1, len));
          quoted_ = true;
          p += 1 + len;
        } else {
          ++p;
        }
        continue;
      case '\'':
        p = single_quoted(p);
        continue;
      case '"':
        p = double_quoted(p + 1, true);
        continue;
      case '$':
        p = dollar(p, false);
        continue;
      case '`':
        p = backtick(p);
        continue;
      case '<':
      case '>':
        // Only at the start of a word. The text between the parentheses is a command line of its
        // own and is walked, while the word stands for a file name that is not known here.
        if (p + 1 < n && s_[p + 1] == '(' && !started_) {  // process substitution
          std::size_t close = closing_paren(p + 1);
          word_.from_variable = true;
          if (close == std::string_view::npos) {
            append(s_.substr(p));
            unreadable(s_.substr(p + 2));
            p = n;
          } else {
            append(s_.substr(p, close + 1 - p));
            nested(s_.substr(p + 2, close - p - 2));
            p = close + 1;
          }
          continue;
        }
        p = redirect(p);
        continue;
      case '&':
        if (p + 1 < n && s_[p + 1] == '>') {
          // A number before "&>" is a word of its own and not a descriptor, so this does not go
          // through redirect.
          end_word();
          std::size_t i = p + 2;
          std::string op_text = "&>";
          if (i < n && s_[i] == '>') op_text += s_[i++];
          flush_redirect();
          pending_redirect_ = op_text;
          p = i;
          continue;
        }
        if (p + 1 < n && s_[p + 1] == '&') {
          op("&&");
          p += 2;
        } else {
          op("&");
          // zsh's "&|" and "&!" are taken whole, so that the second character does not start a
          // pipe or a word.
          p += (p + 1 < n && (s_[p + 1] == '|' || s_[p + 1] == '!')) ? 2 : 1;
        }
        continue;
      case '|':
        op(p + 1 < n && s_[p + 1] == '|' ? "||" : "|");
        p += (p + 1 < n && (s_[p + 1] == '|' || s_[p + 1] == '&')) ? 2 : 1;
        continue;
      case ';':
        if (p + 1 < n && (s_[p + 1] == ';' || s_[p + 1] == '&' || s_[p + 1] == '|')) {
          // ";&", ";|" and ";;&" are all stored as ";;", so finish has one spelling to test for.
          op(";;");
          p += 2;
          if (p < n && s_[p] == '&') ++p;  // ;;&
        } else {
          op(";");
          ++p;
        }
        continue;
      case '(':
      case ')':
        op(std::string(1, c));
        ++p;
        continue;
      case '*':
      case '?':
      case '[':
        // Quoted and escaped characters are taken by the cases above, so only a live "*", "?" or
        // "[" gets here.
        word_.pattern = true;
        break;
      case '{':
        brace_open_ = true;
        break;
      case ',':
        if (brace_open_) brace_list_ = true;
        break;
      case '.':
        if (brace_open_ && p + 1 < n && s_[p + 1] == '.') brace_list_ = true;
        break;
      default:
        break;
    }
    const std::size_t len = text_norm::next_char(s_, p).len;
    append(s_.substr(p, len));
    p += len;
  }
  // Same order as in op: the last word may be the target that the pending redirection is waiting
  // for.
  end_word();
  flush_redirect();
  // The tokens are moved out, so run is meant to be called once for each Lexer.
  return std::move(tokens_);
}

bool holds_command(std::string_view text) {
  return has_space(text) || text.find_first_of(";|&\n") != std::string_view::npos;
}

void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth);

// A word of an unreadable line that holds a whole command: it may be handed
// to a shell by what could not be read, so its own words count too.
void add_line(std::string_view text, std::vector<SimpleCommand>& out, unsigned depth) {
  if (depth > kMaxDepth) return;
  // This walk starts again at depth 0 with a Walker of its own; what bounds the recursion between
  // add_line and every_word is `depth`.
  Walk inner = walk(text);
  out.insert(out.end(), inner.commands.begin(), inner.commands.end());
  every_word(inner, out, depth + 1);
}

// Fail closed: every word of the line could be a program.
void every_word(const Walk& walk, std::vector<SimpleCommand>& out, unsigned depth) {
  for (const auto& list : walk.word_lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each word is taken as a program with all the words after it as arguments: "a b c" gives a
      // with b and c, b with c, and c alone. These guesses carry no folder or redirections.
      SimpleCommand c;
      c.program = list[i];
      c.name = program_name(list[i].text);
      c.args.assign(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end());
      out.push_back(std::move(c));
      const std::string& text = list[i].text;
      if (holds_command(text)) add_line(text, out, depth);
      // A brace list can spell a command without any space: "{rm,-rf,x}" is spread to " rm -rf x "
      // and walked as a line.
      if (list[i].pattern && text.find('{') != std::string::npos) {
        std::string spread = text;
        std::replace_if(
            spread.begin(), spread.end(),
            [](char ch) { return ch == '{' || ch == '}' || ch == ','; }, ' ');
        add_line(spread, out, depth);
      }
    }
  }
}

}  // namespace

Walk walk(std::string_view line) {
  Walk out;
  Walker(out).walk_text(line, 0);
  return out;
}

std::vector<SimpleCommand> Walk::as_run() const {
  std::vector<SimpleCommand> out = commands;
  // The commands that were resolved come first and the guesses are added after them, so a program
  // can appear in the result more than once.
  if (opaque()) every_word(*this, out, 0);
  return out;
}

std::vector<SimpleCommand> with_pattern_names(std::vector<SimpleCommand> commands,
                                              std::span<const std::string_view> names) {
  // The count is fixed first because the loop appends to the same vector, and the added commands
  // must not be matched again.
  const std::size_t count = commands.size();
  for (std::size_t i = 0; i < count; ++i) {
    // resolve reports a pattern in the program's place as Unseen, so such commands come from the
    // guesses of every_word.
    if (!commands[i].program.pattern) continue;
    const std::string glob = commands[i].name;
    for (std::string_view name : names) {
      if (::fnmatch(glob.c_str(), std::string(name).c_str(), 0) != 0) continue;
      // A copy, not a reference, since push_back may move the vector's elements. For the glob "r?"
      // and the name "rm" the copy is called "rm", and the command with the glob stays in the list
      // too.
      SimpleCommand c = commands[i];
      c.name = name;
      commands.push_back(std::move(c));
    }
  }
  return commands;
}

}  // namespace zarn::tools::command_walk
