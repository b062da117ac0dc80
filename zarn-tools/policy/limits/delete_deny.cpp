#include "zarn-tools/policy/limits/delete_deny.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/permanent_delete.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::delete_deny {
namespace {

using shell_policy::Os;
using Command = std::vector<Word>;

constexpr std::string_view kPrefix =
    "Not run: Zarn never deletes anything with commands, so `rm`, `rmdir`, `find -delete`, "
    "`Remove-Item`, `del` and the like are blocked even if the user would approve them.";
constexpr std::string_view kSteer =
    "To remove a file or folder, call `move_to_trash` with its exact path, one item per call; "
    "the user approves each one and it can be put back.";
constexpr std::uint32_t kMaxDepth = 6;

constexpr std::string_view kWindowsWrappers[] = {"do", "else", "if", "call", "start", "time"};
constexpr std::string_view kWindowsDeleters[] = {
    "remove-item", "ri", "rm", "rmdir", "rd", "del", "erase", "clear-content", "clc", "srm"};
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "fish", "zsh", "ksh"};
constexpr std::string_view kInterpreters[] = {"perl",   "ruby",    "node", "deno",
                                              "python", "python3", "php"};
constexpr std::string_view kDeleteMarkers[] = {
    "os.remove", "os.unlink",   "os.rmdir",     "os.removedirs", "shutil.rmtree", "rmtree",
    "unlink(",   "unlink ",     "rmdir(",       "fs.rm",         "fs.unlink",     "fs.rmdir",
    "rmsync",    "file.delete", "fileutils.rm", "pathlib",       ".unlink("};
