/*
 * Stands in for real program runs by turning each command line into a file-like name and looking
 * that name up. Answers given inline are tried first, then the recorded files, under an alias if
 * one was set; with neither, the run fails. The same name serves as map key and file name, so
 * setup calls and runs meet on it. One mutex guards the answers, the aliases and the call list.
 */
#include "app/mac_tools/testing/fixture_runner.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace zarn::platform::macos::testing {
namespace {

// Lets a full path and a bare name meet: "/usr/bin/killall" and "killall" both give "killall".
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty string, so a
// recording of no output still counts. Binary mode keeps line endings as recorded.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lets a one-line meta entry hold several lines of standard error. Any other escaped character
// stands for itself, so a doubled backslash gives one, and a lone backslash at the end is kept.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// NAME.txt with NAME.meta's exit status and standard error when present.
std::optional<proc::ProcOutput> load(const std::filesystem::path& dir, const std::string& name) {
  auto body = read_file(dir / (name + ".txt"));
  if (!body) return std::nullopt;
  proc::ProcOutput result = out(*body);
  if (auto meta = read_file(dir / (name + ".meta"))) {
    std::istringstream lines(*meta);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("exit=")) result.exit = std::stoi(line.substr(5));
      if (line.starts_with("stderr=")) result.stderr_bytes = unescape(line.substr(7));
    }
  }
  return result;
}

}  // namespace

proc::ProcOutput out(std::string stdout_text, int exit, std::string stderr_text) {
  proc::ProcOutput o;
  o.stdout_bytes = std::move(stdout_text);
  o.stderr_bytes = std::move(stderr_text);
  o.exit = exit;
  return o;
}

std::string fixture_name(std::string_view program, const std::vector<std::string>& args) {
  std::string name = base_name(program);
  for (const auto& a : args) {
    name += '_';
    // Must be unsigned: std::isalnum is undefined for negative values, and a byte above 127 has to
    // print as two hex digits.
    for (unsigned char c : a) {
      if (std::isalnum(c) || c == '.' || c == '_' || c == ',' || c == '=' || c == '+' || c == '-')
        name += static_cast<char>(c);
      else
        name += fmt::format("%{:02X}", c);
    }
  }
  return name;
}

FixtureRunner::FixtureRunner(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path FixtureRunner::default_dir() {
  return std::filesystem::path(ZARN_FIXTURES_DIR) / "macos";
}

std::string FixtureRunner::key(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  return fixture_name(argv.front(), {argv.begin() + 1, argv.end()});
}

// Takes no lock itself, because the overload it calls locks the mutex, and a std::mutex cannot be
// locked twice by one thread.
FixtureRunner& FixtureRunner::on(std::initializer_list<std::string_view> argv,
                                 proc::ProcOutput answer) {
  return on(std::vector<std::string>(argv.begin(), argv.end()), std::move(answer));
}

FixtureRunner& FixtureRunner::on(const std::vector<std::string>& argv, proc::ProcOutput answer) {
  std::lock_guard lock(mutex_);
  answers_[key(argv)].outputs.push_back(std::move(answer));
  return *this;
}

FixtureRunner& FixtureRunner::fail(std::initializer_list<std::string_view> argv,
                                   std::string error) {
  std::lock_guard lock(mutex_);
  // Checked before the outputs in run(), so an error set here wins over answers given with on()
  // for the same command.
  answers_[key({argv.begin(), argv.end()})].error = std::move(error);
  return *this;
}

FixtureRunner& FixtureRunner::recorded(std::initializer_list<std::string_view> argv,
                                       std::string name) {
  std::lock_guard lock(mutex_);
  aliases_[key({argv.begin(), argv.end()})] = std::move(name);
  return *this;
}

Result<proc::ProcOutput> FixtureRunner::run(const proc::Cmd& cmd) {
  // A refused command returns here, before the call is noted, so it appears in neither calls() nor
  // count().
  if (const auto* refused = std::get_if<proc::Refusal>(&cmd.program()))
    return std::unexpected(Error{refused->text});
  const std::string& path = std::get<std::string>(cmd.program());
  const std::string name = fixture_name(path, cmd.arguments());
  std::lock_guard lock(mutex_);
  std::string line = path;
  for (const auto& a : cmd.arguments()) line += " " + a;
  calls_.push_back(std::move(line));

  if (auto it = answers_.find(name); it != answers_.end()) {
    Answer& a = it->second;
    if (!a.error.empty()) return std::unexpected(Error{a.error});
    // With two answers, the runs get index 0, then 1, then 1 again. Since next stops at the size
    // of the list, an answer added later is handed out on the following run.
    const auto& o = a.outputs[std::min(a.next, a.outputs.size() - 1)];
    if (a.next < a.outputs.size()) ++a.next;
    return o;
  }
  auto alias = aliases_.find(name);
  // An alias replaces just the file name; the call list keeps the command as it was asked for.
  if (auto loaded = load(dir_, alias != aliases_.end() ? alias->second : name)) return *loaded;
  return std::unexpected(Error{"No such file or directory (os error 2)"});
}

std::vector<std::string> FixtureRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Compares the base name of the text before the first space, so "/usr/bin/killall Dock" counts for
// "killall".
std::size_t FixtureRunner::count(std::string_view program) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) {
    auto first = std::string_view(c).substr(0, c.find(' '));
    if (base_name(first) == program) ++n;
  }
  return n;
}

}  // namespace zarn::platform::macos::testing
