// Cuts a Windows command line (cmd.exe or PowerShell syntax) into its parts
// and words, and reduces a program word to its bare lower-case name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::winsafety {

// One part of a command line: trimmed, never empty, quotes kept.
struct Part {
  std::string text;
  bool operator==(const Part&) const = default;
};

// Parts cut at line feeds, "&", ";" and "|" outside quotes. An unterminated
// quote lasts to the end; doubled separators give no empty parts.
std::vector<Part> split_parts(std::string_view command);

// Words cut at white space outside quotes, quotes removed; touching quoted
// and unquoted pieces form one word, "" an empty one. No escape character.
std::vector<std::string> tokenize(std::string_view part);

// C:\Windows\System32\REG.EXE -> "reg": lower-cased, folder and ".exe" gone.
std::string norm_leader(std::string_view word);

}  // namespace zarn::tools::winsafety
