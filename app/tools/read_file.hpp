// The file-read tool's logic: ask the read policy how a path may be read,
// then refuse, ask for approval, or read at most a capped amount of text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::read_file {

inline constexpr env::SettingSpec kMaxBytesSetting{"ZARN_READ_FILE_MAX_BYTES", 262144, 1024,
                                                   16777216};
inline constexpr std::size_t kMaxLines = 500;

// Reads ZARN_READ_FILE_MAX_BYTES into the process-wide cap (a value already
// set stays); the reader's message on an invalid value.
std::expected<void, std::string> init_settings(const env::Lookup& lookup = env::environment);

// The cap in bytes; read from the environment (invalid: the default) when
// start-up did not set it.
std::uint32_t cap();

// NeedsApproval when the read policy keeps the input's path behind
// approval, ReadOnly otherwise (refusals included).
tools::SafetyTier safety_tier(const json::Value& input, bool windows);

// The file card, remember key and "__approved_read" mark for a path that
// needs approval; nothing for a free or denied path.
std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input, bool windows);

// What `execute` answers a file that needs approval whatever the user says:
// one this process cannot open (no permission) gets its "Could not read the
// file" result before the question. Nothing when the question may be asked
// (or none is needed). Opens the file without reading it.
std::optional<tools::ToolResult> check_before_approval(const json::Value& input, bool windows);

// Never fails: refusals, missing approval, read errors and binary content
// are ordinary results.
tools::ToolResult execute(const json::Value& input, bool windows);

// UTF-16 code units (after the byte-order mark) as UTF-8; a final odd byte
// is ignored and an unpaired surrogate becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// The last path piece, control characters as spaces, at most 80 characters.
std::string file_name(std::string_view resolved_path);

}  // namespace zarn::read_file
