/*
 * Moves chosen entries of the user's cache folder to the Trash. A preview call only reports the
 * selection; for a real move, prepare_approval() makes the same plan and adds its paths to the
 * input as "__approved_paths", and execute() then moves those paths and no others. Without that
 * array execute() plans anew. The tool keeps nothing between calls: each step reads the folder
 * again, so preview and approval agree only while its contents stay the same.
 */
#include "app/mac_tools/clear_caches.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/change_safety/move_to_trash.hpp"
#include "app/change_safety/walk.hpp"
#include "app/config/env.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::platform::macos::performance {
namespace {

namespace fs = std::filesystem;
namespace walk = trash_tool::walk;

// Stands in the middle of the preview's sentences and is also handed to run_entries(), so it needs
// to read well after "the".
constexpr std::string_view kLabel = "user cache folder";

// Only a folder is listed: a pipe or a file under its name holds no caches.
bool folder_readable(const std::string& folder) {
  struct stat st {};
  // stat() follows links, so a link to a folder passes. This tests existence and type only; a
  // folder that cannot be opened is left for plan() to report.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the JSON boolean true makes a preview. A missing key, the text "true" or the number 1
// counts as a real move, which needs approval.
bool is_preview(const json::Value& input) {
  auto it = input.find("preview");
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// The one place where the selection is made, used by the preview, the approval and the unapproved
// path of execute(); separate limits in any of them would make the numbers disagree. The shift
// turns megabytes into bytes, so 1 becomes 1048576.
std::expected<trash_tool::EntryPlan, std::string> plan(const std::string& folder) {
  const auto trash = trash_tool::MoveToTrash::native();
  return trash.plan_entries(folder, walk::CACHE_MOVE_ITEMS().get(),
                            std::uint64_t{walk::CACHE_MIN_MB().get()} << 20);
}

// File names may hold bytes that are not UTF-8, while the result goes into JSON text.
std::string file_name(const std::string& path) {
  return tools::text::from_utf8_lossy(fs::path(path).filename().string());
}

tools::ToolResult preview(const std::string& folder) {
  if (!folder_readable(folder)) {
    std::string text = fmt::format("Folder not found: {}", folder);
    return tools::ToolResult{text, {}, json::Value{{"error", text}}};
  }
  auto planned = plan(folder);
  if (!planned)
    return tools::ToolResult{planned.error(), {}, json::Value{{"failed", planned.error()}}};
  const auto& p = *planned;
  // Adds up known sizes only. Entries of 3 MB, unknown and 2 MB give 5 MB with `unknown` set, so
  // the sum is then a lower bound.
  std::uint64_t bytes = 0;
  bool unknown = false;
  for (const auto& e : p.entries) {
    if (e.size) {
      bytes += *e.size;
    } else {
      unknown = true;
    }
  }
  // Skipped entries make the wording uncertain too, although "size_unknown" in the data speaks
  // only of the chosen entries.
  const auto phrase = trash_tool::size_phrases(bytes, unknown || p.skipped > 0).en;
  json::Value top = json::Value::array();
  std::string biggest;
  // Takes the first five as they come and calls them the biggest, so it depends on the plan
  // listing the largest first.
  for (std::size_t i = 0; i < p.entries.size() && i < 5; ++i) {
    const auto& e = p.entries[i];
    // Sizes are divided by 1048576: 1572864 bytes shows as "1.5 MB".
    std::string item = e.size ? fmt::format("{} ({:.1f} MB)", file_name(e.path),
                                            static_cast<double>(*e.size) / 1048576.0)
                              : fmt::format("{} (very large)", file_name(e.path));
    if (!biggest.empty()) biggest += ", ";
    biggest += item;
    top.push_back(std::move(item));
  }
  // Only counts above zero get a part, so the note stays empty when nothing was left out.
  std::vector<std::string> parts;
  if (p.small > 0)
    parts.push_back(fmt::format("{} under {} MB", p.small, walk::CACHE_MIN_MB().get()));
  if (p.over_limit > 0)
    parts.push_back(fmt::format("{} beyond the limit of {} per call", p.over_limit,
                                walk::CACHE_MOVE_ITEMS().get()));
  if (p.refused > 0)
    parts.push_back(fmt::format("{} not allowed by Zarn's safety rules", p.refused));
  if (p.skipped > 0)
    parts.push_back(fmt::format(
        "{} skipped (protected by the system, or too slow to measure; the total is only about "
        "right)",
        p.skipped));
  std::string note;
  if (!parts.empty()) {
    // The leading space joins the note to the sentence before it. With 12 small entries, 1 refused
    // and a minimum of 1 MB it reads " Left alone: 12 under 1 MB; 1 not allowed by Zarn's safety
    // rules."
    note = " Left alone: ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) note += "; ";
      note += parts[i];
    }
    note += ".";
  }
  std::string output =
      p.entries.empty()
          ? fmt::format("Preview of the {}: nothing qualifies, so there is nothing to move.{}",
                        kLabel, note)
          : fmt::format(
                "Preview of the {}: {} item{} would move to the Trash, {}. Biggest: {}.{} "
                "Use exactly these numbers in your plan; the approval dialog shows the "
                "same selection.",
                kLabel, p.entries.size(), p.entries.size() == 1 ? "" : "s", phrase, biggest, note);
  return tools::ToolResult{std::move(output),
                           {},
                           json::Value{{"count", p.entries.size()},
                                       {"bytes", bytes},
                                       {"size_unknown", unknown},
                                       {"top", std::move(top)},
                                       {"left_small", p.small},
                                       {"left_over_limit", p.over_limit},
                                       {"skipped", p.skipped}}};
}

// Whether `path` names an entry directly inside `folder`, compared part by part.
bool directly_inside(const fs::path& path, const fs::path& folder) {
  // "Caches/.." names the folder above; "Caches/." the folder itself.
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return false;
  // Comparing whole parts instead of a text prefix keeps "Caches2/x" from passing as an entry of
  // "Caches". The check is on the text alone and does not resolve links.
  const fs::path parent = path.parent_path();
  auto a = parent.begin();
  auto b = folder.begin();
  for (; a != parent.end() && b != folder.end(); ++a, ++b) {
    if (a->empty() && b->empty()) continue;
    if (*a != *b) return false;
  }
  // Trailing empty parts (a final "/") do not matter.
  while (a != parent.end() && a->empty()) ++a;
  while (b != folder.end() && b->empty()) ++b;
  // Both paths must be used up. For "Caches/a/b" the parent still has "a" left over, so an entry
  // deeper than one level is refused.
  return a == parent.end() && b == folder.end();
}

}  // namespace

// Reads HOME on each call. If it changed between approval and execution, the approved paths would
// lie outside the new folder and count as gone.
std::string user_caches_dir() {
  return env::environment("HOME").value_or("/tmp") + "/Library/Caches";
}

// The limits named here are fixed text, while the selection takes them from CACHE_MOVE_ITEMS and
// CACHE_MIN_MB, so a change to those has to be repeated here.
std::string_view MacClearCaches::description() const {
  return "Clear the user's ~/Library/Caches/ by moving its biggest items (up to 50, each 1 MB or "
         "more) to the Trash after one approval; every item can be put back with its own Restore "
         "button, and nothing is deleted permanently. Call it first with `preview: true` "
         "(read-only, nothing moves) to get the exact count and size, and use those numbers in "
         "your plan; never estimate sizes yourself. The approval dialog shows the same selection.";
}

// "__approved_paths" is not declared, because prepare_approval() adds it and the model is not
// meant to fill it in.
json::Value MacClearCaches::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"reason",
         {{"type", "string"},
          {"description",
           "One plain sentence for the approval dialog: what is being moved and why (the dialog "
           "adds the exact count and size). For a preview, a few words are enough."}}},
        {"preview",
         {{"type", "boolean"},
          {"description",
           "true: only report what would move (count, size, biggest items). Read-only; nothing "
           "moves."}}}}},
      {"required", json::Value::array({"reason"})}};
}

