// Which places hold credentials or other private data (SSH keys, keychains,
// browser profiles, cloud credentials, histories) and what they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn-tools/base/work_units.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::tools::sensitive {

// The lower-cased components of a path: "/" and "\" alike, "." and ".."
// resolved lexically, a shell-escaped space kept, and the macOS data-volume
// prefix (/System/Volumes/Data) removed.
std::vector<std::string> components(std::string_view path);

struct GlobTok {
  enum class Kind : std::uint8_t { Literal, AnyChar, AnyRun, Class };
  Kind kind;
  char32_t literal = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive, for Class
  bool negated = false;
};

std::vector<GlobTok> glob_tokens(std::string_view pattern);

// Whether `glob` matches the whole of `text` (Unicode characters).
bool glob_match(std::string_view glob, std::string_view text);

// Whether a path component (which may hold glob characters) stands for a
// table name. A glob needs two concrete characters: "*" stands for nothing.
bool comp_matches(std::string_view component, std::string_view name);

// What the place holds ("SSH keys"), or nothing when it is not sensitive.
std::optional<std::string_view> is_sensitive_path(std::string_view path);

// What a place holds when Zarn's own saved copies and undo steps must leave
// it alone: is_sensitive_path, but for two kinds of file that Zarn writes
// itself once its tools' own checks have let the write through, so that the
// copy before the write and the undo after it reach them too: the knowledge
// notes below "subscription-cloud/knowledge" in Zarn's data folder (the rest
// of that folder stays covered: it holds the sign-in record, the journal and
// the saved copies themselves), and environment files, which the secret
// writer exists to fill. Every other caller keeps is_sensitive_path.
std::optional<std::string_view> protected_change_target(std::string_view path);

// The path as given, then its resolved form when one can be found (the
// resolved parent joined with the name when only the parent exists).
std::vector<std::string> path_forms(std::string_view path);

// HOME when set and valid UTF-8, else USERPROFILE; nothing when the chosen
// value is empty.
std::optional<std::string> home_dir_string();

// A search root without its quotes and with ~, $HOME, %APPDATA% and the like
// expanded under the home folder.
std::string expand_search_root(std::string_view root);

// The sub-words of a command word, cut at white space, quotes, brackets,
// braces, parentheses, ",", ";", "<", "=", ">" and the backtick.
std::vector<std::string_view> pieces(text::BorrowedText word);

struct TokenHit {
  std::string matched;  // the word, or the piece of it that matched
  std::string_view holds;
};

// A bound on the work of matching texts against the credential places, in
// steps: a component looked up in the tables is one, a pattern tried
// against the tables' names one a name. A caller with a budget of work
// hands one in, so a match of a long pattern stops part way instead of
// running past the budget; its answer is then unknown.
using MatchWork = WorkUnits;

// Whether a command word names a sensitive place directly, through a glob,
// or through one of its pieces. With `work`, nothing once it runs out.
std::optional<TokenHit> sensitive_token(std::string_view word, MatchWork* work = nullptr);

// What a sensitive place holds that the glob in `word` can expand to.
std::optional<std::string_view> glob_may_reach_secret(std::string_view word);

// is_sensitive_path, then glob_may_reach_secret, of one text, read once
// where the second expands nothing in it. With `work`, nothing once it
// runs out.
std::optional<std::string_view> place_holds(std::string_view text, MatchWork* work = nullptr);

struct TreeHit {
  std::string path;
  std::string_view holds;
};

// The first sensitive entry below `dir` (depth 0 to 6, at most 20000
// entries, links not followed); nothing when the walk gives up.
std::optional<TreeHit> tree_sensitive(std::string_view dir);

}  // namespace zarn::tools::sensitive
