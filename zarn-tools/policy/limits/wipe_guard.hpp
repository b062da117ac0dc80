// Tells the operating system's folders, the home and every folder holding
// it from every other path, under every spelling a line may give them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::tools::wipe_guard {

// The variables a line sets (NAME to each value, as written, in text
// order), for words that read them; looked up by name, so a line of many
// costs no more per word, and a name set many times is read only as far as
// the judgement's budget goes.
using Assigned = std::multimap<std::string, std::string, std::less<>>;
Assigned assignments(const command_walk::Walk& walked);

// Every reading of `word` as a path: the word itself with the home's other
// spellings written as "~" (${HOME}, ${HOME:-x} and the other forms of the
// variable, "~user" for the user's own name), $XDG_DATA_HOME as its
// default ~/.local/share, and with each value the line gives a variable it
// starts with. Making each reading is paid for here; judging it is the
// caller's, which may have judged the same path already.
std::vector<std::string> readings(std::string_view word, std::string_view home,
                                  const Assigned& assigned);

// How much of the system or the home a path (absolute, "~"-relative or
// relative to `cwd`, globs cut at their first pattern) takes with it:
// A pattern counts as whole only where it may match such a folder itself
// or everything in one (~/*, ~/.*, /h*), not where it picks names in it
// (~/*.pdf). Whole for the root, the system's own top folders (/System, /usr,
// /Library, /Users, /private and this system's /bin, /etc, /var, /home,
// ...), the home or a folder that holds it, also under another name it has
// on this disk (a link to it, or to a folder holding it); Inside for a
// folder inside /System or /usr; None otherwise.
enum class Reach : std::uint8_t { None, Inside, Whole };
Reach reach(std::string_view path, std::string_view cwd, std::string_view home);

// The largest reach of any reading of `word`.
Reach reach_of(std::string_view word, std::string_view cwd, std::string_view home,
               const Assigned& assigned);

}  // namespace zarn::tools::wipe_guard
