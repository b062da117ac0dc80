// The closed allow-list of Windows command-interpreter programs and
// arguments that may run without asking, with Windows option parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zarn-tools/policy/allow/argv_policy.hpp"

namespace zarn::tools::argv_policy {

enum class WinOptKind : std::uint8_t {
  Flag,              // no value allowed
  Attached,          // "/name:value" required
  Next,              // the value is the next word; "/name:x" refused
  OptionalAttached,  // "/name" or "/name:value"
};

// Every value is first 1 to 200 bytes without control characters.
struct WinValueRule {
  enum class Kind : std::uint8_t { OneOf, AnyText, Letters, FilterText };
  Kind kind = Kind::AnyText;
  std::vector<std::string_view> choices{};  // OneOf, lower case
};

struct WinOption {
  std::string_view name;  // lower case, without the prefix
  WinOptKind kind;
  WinValueRule rule{};
};

struct WinArgSpec {
  std::vector<WinOption> options;
  bool dash_prefix = false;  // "-" introduces options as well as "/"
};

// Whether one stage of a Windows command line may run without asking.
// `program` is lower case without ".exe"; `piped` is true for every stage
// after the first of its pipeline.
bool windows_ok(std::string_view program, const Words& args, bool piped);

// The operands in order, or nothing when an option breaks the option table.
std::optional<Words> win_parse(const Words& args, const WinArgSpec& options);

bool wval_ok(const WinValueRule& rule, std::string_view value);

// At most `max` operands, each a plain local path without forward slashes,
// globs, streams, devices, network forms or a name Windows would trim.
bool win_paths_ok(const Words& operands, std::size_t max);

// win_paths_ok with at most 8; then, unless ROOTS_OFF is on, the read policy
// must allow reading each operand's contents without asking.
bool win_content_paths_ok(const Words& operands);

}  // namespace zarn::tools::argv_policy