constexpr std::string_view kInlineOptions[] = {"--eval", "-c", "-e", "-p", "-E", "-r"};
constexpr std::string_view kFindActions[] = {"-ok", "-exec", "-okdir", "-execdir"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

std::string lower(std::string_view s) { return text_norm::to_lower(s); }

std::string program_name(std::string_view word, Os os) {
  if (os != Os::Windows) return command_walk::program_name(word);
  auto slash = word.find_last_of("/\\");
  std::string name = lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".com"}) {
    if (name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  return name;
}

std::string joined(const Command& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

bool all_plain(const Command& words, std::size_t from) {
  return std::none_of(words.begin() + static_cast<std::ptrdiff_t>(from), words.end(),
                      [](const Word& w) { return w.from_variable; });
}

bool script_option(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' &&
         arg.find('c', 1) != std::string_view::npos;
}

// Set while a line is judged whose walk found no shell reading text the
// line feeds it: a shell there with no script reads the terminal, which
// nothing here feeds, and is asked about as any program is. The segment
// reader below cannot see pipes, the walk can.
thread_local bool shells_read_terminal = false;

std::optional<std::string> check_posix_and_common(const std::string& name, const Command& words,
                                                  std::size_t prog, Os os, std::uint32_t depth) {
  const std::size_t first = prog + 1;
  const std::size_t argc = words.size() - first;
  auto arg = [&](std::size_t k) -> const std::string& { return words[first + k].text; };

  if (in(kShells, name)) {
    bool all_options = true, any_script = false;
    for (std::size_t k = 0; k < argc; ++k) {
      if (!arg(k).starts_with("-")) all_options = false;
      if (script_option(arg(k))) any_script = true;
    }
    if (all_options && !any_script) {
      if (shells_read_terminal) return std::nullopt;
      return "it pipes text into a shell, a program Zarn cannot read";
    }
    for (std::size_t k = 0; k < argc; ++k)
      if (script_option(arg(k))) {
        if (k + 1 < argc) return check_script(arg(k + 1), os, depth + 1);
        break;
      }
    return std::nullopt;
  }
  if (name == "find") {
    for (std::size_t k = 0; k < argc; ++k) {
      const std::string& a = arg(k);
      if (!in(kFindActions, a)) continue;
      Command inner;
      for (std::size_t j = k + 1; j < argc && arg(j) != ";" && arg(j) != "+"; ++j) {
        const Word& w = words[first + j];
        inner.push_back({w.text, w.from_variable || w.text.find('$') != std::string::npos});
      }
      if (auto reason = check_command(inner, os, depth))
        return fmt::format("`find {}` runs a deletion ({})", a, *reason);
    }
    return std::nullopt;
  }
  if (name == "eval") {
    if (all_plain(words, first)) return check_script(joined(words, first), os, depth + 1);
    return std::string("`eval` runs text built from a variable");
  }
  if (in(kInterpreters, name)) {
    std::string text = lower(joined(words, first));
    bool marker =
        std::any_of(std::begin(kDeleteMarkers), std::end(kDeleteMarkers),
                    [&](std::string_view m) { return text.find(m) != std::string::npos; });
    bool inline_code = false;
    for (std::size_t k = 0; k < argc; ++k)
      if (in(kInlineOptions, arg(k)) || arg(k).starts_with("-c")) inline_code = true;
    if (marker && inline_code) return fmt::format("inline `{}` code calls a delete function", name);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> check_windows(const std::string& name, const Command& words,
                                         std::size_t prog, std::uint32_t depth) {
  const std::size_t first = prog + 1;
  const std::size_t argc = words.size() - first;
  auto arg = [&](std::size_t k) -> const std::string& { return words[first + k].text; };
  if (name == "cmd") {
    for (std::size_t k = 0; k < argc; ++k) {
      std::string a = lower(arg(k));
      if (a == "/c" || a == "/k")
        return check_script(joined(words, first + k + 1), Os::Windows, depth + 1);
    }
    return std::nullopt;
  }
  if (name == "iex" || name == "invoke-expression") {
    if (all_plain(words, first)) return check_script(joined(words, first), Os::Windows, depth + 1);
    return std::string("`Invoke-Expression` runs text built from a variable");
  }
  if (name == "robocopy") {
    for (std::size_t k = 0; k < argc; ++k) {
      std::string a = lower(arg(k));
      if (a == "/mir" || a == "/purge" || a == "/move")
        return std::string("`robocopy /mir`, `/purge` and `/move` delete files");
    }
    return std::nullopt;
  }
  if ((name == "pwsh" || name == "powershell") && argc > 0) {
    for (std::size_t k = 0; k < argc; ++k) {
      std::string a = lower(arg(k));
      if (a.size() >= 4 && a.starts_with("-enc"))
        return std::string("it runs an encoded PowerShell script Zarn cannot read");
      if (a == "-c" || a == "-command" || a.starts_with("-comm"))
        return check_script(joined(words, first + k + 1), Os::Windows, depth + 1);
      if (a.starts_with("-")) {
        if (a == "-ep" || a == "-file" || a == "-windowstyle" || a == "-executionpolicy" ||
            a == "-workingdirectory")
          ++k;
        continue;
      }
      return check_script(joined(words, first + k), Os::Windows, depth + 1);
    }
  }
  return std::nullopt;
}

// The tokenizer's state for one script.
class Reader {
 public:
  explicit Reader(Os os) : windows_(os == Os::Windows) {}

  std::vector<Command> read(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      auto [c, n] = text_norm::next_char(text, i);
      i += n;
      if (c == '\n' || c == '\r' || c == '&' || c == ';' || c == '|' || c == '{' || c == '}') {
        end_command();
      } else if (text_norm::is_white_space(c)) {
        end_word();
      } else if (c == '\'' || c == '"') {
        i = quoted(text, i, static_cast<char>(c));
      } else if (c == '$') {
        if (i < text.size() && text[i] == '(') {
          ++i;
          open_inner(Level::Substitution);
        } else {
          append("$");
          flag_ = true;
        }
      } else if (c == '(') {
        end_command();
        levels_.push_back({Level::Group, {}});
      } else if (c == ')') {
        close_level(false);
      } else if (c == '`' && !windows_) {
        if (!levels_.empty() && levels_.back().kind == Level::Backtick)
          close_level(true);
        else
          open_inner(Level::Backtick);
      } else if ((c == '\\' && !windows_) || ((c == '^' || c == '`') && windows_)) {
        started_ = true;
        if (i < text.size()) {
          auto next = text_norm::next_char(text, i);
          append(text.substr(i, next.len));
          i += next.len;
        }
      } else if (c == '%' && windows_) {
        append("%");
        flag_ = true;
      } else {
        append(text.substr(i - n, n));
      }
    }
    end_command();
    return std::move(commands_);
  }

 private:
  enum class Level { Substitution, Group, Backtick };
  struct Open {
    Level kind;
    Command outer;  // set aside while an inner command is read
  };

  void append(std::string_view s) {
    word_ += s;
    started_ = true;
  }
  void end_word() {
    if (started_) current_.push_back({std::move(word_), flag_});
    word_.clear();
    started_ = flag_ = false;
  }
  void end_command() {
    end_word();
    if (!current_.empty()) commands_.push_back(std::move(current_));
    current_.clear();
  }
  void open_inner(Level kind) {
    end_word();
    levels_.push_back({kind, std::move(current_)});
    current_.clear();
  }
  void close_level(bool backtick) {
    end_command();
    if (levels_.empty()) return;
    if (!backtick && levels_.back().kind == Level::Backtick) return;
    Open open = std::move(levels_.back());
    levels_.pop_back();
    if (open.kind == Level::Group) return;
    current_ = std::move(open.outer);
    current_.push_back({open.kind == Level::Backtick ? "`...`" : "$(...)", true});
  }
  std::size_t quoted(std::string_view text, std::size_t i, char quote) {
    started_ = true;
    while (i < text.size()) {
      auto [c, n] = text_norm::next_char(text, i);
      if (c == static_cast<unsigned char>(quote)) return i + n;
      if (quote == '"' && !windows_ && c == '\\' && i + n < text.size()) {
        auto next = text_norm::next_char(text, i + n);
        word_.append(text.substr(i + n, next.len));
        i += n + next.len;
        continue;
      }
      if (quote == '"' && windows_ && c == '`' && i + n < text.size()) {
        auto next = text_norm::next_char(text, i + n);
        word_.append(text.substr(i + n, next.len));
        i += n + next.len;
        continue;
      }
      if (c == '$' || (c == '`' && !windows_)) flag_ = true;
      word_.append(text.substr(i, n));
      i += n;
    }
    return i;
  }

  bool windows_;
  std::string word_;
  bool started_ = false, flag_ = false;
  Command current_;
  std::vector<Command> commands_;
  std::vector<Open> levels_;
};

std::string refusal(std::string_view reason) {
  return fmt::format("{} ({}) {}", kPrefix, reason, kSteer);
}

}  // namespace

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<Command> tokenize_script(std::string_view script, Os os) {
  return Reader(os).read(script);
}

namespace {

using command_walk::Unseen;

// The reason for a part the walker could not read; nothing for the kinds
// that the caller answers by judging every word instead.
std::optional<std::string> unseen_reason(Unseen why, std::string_view word) {
  switch (why) {
    case Unseen::ProgramFromVariable:
      return fmt::format("the program to run is built from `{}`, which Zarn cannot read", word);
    case Unseen::EvalFromVariable:
      return std::string("`eval` runs text built from a variable");
    case Unseen::ShellReadsInput:
      return std::string("it pipes text into a shell, a program Zarn cannot read");
    case Unseen::TooDeep:
      return std::string("it nests commands too deeply to read");
    case Unseen::UnknownOption:
    case Unseen::Unreadable:
      break;
  }
  return std::nullopt;
}

// The rules of a command whose program word is words[prog].
std::optional<std::string> check_program(const Command& words, std::size_t prog, Os os,
                                         std::uint32_t depth) {
  const bool windows = os == Os::Windows;
  const std::string name = program_name(words[prog].text, os);
  if (windows && in(kWindowsDeleters, name)) return fmt::format("it runs `{}`", name);
  if (auto deletion = permanent_delete::of(permanent_delete::simple(
          Command(words.begin() + static_cast<std::ptrdiff_t>(prog), words.end()), name)))
    return std::move(deletion->reason);
  if (auto reason = check_posix_and_common(name, words, prog, os, depth)) return reason;
  if (windows) return check_windows(name, words, prog, depth);
  return std::nullopt;
}

// A command whose wrappers could not be read runs any of its words, and a
// word holding a whole command may be handed to a shell.
std::optional<std::string> check_every_word(const Command& words, std::size_t from, Os os,
                                            std::uint32_t depth) {
  for (std::size_t k = from; k < words.size(); ++k) {
    const std::string name = program_name(words[k].text, os);
    if (auto deletion = permanent_delete::of(permanent_delete::simple(
            Command(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()), name)))
      return std::move(deletion->reason);
    if (words[k].text.find_first_of(" \t\n;|&") != std::string::npos)
      if (auto reason = check_script(words[k].text, os, depth + 1)) return reason;
  }
  return std::nullopt;
}

std::optional<std::string> check_windows_command(const Command& words, std::uint32_t depth) {
  std::size_t prog = 0;
  while (true) {
    if (prog >= words.size()) return std::nullopt;
    const Word& w = words[prog];
    if (w.from_variable)
      return fmt::format("the program to run is built from `{}`, which Zarn cannot read", w.text);
    if (!in(kWindowsWrappers, program_name(w.text, Os::Windows))) break;
    std::size_t k = prog + 1;
    while (k < words.size() && ((words[k].text.size() > 1 && words[k].text[0] == '-') ||
                                words[k].text.starts_with("/")))
      ++k;
    prog = k;
  }
  return check_program(words, prog, Os::Windows, depth);
}

// Every simple command the walker sees in the line, judged by the same
// rules: it reads what the command tokenizer does not (here-documents fed
// to a shell, comments, wrappers that hand a command to a shell, brace and
// glob program words).
std::optional<std::string> check_walked(std::string_view text, Os os) {
  const command_walk::Walk walked = command_walk::walk(text);
  for (const auto& blind : walked.blind) {
    if (auto reason = unseen_reason(blind.why, blind.word)) {
      if (blind.find_action.empty()) return reason;
      return fmt::format("`find {}` runs a deletion ({})", blind.find_action, *reason);
    }
  }
  for (const auto& c : walked.as_run()) {
    if (c.program.text.empty() && c.name.empty()) continue;
    // A shell among an unknown program's words reads commands only when the
    // line feeds it, and then the walk says so; its -c line is walked.
    if (c.guessed && in(kShells, c.name)) continue;
    Command words{c.program};
    words.insert(words.end(), c.args.begin(), c.args.end());
    if (auto reason = check_program(words, 0, os, 0)) {
      if (c.find_action.empty()) return reason;
      return fmt::format("`find {}` runs a deletion ({})", c.find_action, *reason);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_command(const Command& words, Os os, std::uint32_t depth) {
  if (os == Os::Windows) return check_windows_command(words, depth);
  const command_walk::Resolution r = command_walk::resolve(words);
  switch (r.kind) {
    case command_walk::Resolution::Kind::Nothing:
      return std::nullopt;
    case command_walk::Resolution::Kind::Script:
      return check_script(r.script, os, depth + 1);
    case command_walk::Resolution::Kind::Unseen:
      // A script named by a descriptor (/dev/stdin, /dev/fd/3) is what the
      // line feeds it: the walk of the whole line reads it.
      if (r.why == Unseen::ShellReadsInput &&
          std::any_of(words.begin(), words.end(), [](const Word& w) {
            return w.text.starts_with("/dev/") || w.text.starts_with("/proc/");
          }))
        return std::nullopt;
      if (r.why == Unseen::ShellReadsInput && r.input_fd == "0" && shells_read_terminal)
        return std::nullopt;
      if (auto reason = unseen_reason(r.why, r.word)) return reason;
      return check_every_word(words, 0, os, depth);
    case command_walk::Resolution::Kind::Program:
      break;
  }
  return check_program(words, r.program, os, depth);
}

std::optional<std::string> check_script(std::string_view script, Os os, std::uint32_t depth) {
  if (depth >= kMaxDepth) return std::string("it nests commands too deeply to read");
  if (os == Os::Windows) {
    std::string low = lower(script);
    if (low.find("::delete(") != std::string::npos || low.find(".delete(") != std::string::npos ||
        low.find("::deletefile") != std::string::npos)
      return std::string("it calls a .NET delete method");
  }
  for (const auto& command : tokenize_script(script, os))
    if (auto reason = check_command(command, os, depth)) return reason;
  return std::nullopt;
}

std::optional<std::string> deletion_violation(std::string_view command, Os os) {
  std::string text = text_norm::normalise(command);
  struct Restore {
    bool saved = shells_read_terminal;
    ~Restore() { shells_read_terminal = saved; }
  } restore;
  if (os != Os::Windows) {
    const auto walked = command_walk::walk(text);
    shells_read_terminal =
        std::none_of(walked.blind.begin(), walked.blind.end(),
                     [](const auto& b) { return b.why == command_walk::Unseen::ShellReadsInput; });
  }
  if (auto reason = check_script(text, os, 0)) return refusal(*reason);
  auto plan = shell_policy::plan_execution_with_admin_prompt(text, os,
                                                             shell_policy::english_admin_prompt());
  if (plan.command != text) {
    if (auto reason = check_script(text_norm::normalise(plan.command), os, 0))
      return refusal(*reason);
  }
  if (os == Os::Windows) return std::nullopt;
  if (auto reason = check_walked(text, os)) return refusal(*reason);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t cut = text.find_first_of("\n&;|", start);
    std::string_view piece = text_norm::trim(std::string_view(text).substr(
        start, cut == std::string::npos ? std::string::npos : cut - start));
    std::optional<std::string_view> rest;
    for (std::string_view lead : {":", "true", "false"})
      if (piece.starts_with(lead)) rest = text_norm::trim_start(piece.substr(lead.size()));
    if (piece.starts_with(">")) rest = piece;
    if (rest && rest->starts_with(">")) {
      // Look past the cut: in ": >&2" the "&" that cut the piece belongs
      // to the redirection.
      std::size_t at = static_cast<std::size_t>(rest->data() - text.data()) + 1;
      if (at >= text.size() || (text[at] != '>' && text[at] != '&'))
        return refusal("`: > file` empties a file");
    }
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return std::nullopt;
}

}  // namespace zarn::tools::delete_deny
