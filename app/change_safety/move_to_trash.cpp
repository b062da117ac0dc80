/*
 * Moves files and folders to the Trash for a tool call, holding the call to what was approved.
 * prepare_approval checks the input and records the checked paths as `__approved_paths`; execute
 * later refuses what is not in that list and sends the rest through move_item, which checks and
 * measures again before the backend moves the item on a worker. plan_entries and run_entries are a
 * second route: the first picks entries of one folder by size, the second moves them through the
 * same move_item. What moved becomes a change record, and failures are counted in a Tally.
 */
#include "app/change_safety/move_to_trash.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app/change_safety/trash_policy.hpp"
#include "app/exec/proc.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/sizefmt.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::trash_tool {
namespace fs = std::filesystem;
using tools::ChangeRecord;
using tools::ToolResult;

namespace {

constexpr char kTrash[] = "Trash";
// move_one picks one of these two hints by the recovery in the change record, so the text promises
// a button only where the record has one. They instruct the model rather than address the user.
constexpr std::string_view kRestoreHintAuto =
    "It can be put back with the Restore button under this change in the actions list. If the "
    "user asks to put it back, tell them to press Restore there; give manual steps only if they "
    "ask for them, and never mention Put Back.";
constexpr std::string_view kRestoreHintNone =
    "There is no Restore button for this one. If the user asks to undo it, give the "
    "click-by-click steps straight away and run no commands or checks.";

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Begins with a space because callers append it directly to a finished sentence.
std::string space_hint() {
  return fmt::format(
      " If the user's goal is freeing disk space: the {} still holds these items, so the free "
      "space shown does not go up until the user empties the {} themselves (right after the move "
      "it can even read a little lower). Say that once in plain prose, never as a step, and do "
      "not present a before/after free-space comparison as the result.",
      kTrash, kTrash);
}

// The item's own name, a trailing "/" ignored; empty when it has none.
std::string file_name(const std::string& path) {
  // A path ending in "/" has an empty filename(), so the slashes go first: "/a/b//" gives "b". The
  // size test keeps "/" itself, which then has no name.
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path name = fs::path(text).filename();
  return name == "." || name == ".." ? "" : name.string();
}

// The name, or the whole path when it has none.
std::string name_of(const std::string& path) {
  std::string name = file_name(path);
  return name.empty() ? path : name;
}

// Runs blocking work on a worker of its own; an exception there is the
// worker's failure, returned as an error.
template <class F>
auto on_worker(F&& body) -> Result<std::invoke_result_t<F>> {
  // get() waits for the worker, so the lambdas passed in may capture the caller's locals by
  // reference. It also brings an exception of the body back to this thread, where it becomes an
  // error.
  try {
    return proc::tracked_spawn_blocking(std::forward<F>(body)).get();
  } catch (const std::exception& e) {
    return fail(fmt::format("the worker failed: {}", e.what()));
  } catch (...) {
    return fail("the worker failed");
  }
}

// Counts in units of 1048576 bytes with one decimal: 1572864 bytes give "1.5".
std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// "about 1.5 MB", or the honest forms when some or all sizes are unknown.
std::string moved_size(std::uint64_t bytes, std::size_t exact, std::size_t moved) {
  // `exact` is how many of the moved items had a known size. With none known, a sum of 0 would be
  // misleading; with 2 of 3 known and 3145728 bytes the text is "about 3.0 MB or more".
  if (exact == 0) return "size unknown";
  return fmt::format("about {} MB{}", mib(bytes), exact < moved ? " or more" : "");
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The user's login name, which names their folder of removable volumes; the
// home folder's own name when the account database does not answer.
std::string login_name(const std::string& home) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure for the buffer, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when there is no entry for the user and then leaves `found` null, so
  // both are tested. The name points into `buffer`; returning it as a string copies it before the
  // buffer is gone.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  // Trailing slashes are dropped so that "/home/ann/" still yields "ann" and not an empty name.
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return fs::path(h).filename().string();
}

// A refusal is an ordinary result, not an error of the tool. The text is copied into `data` before
// it is moved into `output`; the other order would leave `data` empty.
ToolResult refused_result(std::string text) {
  ToolResult r;
  r.data = json::Value{{"refused", text}};
  r.output = std::move(text);
  return r;
}

// Understands the two target kinds that change_record writes; another kind gives an empty path.
std::string target_path(const ChangeRecord& record) {
  if (const auto* dir = std::get_if<tools::ChangeTarget::Dir>(&record.target.value))
    return dir->path;
  if (const auto* file = std::get_if<tools::ChangeTarget::File>(&record.target.value))
    return file->path;
  return "";
}

// What a batch may promise about undoing: a Restore button only for the
// items whose record has one (an item the Trash gave no place for has none).
std::string restore_note(const std::vector<ChangeRecord>& records) {
  // Collects the names of items without automatic recovery, then picks one of three texts. For
  // three records where only x.txt lacks it, the result says that each has a button "except x.txt,
  // which has none".
  std::vector<std::string> without;
  for (const auto& r : records)
    if (!std::holds_alternative<tools::Recovery::Auto>(r.recovery.value))
      without.push_back(name_of(target_path(r)));
  constexpr std::string_view kSteps =
      "give the click-by-click steps straight away and run no commands or checks";
  // Tested before the comparison of counts: when every record has a button `without` is empty,
  // while an empty record list would satisfy both tests. Callers come here only after something
  // moved.
  if (without.empty())
    return "Each one has its own Restore button in the actions list; nothing was deleted "
           "permanently.";
  if (without.size() == records.size())
    return fmt::format(
        "There is no Restore button for {}: if the user asks to undo this, {}. Nothing was "
        "deleted permanently.",
        records.size() == 1 ? "it" : "these", kSteps);
  const bool one = without.size() == 1;
  return fmt::format(
      "Each one has its own Restore button in the actions list except {}, which {} none: if "
      "the user asks to undo {}, {}. Nothing was deleted permanently.",
      join(without, ", "), one ? "has" : "have", one ? "that one" : "those", kSteps);
}

// How the items of one run ended, counted by kind.
struct Tally {
  // `exact` counts moved items whose size is known and `total` sums just those. The number moved
  // is not kept here; callers take it from their list of changes.
  std::size_t refused = 0, permission = 0, cannot = 0, other = 0, exact = 0;
  std::uint64_t total = 0;