tools::SafetyTier MacClearCaches::safety_tier_for_input(const json::Value& input) const {
  return is_preview(input) ? tools::SafetyTier::ReadOnly : tools::SafetyTier::NeedsApproval;
}

// Ignores the input and plans from the folder as it is now. A missing folder or a failed plan
// gives no approval plan; check_input() and execute() are the ones that put the reason into words.
std::optional<tools::ApprovalPlan> MacClearCaches::prepare_approval(const json::Value&) const {
  const std::string folder = user_caches_dir();
  if (!folder_readable(folder)) return std::nullopt;
  auto planned = plan(folder);
  if (!planned) return std::nullopt;
  const auto notes = trash_tool::plan_notes(*planned);
  tools::ApprovalPlan approval;
  approval.note_en = notes.en;
  approval.note_zh = notes.zh;
  approval.note_es = notes.es;
  json::Value paths = json::Value::array();
  for (const auto& e : planned->entries) paths.push_back(tools::text::from_utf8_lossy(e.path));
  approval.input_additions = json::Value{{"__approved_paths", std::move(paths)}};
  // With nothing to move there is nothing to ask. The added array is then empty but still an
  // array, so execute() moves nothing instead of planning again.
  approval.skip_prompt = planned->entries.empty();
  return approval;
}

