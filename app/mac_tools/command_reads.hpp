// Whether a shell line only reads what it is handed, judged by what the
// policy's catalogue of programs says each program does with its words. The
// shell tool asks it for a line that still needs a Yes (a scan of the whole
// home folder): such a line changes nothing, so there is nothing to undo and
// no change to record.
#pragma once

#include <string_view>

namespace zarn::platform::macos::command_reads {

// True when every program the line runs is known to the catalogue, reads at
// least one of its words and does nothing else with any of them (no write,
// move, deletion, chore, command, text handed on or name of something it
// acts on), chooses no deleting or moving form, and the line writes no file
// through a redirection (/dev/null aside). Anything the walk cannot see
// (a variable program, a word made at run time, xargs) is not a read.
bool only_reads(std::string_view command);

}  // namespace zarn::platform::macos::command_reads
