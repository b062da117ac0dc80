#include "zarn-tools/policy/catalogue/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "zarn-tools/text/text_norm.hpp"

// The family files write one entry per program, on one line:
//
//   NAMES [FLAGS] | OPTIONS | OPERANDS [| COND: OPERANDS ...]
//
// and its sub-commands on the lines after it, each starting with ">":
//
//   > VERBS [FLAGS] | OPTIONS | OPERANDS [| COND: OPERANDS ...]
//
// NAMES are comma-separated base names; "mkfs.*" stands for every name
// with that start. VERBS lists the sub-command's spellings, comma-separated,
// each one verb or more ("remove,rm", "filesystem usage,fi usage"); a verb
// written "apfs/ap" is either spelling. "*" is any verb the entry does not
// list; the word it matched is the verb. A sub-command whose verbs start a
// longer one ("bundle", "bundle exec") is chosen when the longer one does
// not follow. FLAGS: [text] (its words are only text it prints or searches
// for), [1dash] (long options start with one dash, as find's), [deletes]
// (it deletes files it is not handed as words, unless an option with the
// mode "dry" chose a dry run), [volumes] (what it erases
// is named, not only given as a device path: vg/lv, pool/set, disk2),
// [stop] (its options end at its first operand: the words after it are a
// command it hands on, options included, as ssh's), [shell] (given no
// command to hand on, it starts a shell that reads commands from its input,
// as ssh does: the reading gets the mode "shell"), [starts] (its verbs and
// form words may be shortened to any start that names one of them, as
// btrfs and parted read them), [old] (its first word, when it has no dash,
// is a cluster of its short options whose values are the next words in
// order, as tar's "cfv out.tar"), [signs:LETTERS] (a dash followed only by
// these letters is an operand, as chmod's mode -rwx), and on a sub-command
// [input=KIND] (the commands it reads from its input in the mode "shell"
// are of that kind, as ex's and ftp's), [looks] (it only looks at what it reads, and given no word
// it still only looks: ls, du), [skip] (a word the program takes before its verb and ignores, as
// diskutil's "quiet"), [+MODE] (the mode is chosen whenever the entry or
// the sub-command is: ln's "alias"), [sqlreads] (the operands after the
// first are SQL; when every one of them, and every SQL value of an option,
// only reads, the mode "ro" is chosen as -readonly would: sqlite3 given a
// query opens its database, but writes nothing to it).
//
// OPTIONS are items separated by spaces. An item names an option in all its
// spellings joined by "/" (-t/--types), then "=ROLE" when it takes a value
// (the next word, or joined: -tVALUE, --types=VALUE), "=?ROLE" when the
// value may only be joined, and "+MODE" when it chooses a form ("+MODE@V"
// only when its value is V, as rdfind's "-deleteduplicates true"). The
// value's role may depend on the form: "=create:write/read" is a write when
// the create mode is chosen and a read otherwise. Short options cluster
// (-af); a long one may be shortened to any start no other long option of
// the entry shares, so every long option that is a start of another one is
// listed. "KEY=ROLE" (no dash) is an operand written KEY=VALUE (dd's if= and
// of=); "@WORD+MODE" is an operand that chooses a form (parted's mklabel).
// Options the entry does not list are taken as flags; a value joined to an
// unlisted one is handed on (pass), or is text of a [text] entry. The mode
// "input" says the program runs commands it reads from its input
// (security -i).
//
// OPERANDS are the roles of the words that are not options, in order; one
// may end in "..." and takes every word the others leave. "COND:" picks a
// form by its modes ("erase,!dry:" when erase is chosen and dry is not);
// the forms are tried in order, and the one without a condition is last.
// An option's value may also be "code": a file the program reads as code or
// commands it runs (awk -f, gdb -x), read otherwise; or "each": a line it
// runs on each file it reads, with the file's name added (rg --pre); or
// "method" (also an operand's role): the D-Bus method a bus client calls,
// a name. A bus client's entry has the mode "bus"; its forms that may change
// what a service holds have the mode "call", and one without it only reads.
// A value or an operand may also be a text of the program's own commands,
// some of which hand the rest of the text to a shell: "ex" (vim's -c and
// +cmd: `!cmd`, `r !cmd`, `w !cmd`, `terminal cmd`), "bang" (ftp, sftp and
// lftp commands: `!cmd`), "sql" (sqlite3's `.shell`, `.system` and output
// piped to `|cmd`), "gitconfig" (git -c KEY=VALUE, where a key names a
// command git runs: core.pager, core.sshCommand, an alias starting with
// "!"), "filter" (ugrep's EXTS:COMMAND) and "sshopts" (sshfs -o's
// ssh_command=): from there the word is a line, and otherwise a name. A
// program flagged [plus] takes an operand "+cmd" as an "ex" text (vim). The
// mode "deletes" says the form deletes files it is not handed as words
// (userdel -r, the home it removes).
// Roles: read write erase delete move chore name run line pass none code, and
// "volume": an erase, except of a word naming a snapshot or a bookmark
// (pool/fs@snap, pool/fs#mark), which is a chore. After "run" the words are
// a command of their own (the walk reads it), so they take no role here.