  // Counts one move; answers its change record when the item moved. A
  // worker that failed counts as "could not be moved", and what moved
  // before keeps its record and its Restore.
  std::optional<tools::ChangeRecord> add(Result<MoveOutcome> outcome) {
    // A failed worker is an error of the Result itself; a move the backend or a check turned down
    // arrives as a Failed value and is sorted by kind below.
    if (!outcome) {
      ++other;
      return std::nullopt;
    }
    if (auto* failed = std::get_if<MoveOutcome::Failed>(&outcome->value)) {
      switch (failed->failure) {
        case MoveOutcome::Failure::Refused:
          ++refused;
          break;
        case MoveOutcome::Failure::Permission:
          ++permission;
          break;
        case MoveOutcome::Failure::CannotRecycle:
          ++cannot;
          break;
        case MoveOutcome::Failure::Other:
          ++other;
          break;
      }
      return std::nullopt;
    }
    auto& moved = std::get<MoveOutcome::Moved>(outcome->value);
    // An item of unknown size still counts as moved for the caller, so `exact` falls behind and
    // moved_size adds "or more".
    if (moved.size) {
      total += *moved.size;
      ++exact;
    }
    return std::move(moved.record);
  }
};

}  // namespace

SizePhrases size_phrases(std::uint64_t bytes, bool or_more) {
  const std::string size = sizefmt::format_size(bytes);
  // Spanish writes a decimal comma, so a size of "1.5 MB" reads "1,5 MB" in that phrase only.
  std::string comma = size;
  std::replace(comma.begin(), comma.end(), '.', ',');
  if (or_more)
    return {fmt::format("about {} or more", size), fmt::format("约 {} 或更多", size),
            fmt::format("unos {} o más", comma)};
  return {fmt::format("about {}", size), fmt::format("约 {}", size), fmt::format("unos {}", comma)};
}

SizePhrases unknown_size_phrases() { return {"size unknown", "大小未知", "tamaño desconocido"}; }

