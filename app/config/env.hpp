// The bounded reader of whole-number ZARN_* settings that every component
// uses, so that each parses, bounds and reports its settings the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::env {

// One static record per setting. The default is not checked against the
// bounds: every record is written with its default inside them.
struct SettingSpec {
  std::string_view name;
  std::uint32_t default_value;
  std::uint32_t min;
  std::uint32_t max;
};

// Looks a variable up by name; nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. A value that is not valid UTF-8 counts as unset.
std::optional<std::string> environment(std::string_view name);
// Always answers nothing: yields every default.
std::optional<std::string> no_environment(std::string_view name);

// The accepted value, or the message
// "{name} must be a whole number from {min} to {max} (got "{trimmed}")".
// Calls the lookup once; no other effect.
std::expected<std::uint32_t, std::string> read_setting(const Lookup& lookup,
                                                       const SettingSpec& setting);

// For a getter asked before start-up validation: the setting read now from
// the environment, its default when the text is invalid.
std::uint32_t read_or_default(const SettingSpec& setting);

// Unicode White_Space trimmed from both ends (the input must be UTF-8).
std::string_view trim_unicode_space(tools::text::BorrowedText text);

// The answer of `app_env`: {"productName": "Zarn", "urlScheme": "zarn"}, in
// that key order, built fresh on each call.
json::Ordered app_env();

}  // namespace zarn::env
