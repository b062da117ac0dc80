#include "zarn-tools/policy/limits/delete_deny.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/catalogue/wrappers.hpp"
#include "zarn-tools/policy/limits/permanent_delete.hpp"
#include "zarn-tools/policy/line/embedded.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::delete_deny {
namespace {

using command_walk::SimpleCommand;
using command_walk::Unseen;
using command_walk::Word;
using shell_policy::Os;
using Command = std::vector<Word>;

constexpr std::string_view kPrefix =
    "Not run: Zarn never deletes anything with commands, so `rm`, `rmdir`, `find -delete`, "
    "`Remove-Item`, `del` and the like are blocked even if the user would approve them.";
constexpr std::string_view kSteer =
    "To remove a file or folder, call `move_to_trash` with its exact path, one item per call; "
    "the user approves each one and it can be put back.";

std::string refusal(std::string_view reason) {
  return fmt::format("{} ({}) {}", kPrefix, reason, kSteer);
}

std::string in_find(std::string_view action, std::string reason) {
  if (action.empty()) return reason;
  return fmt::format("`find {}` runs a deletion ({})", action, reason);
}

std::string lower(std::string_view s) { return text_norm::to_lower(s); }

// ---- POSIX: the walk's commands, judged by the catalogue's roles. ----

// The reason for a part of the line the walk could not read; nothing for
// the kinds answered by judging every word as a program instead.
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

bool holds_command(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    if (text_norm::is_white_space(c) || c == ';' || c == '|' || c == '&') return true;
    i += n;
  }
  return false;
}

bool substitution(std::string_view v) {
  return v.starts_with("$(") || v.starts_with("`") || v.starts_with("<(") || v.starts_with(">(") ||
         v.starts_with("=(");
}

// A command's program and words, to tell it from another.
std::string signature(const SimpleCommand& c) {
  std::string out = c.name;
  for (const auto& a : c.args) {
    out += '\0';
    out += a.text;
  }
  return out;
}

// `: > file` and `> file`: a redirection that leaves a file empty.
bool empties_by_redirect(const SimpleCommand& c) {
  if (!c.name.empty() && c.name != ":" && c.name != "true" && c.name != "false") return false;
  return std::any_of(c.redirects.begin(), c.redirects.end(), [](const auto& r) {
    return (r.op == ">" || r.op == ">|" || r.op == "&>") && r.target.text != "/dev/null";
  });
}

// git's options whose value is free text the walk does not read as a line.
bool free_text_option(std::string_view option) {
  for (std::string_view o : {"-m", "--message", "--grep", "--author", "--committer", "-S", "-G"})
    if (option == o) return true;
  return false;
}

// How sure the walk is that a command runs.
enum class Seen : std::uint8_t {
  Runs,    // the line runs it
  Handed,  // read out of words handed to code the catalogue cannot follow: it may run
  Data,    // read out of a word a known program only takes as data: it never runs
};

// What one command deletes, as the refusal says it.
std::optional<std::string> command_reason(const SimpleCommand& c, Seen seen) {
  if (seen == Seen::Data) return std::nullopt;
  if (c.guessed && (c.program.pattern || c.program.from_variable)) return std::nullopt;
  if (auto d = permanent_delete::of(c)) return in_find(c.find_action, std::move(d->reason));
  // In handed code, ">" is the code's own (awk's comparison), not the shell's.
  if (seen == Seen::Runs && !c.guessed && empties_by_redirect(c))
    return std::string("`: > file` empties a file");
  return std::nullopt;
}