// Looks for English, Chinese and Spanish words anywhere in the lower-cased reason, so new words
// must be added in lower case. Input that is no object, or a reason that is no string, leaves
// nothing to search and answers false.
bool reason_is_about_space(const json::Value& input) {
  std::string reason;
  if (input.is_object())
    if (auto it = input.find("reason"); it != input.end() && it->is_string())
      reason = tools::text_norm::to_lower(it->get<std::string>());
  for (std::string_view word : {"space", "storage", "disk", "free up", "空间", "空間", "存储",
                                "磁盘", "espacio", "almacenamiento", "disco"})
    if (reason.find(word) != std::string::npos) return true;
  return false;
}

// Totals the known sizes of a plan for the approval text in three languages.
PlanNotes plan_notes(const EntryPlan& plan) {
  const std::size_t n = plan.entries.size();
  std::uint64_t total = 0;
  std::size_t exact = 0;
  for (const auto& e : plan.entries)
    if (e.size) {
      total += *e.size;
      ++exact;
    }
  // The sum is a lower bound as soon as one entry has no size or something was skipped. Three
  // entries with two known sizes therefore read "or more"; with no known size at all the phrase is
  // "size unknown", and an empty plan keeps its true 0.
  const bool or_more = exact < n || plan.skipped > 0;
  const SizePhrases size =
      n > 0 && exact == 0 ? unknown_size_phrases() : size_phrases(total, or_more);
  const bool skipped = plan.skipped > 0;
  return {fmt::format("Will move {} item{}, {}{}.", n, plural(n), size.en,
                      skipped ? " (some folders were skipped)" : ""),
          fmt::format("将移动 {} 项，{}{}。", n, size.zh, skipped ? "（部分文件夹已跳过）" : ""),
          fmt::format("Se moverán {} elemento{}, {}{}.", n, plural(n), size.es,
                      skipped ? " (se omitieron algunas carpetas)" : "")};
}

MoveToTrash::MoveToTrash(std::shared_ptr<const TrashBackend> backend,
                         std::shared_ptr<const walk::Fs> fs)
    : backend_(std::move(backend)), fs_(std::move(fs)) {}

MoveToTrash MoveToTrash::native() { return MoveToTrash(native_backend(), walk::real_fs()); }

// Built anew on each call, so a changed override or environment takes effect at once. The home
// comes first because the settings folder and the fallback login name derive from it.
CheckPlaces MoveToTrash::places() const {
  CheckPlaces p;
  p.home = home_override ? *home_override : tools::safety::home_dir();
  p.app_data = app_data_override ? *app_data_override : app_data();
  // The desktop's settings folder: XDG_CONFIG_HOME unless a home of the
  // caller's own is given, whose ".config" then holds them.
  fs::path config = fs::path(p.home) / ".config";
  // A relative XDG_CONFIG_HOME is ignored, which leaves ".config" under the home.
  if (!home_override)
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute())
      config = xdg;
  p.desktop = desktop_places(p.home, config, login_name(p.home), home_trash_dir());
  return p;
}

walk::Budget MoveToTrash::budget() const {
  return budget_override ? *budget_override : walk::Budget(walk::preview_budget());
}

std::string_view MoveToTrash::name() const { return "move_to_trash"; }

std::string_view MoveToTrash::description() const {
  return "Move a file or folder to the Trash after the user approves. It can be put back, and "
         "nothing is deleted permanently. Give the exact full path in `path`; for several "
         "related items (for example all the screenshots the user wants gone) give them together "
         "in `paths` (up to 20): that is ONE approval, and each item gets its own Restore button.";
}

json::Value MoveToTrash::input_schema() const {
  // Only `reason` is required here: a call with neither `path` nor `paths` passes this rule and is
  // turned down by move_item. The limit of 20 is also written into the descriptions the model
  // reads, so a change has to reach all of them.
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description",
           "Exact absolute path of ONE file or folder to move (or starting with ~). No "
           "wildcards. Use `paths` for several."},
          {"maxLength", 1024}}},
        {"paths",
         {{"type", "array"},
          {"description",
           "Exact absolute paths of several related items to move with ONE approval (up to 20): "
           "for example all the screenshots the user asked to delete. No wildcards. If any one "
           "is not allowed, nothing is moved and the message says which."},
          {"items", {{"type", "string"}, {"maxLength", 1024}}},
          {"minItems", 1},
          {"maxItems", 20}}},
        {"reason",
         {{"type", "string"},
          {"description",
           "One plain sentence for the user, shown in the approval dialog: say which items (by "
           "name) will be moved and why."}}}}},
      {"required", json::Value::array({"reason"})},
      {"additionalProperties", false}};
}

