// The command lines that other languages' text hands to a shell: sed's `e`
// commands, AppleScript's `do shell script`, the strings of program code,
// the lines of a crontab or at table, and printf's escapes. Pure text tools
// for the walk; none of them runs anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::embedded {

// The quoted strings of a piece of program code ('...', "..." or `...`),
// with \n and \t decoded.
std::vector<std::string> string_literals(std::string_view code);

// The shell scripts of AppleScript's `do shell script "..."`; nothing when
// one is built at run time (a variable, a concatenation).
std::optional<std::vector<std::string>> apple_shell_scripts(std::string_view source);

// The command lines a sed script runs (`e command`, the replacement of
// `s///e`); `runs_input` is set when it runs the text sed reads.
std::vector<std::string> sed_commands(std::string_view script, bool& runs_input);

// The command of each line of a crontab or at table, after the schedule's
// `schedule_fields` words (crontab's five, or one "@reboot"; at's none);
// blank lines and comments give nothing.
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