// The walk reads words that are not command lines as if they were, in case
// they run: a known program's data (a file name holding a space, the pattern
// sed searches for, what man looks up) and the words handed to code the
// catalogue cannot follow (awk's program, an unknown program's operands).
// The refusal names only what the line runs, so what was read out of such
// words is set apart: a deleter found in a word the catalogue calls data is
// not the line's, and a program built at run time found in any of them is
// no reason (the word may never run). A deleter that handed code may run is
// still named.
class Readings {
 public:
  explicit Readings(const command_walk::Walk& walked) {
    // Words some program runs as a line: their commands are the line's own.
    for (const auto& c : walked.commands) {
      if (c.guessed || c.look_only) continue;
      const auto* entry = catalogue::find(c.name);
      if (entry == nullptr) continue;
      const auto reading = read(*entry, c);
      for (std::size_t k = 0; k < reading.words.size(); ++k)
        if (reading.words[k].role == catalogue::Role::Line ||
            reading.words[k].role == catalogue::Role::Run)
          lines_.insert(c.args[k].text);
    }
    std::string last;
    Seen last_seen = Seen::Runs;
    for (const auto& c : walked.commands) {
      const std::string sig = signature(c);
      // The walk repeats a command for each folder the line may be in.
      if (c.guessed && last_seen != Seen::Runs && sig == last) {
        seen_.push_back(last_seen);
        continue;
      }
      last_seen = take(sig);
      last = sig;
      seen_.push_back(last_seen);
      if (last_seen == Seen::Runs && !c.guessed) note_words(c);
    }
  }

  Seen seen(std::size_t index) const { return index < seen_.size() ? seen_[index] : Seen::Runs; }

  // Whether a part the walk could not read was found only in such words.
  bool explains(const command_walk::Blind& b) {
    auto it = blinds_.find({b.why, b.word});
    if (it == blinds_.end()) return false;
    blinds_.erase(it);
    return true;
  }

 private:
  static catalogue::Reading read(const catalogue::Entry& entry, const SimpleCommand& c) {
    // Paid for word by word; once the budget is spent the line is refused.
    if (!work_budget::spend(1 + c.args.size())) return {};
    std::vector<std::string_view> args;
    args.reserve(c.args.size());
    for (const auto& a : c.args) args.emplace_back(a.text);
    return catalogue::read(entry, std::span<const std::string_view>(args));
  }

  Seen take(const std::string& sig) {
    for (auto* pending : {&data_, &handed_}) {
      if (auto it = pending->find(sig); it != pending->end()) {
        pending->erase(it);
        return pending == &data_ ? Seen::Data : Seen::Handed;
      }
    }
    return Seen::Runs;
  }

  void note_words(const SimpleCommand& c) {
    if (c.name.empty()) return;
    const auto* entry = catalogue::find(c.name);
    catalogue::Reading reading;
    if (entry != nullptr && !c.look_only) {
      reading = read(*entry, c);
      if (reading.text_only) return;  // the walk reads none of its words
    }
    const bool unknown = entry == nullptr && !command_walk::known_program(c.name);
    const bool code = catalogue::runs_code(c.name);
    std::string literals;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const Word& w = c.args[k];
      // The walk leaves git's free text (a commit message, a search) unread,
      // so a line there explains no command of the line.
      if (c.name == "git" && k + 1 < c.args.size() && free_text_option(w.text)) {
        ++k;
        continue;
      }
      if (c.name == "git" && free_text_option(w.text.substr(0, w.text.find('=')))) continue;
      const catalogue::Role role = c.look_only                ? catalogue::Role::Name
                                   : k < reading.words.size() ? reading.words[k].role
                                                              : catalogue::Role::Pass;
      if (role == catalogue::Role::Run || role == catalogue::Role::Line) continue;
      if (w.from_variable && substitution(w.text)) continue;
      // An interpreter's code runs only what its strings hand a shell: the
      // code read as a line is its own text, not commands.
      const Seen as = code || ((entry != nullptr || c.look_only) && role != catalogue::Role::Pass)
                          ? Seen::Data
                          : Seen::Handed;
      if (holds_command(w.text)) note(w.text, as);
      const std::string_view head = std::string_view(w.text).substr(
          0, std::min(w.text.find_first_of(" \t\n"), w.text.size()));
      bool first = true;
      for (auto eq = head.find('='); eq != std::string_view::npos; eq = head.find('=', eq + 1)) {
        const std::string_view value = std::string_view(w.text).substr(eq + 1);
        if (holds_command(value) || (first && w.text.starts_with("-") && as == Seen::Handed))
          note(value, as);
        first = false;
      }
      if (code && role == catalogue::Role::Pass)
        for (const auto& literal : embedded::string_literals(w.text)) {
          note(literal, as);
          literals += (literals.empty() ? "" : " ") + literal;
        }
    }
    if (unknown || code) note(literals, Seen::Handed);
  }

  // What the walk finds reading `text` as a line, as it does: also without
  // an editor's leading ":" or "!", and with printf's escapes made lines.
  void note(std::string_view text, Seen as) {
    if (text.empty() || lines_.contains(std::string(text))) return;
    if (!noted_.emplace(text, as).second) return;
    auto add = [&](std::string_view t) {
      const auto w = command_walk::walked(t);
      for (const auto& c : w->commands) (as == Seen::Data ? data_ : handed_).insert(signature(c));
      for (const auto& b : w->blind) blinds_.insert({b.why, b.word});
    };
    add(text);
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == ':' || text[lead] == '!')) ++lead;
    if (lead > 0 && lead < text.size()) add(text.substr(lead));
    if (text.find("\\n") != std::string_view::npos) {
      std::string lines(text);
      for (auto at = lines.find("\\n"); at != std::string::npos; at = lines.find("\\n", at))
        lines.replace(at, 2, "\n");
      for (auto at = lines.find("\\t"); at != std::string::npos; at = lines.find("\\t", at))
        lines.replace(at, 2, "\t");
      add(lines);
    }
  }

  std::set<std::string, std::less<>> lines_;
  std::set<std::pair<std::string, Seen>> noted_;
  std::multiset<std::string> data_, handed_;
  std::multiset<std::pair<Unseen, std::string>> blinds_;
  std::vector<Seen> seen_;
};