tools::SafetyTier MoveToTrash::safety_tier() const { return tools::SafetyTier::NeedsApproval; }

// Input the checks refuse will move nothing, so it needs no question and counts as read-only. The
// approval test in execute is the other half of this: such a path carries no approval and stays
// put even if it would pass by then.
tools::SafetyTier MoveToTrash::safety_tier_for_input(const json::Value& input) const {
  return check_all(input) ? tools::SafetyTier::NeedsApproval : tools::SafetyTier::ReadOnly;
}

tools::RecoveryKind MoveToTrash::recovery_kind_for_input(const json::Value&) const {
  // Where the item will land is not known before the move; change_record decides for each item and
  // may fall back to guided.
  return tools::RecoveryKind::Auto;
}

Checked MoveToTrash::check_raw(std::string_view path) const {
  // The namespace is spelled out because the plain name would find this member and not the free
  // function.
  return trash_tool::check_raw(places(), path);
}

std::expected<std::vector<CheckedItem>, std::string> MoveToTrash::check_all(
    const json::Value& input) const {
  return trash_tool::check_all(places(), input);
}

// Answers one size per path in the order given, which callers rely on when they index the result.
// Measuring is only informative here: if the worker fails, every size is unknown and the move can
// still go ahead.
std::vector<walk::Size> MoveToTrash::measure(const std::vector<fs::path>& paths) const {
  walk::WalkOptions options;
  options.home = places().home;
  options.max_entries = walk::SIZE_WALK_ENTRIES().get();
  options.skip_protected = true;
  options.protected_root_ok = true;
  options.allocated_size = false;
  // `this->` is needed, since the new variable already hides the member of the same name in its
  // own initializer.
  const auto budget = this->budget();
  auto sizes = on_worker([&] { return walk::measure_all(fs_, paths, options, budget); });
  if (!sizes) return std::vector<walk::Size>(paths.size(), walk::Size::unknown());
  return std::move(*sizes);
}

// Runs before the question is put to the user. Refused input gives no plan; otherwise the plan
// carries the approved paths and, for a batch, a note with names and size.
std::optional<tools::ApprovalPlan> MoveToTrash::prepare_approval(const json::Value& input) const {
  auto items = check_all(input);
  if (!items) return std::nullopt;
  tools::ApprovalPlan plan;
  json::Value approved = json::Value::array();
  // The path as the check returned it is stored, not the one typed, because execute compares with
  // the checked form.
  for (const auto& item : *items) approved.push_back(item.path);
  plan.input_additions = json::Value{{"__approved_paths", approved}};
  // A single item needs no summary, so its plan ends here and nothing is measured.
  if (!input.contains("paths")) return plan;

  std::vector<fs::path> paths;
  for (const auto& item : *items) paths.emplace_back(item.path);
  const auto sizes = measure(paths);
  std::uint64_t total = 0;
  std::size_t exact = 0;
  for (const auto& s : sizes)
    if (auto b = s.exact_bytes()) {
      total += *b;
      ++exact;
    }
  // Nothing measured is an unknown size, never "about 0 bytes".
  const SizePhrases size =
      exact == 0 ? unknown_size_phrases() : size_phrases(total, exact < sizes.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < items->size() && i < 8; ++i)
    names.push_back(name_of((*items)[i].path));
  const std::size_t n = items->size();
  // Guarded because the counts are unsigned and 3 - 8 would wrap round. With 11 items, eight names
  // are shown followed by "and 3 more".
  const std::size_t more = n > 8 ? n - 8 : 0;
  const std::string shown = join(names, ", ");
  plan.note_en = fmt::format("Will move {} item{} to the {}: {}{} ({}).", n, plural(n), kTrash,
                             shown, more ? fmt::format(" and {} more", more) : "", size.en);
  plan.note_zh = fmt::format("将把 {} 项移到{}：{}{}（{}）。", n, "废纸篓", shown,
                             more ? fmt::format(" 等另外 {} 项", more) : "", size.zh);
  plan.note_es =
      fmt::format("Se moverán {} elemento{} a la {}: {}{} ({}).", n, plural(n), "Papelera", shown,
                  more ? fmt::format(" y {} más", more) : "", size.es);
  return plan;
}

