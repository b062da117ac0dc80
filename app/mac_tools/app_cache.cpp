/*
 * Clears one application's cache by handing its folder to the move-to-Trash tool and rewording the
 * outcome. The input check runs from cheap to costly: schema, folder name, presence on disk, then
 * the Trash's own policy. Execution repeats that check before moving, so it does not depend on an
 * earlier call. Unusable names and a failing move worker come back as errors, while a missing
 * folder or a refused move is an ordinary result without a change record.
 */
#include "app/mac_tools/app_cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/change_safety/move_to_trash.hpp"
#include "app/mac_tools/apps.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_schema.hpp"

namespace zarn::platform::macos::apps {
namespace {

// Starts with a space because it is appended directly after the final sentence of the result text.
// The two restore hints have none, since the format string supplies it.
constexpr std::string_view kSpaceHint =
    " If the user's goal is freeing disk space: the Trash still holds these items, so the free "
    "space shown does not go up until the user empties the Trash themselves (right after the "
    "move it can even read a little lower). Say that once in plain prose, never as a step, and do "
    "not present a before/after free-space comparison as the result.";
constexpr std::string_view kRestoreHint =
    "It can be put back with the Restore button under this change in the actions list. If the "
    "user asks to put it back, tell them to press Restore there; give manual steps only if they "
    "ask for them, and never mention Put Back.";
constexpr std::string_view kNoRestoreHint =
    "There is no Restore button for this one. If the user asks to undo it, give the "
    "click-by-click steps straight away and run no commands or checks.";

// Keeps the joined path directly inside the Caches folder. An empty name or "." would mean the
// Caches folder itself, and a separator or ".." could lead elsewhere. The view is given length 3
// explicitly, because the NUL it must search for would otherwise end the literal.
// "com.example.app" passes; "a..b" does not.
bool single_folder_name(std::string_view name) {
  return !name.empty() && name != "." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The home directory is looked up on each call, so a changed HOME takes effect at once.
std::string cache_folder(std::string_view app) {
  return fmt::format("{}/Library/Caches/{}", home_dir(), app);
}

}  // namespace

std::string_view MacClearAppCache::description() const {
  return "Clear an application's cache by moving its folder in ~/Library/Caches/ to the Trash "
         "after the user approves. It can be put back; nothing is deleted permanently.";
}

// The pattern allows one leading letter or digit plus 63 more characters, matching maxLength. It
// still admits "a..b", which is why the folder name gets its own test later.
json::Value MacClearAppCache::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"reason", approval_reason_property()},
        {"app_name",
         {{"type", "string"},
          {"pattern", "^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$"},
          {"maxLength", 64},
          {"description", "Application name (or bundle identifier) whose caches to clear"}}}}},
      {"required", json::Value::array({"app_name", "reason"})},
      {"additionalProperties", false}};
}

// An empty optional means the call may go ahead; any value is the finished answer and must be
// returned as it is.
std::optional<Result<tools::ToolResult>> MacClearAppCache::check_input(
    const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  auto it = input.find("app_name");
  if (it == input.end() || !it->is_string())
    return Result<tools::ToolResult>(fail("Missing required parameter: app_name"));
  const std::string app = it->get<std::string>();
  if (!single_folder_name(app))
    return Result<tools::ToolResult>(fail("Invalid app_name: must be a single folder name"));
  const std::string folder = cache_folder(app);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as present even if its target is
  // gone, and the Trash check below then decides about it.
  if (::lstat(folder.c_str(), &st) != 0)
    return tools::ToolResult{fmt::format("Cache directory not found: {}", folder),
                             {},
                             json::Value{{"error", "directory_not_found"}, {"path", folder}}};
  // The Trash's own checks, which the move makes again right before it.
  if (auto item = trash_tool::MoveToTrash::native().check_raw(folder); !item)
    return tools::ToolResult{
        item.error(), {}, json::Value{{"app_name", app}, {"failed", item.error()}}};
  return std::nullopt;
}

Result<tools::ToolResult> MacClearAppCache::execute(const json::Value& input) const {
  // The folder may have changed since the user was asked, so the checks run again. Passing them
  // also proves that app_name is present and a string, which the unguarded read below relies on.
  if (auto checked = check_input(input)) return std::move(*checked);
  const std::string app = input["app_name"].get<std::string>();
  const std::string folder = cache_folder(app);
  const auto trash = trash_tool::MoveToTrash::native();
  // The reason handed to the move is composed here; the one in the input is not forwarded.
  auto moved = trash.move_item(
      json::Value{{"path", folder}, {"reason", fmt::format("Clear the cache for {}", app)}});
  // Two layers of failure: an error here ends the call as an error, while a Failed outcome below
  // becomes a normal result whose text explains the refusal.
  if (!moved) return std::unexpected(moved.error());
  if (auto* failed = std::get_if<trash_tool::MoveOutcome::Failed>(&moved->value))
    return tools::ToolResult{
        failed->text, {}, json::Value{{"app_name", app}, {"failed", failed->text}}};
  auto& done = std::get<trash_tool::MoveOutcome::Moved>(moved->value);
  // Takes just the record out of the outcome, so done.size stays readable further down.
  tools::ChangeRecord record = std::move(done.record);
  record.description = fmt::format("Moved the cache for '{}' to the Trash", app);
  // Decided by the record actually produced, not by the kind the tool announces beforehand, so a
  // Restore button is promised only when the record carries automatic recovery.
  const bool restorable = std::holds_alternative<tools::Recovery::Auto>(record.recovery.value);
  // Divides by 1024 * 1024: 12582912 bytes reads "about 12.0 MB". An unknown size gives a vague
  // phrase here and null in the data.
  const std::string size =
      done.size ? fmt::format("about {:.1f} MB", static_cast<double>(*done.size) / 1048576.0)
                : std::string("a large size");
  // Must be built before the record is moved into the result, because cache_dir is read from it,
  // with the computed folder as fallback.
  json::Value data{{"app_name", app},
                   {"cache_dir", record.before.value("path", folder)},
                   {"size_bytes", done.size ? json::Value(*done.size) : json::Value(nullptr)},
                   {"bin", "Trash"}};
  return tools::ToolResult{
      fmt::format("Moved the cache for '{}' to the Trash ({}). {} Nothing was deleted permanently, "
                  "and the app rebuilds what it needs.{}",
                  app, size, restorable ? kRestoreHint : kNoRestoreHint, kSpaceHint),
      {std::move(record)},
      std::move(data)};
}

}  // namespace zarn::platform::macos::apps
