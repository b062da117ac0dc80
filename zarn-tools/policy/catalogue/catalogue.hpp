// The programs the command policy knows, kept as data: each program's names,
// option syntax, sub-commands and what it does with each of its words.
// Every refusal rule reads a command's words through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::catalogue {

// What a program does with one word (an operand, or an option's value).
enum class Role : std::uint8_t {
  None,    // an option alone, or "--"
  Read,    // reads, lists, measures, searches, opens or copies from it
  Write,   // writes into it or over it
  Erase,   // erases, formats or repartitions it (a disk or a volume)
  Delete,  // deletes it for good
  Move,    // takes it away (moves or renames it elsewhere)
  Chore,   // changes it without losing what it holds: permissions, a label, a mount, power
  Name,    // only names something: a pattern, a label, a package, a user, a number, a text
  Run,     // a command starts at this word; the words after it are that command's
  Line,    // the word is a whole command line for a shell
  Pass,    // handed to code the catalogue does not know (a script's arguments, an unknown verb)
  Code,    // a file of code or commands it runs (awk -f, gdb -x, cmake -P): read, and run
};

std::string_view role_name(Role role);

// One word's role; for an option's value written in the same word
// (--output=x, -ox, of=x) `from` is where the value starts.
struct Placed {
  Role role = Role::None;
  std::size_t from = 0;
};

struct Entry;  // one program, as its family file writes it

// A command's words as its program reads them.
struct Reading {
  std::vector<Placed> words;  // one per argument word, in order
  // The verbs that chose the form ("filesystem usage"), and the options
  // that chose a deleting or erasing form ("--delete"), for the texts.
  std::string verbs;
  std::string option;
  // The program deletes files it is not handed as words (git clean, the Trash emptied).
  bool deletes_unnamed = false;
  // Its words are only text it prints, logs or searches for: none of them runs.
  bool text_only = false;
  // It only looks at what it reads, and given nothing it still only looks
  // (ls, du, df): a command whose words it only reads changes nothing.
  bool looks = false;
  // An option that takes a value was given none (tree -L): the program
  // stops on it, or takes a word the line did not mean as its value.
  bool missing_value = false;
  // When it reads commands of its own from its input (the mode "shell":
  // ex -s, ftp), their kind ("ex", "bang"): shell_line finds the shell
  // line in each of them. Empty when its input is a shell's script.
  std::string input_kind;
  // What it erases is a volume it names (vg/lv, pool/set, disk2), not only a device path.
  bool volumes = false;
  // The words that name a file the program reads as code or commands it
  // runs (awk -f, gdb -x): what the line writes there, it runs.
  std::vector<std::size_t> code_files;
  // The words holding a command it runs on each file it reads, with the
  // file's name added (rg --pre).
  std::vector<std::size_t> each_file;
  // A D-Bus client's method word, the last one it calls (gdbus -m), if any.
  std::optional<std::size_t> method;
  // It runs commands of its own that it reads from its input (security -i),
  // which no word of the line shows.
  bool reads_input = false;
  // The modes its options, form words and entry chose, for the rules that
  // read what a form means rather than a word's role: "alias" (the paths it
  // writes become other names of what it reads: a link, a bind mount),
  // "nodes" (it copies device files as device files), "block" (it makes a
  // block device), "names" (find picks files by their names), "into" (its
  // written word is a folder it puts things in), "secrets" (it changes or
  // deletes stored secrets), "shell" (given no command, it starts a shell
  // that reads commands from its input: ssh HOST).
  std::vector<std::string> modes;
};

// The entry for a program's base name (lower-cased), or null when the
// catalogue does not know it. Entries are read from the family files once.
const Entry* find(std::string_view name);

// How `entry` reads `args` (the words after the program, as written).
Reading read(const Entry& entry, std::span<const std::string_view> args);
Reading read(const Entry& entry, std::span<const std::string> args);

// Where a text of a program's own commands of `kind` ("ex": vim's -c and
// +cmd, "bang": ftp's and lftp's, "sql": sqlite3's, "gitconfig": git -c's
// KEY=VALUE, "filter", "sshopts") hands the rest of it to a shell, or
// nothing when it runs no shell line.
std::optional<std::size_t> shell_line(std::string_view kind, std::string_view text);

// Every name the catalogue knows, for a program word that is a pattern.
std::span<const std::string> names();

// The family files' text, and what is wrong with it: an empty list when
// every entry reads. For the tests, which keep the data honest.
std::vector<std::string> problems();

// Whether `name` (a base name, lower-cased) is on one of the credential
// lists (credentials.cpp): "readers", "names-only", "searches", "greps",
// "findstr", "finds", "listers", "shells", "prefixes".
bool listed(std::string_view list, std::string_view name);

// What `name` prints of stored secrets when handed `args` ("the macOS
// Keychain" for security dump-keychain), or nothing.
std::optional<std::string_view> reveals(std::string_view name,
                                        std::span<const std::string_view> args);
// Every name of a program that may print stored secrets.
std::span<const std::string_view> revealing_names();
bool reveals_any(std::string_view name);

namespace family {
// Each family file holds one text of entries (see catalogue.cpp for the format).
extern const std::string_view kFiles;
extern const std::string_view kDisks;
extern const std::string_view kSystem;
extern const std::string_view kNetwork;
extern const std::string_view kMedia;
}  // namespace family

}  // namespace zarn::tools::catalogue