// Describes one finished move. An unknown size or Trash location is stored as null, so it cannot
// be taken for 0 bytes or an empty path.
ChangeRecord MoveToTrash::change_record(const CheckedItem& item, const Trashed& trashed,
                                        std::optional<std::uint64_t> size) {
  ChangeRecord r;
  r.description = fmt::format("Moved '{}' to the {}", item.path, kTrash);
  r.target = item.is_dir ? tools::ChangeTarget{tools::ChangeTarget::Dir{item.path}}
                         : tools::ChangeTarget{tools::ChangeTarget::File{item.path}};
  r.action = tools::ChangeAction::Moved;
  r.before = json::Value{{"path", item.path},
                         {"size_bytes", size ? json::Value(*size) : json::Value(nullptr)},
                         {"is_dir", item.is_dir}};
  r.after = json::Value{{"location", "trash"},
                        {"path", trashed.path ? json::Value(*trashed.path) : json::Value(nullptr)}};
  // Guided is the starting point; it becomes automatic only when the place in the Trash is known
  // and a fingerprint of the item lying there could be taken. The fingerprint goes into the plan
  // next to both paths.
  r.recovery = tools::Recovery::guided();
  if (trashed.path) {
    if (auto fp = tools::FileFingerprint::of(*trashed.path))
      r.recovery = tools::Recovery::automatic(
          tools::RecoveryPlan{tools::RecoveryPlan::MoveBack{*trashed.path, item.path, *fp}});
  }
  return r;
}

namespace {

Result<MoveOutcome> move_one(const TrashBackend& backend, const CheckedItem& item,
                             std::optional<std::uint64_t> size) {
  auto moved = on_worker([&] { return backend.trash(item.path); });
  // Two layers of failure: the worker itself broke, which is passed on as an error, or the backend
  // answered with a TrashError, which becomes a Failed outcome with a text for the item. `**moved`
  // further down is the success inside both.
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) {
    const TrashError& e = moved->error();
    MoveOutcome::Failure failure = MoveOutcome::Failure::Other;
    if (e.kind == TrashError::Kind::PermissionDenied)
      failure = MoveOutcome::Failure::Permission;
    else if (e.kind == TrashError::Kind::Unsupported || e.kind == TrashError::Kind::CannotRecycle)
      failure = MoveOutcome::Failure::CannotRecycle;
    return MoveOutcome{MoveOutcome::Failed{failure_message(e, item.path), failure}};
  }
  MoveOutcome::Moved m;
  m.size = size;
  m.record = MoveToTrash::change_record(item, **moved, size);
  // Derived from the finished record and not from the backend's answer, so the hint and the
  // offered recovery cannot disagree.
  m.hint = std::holds_alternative<tools::Recovery::Auto>(m.record.recovery.value)
               ? std::string(kRestoreHintAuto)
               : std::string(kRestoreHintNone);
  return MoveOutcome{std::move(m)};
}

}  // namespace

// The common way in for single items, batches and planned entries. It repeats the path check at
// the last moment, as the item may have changed since it was approved or planned.
Result<MoveOutcome> MoveToTrash::move_item(const json::Value& input) const {
  if (!input.is_object() || !input.contains("path") || !input["path"].is_string())
    return MoveOutcome{
        MoveOutcome::Failed{"Missing required parameter: path", MoveOutcome::Failure::Refused}};
  auto item = check_raw(input["path"].get<std::string>());
  if (!item) return MoveOutcome{MoveOutcome::Failed{item.error(), MoveOutcome::Failure::Refused}};
  // Measured while the item is still at its old path. Index 0 relies on measure giving one size
  // per path, which it does even when its worker fails.
  const auto size = measure({fs::path(item->path)})[0].exact_bytes();
  return move_one(*backend_, *item, size);
}