namespace zarn::tools::catalogue {

struct When {
  std::vector<std::string> modes;  // modes that must be chosen; "!x": must not be
  Role role;
};

struct Option {
  std::vector<std::string> shorts;  // letters, without the dash
  std::vector<std::string> longs;   // names, without the dashes
  bool value = false;
  bool joined_only = false;
  bool code = false;    // "=code": the value is a file of code it runs (read otherwise)
  bool each = false;    // "=each": the value is a program run on each file it reads (a line)
  bool method = false;  // "=method": the value is the D-Bus method it calls (a name)
  std::string kind;     // a text of the program's own commands ("ex", "sql", ...)
  Role role = Role::None;
  std::vector<When> roles_when;  // the value's role under chosen modes, before `role`
  std::string mode;
  std::vector<std::string> mode_values;  // the mode is chosen only with one of these values
};

struct ModeWord {
  std::string word, mode;
};

struct KeyOperand {
  std::string key;
  Role role;
};

struct Form {
  std::vector<std::string> when;  // modes that must be chosen; "!x": must not be
  std::vector<Role> roles;
  std::vector<bool> snapshots;      // per role: a snapshot's name is a chore ("volume")
  std::vector<bool> methods;        // per role: the D-Bus method it calls ("method")
  std::vector<std::string> kinds;   // per role: a text of the program's own commands ("ex")
  std::optional<std::size_t> rest;  // index of the role that repeats
};

// Looks names up as string_views, with no string made per question.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct Entry {
  std::vector<std::vector<std::string>> paths;  // sub-command: each spelling of its verbs
  bool text_only = false;
  bool one_dash = false;
  bool deletes = false;
  bool volumes = false;
  bool stop = false;
  bool starts = false;
  bool old = false;
  bool skip = false;
  bool shell = false;
  bool plus = false;               // [plus]: an operand "+cmd" is an ex command (vim)
  bool looks = false;              // [looks]: it only looks, even given nothing
  bool sql_reads = false;          // [sqlreads]: SQL that only reads chooses "ro"
  std::string input_kind;          // [input=KIND]: the commands it reads from its input
  std::vector<std::string> modes;  // [+MODE]: chosen whenever the entry is
  std::string signs;               // letters of a mode operand written with a dash
  std::vector<Option> options;
  std::vector<KeyOperand> keys;
  std::vector<ModeWord> mode_words;
  std::vector<Form> forms;
  std::vector<Entry> subs;
  std::string names;  // the first name, for texts
  // Each long spelling of an option to the first option spelled so, made
  // once the table is built: every option word of every line looks here.
  std::unordered_map<std::string, const Option*, NameHash, std::equal_to<>> exact_longs;
};

namespace {

std::optional<Role> role_named(std::string_view word) {
  static constexpr std::pair<std::string_view, Role> kRoles[] = {
      {"read", Role::Read},     {"write", Role::Write}, {"erase", Role::Erase},
      {"delete", Role::Delete}, {"move", Role::Move},   {"chore", Role::Chore},
      {"name", Role::Name},     {"run", Role::Run},     {"line", Role::Line},
      {"pass", Role::Pass},     {"none", Role::None},   {"code", Role::Code}};
  for (auto [name, role] : kRoles)
    if (name == word) return role;
  return std::nullopt;
}

constexpr std::string_view kKinds[] = {"ex", "bang", "sql", "gitconfig", "filter", "sshopts"};

bool is_kind(std::string_view word) {
  return std::find(std::begin(kKinds), std::end(kKinds), word) != std::end(kKinds);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && blank(text[at])) ++at;
  return at;
}

// Whether `word` is `name` or a start of it at least `least` letters long
// (ex takes "sil" for "silent", "ter" for "terminal").
bool abbreviates(std::string_view word, std::string_view name, std::size_t least) {
  return word.size() >= least && name.starts_with(word);
}

// Where an ex command line (vim -c, +cmd) hands the rest to a shell: each
// command of it (cut at "|", which `!` takes as its own) after its ":",
// its modifiers and its range.
std::optional<std::size_t> ex_shell(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (blank(text[i]) || text[i] == ':')) ++i;
    // Modifiers that run the command after them: silent!, keepalt, ...
    while (true) {
      std::size_t end = i;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (word.empty() || !(abbreviates(word, "silent", 3) || abbreviates(word, "keepalt", 5) ||
                            abbreviates(word, "noautocmd", 3) || abbreviates(word, "unsilent", 3) ||
                            abbreviates(word, "vertical", 4) || abbreviates(word, "topleft", 2) ||
                            abbreviates(word, "botright", 2)))
        break;
      i = end;
      if (i < text.size() && text[i] == '!') ++i;
      i = skip_blanks(text, i);
    }
    // The range: line numbers, marks, patterns, "%", ".", "$".
    while (i < text.size()) {
      const char c = text[i];
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '%' || c == '.' || c == '$' ||
          c == ',' || c == ';' || c == '+' || c == '-' || blank(c)) {
        ++i;
      } else if (c == '\'') {
        i += 2;
      } else if (c == '/' || c == '?') {
        const std::size_t close = text.find(c, i + 1);
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        break;
      }
    }
    if (i < text.size() && text[i] == '!') return i + 1;
    std::size_t end = i;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view name = text.substr(i, end - i);
    const std::size_t after = skip_blanks(text, end);
    // :read !cmd and :r!cmd read what a command prints; :write !cmd feeds it
    // (":w!" alone only writes over a file).
    if (!name.empty() && after < text.size() && text[after] == '!' &&
        (abbreviates(name, "read", 1) || (after > end && abbreviates(name, "write", 1))))
      return after + 1;
    if (!name.empty() && after > end && after < text.size() && abbreviates(name, "terminal", 3))
      return after;
    const std::size_t bar = text.find('|', end);
    if (bar == std::string_view::npos) break;
    i = bar + 1;
  }
  return std::nullopt;
}

// Where a command of a text of commands cut at line ends and ";" starts
// with `lead` (and its blanks): the first such command, or nothing.
std::optional<std::size_t> command_led_by(std::string_view text,
                                          std::initializer_list<std::string_view> leads,
                                          bool word) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t at = skip_blanks(text, start);
    for (std::string_view lead : leads) {
      if (!text.substr(at).starts_with(lead)) continue;
      const std::size_t end = at + lead.size();
      if (!word) return end;
      if (end < text.size() && blank(text[end])) return skip_blanks(text, end);
    }
    const std::size_t cut = text.find_first_of(";\n", start);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return std::nullopt;
}

