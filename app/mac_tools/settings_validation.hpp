// The rules every value of a settings change passes before a program runs
// (preference names and values, DNS servers, launch-agent files, network
// service names), the settings tools' refusal result and their change record.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/tool.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::platform::settings_validation {

// A refusal is one English sentence ending with a full stop; callers pass it on unchanged.
using Refusal = std::string;
template <class T>
using Checked = std::expected<T, Refusal>;

// Not empty, an ASCII letter or digit first, then only ASCII letters, digits, ".", "_", "-".
bool simple_ident(std::string_view text);

// A preference Zarn may change: plain names, and nothing of the security,
// login window or software update domains.
Checked<void> validate_defaults_target(std::string_view domain, std::string_view key);

// The value as `defaults write -{type}` takes it: ints in plain decimal,
// bools as "true"/"false", floats and strings as received.
Checked<std::string> parse_defaults_value(std::string_view type, std::string_view value);

// At most 8 IPv4 or IPv6 addresses (entries trimmed), each written in its
// canonical text (dotted decimal, RFC 5952), in the given order.
Checked<std::vector<std::string>> parse_dns_servers(const std::vector<std::string>& servers);

// The canonical path of an existing .plist inside one of `allowed` (each
// resolved; a folder that cannot be resolved is skipped). Reads no content.
Checked<std::filesystem::path> confine_launch_plist(
    std::string_view path, const std::vector<std::filesystem::path>& allowed);

// A network service name as networksetup takes it: no shell characters,
// no leading "-", at most 100 bytes.
Checked<void> validate_service_label(std::string_view name);

// Action "set", recovery "auto" with the plan "set_value" {domain, plan_key,
// previous = before, expected = after}. Callers pass one text for both keys.
tools::ChangeRecord setting_change(std::string description, std::string_view domain,
                                   std::string_view plan_key, std::string_view target_key,
                                   json::Value before, json::Value after);

// A change whose program ran but whose effect could not be confirmed:
// action "set", recovery "guided" (nothing to check an undo against), before
// as read, after the value written with "verified": false.
tools::ChangeRecord unconfirmed_setting_change(std::string description, std::string_view domain,
                                               std::string_view key, json::Value before,
                                               json::Value written);

// The settings tools' refusal: the sentence as output, data {"blocked": sentence}, no changes.
tools::ToolResult refused(std::string_view sentence);

// True for a character below U+0020 or from U+007F to U+009F anywhere in
// valid UTF-8 text.
bool has_control_char(std::string_view text);

}  // namespace zarn::platform::settings_validation