// An empty return means that the call may go on; a value is the finished answer. Previews pass
// because preview() reports a missing folder itself.
std::optional<Result<tools::ToolResult>> MacClearCaches::check_input(
    const json::Value& input) const {
  if (is_preview(input)) return std::nullopt;
  const std::string folder = user_caches_dir();
  if (!folder_readable(folder))
    return tools::ToolResult{fmt::format("Cache directory not found: {}", folder),
                             {},
                             json::Value{{"error", "directory_not_found"}, {"path", folder}}};
  return std::nullopt;
}

Result<tools::ToolResult> MacClearCaches::execute(const json::Value& input) const {
  const std::string folder = user_caches_dir();
  if (is_preview(input)) return preview(folder);
  // Repeated here so that execute() also gives the right answer when it is called without
  // check_input() before it.
  if (auto checked = check_input(input)) return std::move(*checked);
  trash_tool::EntryPlan entries;
  std::size_t gone = 0;
  if (auto it = input.find("__approved_paths"); it != input.end() && it->is_array()) {
    // Exactly what the user approved: nothing new is added, and an item that
    // left the folder (or never was in it) counts as no longer there.
    entries.max_items = walk::CACHE_MOVE_ITEMS().get();
    for (const auto& item : *it) {
      // An item that is not a string is passed over and not counted as gone.
      if (!item.is_string()) continue;
      const std::string path = item.get<std::string>();
      struct stat st {};
      // lstat() looks at the entry itself, so a link whose target is missing still counts as
      // present. If 3 paths were approved and one has been deleted since, 2 are moved and `gone`
      // is 1.
      if (!directly_inside(path, folder) || ::lstat(path.c_str(), &st) != 0) {
        ++gone;
        continue;
      }
      // The size stays unset because the entry is not measured again.
      entries.entries.push_back({path, std::nullopt});
    }
  } else {
    // No approved list came with the input, so the selection is made now by the same rules as the
    // preview.
    auto planned = plan(folder);
    if (!planned)
      return tools::ToolResult{planned.error(), {}, json::Value{{"failed", planned.error()}}};
    entries = std::move(*planned);
  }
  const auto trash = trash_tool::MoveToTrash::native();
  return trash.run_entries(entries, folder, kLabel, gone);
}

}  // namespace zarn::platform::macos::performance
