// The command lines that other languages' text hands to a shell: sed's `e`
// commands, AppleScript's `do shell script`, the strings of program code,
// the lines of a crontab or at table, and printf's escapes. Pure text tools
// for the walk; none of them runs anything.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::embedded {

// The quoted strings of a piece of program code ('...', "..." or `...`,
// and Perl's q, qq and qx with any delimiter), with \n and \t decoded.
std::vector<std::string> string_literals(std::string_view code);

// The commands of Tcl code (expect's -c, a script file) that start with one
// of `verbs` (spawn, exec): the words after the verb and its options, to
// the command's end, as a line.
std::vector<std::string> verb_commands(std::string_view code,
                                       std::span<const std::string_view> verbs);

// The command lines an awk program runs: the strings handed to system(),
// piped into getline ("cmd" | getline) or printed into (print | "cmd").
// `unknown` is set when such a command is built at run time.
std::vector<std::string> awk_commands(std::string_view program, bool& unknown);

// The recipe lines of a Makefile, each a shell line, with make's own
// prefixes (@, -, +) taken off, "$$" read as "$" and $(NAME) as ${NAME};
// the commands of $(shell ...) too.
std::vector<std::string> make_recipes(std::string_view makefile);

// The program a launchd property list runs (its ProgramArguments, or
// Program), as a line; nothing when it names none.
std::optional<std::string> plist_program(std::string_view plist);

// The command lines of a systemd unit's Exec settings (ExecStart=,
// ExecStartPre=, ExecStop=, ...), without their prefixes (-, @, :, +, !).
std::vector<std::string> unit_commands(std::string_view unit);

// The shell scripts of AppleScript's `do shell script "..."`; nothing when
// one is built at run time (a variable, a concatenation).
std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source);

// The command lines a sed script runs (`e command`, the replacement of
// `s///e`); `runs_input` is set when it runs the text sed reads.
std::vector<std::string> sed_commands(std::string_view script, bool& runs_input);

// The command of each line of a crontab or at table, after the schedule's
// `schedule_fields` words (crontab's five, or one "@reboot"; at's none);
// blank lines, comments and the table's settings (NAME=value) give nothing.
std::vector<std::string_view> table_commands(std::string_view table, std::size_t schedule_fields);

// The command lines of each call `call` (lower-cased, "name(") in `code`
// whose arguments name commands after a COMMAND keyword, as cmake's
// execute_process(COMMAND rm -rf x COMMAND ls WORKING_DIRECTORY d) does:
// each command's words up to the next keyword in capitals or the call's
// end, quoted words kept whole.
std::vector<std::string> keyword_commands(std::string_view code, std::string_view call);

// The text as printf would print it: "\n" a line feed and, when `tabs`,
// "\t" a tab.
std::string printf_escapes(std::string_view text, bool tabs);

}  // namespace zarn::tools::embedded