// sqlite3's .shell and .system run a line; .once and .output send what it
// prints to a command written after "|".
std::optional<std::size_t> sql_shell(std::string_view text) {
  if (auto at = command_led_by(text, {".shell", ".system"}, true)) return at;
  if (auto at = command_led_by(text, {".once", ".output", ".excel"}, true)) {
    std::size_t i = *at;
    while (i < text.size() && (text[i] == '"' || text[i] == '\'' || blank(text[i]))) ++i;
    if (i < text.size() && text[i] == '|') return i + 1;
  }
  return std::nullopt;
}

// Whether a text of SQL and sqlite3 dot-commands only reads: each statement
// a query, an EXPLAIN, a PRAGMA that sets nothing, or a dot-command that
// only shows, and none of the functions that write files or load code.
// A `;` inside a string cuts a statement whose rest then fails the test,
// which only makes the answer "writes".
bool sql_only_reads(std::string_view text) {
  const std::string lower = text_norm::to_lower(text);
  for (std::string_view risky : {"writefile", "load_extension", "edit(", "fts3_tokenizer"})
    if (lower.find(risky) != std::string::npos) return false;
  static constexpr std::string_view kShows[] = {".tables", ".schema",  ".headers", ".header",
                                                ".mode",   ".indexes", ".indices", ".databases",
                                                ".dump",   ".width",   ".show",    ".fullschema"};
  std::string_view rest = lower;
  bool any = false;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(";\n");
    std::string_view one = text_norm::trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (one.empty()) continue;
    any = true;
    const std::string_view head = one.substr(0, std::min(one.find_first_of(" \t("), one.size()));
    if (head == "select" || head == "explain") continue;
    if (head == "pragma" && one.find('=') == std::string_view::npos) continue;
    if (std::find(std::begin(kShows), std::end(kShows), head) != std::end(kShows)) continue;
    return false;
  }
  return any;
}

// git -c KEY=VALUE: the keys whose value is a command git runs.
std::optional<std::size_t> git_config_shell(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string key = text_norm::to_lower(text.substr(0, eq));
  const std::string_view value = text.substr(eq + 1);
  static constexpr std::string_view kCommands[] = {"core.pager",
                                                   "core.editor",
                                                   "core.sshcommand",
                                                   "core.fsmonitor",
                                                   "core.askpass",
                                                   "sequence.editor",
                                                   "diff.external",
                                                   "gpg.program",
                                                   "gpg.ssh.program",
                                                   "gpg.x509.program",
                                                   "interactive.difffilter",
                                                   "uploadpack.packobjectshook",
                                                   "web.browser",
                                                   "mergetool.cmd",
                                                   "difftool.cmd"};
  const bool ends = [&] {
    for (std::string_view tail : {".textconv", ".command", ".clean", ".smudge", ".process",
                                  ".driver", ".cmd", ".sshcommand"})
      if (key.ends_with(tail)) return true;
    return false;
  }();
  if (std::find(std::begin(kCommands), std::end(kCommands), key) != std::end(kCommands) || ends ||
      key.starts_with("pager."))
    return eq + 1;
  // An alias or a credential helper that starts with "!" is a shell line.
  if ((key.starts_with("alias.") || key == "credential.helper" ||
       (key.starts_with("credential.") && key.ends_with(".helper"))) &&
      value.starts_with("!"))
    return eq + 2;
  return std::nullopt;
}

// Where a text of a program's own commands hands a shell a line, or nothing.
std::optional<std::size_t> shell_in(std::string_view kind, std::string_view text) {
  if (kind == "ex") return ex_shell(text);
  if (kind == "bang") return command_led_by(text, {"!"}, false);
  if (kind == "sql") return sql_shell(text);
  if (kind == "gitconfig") return git_config_shell(text);
  if (kind == "filter") {
    // EXTS:COMMAND, several joined by ","; a command with no extensions runs on every file.
    const auto colon = text.find(':');
    return colon == std::string_view::npos ? 0 : colon + 1;
  }
  if (kind == "sshopts") {
    for (std::string_view key : {"ssh_command=", "sshfs_command="}) {
      const auto at = text.find(key);
      if (at != std::string_view::npos && (at == 0 || text[at - 1] == ',')) return at + key.size();
    }
  }
  return std::nullopt;
}

