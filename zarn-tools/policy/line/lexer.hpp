// The small text tools of the auto-run test and the allow-lists (the plain
// token list of its rewriting, sudo options, harmless redirections,
// one-line for loops, credential-like words), and the word, redirection and
// token types the shell grammar's reading (syntax) hands the walk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::shell_policy {

// Which system a command is judged for.
enum class Os : std::uint8_t { MacOs = 0, Posix = 1, Windows = 2 };

// Private-use markers inside word texts. A command that already holds any
// character of U+E000 to U+F8FF is refused before lexing, so a marker always
// comes from here or from the caller.
inline constexpr std::string_view kQuotedStar = "\uE001";
inline constexpr std::string_view kQuotedQuestion = "\uE002";
inline constexpr std::string_view kQuotedOpenBracket = "\uE003";
inline constexpr std::string_view kQuotedCloseBracket = "\uE004";
inline constexpr std::string_view kWordSpace = "\uE005";  // set by the caller before lexing

struct Tok {
  enum class Kind : std::uint8_t { Word, Pipe, Separator };
  Kind kind;
  std::string text;  // words only; may be empty ("")
  bool operator==(const Tok&) const = default;
};

// Words, pipes and separators in text order; nothing when the text ends
// inside a quote. In Windows mode a single quote is an ordinary character
// and quoted glob characters stay plain.
std::optional<std::vector<Tok>> lex(std::string_view command, bool windows);

// Commands (cut at separators) of pipelines (cut at pipes) of stages (words,
// the program first). Nothing is merged or dropped: stray separators and
// pipes leave empty stages for the caller to reject.
using Stage = std::vector<std::string>;
using Pipeline = std::vector<Stage>;
using CommandList = std::vector<Pipeline>;
CommandList group(const std::vector<Tok>& tokens);

// The first word of every stage, in order (empty stages skipped); for
// Windows lower-cased and without a final ".exe".
std::vector<std::string> program_names(const CommandList& commands, Os os);

// The command after a leading "sudo" and its accepted short options (the
// rest of the text, unchanged), or the refusal message.
std::expected<std::string, std::string> strip_sudo(std::string_view command);

// The text with each stand-alone "2>&1" and "2>/dev/null" ("2>nul" for
// Windows) replaced by one space. Not trimmed.
std::string strip_allowed_redirects(std::string_view command, Os os);

// One command text per item of a simple one-line loop
// ("for f in a b; do stat "$f"; done"); nothing for any other text.
std::optional<std::vector<std::string>> expand_for_loop(std::string_view command);

// Whether the word, lower-cased, contains pass, pwd, secret, token, key or cred.
bool credential_like(std::string_view word);

// One word as the shell reads it, after quote removal. `from_variable`: its
// value is only known when the shell runs (a "$" expansion or a command
// substitution). `pattern`: an unquoted glob or brace list, which the shell
// may turn into other words.
struct Word {
  std::string text;
  bool from_variable = false;
  bool pattern = false;
  bool operator==(const Word&) const = default;
};

// A redirection: its operator as written without a leading descriptor
// number (">", ">>", "<", "&>", "<<<", ...) and its target; `input` holds
// the text a here-document or here-string feeds.
struct Redirect {
  std::string op;
  Word target;
  std::optional<std::string> input;
  std::string fd;  // the descriptor number written before the operator, if any
};

struct ShellToken {
  enum class Kind : std::uint8_t { Word, Op, Redir };
  Kind kind;
  Word word;
  std::string op;  // Op: "|", "||", "&&", ";", ";;", "&", "(", ")", "\n"
  // Redir only. Kept apart: a long line is mostly words and operators, and
  // a redirection inside each token would triple the size of every one.
  std::shared_ptr<Redirect> redirect;
  // Word only: an array assignment's items (NAME=(a b c)).
  std::shared_ptr<const std::vector<Word>> items;
};

}  // namespace zarn::tools::shell_policy
