/*
 * Peels the wrappers off one simple command until it reaches what really runs, and returns that as
 * a Resolution. resolve() walks the words with one index: it skips assignments and reserved words,
 * looks the program up in the wrapper catalogue, has take_options() find where the wrapper's
 * options end, and goes round again from the wrapped command. Shells, eval, source and AppleScript
 * leave the loop with script text, a program index or the reason the command cannot be read. The
 * working folder and xargs's input settings are kept across rounds, so an outer wrapper still
 * affects the program found further in.
 */
#include "zarn-tools/policy/line/resolve.hpp"

#include <algorithm>
#include <vector>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"
#include "zarn-tools/policy/line/command_words.hpp"
#include "zarn-tools/policy/line/embedded.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_walk {
namespace {

using Kind = Resolution::Kind;
using catalogue::Alone;
using catalogue::Names;
using catalogue::OptionSyntax;
using catalogue::Then;
using catalogue::Wrapper;
using catalogue::wrapper_named;
using command_words::descriptor_of;
using command_words::from_cwd;
using command_words::has_space;
using command_words::is_assignment;
using command_words::is_digits;
using command_words::is_number;
using command_words::is_reserved;
using command_words::join_words;
using command_words::process_substitution;
using command_words::program_name;
using command_words::quote_words;

bool in(Names names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

struct Options {
  std::size_t next = 0;                                   // the first word after the options
  // In order of appearance; a flag, or an option whose value is missing, has an empty value.
  std::vector<std::pair<std::string, std::string>> seen;  // "-c"/"--command" and its value
  std::optional<std::string> unknown;                     // an option of unknown arity
  bool has(std::string_view name) const {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& o) { return o.first == name; });
  }
  // The first occurrence wins when an option is repeated. The pointer leads into `seen`, so it
  // holds only while this Options is neither changed nor replaced.
  const std::string* value(std::string_view a, std::string_view b = {}) const {
    for (const auto& o : seen)
      if (o.first == a || (!b.empty() && o.first == b)) return &o.second;
    return nullptr;
  }
};