// Validates the call first, then hands a list to move_batch; `paths` is looked at before `path`.
// Refusals come back as results with a text, and only a failed worker is returned as an error.
Result<ToolResult> MoveToTrash::execute(const json::Value& input) const {
  if (auto bad = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*bad);
  if (input.contains("paths")) return move_batch(input);

  // A single item is moved only with the approval it was asked for: a path
  // refused when the question was skipped must not move because it passes now.
  if (input.contains("path") && input["path"].is_string()) {
    auto item = check_raw(input["path"].get<std::string>());
    if (!item) return refused_result(item.error());
    // A missing list, or one without this exact checked path, leaves this false. Entries that are
    // not strings are passed over.
    bool approved = false;
    if (auto it = input.find("__approved_paths"); it != input.end() && it->is_array())
      for (const auto& a : *it) approved = approved || (a.is_string() && a == item->path);
    if (!approved)
      return refused_result("Not moved: this item was not approved, so nothing was moved.");
  }
  // Also reached when `path` is missing or no string; move_item then supplies the refusal text.
  auto outcome = move_item(input);
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* failed = std::get_if<MoveOutcome::Failed>(&outcome->value))
    return refused_result(failed->text);
  auto& moved = std::get<MoveOutcome::Moved>(outcome->value);
  // Copied out of the record now, because the record is moved into the result below while the path
  // is still needed for `data`.
  const std::string path =
      std::get_if<tools::ChangeTarget::Dir>(&moved.record.target.value)
          ? std::get<tools::ChangeTarget::Dir>(moved.record.target.value).path
          : std::get<tools::ChangeTarget::File>(moved.record.target.value).path;
  ToolResult r;
  r.output = fmt::format("Moved '{}' to the {}. {} Nothing was deleted permanently.{}", path,
                         kTrash, moved.hint, reason_is_about_space(input) ? space_hint() : "");
  r.changes.push_back(std::move(moved.record));
  r.data = json::Value{{"moved", path}, {"bin", kTrash}};
  return r;
}

// Moves the approved items of a list one by one; a failure is counted and the rest go on.
ToolResult MoveToTrash::move_batch(const json::Value& input) const {
  // A list that was never approved ran unasked because the whole list was
  // refused: that answer names each refused item and asks for the others
  // alone. Only a list that passed when asked can be "not approved".
  auto it = input.find("__approved_paths");
  if (it == input.end() || !it->is_array()) {
    auto all = check_all(input);
    return refused_result(all ? "Not moved: this list was not approved, so nothing was moved."
                              : all.error());
  }
  // An approved item that is gone or no longer allowed by now does not stop
  // the others: each of them is still approved and passes every check again.
  auto each = check_each(places(), input);
  if (!each) return refused_result(each.error());
  std::size_t refused = 0;
  std::vector<CheckedItem> passed;
  // Items that fail now are only counted; they surface as "no longer allowed or gone" in the
  // summary.
  for (auto& e : *each) {
    if (e.checked)
      passed.push_back(std::move(*e.checked));
    else
      ++refused;
  }
  if (passed.empty()) {
    auto all = check_all(input);  // names every refusal for the model
    return refused_result(all ? "Nothing was moved." : all.error());
  }
  auto items = settle(std::move(passed));
  if (!items) return refused_result(items.error());
  std::vector<std::string> approved;
  for (const auto& a : *it)
    if (a.is_string()) approved.push_back(a.get<std::string>());

  std::size_t not_approved = 0;
  Tally tally;
  // Starts from the items refused above; move_item checks again and may add to it.
  tally.refused = refused;
  std::vector<std::string> names;
  ToolResult r;
  for (const auto& item : *items) {
    // An exact comparison of checked paths: whatever the earlier steps let through, a path the
    // user was not shown is not moved.
    if (std::find(approved.begin(), approved.end(), item.path) == approved.end()) {
      ++not_approved;
      continue;
    }
    // Each item goes in as a call with one path, so it is checked and measured afresh. Name and
    // record are added together, which keeps the list of names in step with the count of changes.
    if (auto record = tally.add(move_item(json::Value{{"path", item.path}}))) {
      names.push_back(file_name(item.path));
      r.changes.push_back(std::move(*record));
    }
  }

  // Kinds with a count of 0 are left out. One permission failure and two others give " Not moved:
  // 1 in use or protected; 2 could not be moved."
  std::vector<std::string> parts;
  if (not_approved) parts.push_back(fmt::format("{} were not in the approved list", not_approved));
  if (tally.permission) parts.push_back(fmt::format("{} in use or protected", tally.permission));
  if (tally.cannot) parts.push_back(fmt::format("{} cannot go to the {}", tally.cannot, kTrash));
  if (tally.refused) parts.push_back(fmt::format("{} no longer allowed or gone", tally.refused));
  if (tally.other) parts.push_back(fmt::format("{} could not be moved", tally.other));
  const std::string summary =
      parts.empty() ? "" : fmt::format(" Not moved: {}.", join(parts, "; "));
  const std::size_t n = r.changes.size();
  if (n > 0) {
    r.output = fmt::format("Moved {} item{} to the {} ({}): {}. {}{}{}", n, plural(n), kTrash,
                           moved_size(tally.total, tally.exact, n), join(names, ", "),
                           restore_note(r.changes), summary,
                           reason_is_about_space(input) ? space_hint() : "");
  } else {
    r.output = fmt::format("Nothing was moved.{}", summary);
  }
  // `bytes` sums the known sizes only, so it can be lower than what really moved.
  r.data = json::Value{{"moved", n}, {"bytes", tally.total}, {"bin", kTrash}};
  return r;
}

