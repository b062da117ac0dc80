/*
 * Implements three read-only tools: one lists installed applications, one shows an application's
 * recent log lines, and one lists its support folder. The first two run a system program through
 * the runner and reshape its output; the third reads the directory directly. When the program or
 * the listing fails, the reply is still an ordinary result whose text says so, which lets the
 * model read the reason. Where an application name is taken, it is validated before it enters a
 * predicate or a path.
 */
#include "app/mac_tools/apps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/change_safety/fs_transfer.hpp"
#include "app/config/env.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_input.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

namespace zarn::platform::macos::apps {
namespace {

// One letter or digit, then up to 63 more characters, so 64 in total. Slashes, quotes and
// backslashes are excluded, which both the log predicate and the folder path depend on.
constexpr std::string_view kAppNamePattern = "^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$";
constexpr std::size_t kLogLines = 100;

// The empty middle member is the list of changes: these tools alter nothing, so there is nothing
// to record.
tools::ToolResult result(std::string output, json::Value data) {
  return tools::ToolResult{std::move(output), {}, std::move(data)};
}

json::Value app_name_property(std::string_view description) {
  return json::Value{{"type", "string"},
                     {"pattern", kAppNamePattern},
                     {"maxLength", 64},
                     {"description", description}};
}

}  // namespace

// Falls back to /tmp when HOME is not set, so callers always have a base to build paths on.
std::string home_dir() { return env::environment("HOME").value_or("/tmp"); }

std::string_view MacAppList::description() const {
  return "List installed applications in /Applications with their version numbers.";
}

json::Value MacAppList::input_schema() const {
  return json::Value{{"type", "object"},
                     {"properties", json::Value::object()},
                     {"required", json::Value::array()}};
}

Result<tools::ToolResult> MacAppList::execute(const json::Value&) const {
  auto run = run_program(runner_, "system_profiler", {"SPApplicationsDataType", "-json"});
  // A failed run is reported as text in a normal result, not as an error.
  if (!run) {
    std::string text = failed_text("system_profiler", run.error());
    return result(text, json::Value{{"raw_output", text}});
  }
  // A repeated key keeps its last value instead of making the whole report unusable.
  auto parsed = json::parse(run->stdout_text(), json::Duplicates::LastWins);
  // Points into the parsed document, which therefore has to stay alive until the loop is done. It
  // remains null for invalid JSON, a non-object, or a missing or non-array list, so one test below
  // covers them all.
  const json::Value* apps = nullptr;
  if (parsed && parsed->is_object() && parsed->contains("SPApplicationsDataType") &&
      parsed->at("SPApplicationsDataType").is_array())
    apps = &parsed->at("SPApplicationsDataType");
  if (apps == nullptr) {
    std::string text =
        "Failed to parse application list. Use ls /Applications for a basic listing.";
    return result(text, json::Value{{"raw_output", text}});
  }
  std::vector<std::string> lines;
  // Entries without a text name and path are skipped one by one, so a single odd entry does not
  // lose the rest of the list.
  for (const auto& app : *apps) {
    if (!app.is_object()) continue;
    auto name = app.find("_name");
    auto path = app.find("path");
    if (name == app.end() || !name->is_string() || path == app.end() || !path->is_string())
      continue;
    // Compares the start of the path, so an application under /System/Applications is left out.
    if (!path->get_ref<const std::string&>().starts_with("/Applications")) continue;
    auto version = app.find("version");
    // A missing or non-text version still lists the application, as "(vunknown)".
    const std::string v = version != app.end() && version->is_string() ? version->get<std::string>()
                                                                       : std::string("unknown");
    lines.push_back(fmt::format("  {} (v{})", name->get_ref<const std::string&>(), v));
  }
  // Sorts the finished lines by byte value, so capitals come before lower case: "Zoom" is listed
  // ahead of "iTerm".
  std::stable_sort(lines.begin(), lines.end());
  std::string text = "Installed Applications:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Puts the newline between lines, leaving none at the end. With no matching application the
    // text is just the heading.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return result(text, json::Value{{"raw_output", text}});
}

std::string_view MacAppLogs::description() const {
  return "Show recent system logs for a specific application using the unified log system.";
}

// A duration is a number from 1 to 9999 with one unit letter, hence the maximum length of 5. "30m"
// fits; "0m" and a bare "15" do not.
json::Value MacAppLogs::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"app_name", app_name_property("Application name (or process name) to filter logs for "
                                       "(letters, digits, space, . _ -)")},
        {"duration",
         {{"type", "string"},
          {"pattern", "^[1-9][0-9]{0,3}[smhd]$"},
          {"maxLength", 5},
          {"default", "1h"},
          {"description",
           "How far back to look: a number and s, m, h or d, e.g. '30m', '1h'. Default: '1h'"}}}}},
      {"required", json::Value::array({"app_name"})},
      {"additionalProperties", false}};
}