// The role of a word of `kind` (from `from`): a line where it hands a shell one.
Placed commands_role(std::string_view kind, std::string_view word, std::size_t from) {
  if (from > word.size()) return {Role::Name, from};
  if (auto at = shell_in(kind, word.substr(from))) return {Role::Line, from + *at};
  return {Role::Name, from};
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(by, start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
    piece = text_norm::trim(piece);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

struct Parser {
  std::vector<std::string>& problems;
  std::string_view line;

  void fail(std::string_view what) { problems.push_back(fmt::format("{}: {}", what, line)); }

  // "NAMES [flags]" or "VERBS [flags]": the words and the flags.
  std::vector<std::string_view> head(std::string_view text, Entry& e) {
    std::vector<std::string_view> words;
    for (auto w : split(text, ' ')) {
      if (w == "[text]")
        e.text_only = true;
      else if (w == "[1dash]")
        e.one_dash = true;
      else if (w == "[deletes]")
        e.deletes = true;
      else if (w == "[volumes]")
        e.volumes = true;
      else if (w == "[stop]")
        e.stop = true;
      else if (w == "[starts]")
        e.starts = true;
      else if (w == "[old]")
        e.old = true;
      else if (w == "[skip]")
        e.skip = true;
      else if (w == "[shell]")
        e.shell = true;
      else if (w == "[plus]")
        e.plus = true;
      else if (w == "[looks]")
        e.looks = true;
      else if (w == "[sqlreads]")
        e.sql_reads = true;
      else if (w.starts_with("[input=") && w.ends_with("]") && is_kind(w.substr(7, w.size() - 8)))
        e.input_kind = w.substr(7, w.size() - 8);
      else if (w.starts_with("[+") && w.ends_with("]") && w.size() > 3)
        e.modes.emplace_back(w.substr(2, w.size() - 3));
      else if (w.starts_with("[signs:") && w.ends_with("]") && w.size() > 8)
        e.signs = w.substr(7, w.size() - 8);
      else if (w.starts_with("["))
        fail("unknown flag");
      else
        words.push_back(w);
    }
    return words;
  }

  void options(std::string_view text, Entry& e) {
    for (auto item : split(text, ' ')) {
      std::string_view body = item;
      std::string mode;
      std::vector<std::string> mode_values;
      if (auto plus = body.find('+'); plus != std::string_view::npos && plus > 0) {
        std::string_view m = body.substr(plus + 1);
        if (auto at = m.find('@'); at != std::string_view::npos) {
          for (auto v : split(m.substr(at + 1), '/')) mode_values.emplace_back(v);
          m = m.substr(0, at);
        }
        mode = m;
        body = body.substr(0, plus);
      }
      if (body.starts_with("@")) {
        if (mode.empty()) fail("a form word needs a mode");
        for (auto w : split(body.substr(1), '/'))
          e.mode_words.push_back({text_norm::to_lower(w), mode});
        continue;
      }
      std::optional<Role> role;
      std::vector<When> roles_when;
      std::string kind;
      bool value = false, joined_only = false, code = false, each = false, method = false;
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        std::string_view r = body.substr(eq + 1);
        body = body.substr(0, eq);
        value = true;
        if (r.starts_with("?")) {
          joined_only = true;
          r.remove_prefix(1);
        }
        // "create:write/read": the roles under modes, then the one otherwise.
        auto pieces = split(r, '/');
        if (pieces.empty()) pieces.push_back(r);
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
          const auto colon = pieces[k].find(':');
          const auto when_role = colon == std::string_view::npos
                                     ? std::nullopt
                                     : role_named(pieces[k].substr(colon + 1));
          if (!when_role) {
            fail("a role under a mode needs MODES:ROLE");
            continue;
          }
          When w{{}, *when_role};
          for (auto cond : split(pieces[k].substr(0, colon), ',')) w.modes.emplace_back(cond);
          roles_when.push_back(std::move(w));
        }
        code = pieces.back() == "code";
        each = pieces.back() == "each";
        method = pieces.back() == "method";
        const bool commands = is_kind(pieces.back());
        if (commands) kind = pieces.back();
        role = each                 ? std::optional(Role::Line)
               : method || commands ? std::optional(Role::Name)
                                    : role_named(pieces.back());
        if (!role) {
          fail("unknown role");
          continue;
        }
      }
      if (!mode_values.empty() && !value) fail("a mode chosen by a value needs a value");
      if (!body.starts_with("-")) {
        if (!value) fail("an operand key needs a role");
        e.keys.push_back({std::string(body), role.value_or(Role::Pass)});
        continue;
      }
      Option o;
      o.value = value;
      o.joined_only = joined_only;
      o.code = code;
      o.each = each;
      o.method = method;
      o.kind = std::move(kind);
      o.role = role.value_or(Role::None);
      o.roles_when = std::move(roles_when);
      o.mode = std::move(mode);
      o.mode_values = std::move(mode_values);
      for (auto spelling : split(body, '/')) {
        if (spelling.starts_with("--"))
          o.longs.emplace_back(spelling.substr(2));
        else if (spelling.starts_with("-") && (e.one_dash || spelling.size() > 2))
          o.longs.emplace_back(spelling.substr(1));  // one-dash long option
        else if (spelling.size() == 2)
          o.shorts.emplace_back(spelling.substr(1));
        else
          fail("bad option spelling");
      }
      e.options.push_back(std::move(o));
    }
  }

  void form(std::string_view text, Entry& e) {
    Form f;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      for (auto cond : split(text.substr(0, colon), ',')) f.when.emplace_back(cond);
      text = text.substr(colon + 1);
    }
    for (auto w : split(text, ' ')) {
      bool repeats = w.ends_with("...");
      if (repeats) w.remove_suffix(3);
      const bool volume = w == "volume";
      const bool method = w == "method";
      const bool commands = is_kind(w);
      auto role = volume               ? std::optional(Role::Erase)
                  : method || commands ? std::optional(Role::Name)
                                       : role_named(w);
      if (!role) {
        fail("unknown role");
        return;
      }
      if (repeats) {
        if (f.rest) fail("two repeating roles");
        f.rest = f.roles.size();
      }
      f.roles.push_back(*role);
      f.snapshots.push_back(volume);
      f.methods.push_back(method);
      f.kinds.emplace_back(commands ? w : std::string_view());
    }
    e.forms.push_back(std::move(f));
  }

  // One line's fields after its head.
  void body(std::span<const std::string_view> fields, Entry& e) {
    if (fields.size() < 2) {
      fail("an entry needs options and operands");
      return;
    }
    options(fields[0], e);
    for (std::size_t i = 1; i < fields.size(); ++i) form(fields[i], e);
    const auto plain =
        std::count_if(e.forms.begin(), e.forms.end(), [](const Form& f) { return f.when.empty(); });
    if (plain != 1 || !e.forms.back().when.empty())
      fail("an entry needs one form without a condition, written last");
  }
};