// Chooses what to move from one folder without moving anything: list, drop entries to be skipped,
// measure, sort, then apply the minimum size and the item limit. What falls out is counted by
// reason so that run_entries can report it.
std::expected<EntryPlan, std::string> MoveToTrash::plan_entries(std::string_view folder,
                                                                std::size_t max_items,
                                                                std::uint64_t min_bytes) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto budget = this->budget();
  const std::string home = places().home;
  const fs::path dir{std::string(folder)};

  auto listed = on_worker([&] { return walk::list_within(fs_, dir, budget); });
  // Three layers are peeled off in turn: the worker failed, the listing ran out of time, or the
  // folder could not be read. `***listed` below is the entries themselves.
  if (!listed) return std::unexpected(listed.error().text());
  if (!*listed)
    return std::unexpected(
        fmt::format("Not moved: '{}' did not answer in time, and nothing was changed.", folder));
  if (!**listed)
    return std::unexpected(
        fmt::format("Not moved: Zarn could not look inside '{}' ({}), and nothing was changed.",
                    folder, (**listed).error().text()));

  EntryPlan plan;
  plan.max_items = max_items;
  std::vector<fs::path> kept;
  for (auto& entry : ***listed) {
    if (walk::skip_entry(*fs_, dir, entry, home, true))
      ++plan.skipped;
    else
      kept.push_back(std::move(entry));
  }

  const auto spent = Clock::now() - start;
  // Listing and measuring share one budget: of 10 seconds, 3 spent on the listing leave 7. When it
  // is used up the rest is zero, never a negative time.
  const walk::Budget left = spent < budget ? budget - spent : walk::Budget::zero();
  walk::WalkOptions options;
  options.home = home;
  options.max_entries = walk::SIZE_WALK_ENTRIES().get();
  options.skip_protected = true;
  options.protected_root_ok = false;
  options.allocated_size = false;
  auto sizes = on_worker([&] { return walk::measure_all(fs_, kept, options, left); });
  // Unlike in measure, a failed worker ends the plan here, because the choice of entries depends
  // on their sizes.
  if (!sizes) return std::unexpected(sizes.error().text());

  std::vector<EntryPlan::Entry> measured;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Sizes belong to `kept` by position, so that list must not be reordered before this loop is
    // done.
    const auto& s = (*sizes)[i];
    if (s.kind == walk::Size::Kind::Exact)
      measured.push_back({kept[i].string(), s.bytes});
    else if (s.kind == walk::Size::Kind::TooMany)
      measured.push_back({kept[i].string(), std::nullopt});
    else
      ++plan.skipped;
  }
  // Unknown sizes first, then the largest: 5 MB, unknown, 9 MB becomes unknown, 9 MB, 5 MB. Two
  // unknown sizes compare as equal, which the sort requires, and keep their listing order.
  std::stable_sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) {
    if (!a.size || !b.size) return !a.size && b.size.has_value();
    return *a.size > *b.size;
  });
  for (auto& e : measured) {
    // The minimum is tested before the limit, so a small entry is never reported as over the
    // limit; an unknown size is not small. With a limit of 2, a minimum of 3 and sizes 9, 7, 5 and
    // 1, two are planned, one is over the limit and one is small. A refused entry takes no place,
    // so the next one can fill it.
    if (e.size && *e.size < min_bytes) {
      ++plan.small;
    } else if (plan.entries.size() < max_items) {
      auto item = check_raw(e.path);
      if (item)
        plan.entries.push_back({item->path, e.size});
      else
        ++plan.refused;
    } else {
      ++plan.over_limit;
    }
  }
  return plan;
}

