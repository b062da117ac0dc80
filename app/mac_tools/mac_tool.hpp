// What every macOS tool shares: the program runner it starts programs
// through, the empty input schema, and the texts of a run that failed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/proc.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::platform::macos {

// The runner of the running application: real programs at their fixed
// paths. Lives for the whole process; safe to use from any thread.
proc::ProgramRunner& system_runner();

// {"type": "object", "properties": {}, "required": []}.
json::Value empty_object_schema();

// Runs `program` (a bare name the runner resolves) with `args` through
// `runner` and waits. An unknown name fails with the runner's refusal.
Result<proc::ProcOutput> run_program(proc::ProgramRunner& runner, std::string_view program,
                                     std::initializer_list<std::string_view> args);
Result<proc::ProcOutput> run_program(proc::ProgramRunner& runner, std::string_view program,
                                     const std::vector<std::string>& args);

// "{program} failed: {error}", the line that takes a program's place in a
// tool's text when it could not run.
std::string failed_text(std::string_view program, const Error& error);

// White space (Unicode White_Space) removed at both ends of valid UTF-8.
std::string trimmed(std::string_view text);

using tools::text::split_lines;

// Fields split at runs of ASCII white space.
std::vector<std::string_view> split_fields(tools::text::BorrowedText text);

// At most `count` lines from index `from` on, joined with "\n".
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t count = std::string_view::npos);

// The last `keep` lines joined with "\n"; when some were left out, first the
// line "... (showing last {keep} of {all} log entries)".
std::string last_log_lines(const std::vector<std::string_view>& lines, std::size_t keep);

// Decimal digits, an optional leading "+", that fit 64 bits; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The "reason" input of a tool whose call may need the user's approval.
json::Value approval_reason_property();

// True when the run ended with exit code 0.
bool succeeded(const proc::ProcOutput& out);

}  // namespace zarn::platform::macos
