// The crash report reader: the newest crash reports of an application,
// condensed to process, exception and crashed-thread frames, or the end of
// a log file the read policy lets the assistant read without asking.
#pragma once

#include <string>
#include <string_view>

#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::crash_logs {

// Starts no program: it reads the reports and logs itself, at most the head
// of a report and the end of a log, whatever their size. Every text it
// returns passes the secret masking.
class CrashLogReader final : public tools::Tool {
 public:
  std::string_view name() const override { return "crash_log_reader"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Fails only when neither a "log_path" string nor a non-empty "app_name"
  // string is given.
  Result<tools::ToolResult> execute(const json::Value& input) const override;
};

// "~/rest" under HOME; any other path (and every path without HOME) as is.
std::string expand_tilde(std::string_view path);

// One report condensed to the lines the model reads, headed by its file name.
std::string condense_report(std::string_view file_name, std::string_view text);

}  // namespace zarn::platform::macos::crash_logs