// An interpreter given the program to run by name (python -m json.tool)
// reads its input as data, not as code.
bool runs_named_program(const command_walk::Walk& walked, const command_walk::Blind& b) {
  if (b.why != Unseen::ShellReadsInput) return false;
  return std::any_of(walked.commands.begin(), walked.commands.end(), [&](const SimpleCommand& c) {
    const catalogue::Program* p = catalogue::program_named(c.name);
    if (c.name != b.word || !c.fed || p == nullptr) return false;
    for (std::size_t k = 0; k < c.args.size(); ++k)
      for (std::string_view opt : p->program_options)
        if (c.args[k].text == opt ? k + 1 < c.args.size()
                                  : c.args[k].text.starts_with(opt) && opt.size() == 2)
          return true;
    return false;
  });
}

// The reason the line would delete, or nothing.
std::optional<std::string> judge_line(std::string_view text) {
  const auto read = command_walk::walked(text);
  const command_walk::Walk& walked = *read;
  // Most lines delete nothing: the words are set apart only when needed.
  bool any = false;
  for (const auto& b : walked.blind)
    any = any || unseen_reason(b.why, b.word).has_value() || b.why == Unseen::UnknownOption ||
          b.why == Unseen::Unreadable;
  for (const auto& c : walked.commands) any = any || command_reason(c, Seen::Runs).has_value();
  if (!any) return std::nullopt;

  Readings readings(walked);
  bool every_word = false;
  for (const auto& b : walked.blind) {
    if (readings.explains(b) || runs_named_program(walked, b) ||
        command_walk::evaluates_settings(b))
      continue;
    if (auto reason = unseen_reason(b.why, b.word)) return in_find(b.find_action, *reason);
    every_word = true;  // an unknown option or an unclosed quote: any word may run
  }
  for (std::size_t k = 0; k < walked.commands.size(); ++k)
    if (auto reason = command_reason(walked.commands[k], readings.seen(k))) return reason;
  if (every_word) {
    const auto& all = walked.as_run();
    for (std::size_t k = walked.commands.size(); k < all.size(); ++k)
      if (auto reason = command_reason(all[k], Seen::Handed)) return reason;
  }
  return std::nullopt;
}

