/*
 * Small helpers for tools that run a program and read its text: run_program starts it, succeeded
 * judges the exit, and the split, trim and parse functions take the output apart. split_fields
 * returns views into the caller's text, so that text must outlive them.
 */
#include "app/mac_tools/mac_tool.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/config/env.hpp"

namespace zarn::platform::macos {

proc::ProgramRunner& system_runner() {
  // A function-local static is built on first use, and C++ makes that safe when several threads
  // arrive at once.
  static proc::SystemRunner runner;
  return runner;
}

json::Value empty_object_schema() {
  return json::Value{{"type", "object"},
                     {"properties", json::Value::object()},
                     {"required", json::Value::array()}};
}

Result<proc::ProcOutput> run_program(proc::ProgramRunner& runner, std::string_view program,
                                     std::initializer_list<std::string_view> args) {
  proc::Cmd cmd(program);
  cmd.args(args);
  return runner.run(cmd);
}

Result<proc::ProcOutput> run_program(proc::ProgramRunner& runner, std::string_view program,
                                     const std::vector<std::string>& args) {
  proc::Cmd cmd(program);
  cmd.args(args);
  return runner.run(cmd);
}

std::string failed_text(std::string_view program, const Error& error) {
  return fmt::format("{} failed: {}", program, error.text());
}

// Returns a copy, so the result stays valid after the input text is gone.
std::string trimmed(std::string_view text) { return std::string(env::trim_unicode_space(text)); }

std::vector<std::string_view> split_fields(tools::text::BorrowedText borrowed) {
  const std::string_view text = borrowed;
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing white space leaves an empty stretch at the end, which must not become a field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t count) {
  std::string out;
  // A `from` past the end leaves 0 lines to take, so the loop does not run. Limiting the count
  // first also keeps the sum from overflowing at the default npos: 5 lines from index 3 give 3 + 2
  // = 5.
  const std::size_t end = from + std::min(count, lines.size() - std::min(from, lines.size()));
  for (std::size_t i = from; i < end; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// With 10 lines and `keep` 3, the note comes first, then the lines from index 7 on.
std::string last_log_lines(const std::vector<std::string_view>& lines, std::size_t keep) {
  if (lines.size() <= keep) return join_lines(lines, 0);
  return fmt::format("... (showing last {} of {} log entries)\n{}", keep, lines.size(),
                     join_lines(lines, lines.size() - keep));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // from_chars accepts no leading "+", so one is removed here; a lone "+" then counts as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first character that is not a digit, so "5x" is caught by the end check,
  // and a number past 64 bits by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

json::Value approval_reason_property() {
  return json::Value{{"type", "string"},
                     {"description",
                      "One plain sentence for the approval dialog: what exactly will change and "
                      "why. Never a placeholder."}};
}

// A run with no exit code counts as failed, so the value is read only after the presence test.
bool succeeded(const proc::ProcOutput& out) { return out.exit && *out.exit == 0; }

}  // namespace zarn::platform::macos
