#include "zarn-tools/policy/limits/permanent_delete.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <algorithm>
#include <span>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::permanent_delete {
namespace {

using command_walk::SimpleCommand;
using command_walk::Word;

// Programs that delete every operand they are given.
constexpr std::string_view kDeleters[] = {"rm",    "srm",  "unlink", "rmdir",
                                          "shred", "wipe", "gvfs-rm"};
// Programs that empty the Trash (trash-rm: its operands are name patterns
// of items in the Trash, not paths).
constexpr std::string_view kTrashEmptiers[] = {"trash-empty", "trash-rm"};
// Every name judged below, for a program word that is a pattern.
constexpr std::string_view kJudged[] = {
    "rm",          "srm",        "unlink",     "rmdir",  "shred",   "wipe",      "gvfs-rm",
    "trash-empty", "trash-rm",   "gvfs-trash", "ktrash", "ktrash5", "ktrash6",   "gio",
    "kioclient",   "kioclient5", "kioclient6", "mv",     "move",    "move-item", "cp",
    "truncate",    "git",        "find",       "rsync",  "tar",     "zip",       "7z",
    "7za",         "7zr",        "7zz"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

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

// A location as a path: gio and kioclient also take file:// URIs.
std::string as_path(std::string_view word) {
  if (word.starts_with("file://")) word.remove_prefix(7);
  return std::string(word);
}

Deletion deleting(std::string reason, const std::vector<std::string>& paths,
                  const std::string& cwd) {
  Deletion d{std::move(reason), {}};
  for (const auto& p : paths) d.targets.push_back({as_path(p), cwd});
  return d;
}

std::string option_reason(std::string_view program, std::string_view option) {
  return fmt::format("`{} {}` deletes files", program, option);
}

std::optional<Deletion> rsync(const SimpleCommand& c) {
  for (const auto& a : c.args) {
    const std::string& t = a.text;
    const bool deletes_destination = t == "--del" || t.starts_with("--delete");
    const bool deletes_sources = t.starts_with("--remove-");  // source-files, sent-files
    if (!deletes_destination && !deletes_sources) continue;
    std::vector<std::string> ops = operands(c.args);
    std::vector<std::string> paths;
    if (!ops.empty()) {
      if (deletes_destination) paths.push_back(ops.back());
      if (deletes_sources) paths.insert(paths.end(), ops.begin(), ops.end() - 1);
    }
    return deleting(option_reason("rsync", t.substr(0, t.find('='))), paths, c.cwd);
  }
  return std::nullopt;
}

// GNU tar takes any unambiguous start of a long option.
bool tar_remove_files(std::string_view t) {
  return t.size() >= 5 && std::string_view("--remove-files").starts_with(t);
}

std::optional<Deletion> tar(const SimpleCommand& c) {
  if (std::none_of(c.args.begin(), c.args.end(),
                   [](const Word& a) { return tar_remove_files(a.text); }))
    return std::nullopt;
  // The files it adds go; the archive (-f) and the folders of -C are not
  // among them, and -C moves the folder later names are read from.
  constexpr std::string_view kValued = "fCTXbHVgNKLI";
  Deletion d{option_reason("tar", "--remove-files"), {}};
  std::string cwd = c.cwd;
  bool first = true;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& t = c.args[i].text;
    const bool traditional = first && !t.empty() && t[0] != '-';  // "tar cvf x.tar ..."
    first = false;
    if (t.starts_with("--")) {
      if (t.starts_with("--directory=")) cwd = command_walk::from_cwd(cwd, t.substr(12));
      if ((t == "--directory" || t == "--file" || t == "--files-from" || t == "--exclude-from") &&
          i + 1 < c.args.size()) {
        if (t == "--directory") cwd = command_walk::from_cwd(cwd, c.args[i + 1].text);
        ++i;
      }
      continue;
    }
    if (traditional || (t.size() > 1 && t[0] == '-')) {
      // Each letter of a cluster that takes a value takes the next word.
      const std::string_view letters = std::string_view(t).substr(traditional ? 0 : 1);
      for (std::size_t k = 0; k < letters.size(); ++k) {
        if (kValued.find(letters[k]) == std::string_view::npos) continue;
        if (!traditional && k + 1 < letters.size()) {
          if (letters[k] == 'C') cwd = command_walk::from_cwd(cwd, letters.substr(k + 1));
          break;  // the value is attached: -Cdir, -fx.tar
        }
        if (i + 1 >= c.args.size()) break;
        ++i;
        if (letters[k] == 'C') cwd = command_walk::from_cwd(cwd, c.args[i].text);
      }
      continue;
    }
    d.targets.push_back({t, cwd});
  }
  return d;
}

std::optional<Deletion> zip(const SimpleCommand& c) {
  // -m in any cluster of single letters (-rm), or --move.
  auto moves = [](const std::string& t) {
    return t == "--move" ||
           (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('m') != std::string::npos);
  };
  auto option =
      std::find_if(c.args.begin(), c.args.end(), [&](const Word& a) { return moves(a.text); });
  if (option == c.args.end()) return std::nullopt;
  std::vector<std::string> ops = operands(c.args);
  if (!ops.empty()) ops.erase(ops.begin());  // the archive
  return deleting(option_reason("zip", option->text), ops, c.cwd);
}

std::optional<Deletion> seven_zip(const SimpleCommand& c) {
  if (std::none_of(c.args.begin(), c.args.end(),
                   [](const Word& a) { return text_norm::to_lower(a.text) == "-sdel"; }))
    return std::nullopt;
  std::vector<std::string> ops = operands(c.args);
  // The command letter and the archive come first.
  ops.erase(ops.begin(),
            ops.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, ops.size())));
  return deleting(option_reason(c.name, "-sdel"), ops, c.cwd);
}