// ---- Windows: cmd and PowerShell text, read by the tokenizer below. ----

constexpr std::uint32_t kMaxDepth = 6;
constexpr std::string_view kWindowsWrappers[] = {"do", "else", "if", "call", "start", "time"};
constexpr std::string_view kWindowsDeleters[] = {
    "remove-item", "ri", "rm", "rmdir", "rd", "del", "erase", "clear-content", "clc", "srm"};
constexpr std::string_view kFindActions[] = {"-ok", "-exec", "-okdir", "-execdir"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

std::string program_name(std::string_view word) {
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

std::optional<std::string> check_script(std::string_view script, std::uint32_t depth);
std::optional<std::string> check_command(const Command& words, std::uint32_t depth);

std::optional<std::string> check_windows(const std::string& name, const Command& words,
                                         std::size_t prog, std::uint32_t depth) {
  const std::size_t first = prog + 1;
  const std::size_t argc = words.size() - first;
  auto arg = [&](std::size_t k) -> const std::string& { return words[first + k].text; };
  if (name == "cmd") {
    for (std::size_t k = 0; k < argc; ++k) {
      std::string a = lower(arg(k));
      if (a == "/c" || a == "/k") return check_script(joined(words, first + k + 1), depth + 1);
    }
    return std::nullopt;
  }
  if (name == "iex" || name == "invoke-expression") {
    if (all_plain(words, first)) return check_script(joined(words, first), depth + 1);
    return std::string("`Invoke-Expression` runs text built from a variable");
  }
  if (name == "move" || name == "move-item") {
    if (argc > 0) {
      const std::string last = lower(arg(argc - 1));
      if (last == "nul" || last == "/dev/null")
        return std::string("moving a file onto /dev/null destroys it");
    }
    return std::nullopt;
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
        return check_script(joined(words, first + k + 1), depth + 1);
      if (a.starts_with("-")) {
        if (a == "-ep" || a == "-file" || a == "-windowstyle" || a == "-executionpolicy" ||
            a == "-workingdirectory")
          ++k;
        continue;
      }
      return check_script(joined(words, first + k), depth + 1);
    }
  }
  return std::nullopt;
}

// Cuts a cmd or PowerShell script into commands and words: "^" and "`" escape,
// "%" and "$" mark a word whose value is only known when it runs, and a
// "$(...)" substitution is a command of its own leaving a marked word behind.
class Reader {
 public:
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
        close_level();
      } else if (c == '^' || c == '`') {
        started_ = true;
        if (i < text.size()) {
          auto next = text_norm::next_char(text, i);
          append(text.substr(i, next.len));
          i += next.len;
        }
      } else if (c == '%') {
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
  enum class Level { Substitution, Group };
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
  void close_level() {
    end_command();
    if (levels_.empty()) return;
    Open open = std::move(levels_.back());
    levels_.pop_back();
    if (open.kind == Level::Group) return;
    current_ = std::move(open.outer);
    current_.push_back({"$(...)", true});
  }
  std::size_t quoted(std::string_view text, std::size_t i, char quote) {
    started_ = true;
    while (i < text.size()) {
      auto [c, n] = text_norm::next_char(text, i);
      if (c == static_cast<unsigned char>(quote)) return i + n;
      if (quote == '"' && c == '`' && i + n < text.size()) {
        auto next = text_norm::next_char(text, i + n);
        word_.append(text.substr(i + n, next.len));
        i += n + next.len;
        continue;
      }
      if (c == '$') flag_ = true;
      word_.append(text.substr(i, n));
      i += n;
    }
    return i;
  }

  std::string word_;
  bool started_ = false, flag_ = false;
  Command current_;
  std::vector<Command> commands_;
  std::vector<Open> levels_;
};

std::optional<std::string> check_program(const Command& words, std::size_t prog,
                                         std::uint32_t depth) {
  const std::string name = program_name(words[prog].text);
  if (in(kWindowsDeleters, name)) return fmt::format("it runs `{}`", name);
  const std::size_t first = prog + 1;
  const std::size_t argc = words.size() - first;
  auto arg = [&](std::size_t k) -> const std::string& { return words[first + k].text; };
  if (auto deletion = permanent_delete::of(permanent_delete::simple(
          Command(words.begin() + static_cast<std::ptrdiff_t>(prog), words.end()), name)))
    return std::move(deletion->reason);
  if (catalogue::is_shell(name)) {
    bool all_options = true, any_script = false;
    for (std::size_t k = 0; k < argc; ++k) {
      if (!arg(k).starts_with("-")) all_options = false;
      if (script_option(arg(k))) any_script = true;
    }
    if (all_options && !any_script)
      return std::string("it pipes text into a shell, a program Zarn cannot read");
    for (std::size_t k = 0; k < argc; ++k)
      if (script_option(arg(k))) {
        if (k + 1 < argc) return check_script(arg(k + 1), depth + 1);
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
      if (auto reason = check_command(inner, depth))
        return fmt::format("`find {}` runs a deletion ({})", a, *reason);
    }
    return std::nullopt;
  }
  if (name == "eval") {
    if (all_plain(words, first)) return check_script(joined(words, first), depth + 1);
    return std::string("`eval` runs text built from a variable");
  }
  return check_windows(name, words, prog, depth);
}

std::optional<std::string> check_command(const Command& words, std::uint32_t depth) {
  std::size_t prog = 0;
  while (true) {
    if (prog >= words.size()) return std::nullopt;
    const Word& w = words[prog];
    if (w.from_variable)
      return fmt::format("the program to run is built from `{}`, which Zarn cannot read", w.text);
    if (!in(kWindowsWrappers, program_name(w.text))) break;
    std::size_t k = prog + 1;
    while (k < words.size() && ((words[k].text.size() > 1 && words[k].text[0] == '-') ||
                                words[k].text.starts_with("/")))
      ++k;
    prog = k;
  }
  return check_program(words, prog, depth);
}

std::optional<std::string> check_script(std::string_view script, std::uint32_t depth) {
  if (depth >= kMaxDepth) return std::string("it nests commands too deeply to read");
  const std::string low = lower(script);
  if (low.find("::delete(") != std::string::npos || low.find(".delete(") != std::string::npos ||
      low.find("::deletefile") != std::string::npos)
    return std::string("it calls a .NET delete method");
  for (const auto& command : Reader().read(script))
    if (auto reason = check_command(command, depth)) return reason;
  return std::nullopt;
}

}  // namespace

