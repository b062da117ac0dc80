#include "app/mac_tools/read_log.hpp"

#include <fmt/format.h>

#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::platform::macos::diagnostics {
namespace {

constexpr std::size_t kLines = 200;

json::Value string_property(std::string_view pattern, int max_length,
                            std::string_view description) {
  return json::Value{{"type", "string"},
                     {"pattern", pattern},
                     {"maxLength", max_length},
                     {"description", description}};
}

}  // namespace

std::string_view MacReadLog::description() const {
  return "Read macOS unified logs for the last few minutes or hours. Filter by process, subsystem "
         "and/or a word in the message (at least one), optionally only errors or faults.";
}

json::Value MacReadLog::input_schema() const {
  json::Value duration = string_property(
      "^[1-9][0-9]{0,3}[smhd]$", 5,
      "How far back to look: a number and s, m, h or d, e.g. '30m', '1h'. Default: '30m'");
  duration["default"] = "30m";
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"process", string_property("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$", 64,
                                    "Process name to show, e.g. 'kernel' or 'Safari' (letters, "
                                    "digits, space, . _ -)")},
        {"subsystem", string_property("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$", 100,
                                      "Log subsystem, e.g. 'com.apple.wifi'")},
        {"message_contains",
         string_property("^[A-Za-z0-9][A-Za-z0-9 ._:-]{0,63}$", 64,
                         "A word or phrase that appears in the message (letters, digits, space, . "
                         "_ : -)")},
        {"only",
         {{"type", "string"},
          {"enum", json::Value::array({"error", "fault"})},
          {"description", "Only 'error' or 'fault' messages"}}},
        {"duration", std::move(duration)}}},
      {"required", json::Value::array()},
      {"additionalProperties", false}};
}

Result<tools::ToolResult> MacReadLog::execute(const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  auto text_of = [&input](const char* key) -> const std::string* {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // The schema's patterns admit no quote, backslash or operator, so the
  // values stand inside the predicate as they are.
  std::vector<std::string> parts;
  if (auto* v = text_of("process")) parts.push_back(fmt::format("process == \"{}\"", *v));
  if (auto* v = text_of("subsystem")) parts.push_back(fmt::format("subsystem == \"{}\"", *v));
  if (auto* v = text_of("message_contains"))
    parts.push_back(fmt::format("eventMessage CONTAINS[c] \"{}\"", *v));
  if (parts.empty())
    return tool_schema::refused(
        "give at least one of `process`, `subsystem` or `message_contains`, so the log is not "
        "read whole.");
  if (auto* only = text_of("only")) {
    if (*only == "error") parts.emplace_back("messageType == error");
    if (*only == "fault") parts.emplace_back("messageType == fault");
  }
  std::string predicate;
  for (const auto& p : parts) {
    if (!predicate.empty()) predicate += " AND ";
    predicate += p;
  }
  const std::string duration = text_of("duration") ? *text_of("duration") : std::string("30m");

  auto run = run_program(
      runner_, "log", {"show", "--predicate", predicate, "--last", duration, "--style", "compact"});
  std::string text;
  if (!run) {
    text = failed_text("log show", run.error());
  } else {
    const std::string body = run->stdout_text();
    if (trimmed(body).empty()) {
      text = fmt::format("No log entries found matching '{}' in the last {}.", predicate, duration);
    } else {
      text = tools::redact::redact_secrets(last_log_lines(split_lines(body), kLines));
    }
  }
  return tools::ToolResult{
      text,
      {},
      json::Value{{"predicate", predicate}, {"duration", duration}, {"raw_output", text}}};
}

}  // namespace zarn::platform::macos::diagnostics
