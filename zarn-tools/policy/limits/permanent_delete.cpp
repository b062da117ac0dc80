#include "zarn-tools/policy/limits/permanent_delete.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <algorithm>
#include <span>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::permanent_delete {
namespace {

using catalogue::Role;
using command_walk::SimpleCommand;
using command_walk::Word;

// Whether `entry` is the one the catalogue keeps for `name`: the few rules
// below that a word's role cannot say belong to a program, in every name
// the catalogue gives it (find and gfind, cp and gcp).
bool entry_of(const catalogue::Entry* entry, std::string_view name) {
  return entry != nullptr && entry == catalogue::find(name);
}

bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

// A location as a path: gio and kioclient also take file:// URIs.
std::string as_path(std::string_view word) {
  if (word.starts_with("file://")) word.remove_prefix(7);
  return std::string(word);
}

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The words a program treats as paths: those not beginning with "-" (an
// empty word counts), and every word after "--".
std::vector<std::string> operands(std::span<const Word> args) {
  std::vector<std::string> out;
  bool ended = false;
  for (const auto& a : args) {
    if (!ended && a.text == "--") {
      ended = true;
      continue;
    }
    if (ended || a.text.empty() || a.text[0] != '-') out.push_back(a.text);
  }
  return out;
}

std::vector<std::string> find_roots(const SimpleCommand& c) {
  std::vector<std::string> roots;
  for (const auto& a : c.args) {
    if (a.text.starts_with("-") || a.text == "!" || a.text == "(") break;
    roots.push_back(a.text);
  }
  return roots;
}

Deletion deleting(std::string reason, const std::vector<std::string>& paths,
                  const std::string& cwd) {
  Deletion d{std::move(reason), {}};
  for (const auto& p : paths) d.targets.push_back({as_path(p), cwd});
  return d;
}

// The words of `c` with `role`, each from where its value starts, and the
// folder each is read from: "-C DIR" and "--directory=DIR" (tar, git, make)
// move the folder the later words are read from.
std::vector<Target> words_with(const SimpleCommand& c, const catalogue::Reading& reading,
                               Role role) {
  std::vector<Target> out;
  std::string cwd = c.cwd;
  for (std::size_t i = 0; i < c.args.size() && i < reading.words.size(); ++i) {
    const std::string& t = c.args[i].text;
    if ((t == "-C" || t == "--directory") && i + 1 < c.args.size()) {
      cwd = command_walk::from_cwd(cwd, c.args[i + 1].text);
    } else if (t.starts_with("--directory=")) {
      cwd = command_walk::from_cwd(cwd, std::string_view(t).substr(12));
    } else if (t.size() > 2 && t.starts_with("-C") && reading.words[i].from == 2) {
      cwd = command_walk::from_cwd(cwd, std::string_view(t).substr(2));
    }
    const auto [r, from] = reading.words[i];
    if (r == role)
      out.push_back({as_path(std::string_view(t).substr(std::min(from, t.size()))), cwd});
  }
  return out;
}

// truncate sets each file to a size: nothing is lost when it only grows
// ("+1G", ">1G", "%4K") or gives a new size ("2G", the common way to make a
// disk image); emptying ("0") and cutting ("-1K", "<1K", "/4K") lose what
// the file held, and so may a size taken from another file (-r).
bool truncate_cuts(const SimpleCommand& c) {
  std::optional<Word> size;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& t = c.args[i].text;
    if (t == "--") break;
    if (t == "-r" || t == "--reference" || t.starts_with("--reference=")) return true;
    if (t.starts_with("--size=")) {
      size = Word{t.substr(7), c.args[i].from_variable};
    } else if ((t == "-s" || t == "--size") && i + 1 < c.args.size()) {
      size = c.args[++i];
    } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      // A cluster ending in s takes the next word; "-s0", "-cs0" carry it.
      const auto s = t.find('s');
      if (t.find('r') < s) return true;
      if (s == std::string::npos) continue;
      if (s + 1 < t.size())
        size = Word{t.substr(s + 1), c.args[i].from_variable};
      else if (i + 1 < c.args.size())
        size = c.args[++i];
    }
  }
  if (!size) return false;  // truncate refuses to run without a size
  if (size->from_variable) return true;
  const std::string_view s = size->text;
  if (s.empty() || s[0] == '-' || s[0] == '<' || s[0] == '/') return true;
  if (s[0] == '+' || s[0] == '>' || s[0] == '%') return false;
  // A size of nothing but zeros, in any unit, empties the file.
  const std::string_view number = s.substr(0, s.find_first_not_of("0123456789."));
  return !number.empty() && number.find_first_not_of("0.") == std::string_view::npos;
}