namespace {
std::optional<std::string> deletion_reason(std::string_view command, Os os);
}  // namespace

std::optional<std::string> deletion_violation(std::string_view command, Os os) {
  // Too long or too involved to read: refused as the hard limits refuse it.
  if (auto refusal = work_budget::too_long(command)) return refusal;
  work_budget::Judgement judgement(command);
  // An earlier question of the same judgement ran the budget out.
  if (work_budget::spent()) return work_budget::refusal();
  auto verdict = deletion_reason(command, os);
  if (!verdict && work_budget::spent()) return work_budget::refusal();
  return verdict;
}

namespace {

std::optional<std::string> deletion_reason(std::string_view command, Os os) {
  const std::string text = text_norm::normalise(command);
  auto judge = [&](std::string_view line) {
    return os == Os::Windows ? check_script(line, 0) : judge_line(line);
  };
  if (auto reason = judge(text)) return refusal(*reason);
  // The shell runs the text as written, where a typographic quote is no
  // quote: that reading is judged too.
  if (os != Os::Windows && text != command)
    if (auto reason = judge(command)) return refusal(*reason);
  // The planner may rewrite the line (sudo taken off, a loop spelled out).
  auto plan = shell_policy::plan_execution_with_admin_prompt(text, os,
                                                             shell_policy::english_admin_prompt());
  if (plan.command != text)
    if (auto reason = judge(text_norm::normalise(plan.command))) return refusal(*reason);
  return std::nullopt;
}

}  // namespace

}  // namespace zarn::tools::delete_deny