// Reads options from word `i` up to the first operand. A "--" is consumed, while a lone "-" counts
// as an operand and stays for the caller. When `unknown` is set the reading stopped early, and
// `next` is not the start of the command.
Options take_options(std::span<const Word> words, std::size_t i, const OptionSyntax& syntax) {
  Options out;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "--") {
      ++i;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    // Here the whole word is one option, never a cluster of letters, and no option is unknown: one
    // that is not listed as valued counts as a flag.
    if (syntax.any_dash) {
      const bool valued = in(syntax.dash_valued, t);
      out.seen.emplace_back(t, valued && i + 1 < words.size() ? words[i + 1].text : "");
      i += valued ? 2 : 1;
      continue;
    }
    if (t.starts_with("--")) {
      auto eq = t.find('=');
      // For `--name=value` the "=" is at 6, so the name is the 4 characters from 2. A long flag
      // may carry a value this way too, but without "=" it never takes the next word.
      std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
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
    if (syntax.numeric && is_digits(std::string_view(t).substr(1))) {
      ++i;
      continue;
    }
    // How many words this cluster takes. With `n` a flag and `u` valued, `-nuroot` records -n and
    // -u "root" from one word, while `-nu root` finds nothing after the `u`, takes the next word
    // and uses two.
    std::size_t used = 1;
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      const std::string name{'-', c};
      if (syntax.flags.find(c) != std::string_view::npos) {
        out.seen.emplace_back(name, "");
      } else if (syntax.optional.find(c) != std::string_view::npos) {
        // An optional value counts only when attached. The next word is left alone, since it may
        // already be the command.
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
  // A valued option at the very end steps two words on and past the end, so the index is clamped
  // for callers that build a subspan from it.
  out.next = std::min(i, words.size());
  return out;
}

// `i` indexes the words given to resolve(). The shell and AppleScript helpers pass no folder and
// no input flag, as resolve() fills both in afterwards.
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

// "0" is the shell's own input; an empty `fd` means that no descriptor can be named as the
// script's source.
Resolution reads_input(std::string word, std::string fd = "0") {
  Resolution r = unseen(Unseen::ShellReadsInput, std::move(word));
  r.input_fd = std::move(fd);
  return r;
}

// A shell's or source's script operand: a descriptor the line feeds or a
// process substitution is the script itself; a file stays the program's own.
Resolution script_operand(std::span<const Word> words, std::size_t i, std::size_t j) {
  const Word& operand = words[j];
  // Tested before from_variable, because a word holding a process substitution carries that mark
  // as well.
  if (auto inner = process_substitution(operand)) {
    if (auto text = printed(*inner)) return script(*text);
    return reads_input(words[i].text, "");  // text the walker cannot know
  }
  if (!operand.from_variable)
    if (auto fd = descriptor_of(operand.text)) return reads_input(words[i].text, *fd);
  return program_at(i, std::nullopt, false);
}

// A shell xargs hands the lines it reads as its script: those of the file
// xargs reads them from (-a), when the line makes that file and the walk
// can tell its text, or of xargs's own input.
Resolution xargs_script(const std::string& shell, const std::optional<std::string>& arg_file) {
  if (!arg_file) return reads_input(shell);
  const std::string_view file = *arg_file;
  // Cuts off "<(" and ")": `<(ls)` has 5 characters, so 2 are taken from position 2, giving `ls`.
  if (file.starts_with("<(") && file.ends_with(")"))
    if (auto text = printed(file.substr(2, file.size() - 3))) return script(*text);
  return reads_input(shell, "");  // a file the walker cannot read
}

// A shell given its words from `i` (the shell's own word): the script of
// -c, a script operand, or its input. `from_input`: xargs hands it words,
// so a missing script or one that is xargs's replace string comes from there.
Resolution resolve_shell(std::span<const Word> words, std::size_t i, bool from_input,
                         std::string_view replace, const std::optional<std::string>& arg_file) {
  bool command = false, input = false;
  std::size_t j = i + 1;
  for (; j < words.size(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    // Options may start with "+" as well as "-". A word with a space in it is taken as an operand
    // even when it starts with a dash.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+') || has_space(t)) break;
    if (t.starts_with("--")) {
      // The prefix is 10 characters long, and what follows it is the script, so no later word
      // matters.
      if (t.starts_with("--command=")) return script(t.substr(10));
      if (t == "--command") command = true;
      if (t == "--rcfile" || t == "--init-file" || t == "--init-command") ++j;
      continue;
    }
    // A `c` only notes that a script is coming; the script is the first word after all the
    // options. In `bash -ec -o pipefail 'ls'` the `o` skips `pipefail`, and the script is `ls`.
    bool value = false;
    for (char c : std::string_view(t).substr(1)) {
      if (c == 'c') command = true;
      if (c == 's') input = true;
      if (c == 'o' || c == 'O') value = true;
    }
    if (value) ++j;
  }
  // With -c, the operand is the script unless xargs will put its own input into it, as in `xargs
  // -I{} sh -c '{}'`. If no operand is left, xargs supplies the script, or without xargs nothing
  // runs.
  if (command) {
    if (j < words.size() &&
        !(from_input && !replace.empty() && words[j].text.find(replace) != std::string::npos))
      return script(words[j].text);
    return from_input ? xargs_script(words[i].text, arg_file) : Resolution{};
  }
  // -s comes before any operand: the operands are then the script's arguments, and the script
  // itself is still read from input.
  if (input || j >= words.size()) return reads_input(words[i].text);
  return script_operand(words, i, j);
}

// The AppleScript of osascript's -e options: its `do shell script` lines.
Resolution resolve_apple(std::span<const Word> words, std::size_t i, const Options& o) {
  std::string source;
  // Each -e holds one line of the same program, so they are joined with line breaks before being
  // read as a whole.
  for (const auto& [option, value] : o.seen)
    if (option == "-e") source += value + "\n";
  if (source.empty()) {
    // A script file runs what it holds; without one (or "-") the script is the input.
    if (o.next >= words.size() || words[o.next].text == "-") return reads_input(words[i].text);
    return program_at(i, std::nullopt, false);
  }
  // JavaScript's doShellScript builds its command in code.
  if (text_norm::to_lower(source).find("doshellscript") != std::string::npos)
    return unseen(Unseen::Unreadable, source);
  auto scripts = embedded::apple_shell_scripts(source);
  if (!scripts) return unseen(Unseen::Unreadable, source);
  // No value meant the source could not be read; an empty list means it was read and runs no shell
  // command, so osascript itself is the program.
  if (scripts->empty()) return program_at(i, std::nullopt, false);
  std::string all;
  for (const auto& s : *scripts) all += s + "\n";
  return script(std::move(all));
}

}  // namespace

bool known_program(std::string_view name) {
  return wrapper_named(name) != nullptr || catalogue::find(name) != nullptr ||
         catalogue::looks_only(name);
}

Resolution resolve(std::span<const Word> words) {
  std::optional<std::string> chdir;
  bool from_input = false;
  std::string replace;                  // xargs's replace string
  std::optional<std::string> arg_file;  // the file xargs reads its input from
  std::size_t i = 0;
  const std::size_t n = words.size();
  // Each round either returns or moves `i` forward, so the loop ends. Skips of two words may pass
  // the end, which the `i >= n` test turns into Nothing.
  while (true) {
    while (i < n && !words[i].pattern && is_assignment(words[i].text)) ++i;
    if (i >= n) return {};
    const Word& w = words[i];
    if (!w.from_variable && !w.pattern) {
      if (is_reserved(w.text) || w.text == "-") {  // "-": zsh's precommand modifier
        ++i;
        continue;
      }
      if (w.text == "function") {
        // Steps over the function's name, which would otherwise be taken for the program, and goes
        // on with its body.
        i += 2;
        if (i < n && words[i].text == "()") ++i;
        continue;
      }
      if (w.text == "repeat") {  // zsh: repeat COUNT command
        i += 2;
        continue;
      }
    }
    // A lone "[" or "[[" matches only itself: the test command or zsh's and
    // bash's conditional, not a pattern.
    if (w.from_variable || (w.pattern && w.text != "[" && w.text != "[["))
      return unseen(Unseen::ProgramFromVariable, w.text);
    const std::string name = program_name(w.text);
    const Wrapper* row = wrapper_named(name);
    if (row == nullptr) {
      auto r = program_at(i, chdir, from_input);
      auto args = words.subspan(i + 1);
      // Asking a program for its help text runs nothing else.
      const bool help_only = !args.empty() &&
                             std::all_of(args.begin(), args.end(),
                                         [](const Word& a) { return a.text.starts_with("-"); }) &&
                             std::any_of(args.begin(), args.end(), [](const Word& a) {
                               return a.text == "--help" || a.text == "--version";
                             });
      // Every argument must start with a dash for the help case: `tool --version` qualifies, but
      // `tool --help run` does not, since `run` could be something to execute.
      r.look_only = catalogue::looks_only(name) || help_only;
      return r;
    }
    // A shell or script runs as a program of its own where it reads a file.
    auto placed = [&](Resolution r) {
      // Only a Program result takes the outer wrappers' settings; script text and unseen results
      // pass through unchanged.
      if (r.kind == Kind::Program) {
        r.chdir = chdir;
        r.args_from_input = from_input;
      }
      return r;
    };
    if (row->then == Then::Shell)
      return placed(resolve_shell(words, i, from_input, replace, arg_file));
    if (row->then == Then::Eval) {
      auto rest = words.subspan(i + 1);
      // Text built from a variable is not known here, so one such word makes the whole eval
      // unreadable.
      if (std::any_of(rest.begin(), rest.end(), [](const Word& a) { return a.from_variable; }))
        return unseen(Unseen::EvalFromVariable, join_words(rest));
      return script(join_words(rest));
    }
    if (row->then == Then::Source)
      return i + 1 < n ? placed(script_operand(words, i, i + 1)) : Resolution{};

    std::size_t from = i + 1;
    if (row->assignments)
      while (from < n && words[from].text == "-") ++from;  // "env -": an empty environment
    Options o = take_options(words, from, row->syntax);
    auto has_any = [&](Names names) {
      return std::any_of(names.begin(), names.end(),
                         [&](std::string_view opt) { return o.has(opt); });
    };
    // An option that takes a number only when one follows (script -t 5).
    if (!o.unknown && o.next < n && is_number(words[o.next].text) && has_any(row->number_options)) {
      // The first reading stopped at the number because it has no dash. Reading resumes after it,
      // and the earlier options go in front so that the order, and with it the first-wins lookup,
      // is kept.
      Options more = take_options(words, o.next + 1, row->syntax);
      more.seen.insert(more.seen.begin(), o.seen.begin(), o.seen.end());
      o = std::move(more);
    }
    // Without the option's arity there is no telling whether the next word is its value or the
    // command, so nothing after it is interpreted.
    if (o.unknown) return unseen(Unseen::UnknownOption, *o.unknown);
    if (has_any(row->idle_options)) return {};
    if (has_any(row->look_options)) {
      auto r = program_at(i, chdir, from_input);
      r.look_only = true;
      return r;
    }
    if (row->then == Then::AppleScript) return placed(resolve_apple(words, i, o));
    // The folder set so far is the base for the next one, so nested wrappers add up: in `sudo -D
    // /a env -C b cmd`, `b` is taken from `/a`.
    for (std::string_view opt : row->dir_options)
      if (auto dir = o.value(opt)) chdir = from_cwd(chdir.value_or(""), *dir);
    std::size_t k = o.next;
    if (row->assignments)
      while (k < n && !words[k].pattern && is_assignment(words[k].text)) ++k;
    // The option's value is a command line in itself. Words appended to it are quoted first, since
    // the result is read as shell text and a word with a space would otherwise split. Assignments
    // after the options are already behind `k` and are not appended.
    for (std::string_view opt : row->line_options)
      if (auto line = o.value(opt))
        return script(*line + (row->line_takes_rest ? quote_words(words.subspan(k)) : ""));
    // These settings outlive this round: in `xargs sh -c`, the next round hands them to
    // resolve_shell().
    if (row->feeds_input) {
      from_input = true;
      if (auto r = o.value("-I")) replace = *r;
      // -i and --replace may come without a value and then stand for "{}"; the later checks
      // override the earlier ones when several are given.
      if (auto r = o.value("-i")) replace = r->empty() ? "{}" : *r;
      if (auto r = o.value("--replace")) replace = r->empty() ? "{}" : *r;
      for (std::string_view opt : row->input_options)
        if (auto file = o.value(opt)) arg_file = *file;
    }
    // What the wrapper does when no command follows it: it runs as a program itself, starts a
    // shell that reads commands from input, or runs nothing.
    auto alone = [&]() -> Resolution {
      if (row->alone == Alone::Itself) return program_at(i, chdir, from_input);
      if (row->alone == Alone::ReadsInput || has_any(row->shell_options)) {
        auto r = program_at(i, chdir, from_input);
        r.reads_input = true;
        return r;
      }
      return {};
    };
    // Each case either returns or leaves `k` on the first word of the wrapped command.
    switch (row->then) {
      case Then::AfterOperand:
        if (k >= n) return alone();
        // Steps over the operand: `flock LOCK ls` goes on at `ls`. A line option placed after it
        // was not seen by take_options(), which stopped at the operand, so it is checked by hand.
        ++k;
        // flock LOCK -c LINE
        if (k < n && in(row->line_options, words[k].text))
          return k + 1 < n ? script(words[k + 1].text) : Resolution{};
        break;
      case Then::AfterNumber:
        if (k < n && is_digits(words[k].text)) ++k;
        break;
      case Then::Joined:
        if (k >= n) return {};
        // The remaining words form one line for a shell, unless a run option makes them a command
        // with its arguments.
        if (!has_any(row->run_options)) return script(join_words(words.subspan(k)));
        break;
      case Then::Applet:
        // With no applet named, the wrapper itself is the program; otherwise the applet's name is
        // resolved as a program in the next round.
        if (k >= n || words[k].text.starts_with("-")) return program_at(i, chdir, from_input);
        break;
      // Options may stand on both sides of the user name, so they are read a second time after it.
      // In `su - root -c id`, `-` and `root` are stepped over, and the second reading finds -c
      // with the script `id`.
      case Then::UserShell: {
        if (has_any(row->direct_options)) break;
        if (k < n && words[k].text == "-") ++k;
        if (k < n && !words[k].text.starts_with("-")) ++k;  // the user
        Options more = take_options(words, k, row->syntax);
        if (more.unknown) return unseen(Unseen::UnknownOption, *more.unknown);
        for (std::string_view opt : row->line_options)
          if (auto line = more.value(opt)) return script(*line);
        if (more.next >= n) return alone();
        return program_at(i, chdir, from_input);  // words for its shell: a script file
      }
      default:
        break;
    }
    if (k >= n) return alone();
    // The wrapped command gets the full treatment again, as it may start with assignments or be
    // another wrapper.
    i = k;
  }
}

}  // namespace zarn::tools::command_walk