// Code handed inline to an interpreter that names one of its language's
// delete calls.
std::optional<Deletion> inline_code(const SimpleCommand& c) {
  const catalogue::Program* p = catalogue::program_named(c.name);
  if (p == nullptr || p->does != catalogue::Does::RunsCode || p->delete_calls.size() == 0)
    return std::nullopt;
  std::string code;
  auto take = [&](std::string_view text) {
    code += text_norm::to_lower(text);
    code += '\n';
  };
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& t = c.args[i].text;
    if (t == "--") break;
    for (std::string_view opt : p->code_options) {
      const bool verb = !opt.starts_with("-");
      if (t == opt) {
        if (i + 1 < c.args.size()) take(c.args[i + 1].text);
      } else if (!verb && opt.starts_with("--") && t.starts_with(std::string(opt) + "=")) {
        take(std::string_view(t).substr(opt.size() + 1));
      } else if (!verb && opt.size() == 2 && t.size() > 2 && t[0] == '-' && t[1] != '-') {
        // A cluster of letters: "-ne CODE" (perl), "-Ic CODE", or "-cCODE".
        const auto at = t.find(opt[1], 1);
        if (at == std::string::npos) continue;
        if (at + 1 < t.size())
          take(std::string_view(t).substr(at + 1));
        else if (i + 1 < c.args.size())
          take(c.args[i + 1].text);
      }
    }
  }
  if (code.empty()) return std::nullopt;
  auto name_char = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  for (std::string_view call : p->delete_calls)
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1))
      if (!name_char(call[0]) || at == 0 || !name_char(code[at - 1]))
        return Deletion{fmt::format("inline `{}` code calls a delete function", c.name), {}};
  return std::nullopt;
}

std::optional<Deletion> by_entry(const SimpleCommand& c);

bool deletes(const catalogue::Reading& r) {
  return r.deletes_unnamed || std::any_of(r.words.begin(), r.words.end(),
                                          [](const auto& w) { return w.role == Role::Delete; });
}

// The option, as written, without which the command would delete nothing
// (rsync's --delete, zip's -rm, rdfind's -deleteduplicates): a long one
// before a cluster of letters that only sets the form, the last of equals.
std::optional<std::string> deleting_option(const catalogue::Entry& entry,
                                           const std::vector<std::string>& args,
                                           const std::string& verbs) {
  std::optional<std::string> found;
  bool found_long = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (t == "--") break;
    if (t.size() < 2 || t[0] != '-') continue;
    // Without the option, and without it and the value it may take
    // (rdiff-backup --remove-older-than 2W): an option whose value would
    // become the verb (git -C DIR) chooses nothing.
    bool chooses = false;
    for (std::size_t taken = 1; taken <= 2 && i + taken <= args.size(); ++taken) {
      std::vector<std::string> without = args;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i),
                    without.begin() + static_cast<std::ptrdiff_t>(i + taken));
      const auto reading = catalogue::read(entry, std::span<const std::string>(without));
      if (reading.verbs == verbs) {
        chooses = !deletes(reading);
        break;
      }
    }
    if (!chooses) continue;
    const bool long_option = t.starts_with("--");
    if (found_long && !long_option) continue;
    found = t.substr(0, t.find('='));
    found_long = long_option;
  }
  return found;
}

// xargs hands the program the words it reads after those it was given: a
// word of the catalogue's last role ("rm" deletes what xargs reads), never
// a target the line names. With nothing to read it runs the command as
// written.
std::optional<Deletion> fed_by_xargs(const SimpleCommand& c) {
  SimpleCommand fed = c;
  fed.args_from_input = false;
  if (auto as_written = by_entry(fed)) return as_written;
  fed.args.push_back({"{}"});
  auto d = by_entry(fed);
  if (d) std::erase_if(d->targets, [](const Target& t) { return t.path == "{}"; });
  return d;
}

