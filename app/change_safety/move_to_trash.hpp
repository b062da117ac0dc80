// The move_to_trash tool: moves files and folders to the user's Trash after
// approval, never deleting, each with a change record whose undo puts the item
// back; and the folder-clearing plans and runs the cache tools share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/change_safety/trash_backend.hpp"
#include "app/change_safety/trash_checks.hpp"
#include "app/change_safety/walk.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::trash_tool {

// The approximate size in English, Chinese and Spanish: "about 4.2 GB",
// "约 4.2 GB", "unos 4,2 GB", with "or more" forms.
struct SizePhrases {
  std::string en, zh, es;
};
SizePhrases size_phrases(std::uint64_t bytes, bool or_more);
// The phrases for a total of which no part could be measured.
SizePhrases unknown_size_phrases();

// Whether the call's `reason` speaks of freeing space (English, Chinese, Spanish).
bool reason_is_about_space(const json::Value& input);

struct MoveOutcome {
  enum class Failure { Refused, Permission, CannotRecycle, Other };
  struct Moved {
    std::optional<std::uint64_t> size;  // exact bytes only
    tools::ChangeRecord record;
    std::string hint;  // the restore hint for the model
  };
  struct Failed {
    std::string text;
    Failure failure = Failure::Other;
  };
  std::variant<Moved, Failed> value;
};

// The result of planning which entries of a folder to move.
struct EntryPlan {
  struct Entry {
    std::string path;
    std::optional<std::uint64_t> size;  // none when the walk met too many entries
  };
  std::vector<Entry> entries;
  std::size_t small = 0;
  std::size_t over_limit = 0;
  std::size_t refused = 0;
  std::size_t skipped = 0;
  std::size_t max_items = 0;
};

struct PlanNotes {
  std::string en, zh, es;
};
PlanNotes plan_notes(const EntryPlan& plan);

class MoveToTrash final : public tools::Tool {
 public:
  MoveToTrash(std::shared_ptr<const TrashBackend> backend, std::shared_ptr<const walk::Fs> fs);
  // The tool as start-up registers it: GIO's Trash, the real file system.
  static MoveToTrash native();

  // Overrides for tests and the cache tools; unset in the running app.
  std::optional<std::string> home_override;
  std::optional<std::vector<std::string>> app_data_override;
  std::optional<walk::Budget> budget_override;

  std::string_view name() const override;
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override;
  // NeedsApproval when the request passes its checks; a refused request is
  // ReadOnly and only answers the refusal.
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value& input) const override;
  // A `paths` request: the notes with names and size. A single `path` gets a
  // plan with empty notes (the question shows the reason alone) that carries
  // the approved path, so a path that passes only later is never moved
  // unasked.
  std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

  Checked check_raw(std::string_view path) const;
  std::expected<std::vector<CheckedItem>, std::string> check_all(const json::Value& input) const;
  std::vector<walk::Size> measure(const std::vector<std::filesystem::path>& paths) const;
  // Moves one item {"path": ...} after checking it again. An error only when
  // the worker that moves it fails.
  Result<MoveOutcome> move_item(const json::Value& input) const;
  static tools::ChangeRecord change_record(const CheckedItem& item, const Trashed& trashed,
                                           std::optional<std::uint64_t> size);
  // The list part of execute. A worker failure half-way counts that item as
  // not moved; the items moved before keep their records.
  tools::ToolResult move_batch(const json::Value& input) const;

  // The largest entries of `folder` to move, by the walker's budget; a
  // "Not moved: ..." text when the folder cannot be listed in time.
  std::expected<EntryPlan, std::string> plan_entries(std::string_view folder, std::size_t max_items,
                                                     std::uint64_t min_bytes) const;
  // Moves the planned entries one by one, each checked again first; what
  // failed is counted and the run goes on.
  tools::ToolResult run_entries(const EntryPlan& plan, std::string_view folder,
                                std::string_view label, std::size_t gone) const;

 private:
  CheckPlaces places() const;
  walk::Budget budget() const;

  std::shared_ptr<const TrashBackend> backend_;
  std::shared_ptr<const walk::Fs> fs_;
};

}  // namespace zarn::trash_tool