// Carries out a plan from plan_entries. `label` names the folder in the text, `folder` goes into
// the data, and `gone` is the caller's count of entries that have vanished. Approval is not looked
// at here, so it has to be settled before the call.
ToolResult MoveToTrash::run_entries(const EntryPlan& plan, std::string_view folder,
                                    std::string_view label, std::size_t gone) const {
  // Used only in the text about the limit; the limit itself was applied when the plan was made. A
  // plan without one shows the configured number.
  const std::size_t cap = plan.max_items ? plan.max_items : walk::CACHE_MOVE_ITEMS().get();
  Tally tally;
  tally.refused = plan.refused;
  ToolResult r;
  for (const auto& entry : plan.entries) {
    // Time may have passed since the plan, so move_item checks each entry again; one that no
    // longer passes is counted with the plan's own refusals.
    if (auto record = tally.add(move_item(json::Value{{"path", entry.path}})))
      r.changes.push_back(std::move(*record));
  }

  std::vector<std::string> parts;
  // The plan keeps just the count of small entries, so the size named here is read from the
  // setting again and fits a plan made with that same minimum.
  if (plan.small)
    parts.push_back(
        fmt::format("{} under {} MB, left alone", plan.small, walk::CACHE_MIN_MB().get()));
  if (plan.over_limit)
    parts.push_back(fmt::format("{} over the limit of {} per call (run it again for more)",
                                plan.over_limit, cap));
  if (gone) parts.push_back(fmt::format("{} no longer there", gone));
  if (plan.skipped)
    parts.push_back(
        fmt::format("{} protected by the system or too slow to look at, left alone", plan.skipped));
  if (tally.permission) parts.push_back(fmt::format("{} in use or protected", tally.permission));
  if (tally.cannot)
    parts.push_back(
        fmt::format("{} cannot go to the {} (big items may not fit in it)", tally.cannot, kTrash));
  if (tally.refused)
    parts.push_back(fmt::format("{} not allowed by Zarn's safety rules", tally.refused));
  if (tally.other) parts.push_back(fmt::format("{} could not be moved", tally.other));
  const std::string summary = parts.empty() ? "" : fmt::format(" Skipped: {}.", join(parts, "; "));
  const std::size_t n = r.changes.size();
  if (n > 0) {
    // The hint about free space is always added on this route, while single items and batches add
    // it only when the reason speaks of space.
    r.output = fmt::format("Moved {} item{} ({}) from the {} to the {}. {}{}{}", n, plural(n),
                           moved_size(tally.total, tally.exact, n), label, kTrash,
                           restore_note(r.changes), summary, space_hint());
  } else {
    r.output = fmt::format("Nothing was moved from the {}.{}", label, summary);
  }
  // The data holds every count even at 0, while the text leaves those out.
  r.data = json::Value{{"dir", std::string(folder)},
                       {"moved", n},
                       {"bytes", tally.total},
                       {"skipped_small", plan.small},
                       {"skipped_over_limit", plan.over_limit},
                       {"skipped_permission", tally.permission},
                       {"skipped_cannot_recycle", tally.cannot},
                       {"skipped_refused", tally.refused},
                       {"skipped_gone", gone}};
  return r;
}

}  // namespace zarn::trash_tool