std::optional<Deletion> by_entry(const SimpleCommand& c) {
  if (c.args_from_input) return fed_by_xargs(c);
  if (auto code = inline_code(c)) return code;
  const catalogue::Entry* entry = catalogue::find(c.name);
  if (entry == nullptr) return std::nullopt;
  const std::vector<std::string> args = texts(c.args);
  const catalogue::Reading reading = catalogue::read(*entry, std::span<const std::string>(args));
  const std::string& name = c.name;

  // The rules a word's role cannot say, with their own texts.
  if (entry_of(entry, "find")) {
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-delete"; }))
      return std::nullopt;
    return deleting("`find -delete` deletes", find_roots(c), c.cwd);
  }
  if (entry_of(entry, "truncate")) {
    if (!truncate_cuts(c)) return std::nullopt;
    Deletion d{"`truncate` empties files", {}};
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const std::string& t = c.args[i].text;
      if (t == "-s" || t == "--size" || t == "-r" || t == "--reference") {
        ++i;
      } else if (!is_option(c.args[i])) {
        d.targets.push_back({t, c.cwd});
      }
    }
    return d;
  }
  // rmdir removes folders, and shred destroys what a file holds, though
  // neither can lose a folder's files.
  if (entry_of(entry, "rmdir"))
    return deleting(fmt::format("it runs `{}`", name), operands(c.args), c.cwd);
  if (entry_of(entry, "shred")) {
    Deletion d{fmt::format("it runs `{}`", name), words_with(c, reading, Role::Write)};
    return d;
  }
  if (entry_of(entry, "cp")) {
    if (std::none_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "/dev/null"; }))
      return std::nullopt;
    std::vector<std::string> emptied = operands(c.args);
    std::erase(emptied, "/dev/null");
    return deleting("copying /dev/null over a file empties it", emptied, c.cwd);
  }

  // Whatever takes files away onto the null device destroys them.
  std::vector<Target> moved = words_with(c, reading, Role::Move);
  if (!moved.empty() && !args.empty() && args.back() == "/dev/null") {
    std::erase_if(moved, [](const Target& t) { return t.path == "/dev/null"; });
    return Deletion{"moving a file onto /dev/null destroys it", std::move(moved)};
  }
  std::vector<Target> deleted = words_with(c, reading, Role::Delete);
  if (deleted.empty() && !reading.deletes_unnamed) {
    // Emptying the Trash deletes for good what the user put there to keep.
    if (reading.option == "--empty")
      return Deletion{fmt::format("`{}{}{} --empty` empties the Trash for good", name,
                                  reading.verbs.empty() ? "" : " ", reading.verbs),
                      {}};
    return std::nullopt;
  }
  // A program that deletes by itself is named; one that deletes in a form
  // its verbs or an option choose is named with them.
  std::string form = name;
  if (!reading.verbs.empty()) form += " " + reading.verbs;
  if (auto option = deleting_option(*entry, args, reading.verbs)) form += " " + *option;
  if (form == name) return Deletion{fmt::format("it runs `{}`", name), std::move(deleted)};
  return Deletion{fmt::format("`{}` deletes files", form), std::move(deleted)};
}

}  // namespace

std::optional<Deletion> of(const SimpleCommand& command) {
  if (command.look_only || command.name.empty()) return std::nullopt;
  if (!command.program.pattern) return by_entry(command);
  // /bin/r? may be rm: judged as each program of the catalogue the pattern matches.
  for (const std::string& name : catalogue::names()) {
    if (name.ends_with("*") || ::fnmatch(command.name.c_str(), name.c_str(), 0) != 0) continue;
    SimpleCommand as_named = command;
    as_named.name = name;
    if (auto d = by_entry(as_named)) return d;
  }
  return std::nullopt;
}

std::vector<Deletion> in_line(const std::vector<SimpleCommand>& commands) {
  const bool xargs_deletes = std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return c.args_from_input && of(c).has_value();
  });
  std::vector<Deletion> out;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const SimpleCommand& c = commands[k];
    if (auto d = of(c)) {
      // find -exec fills "{}" with the paths it finds: the find names them.
      if (!c.find_action.empty())
        std::erase_if(d->targets, [](const Target& t) { return t.path == "{}"; });
      out.push_back(std::move(*d));
      continue;
    }
    if (c.look_only || !entry_of(catalogue::find(c.name), "find")) continue;
    // What find runs follows it in the walk, marked with its action.
    bool runs_deleter = false;
    for (std::size_t j = k + 1; j < commands.size() && !commands[j].find_action.empty(); ++j)
      runs_deleter = runs_deleter || of(commands[j]).has_value();
    if (runs_deleter)
      out.push_back(deleting("`find -exec` runs a deletion", find_roots(c), c.cwd));
    else if (xargs_deletes)
      out.push_back(deleting("`xargs` deletes what find lists", find_roots(c), c.cwd));
  }
  return out;
}

SimpleCommand simple(std::vector<Word> words, std::string name) {
  SimpleCommand c;
  if (words.empty()) return c;
  c.program = std::move(words.front());
  c.name = std::move(name);
  c.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return c;
}

}  // namespace zarn::tools::permanent_delete
