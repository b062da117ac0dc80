// What a shell command deletes for good, past the Trash: the one answer the
// hard limits (the home and the system wiped) and the deletion refusal share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::tools::permanent_delete {

// A path a command deletes, as written, and the folder it is relative to (an
// earlier `cd` of the line or the program's own -C; empty when none).
struct Target {
  std::string path;
  std::string cwd;
};

struct Deletion {
  // Why, in the deletion refusal's words: "it runs `rm`", "`rsync --delete`
  // deletes files", "`trash-empty` empties the Trash for good".
  std::string reason;
  // What goes; empty when the line does not name it (git clean, the Trash,
  // the files xargs reads from its input).
  std::vector<Target> targets;
};

// What one simple command deletes for good by itself, or nothing, as the
// catalogue reads its words: the words it deletes (rm's operands, rsync
// --delete's destination, rclone purge's remote), what it deletes unnamed
// (git clean, the Trash emptied), interpreter code that calls a delete
// function, and moving onto or copying from /dev/null. Wrappers are the
// walk's business; a program word that is a pattern counts as every program
// of the catalogue it matches.
std::optional<Deletion> of(const command_walk::SimpleCommand& command);

// Every deletion of a walked line, in order: each command's own, and the
// start paths of a find that runs a deleting program through -exec or feeds
// one run by xargs.
std::vector<Deletion> in_line(const std::vector<command_walk::SimpleCommand>& commands);

// `words` (the program first) as the simple command the walk would give.
command_walk::SimpleCommand simple(std::vector<command_walk::Word> words, std::string name);

}  // namespace zarn::tools::permanent_delete