std::optional<Deletion> gio(const SimpleCommand& c) {
  const std::vector<std::string> ops = operands(c.args);
  if (ops.empty()) return std::nullopt;
  if (ops[0] == "remove" || ops[0] == "rm")
    return deleting(fmt::format("`gio {}` deletes files", ops[0]),
                    std::vector<std::string>(ops.begin() + 1, ops.end()), c.cwd);
  if (ops[0] == "trash" &&
      std::any_of(c.args.begin(), c.args.end(), [](const Word& a) { return a.text == "--empty"; }))
    return Deletion{"`gio trash --empty` empties the Trash for good", {}};
  return std::nullopt;
}

std::optional<Deletion> kioclient(const SimpleCommand& c) {
  const std::vector<std::string> ops = operands(c.args);
  if (ops.empty() || (ops[0] != "remove" && ops[0] != "rm" && ops[0] != "del")) return std::nullopt;
  return deleting(fmt::format("`{} {}` deletes files", c.name, ops[0]),
                  std::vector<std::string>(ops.begin() + 1, ops.end()), c.cwd);
}

std::optional<Deletion> git(const SimpleCommand& c) {
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const std::string& a = c.args[k].text;
    if (a.empty()) break;
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree") {
      ++k;
      continue;
    }
    if (a.starts_with("-")) continue;
    if (a == "clean" || a == "rm") return Deletion{fmt::format("`git {}` deletes files", a), {}};
    break;
  }
  return std::nullopt;
}

std::vector<std::string> find_roots(const SimpleCommand& c) {
  std::vector<std::string> roots;
  for (const auto& a : c.args) {
    if (a.text.starts_with("-") || a.text == "!" || a.text == "(") break;
    roots.push_back(a.text);
  }
  return roots;
}

std::optional<Deletion> by_name(const SimpleCommand& c) {
  const std::string& name = c.name;
  if (in(kDeleters, name))
    return deleting(fmt::format("it runs `{}`", name), operands(c.args), c.cwd);
  if (name == "trash-empty") return Deletion{"`trash-empty` empties the Trash for good", {}};
  if (name == "trash-rm") return Deletion{"it runs `trash-rm`", {}};
  if (name == "gvfs-trash" || name == "ktrash" || name == "ktrash5" || name == "ktrash6") {
    if (std::any_of(c.args.begin(), c.args.end(),
                    [](const Word& a) { return a.text == "--empty"; }))
      return Deletion{fmt::format("`{} --empty` empties the Trash for good", name), {}};
    return std::nullopt;
  }
  if (name == "gio") return gio(c);
  if (name == "kioclient" || name == "kioclient5" || name == "kioclient6") return kioclient(c);
  if (name == "mv" || name == "move" || name == "move-item") {
    if (c.args.empty()) return std::nullopt;
    const std::string last = text_norm::to_lower(c.args.back().text);
    if (last != "nul" && last != "/dev/null") return std::nullopt;
    std::vector<std::string> moved = operands(std::span(c.args).first(c.args.size() - 1));
    return deleting("moving a file onto /dev/null destroys it", moved, c.cwd);
  }
  if (name == "cp") {
    if (std::none_of(c.args.begin(), c.args.end(),
                     [](const Word& a) { return a.text == "/dev/null"; }))
      return std::nullopt;
    std::vector<std::string> emptied = operands(c.args);
    std::erase(emptied, "/dev/null");
    return deleting("copying /dev/null over a file empties it", emptied, c.cwd);
  }
  if (name == "truncate") {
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
  if (name == "git") return git(c);
  if (name == "find") {
    if (std::none_of(c.args.begin(), c.args.end(),
                     [](const Word& a) { return a.text == "-delete"; }))
      return std::nullopt;
    return deleting("`find -delete` deletes", find_roots(c), c.cwd);
  }
  if (name == "rsync") return rsync(c);
  if (name == "tar") return tar(c);
  if (name == "zip") return zip(c);
  if (name == "7z" || name == "7za" || name == "7zr" || name == "7zz") return seven_zip(c);
  return std::nullopt;
}

}  // namespace

std::optional<Deletion> of(const SimpleCommand& command) {
  if (command.look_only) return std::nullopt;
  if (!command.program.pattern) return by_name(command);
  // /bin/r? may be rm: judged as each deleting program the pattern matches.
  for (std::string_view name : kJudged) {
    if (::fnmatch(command.name.c_str(), std::string(name).c_str(), 0) != 0) continue;
    SimpleCommand as_named = command;
    as_named.name = name;
    if (auto d = by_name(as_named)) return d;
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
    if (c.name != "find" || c.look_only) continue;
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