Result<tools::ToolResult> MacAppLogs::execute(const json::Value& input) const {
  // Runs before anything is read, because the predicate built below relies on the pattern having
  // been enforced.
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  if (!input.contains("app_name") || !input.at("app_name").is_string())
    return fail("Missing required parameter: app_name");
  const auto& app = input.at("app_name").get_ref<const std::string&>();
  // The schema's default is descriptive here: the code supplies "1h" itself when the field is
  // absent.
  const std::string duration = input.contains("duration") && input.at("duration").is_string()
                                   ? input.at("duration").get<std::string>()
                                   : std::string("1h");
  // The schema admits no quote or backslash, so the name cannot leave its
  // quotes in the predicate.
  const std::string predicate = fmt::format("process == \"{}\"", app);
  // The predicate is passed as one argument of its own, so spaces in an application name do not
  // split it. The comparison is by equality, so a partial process name finds nothing.
  auto run = run_program(
      runner_, "log", {"show", "--predicate", predicate, "--last", duration, "--style", "compact"});
  std::string text;
  if (!run) {
    text = failed_text("log show", run.error());
  } else {
    // Trimming first makes output of nothing but whitespace count as no entries.
    const std::string body = trimmed(run->stdout_text());
    if (body.empty()) {
      text = fmt::format("No log entries found for '{}' in the last {}.", app, duration);
    } else {
      // Log lines can carry tokens and passwords that apps print.
      text = tools::redact::redact_secrets(last_log_lines(split_lines(body), kLogLines));
    }
  }
  // The raw_output field repeats the displayed text, so masked secrets do not reappear in the
  // data.
  return result(text, json::Value{{"app_name", app}, {"duration", duration}, {"raw_output", text}});
}

std::string_view MacAppSupportLs::description() const {
  return "List contents of an application's support directory in ~/Library/Application Support/.";
}

json::Value MacAppSupportLs::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"app_name", app_name_property("Application name (one subfolder of Application Support: "
                                       "letters, digits, space, . _ -)")}}},
      {"required", json::Value::array({"app_name"})},
      {"additionalProperties", false}};
}

// The checks go from general to specific: schema, sensitive-input policy, presence of the name,
// then its form as a folder name. The directory is touched after all of them have passed.
Result<tools::ToolResult> MacAppSupportLs::execute(const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  // A policy hit is returned as a normal result, with the reason both as text and under "blocked".
  if (auto blocked = tools::sensitive::tool_input_violation(name(), input))
    return result(*blocked, json::Value{{"blocked", *blocked}});
  if (!input.contains("app_name") || !input.at("app_name").is_string())
    return fail("Missing required parameter: app_name");
  const auto& app = input.at("app_name").get_ref<const std::string&>();
  // The pattern alone would let a name such as "a..b" through, so the folder name rule is applied
  // separately before the name joins the path.
  if (!tool_input::is_app_name(app))
    return tool_schema::refused("`app_name` must be one folder name.");
  const std::string folder = fmt::format("{}/Library/Application Support/{}", home_dir(), app);
  std::string text;
  // A listing that yields nothing gets one shared message, which is why it says "not found or
  // empty" and does not claim either.
  if (auto listing = fs_transfer::list_dir(folder)) {
    text = fmt::format("Contents of {}:\n{}", folder, *listing);
  } else {
    text = fmt::format("Directory not found or empty: {}", folder);
  }
  return result(text, json::Value{{"app_name", app}, {"path", folder}, {"raw_output", text}});
}

}  // namespace zarn::platform::macos::apps