struct Table {
  std::vector<std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string, const Entry*, NameHash, std::equal_to<>> by_name;
  std::vector<std::pair<std::string, const Entry*>> by_start;  // "mkfs." for "mkfs.*"
  std::vector<std::string> names;
  std::vector<std::string> problems;
};

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = line.find('|', start);
    out.push_back(
        text_norm::trim(line.substr(start, at == std::string_view::npos ? at : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

void load(Table& t, std::string_view text) {
  Entry* last = nullptr;
  for (auto raw : split(text, '\n')) {
    if (raw.starts_with("#")) continue;
    Parser p{t.problems, raw};
    const bool sub = raw.starts_with(">");
    auto fields = fields_of(sub ? raw.substr(1) : raw);
    auto e = std::make_unique<Entry>();
    auto words = p.head(fields[0], *e);
    p.body(std::span(fields).subspan(1), *e);
    if (sub) {
      if (last == nullptr) {
        p.fail("a sub-command before any program");
        continue;
      }
      // "remove,rm" or "filesystem usage,fi usage": paths of one or more
      // verbs; "apfs/ap list" is both "apfs list" and "ap list".
      std::string joined;
      for (auto w : words) joined += std::string(w) + ' ';
      for (auto alternative : split(joined, ',')) {
        std::vector<std::vector<std::string>> paths{{}};
        for (auto v : split(alternative, ' ')) {
          std::vector<std::vector<std::string>> longer;
          for (const auto& path : paths)
            for (auto spelling : split(v, '/')) {
              longer.push_back(path);
              longer.back().emplace_back(text_norm::to_lower(spelling));
            }
          paths = std::move(longer);
        }
        for (auto& path : paths) e->paths.push_back(std::move(path));
      }
      e->names = last->names;
      last->subs.push_back(std::move(*e));
      continue;
    }
    if (words.empty()) {
      p.fail("an entry without a name");
      continue;
    }
    std::vector<std::string> names;
    for (auto w : words)
      for (auto n : split(w, ',')) names.emplace_back(text_norm::to_lower(n));
    e->names = names.front();
    t.entries.push_back(std::move(e));
    last = t.entries.back().get();
    for (auto& n : names) {
      if (n.ends_with("*")) {
        t.by_start.emplace_back(n.substr(0, n.size() - 1), last);
        t.names.push_back(n);
      } else if (!t.by_name.emplace(n, last).second) {
        p.fail(fmt::format("{} is listed twice", n));
      } else {
        t.names.push_back(n);
      }
    }
  }
}

void index_longs(Entry& e) {
  for (const auto& o : e.options)
    for (const auto& l : o.longs) e.exact_longs.emplace(l, &o);
  for (auto& sub : e.subs) index_longs(sub);
}

const Table& table() {
  static const Table t = [] {
    Table built;
    for (auto text :
         {family::kFiles, family::kDisks, family::kSystem, family::kNetwork, family::kMedia})
      load(built, text);
    for (auto& e : built.entries) index_longs(*e);
    return built;
  }();
  return t;
}

bool chosen(const Form& f, const std::vector<std::string>& modes) {
  for (const auto& cond : f.when) {
    const bool negated = cond.starts_with("!");
    const std::string_view m = negated ? std::string_view(cond).substr(1) : cond;
    const bool set = std::find(modes.begin(), modes.end(), m) != modes.end();
    if (set == negated) return false;
  }
  return true;
}

// Reads the words of one command against an entry and the sub-command
// entries that the words choose.
class Reader {
 public:
  Reader(const Entry& top, std::span<const std::string_view> args) : args_(args) {
    out_.words.resize(args.size());
    scopes_.push_back(&top);
    out_.text_only = top.text_only;
    out_.looks = top.looks;
    out_.deletes_unnamed = top.deletes;
    out_.volumes = top.volumes;
    modes_ = top.modes;
  }

  Reading run() {
    std::vector<std::size_t> operands;
    bool ended = false;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string_view w = args_[i];
      if (ran_) break;
      // The words of a line it runs are the line's, options included.
      if (lines_) {
        operands.push_back(i);
        continue;
      }
      // The words after the first operand of a [stop] program are its command's.
      if (!ended && !operands.empty() &&
          std::any_of(scopes_.begin(), scopes_.end(), [](const Entry* e) { return e->stop; }))
        ended = true;
      if (!ended && w == "--") {
        ended = true;
        continue;
      }
      // tar's "cfv out.tar dir": the first word's letters are its options.
      if (i == 0 && scopes_.front()->old && !w.empty() && w[0] != '-') {
        i = old_cluster(i);
        continue;
      }
      if (!ended && w.size() > 1 && w[0] == '-' && !mode_operand(w)) {
        i = option(i);
        continue;
      }
      if (!ended && keyed(i)) continue;
      if (verb(w, operands.empty())) {
        out_.words[i].role = Role::Name;
        continue;
      }
      if (auto mode = mode_word(w)) {
        modes_.push_back(*mode);
        out_.words[i].role = Role::Name;
        continue;
      }
      operands.push_back(i);
      // A command starts at the first operand the form makes "run":
      // its words are its own, options included.
      if (run_at(operands.size() - 1)) ran_ = true;
      if (line_rest_at(operands.size() - 1)) lines_ = true;
    }
    settle();
    if (scopes_.front()->sql_reads && !sql_writes_ && operands.size() > 1 &&
        std::all_of(operands.begin() + 1, operands.end(),
                    [&](std::size_t i) { return sql_only_reads(args_[i]); }))
      modes_.push_back("ro");
    place(operands);
    // Given no command, it starts a shell that reads one from its input.
    const bool hands_on = std::any_of(out_.words.begin(), out_.words.end(), [](const Placed& p) {
      return p.role == Role::Pass || p.role == Role::Run || p.role == Role::Line;
    });
    if (scopes_.front()->shell && !hands_on) {
      out_.reads_input = true;
      modes_.push_back("shell");
    }
    if (std::find(modes_.begin(), modes_.end(), "shell") != modes_.end())
      out_.input_kind = scopes_.front()->input_kind;
    // A dry run deletes nothing, not even what its form deletes unnamed.
    if (std::find(modes_.begin(), modes_.end(), "dry") != modes_.end())
      out_.deletes_unnamed = false;
    out_.modes = modes_;
    return std::move(out_);
  }

 private:
  const Entry& scope() const { return *scopes_.back(); }

  // Options are looked up in the sub-command first, then in what chose it.
  const Option* short_option(char letter) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      for (const auto& o : (*s)->options)
        for (const auto& l : o.shorts)
          if (l.size() == 1 && l[0] == letter) return &o;
    return nullptr;
  }
  const Option* long_option(std::string_view name) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      if (auto it = (*s)->exact_longs.find(name); it != (*s)->exact_longs.end()) return it->second;
    // Not spelled out: an abbreviation that names one option.
    const Option* prefix_match = nullptr;
    bool ambiguous = false;
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      for (const auto& o : (*s)->options)
        for (const auto& l : o.longs) {
          if (l == name) return &o;
          if (l.starts_with(name)) {
            if (prefix_match != nullptr && prefix_match != &o) ambiguous = true;
            prefix_match = &o;
          }
        }
    return ambiguous ? nullptr : prefix_match;
  }

  // The option chooses its mode, when it has one (and, for a mode chosen
  // by a value, when `value` is one of its values).
  void chose(const Option& o, std::string_view spelled,
             std::optional<std::string_view> value = std::nullopt) {
    if (o.mode.empty()) return;
    if (!o.mode_values.empty() && (!value || std::find(o.mode_values.begin(), o.mode_values.end(),
                                                       *value) == o.mode_values.end()))
      return;
    modes_.push_back(o.mode);
    if (o.mode == "input") out_.reads_input = true;
    if (o.mode == "deletes") out_.deletes_unnamed = true;
    // What a form's text names is the option that chose the form, not one
    // that only says what the paths it writes become.
    const bool form_mode = o.mode != "alias" && o.mode != "nodes";
    if (out_.option.empty() && form_mode) out_.option = spelled;
  }

  // Places an option's value at word `i` (joined from `from`).
  void value_at(std::size_t i, const Option& o, std::size_t from) {
    out_.words[i] = o.kind.empty() ? Placed{o.role, from} : commands_role(o.kind, args_[i], from);
    if (o.kind == "sql" && !sql_only_reads(args_[i].substr(from))) sql_writes_ = true;
    if (o.code) sql_writes_ = true;
    if (o.code) out_.code_files.push_back(i);
    if (o.each) out_.each_file.push_back(i);
    if (o.method) out_.method = i;  // the last one given is called
    if (!o.roles_when.empty()) valued_.emplace_back(i, &o);
  }

  // chmod's -rwx, chattr's -i: a dash and only the entry's mode letters.
  bool mode_operand(std::string_view w) const {
    const std::string& signs = scopes_.front()->signs;
    return !signs.empty() && w.size() > 1 &&
           w.find_first_not_of(signs, 1) == std::string_view::npos;
  }

  // The first word of an [old] entry, its letters its options: each letter
  // that takes a value takes the next word not yet taken. Gives the index
  // of the last word used.
  std::size_t old_cluster(std::size_t i) {
    const std::string_view w = args_[i];
    std::size_t next = i + 1;
    for (char letter : w) {
      const Option* o = short_option(letter);
      if (o == nullptr) continue;
      if (!o->value || o->joined_only) {
        chose(*o, std::string(1, letter));
        continue;
      }
      if (next >= args_.size()) {
        chose(*o, std::string(1, letter));
        continue;
      }
      chose(*o, std::string(1, letter), args_[next]);
      value_at(next, *o, 0);
      ++next;
    }
    return next - 1;
  }

  // Reads the option at `i`; gives the index of the last word it used.
  std::size_t option(std::size_t i) {
    const std::string_view w = args_[i];
    const bool one_dash =
        std::any_of(scopes_.begin(), scopes_.end(), [](const Entry* e) { return e->one_dash; });
    if (w.starts_with("--") || one_dash) {
      const std::string_view body = w.substr(w.starts_with("--") ? 2 : 1);
      const auto eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Option* o = long_option(name);
      if (o == nullptr && one_dash && !w.starts_with("--") && name.size() > 1) {
        // find's -newerXY and the like: an unlisted one-dash word is a test.
        out_.words[i].role = Role::Name;
        return i;
      }
      if (o == nullptr) {
        // Of a program whose words are only text (zenity --text=...), the
        // value is text too.
        if (eq != std::string_view::npos)
          out_.words[i] = {out_.text_only ? Role::Name : Role::Pass,
                           w.size() - body.size() + eq + 1};
        return i;
      }
      const std::string_view spelled = w.substr(0, w.size() - body.size() + name.size());
      if (!o->value) {
        chose(*o, spelled);
        return i;
      }
      if (eq != std::string_view::npos) {
        chose(*o, spelled, body.substr(eq + 1));
        value_at(i, *o, w.size() - body.size() + eq + 1);
        return i;
      }
      if (o->joined_only || i + 1 >= args_.size()) {
        out_.missing_value = out_.missing_value || !o->joined_only;
        chose(*o, spelled);
        return i;
      }
      chose(*o, spelled, args_[i + 1]);
      value_at(i + 1, *o, 0);
      ran_ = ran_ || o->role == Role::Run;  // the words after it are that command's
      return i + 1;
    }
    // A one-dash long option the entry lists (7z's -sdel, zip's -TT) is
    // not a cluster; one with a value takes the next word.
    if (w.size() > 2 && std::any_of(scopes_.begin(), scopes_.end(), [&](const Entry* e) {
          return e->exact_longs.contains(w.substr(1));
        }))
      for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
        for (const auto& o : (*s)->options)
          for (const auto& l : o.longs)
            if (l.size() > 1 && w.substr(1) == l && o.shorts.empty()) {
              if (!o.value || o.joined_only || i + 1 >= args_.size()) {
                chose(o, w);
                return i;
              }
              chose(o, w, args_[i + 1]);
              value_at(i + 1, o, 0);
              return i + 1;
            }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const Option* o = short_option(w[k]);
      if (o == nullptr) continue;  // an unlisted letter: a flag
      const std::string spelled = fmt::format("-{}", w[k]);
      if (!o->value) {
        chose(*o, spelled);
        continue;
      }
      if (k + 1 < w.size()) {
        chose(*o, spelled, w.substr(k + 1));
        value_at(i, *o, k + 1);  // the rest of the cluster is its value
        return i;
      }
      if (o->joined_only || i + 1 >= args_.size()) {
        out_.missing_value = out_.missing_value || !o->joined_only;
        chose(*o, spelled);
        return i;
      }
      chose(*o, spelled, args_[i + 1]);
      value_at(i + 1, *o, 0);
      return i + 1;
    }
    return i;
  }

  bool keyed(std::size_t i) {
    const std::string_view w = args_[i];
    const auto eq = w.find('=');
    if (eq == std::string_view::npos) return false;
    bool any_keys = false;
    for (const Entry* s : scopes_) {
      any_keys = any_keys || !s->keys.empty();
      for (const auto& k : s->keys)
        if (k.key == w.substr(0, eq)) {
          out_.words[i] = {k.role, eq + 1};
          return true;
        }
    }
    if (!any_keys) return false;
    out_.words[i] = {Role::Pass, eq + 1};  // a key it does not list (OF=): unknown
    return true;
  }

  // The sub-command of the current scope spelled exactly `path`, and
  // whether a longer one starts with it.
  std::pair<const Entry*, bool> match(const std::vector<std::string>& path) const {
    const Entry* exact = nullptr;
    bool longer = false;
    for (const auto& sub : scope().subs)
      for (const auto& verbs : sub.paths) {
        if (verbs.size() < path.size() || !std::equal(path.begin(), path.end(), verbs.begin()))
          continue;
        if (verbs.size() == path.size())
          exact = &sub;
        else
          longer = true;
      }
    return {exact, longer};
  }

  // A path read toward a longer sub-command that did not follow ("bundle"
  // without "exec") is the shorter sub-command when there is one.
  bool settle() {
    if (path_.empty()) return false;
    const Entry* shorter = match(path_).first;
    if (shorter == nullptr) return false;
    path_.clear();
    enter(*shorter, "");
    return true;
  }

  // For an entry read by starts: the verb at the next place of `path_` that
  // `lower` spells or alone starts (btrfs's "sub" for "subvolume"), else
  // `lower` itself. An exact spelling wins over a start.
  std::string spelled_out(const std::string& lower) const {
    if (!scope().starts) return lower;
    std::string only;
    bool several = false;
    for (const auto& sub : scope().subs)
      for (const auto& verbs : sub.paths) {
        if (verbs.size() <= path_.size() || !std::equal(path_.begin(), path_.end(), verbs.begin()))
          continue;
        const std::string& v = verbs[path_.size()];
        if (v == lower) return lower;
        if (v.starts_with(lower) && v != only) {
          several = several || !only.empty();
          only = v;
        }
      }
    return several || only.empty() ? lower : only;
  }

  // Whether `w` chooses a sub-command of the current scope.
  bool verb(std::string_view w, bool first_operand) {
    if (!first_operand || scope().subs.empty()) return false;
    const std::string lower = spelled_out(text_norm::to_lower(w));
    path_.push_back(lower);
    const auto [exact, longer] = match(path_);
    if (exact == nullptr && !longer) {
      path_.pop_back();
      if (path_.empty()) {
        for (const auto& sub : scope().subs)
          if (sub.paths.size() == 1 && sub.paths[0] == std::vector<std::string>{"*"}) {
            // A path in the place of a verb (rdiff-backup SRC DEST) is no verb to name.
            enter(sub, lower.find('/') == std::string::npos ? std::string_view(lower) : "");
            return true;
          }
        unknown_verb_ = true;
        return false;
      }
      if (settle()) return verb(w, first_operand);
      return false;
    }
    if (exact != nullptr && exact->skip) {  // diskutil's "quiet": the verb is still to come
      path_.clear();
      return true;
    }
    if (!out_.verbs.empty()) out_.verbs += ' ';
    out_.verbs += lower;
    if (exact != nullptr && !longer) {
      path_.clear();
      enter(*exact, "");
    }
    return true;
  }

  void enter(const Entry& sub, std::string_view any_verb) {
    if (!any_verb.empty()) {
      if (!out_.verbs.empty()) out_.verbs += ' ';
      out_.verbs += any_verb;
    }
    scopes_.push_back(&sub);
    out_.text_only = out_.text_only || sub.text_only;
    out_.looks = out_.looks || sub.looks;
    out_.deletes_unnamed = out_.deletes_unnamed || sub.deletes;
    out_.volumes = out_.volumes || sub.volumes;
    modes_.insert(modes_.end(), sub.modes.begin(), sub.modes.end());
  }

  // The mode a form word chooses. An entry read by starts takes a start of
  // its form words too, when every word it starts chooses the same mode:
  // parted's "mkl" is mklabel, and "mk" starts only words that repartition.
  std::optional<std::string> mode_word(std::string_view w) const {
    const std::string lower = text_norm::to_lower(w);
    for (const Entry* s : scopes_)
      for (const auto& [word, mode] : s->mode_words)
        if (word == lower) return mode;
    std::optional<std::string> started;
    for (const Entry* s : scopes_) {
      if (!s->starts) continue;
      for (const auto& [word, mode] : s->mode_words) {
        if (!word.starts_with(lower)) continue;
        if (started && *started != mode) return std::nullopt;
        started = mode;
      }
    }
    return started;
  }

  const Form* chosen_form() const {
    if (unknown_verb_ || !path_.empty()) return nullptr;  // a form the catalogue does not know
    for (const auto& f : scope().forms)
      if (chosen(f, modes_)) return &f;
    return nullptr;
  }

  // The index in `f.roles` of operand `k` of `count`, or none past the end.
  std::optional<std::size_t> slot_at(const Form& f, std::size_t k, std::size_t count) const {
    const std::size_t fixed = f.roles.size() - (f.rest ? 1 : 0);
    if (!f.rest) return k < f.roles.size() ? std::optional(k) : std::nullopt;
    const std::size_t before = *f.rest, after = fixed - before;
    if (k < before) return k;
    if (count >= fixed && k >= count - after) return *f.rest + 1 + (k - (count - after));
    return *f.rest;
  }

  Role role_at(const Form& f, std::size_t k, std::size_t count, std::string_view word) const {
    const auto slot = slot_at(f, k, count);
    if (!slot) return Role::Pass;
    // A snapshot or a bookmark is not the data set it was taken of.
    if (f.snapshots[*slot] && word.find_first_of("@#") != std::string_view::npos)
      return Role::Chore;
    return f.roles[*slot];
  }

  // Whether the operand numbered `k` starts a command (a "run" role), with
  // the words seen so far; the count is not known yet, so only a role
  // before the repeating one, or the repeating one, can be "run".
  bool run_at(std::size_t k) const {
    const Form* f = chosen_form();
    if (f == nullptr) return false;
    if (f->rest && k >= *f->rest) return f->roles[*f->rest] == Role::Run;
    return k < f->roles.size() && f->roles[k] == Role::Run;
  }

  bool line_rest_at(std::size_t k) const {
    const Form* f = chosen_form();
    return f != nullptr && f->rest && k >= *f->rest && f->roles[*f->rest] == Role::Line;
  }

  void place(const std::vector<std::size_t>& operands) {
    const Form* f = chosen_form();
    for (std::size_t k = 0; k < operands.size(); ++k) {
      const std::string_view word = args_[operands[k]];
      // vim's +cmd: an ex command, whatever the form says of its files.
      if (scopes_.front()->plus && word.starts_with("+")) {
        out_.words[operands[k]] = commands_role("ex", word, 1);
        continue;
      }
      const Role role = f == nullptr ? Role::Pass : role_at(*f, k, operands.size(), word);
      out_.words[operands[k]] = {role, 0};
      if (role == Role::Code) out_.code_files.push_back(operands[k]);
      if (f == nullptr) continue;
      const auto slot = slot_at(*f, k, operands.size());
      if (slot && f->methods[*slot]) out_.method = operands[k];
      if (slot && !f->kinds[*slot].empty())
        out_.words[operands[k]] = commands_role(f->kinds[*slot], word, 0);
    }
    // A value whose role follows the form (tar's archive is read or written).
    for (const auto& [i, o] : valued_)
      for (const auto& w : o->roles_when)
        if (chosen(Form{w.modes, {}, {}, {}, {}}, modes_)) {
          out_.words[i].role = w.role;
          break;
        }
  }

  std::span<const std::string_view> args_;
  Reading out_;
  std::vector<const Entry*> scopes_;
  std::vector<std::string> modes_;
  std::vector<std::string> path_;  // verbs read toward a longer sub-command
  std::vector<std::pair<std::size_t, const Option*>> valued_;  // values with roles under modes
  bool sql_writes_ = false;  // an option's SQL, or a file of it, may write
  bool unknown_verb_ = false;
  bool ran_ = false;
  bool lines_ = false;  // the rest are the words of a line it runs
};

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::None:
      return "none";
    case Role::Read:
      return "read";
    case Role::Write:
      return "write";
    case Role::Erase:
      return "erase";
    case Role::Delete:
      return "delete";
    case Role::Move:
      return "move";
    case Role::Chore:
      return "chore";
    case Role::Name:
      return "name";
    case Role::Run:
      return "run";
    case Role::Line:
      return "line";
    case Role::Pass:
      return "pass";
    case Role::Code:
      return "code";
  }
  return "?";
}

const Entry* find(std::string_view name) {
  const Table& t = table();
  if (auto it = t.by_name.find(name); it != t.by_name.end()) return it->second;
  for (const auto& [start, entry] : t.by_start)
    if (name.size() > start.size() && name.starts_with(start)) return entry;
  return nullptr;
}

Reading read(const Entry& entry, std::span<const std::string_view> args) {
  return Reader(entry, args).run();
}

Reading read(const Entry& entry, std::span<const std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return read(entry, std::span<const std::string_view>(views));
}

std::optional<std::size_t> shell_line(std::string_view kind, std::string_view text) {
  return shell_in(kind, text);
}

std::span<const std::string> names() { return table().names; }

std::vector<std::string> problems() { return table().problems; }

}  // namespace zarn::tools::catalogue
