// A program runner for tests that answers macOS commands from the recorded
// outputs in shared/fixtures/macos and from answers given inline, and keeps
// every command it was asked to run.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/proc.hpp"

namespace zarn::platform::macos::testing {

// stdout, exit code and stderr of one inline answer.
proc::ProcOutput out(std::string stdout_text, int exit = 0, std::string stderr_text = "");

// The recorded file name of a command line: the program's base name, then
// each argument with every byte outside A-Z a-z 0-9 . _ , = + - written as
// %XX, joined with "_" ("df -k /" is "df_-k_%2F").
std::string fixture_name(std::string_view program, const std::vector<std::string>& args);

class FixtureRunner final : public proc::ProgramRunner {
 public:
  // `dir` holds NAME.txt and NAME.meta files; the shared macOS recordings by default.
  explicit FixtureRunner(std::filesystem::path dir = default_dir());
  static std::filesystem::path default_dir();

  // Answers `argv` (a bare program name, then arguments) with `answer`.
  // Several answers for one command are given out in turn, the last one for
  // every later run. Inline answers win over recorded files.
  FixtureRunner& on(std::initializer_list<std::string_view> argv, proc::ProcOutput answer);
  FixtureRunner& on(const std::vector<std::string>& argv, proc::ProcOutput answer);
  // The runner itself fails for `argv` with `error` (a program that cannot start).
  FixtureRunner& fail(std::initializer_list<std::string_view> argv, std::string error);
  // Answers `argv` with the recorded file `name` (without .txt), for a
  // recording made under another command line.
  FixtureRunner& recorded(std::initializer_list<std::string_view> argv, std::string name);

  // A command with no answer fails as a missing program does on Linux.
  Result<proc::ProcOutput> run(const proc::Cmd& cmd) override;

  // Every command run so far: the absolute program path and its arguments,
  // joined with single spaces.
  std::vector<std::string> calls() const;
  // How many runs named `program` (a base name such as "killall").
  std::size_t count(std::string_view program) const;

 private:
  struct Answer {
    std::vector<proc::ProcOutput> outputs;
    std::size_t next = 0;
    std::string error;  // set: the runner fails
  };
  static std::string key(const std::vector<std::string>& argv);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> aliases_;
  std::vector<std::string> calls_;
};

}  // namespace zarn::platform::macos::testing
