#include "app/mac_tools/move_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "app/change_safety/fs_transfer.hpp"
#include "app/change_safety/pre_write.hpp"
#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/fixed_entry.hpp"
#include "app/change_safety/trash_checks.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_paths.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/contract/file_change.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

namespace zarn::platform::macos::apps {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCopyMargin = 67108864;  // 64 MiB on top of the source's size

tools::ToolResult refusal(std::string text) {
  json::Value data{{"refused", text}};
  return tools::ToolResult{std::move(text), {}, std::move(data)};
}

std::string not_saved(const std::string& destination, std::string_view why) {
  return fmt::format(
      "Not done: Zarn could not save a copy of '{}', which this would replace ({}). Nothing was "
      "changed.",
      destination, why);
}

// File-system errors name their cause as "... (os error N)"; ENOENT is the
// one kind the model is told to check paths for.
bool not_found(const Error& error) { return error.text().ends_with("(os error 2)"); }

tools::ToolResult refused_by_checks(const Error& error, std::string_view operation) {
  if (not_found(error))
    return refusal(
        fmt::format("Failed to {} file: {}. Check the source and the destination folder "
                    "exist.",
                    operation, error.text()));
  return refusal(fmt::format("Not done: {}. Nothing was changed.", error.text()));
}

// cp writes through a link at the final path into the file it points at; mv
// replaces the link itself and leaves that file alone.
bool replaces_a_file(const fs::path& p, bool is_copy) {
  struct stat st {};
  const int got = is_copy ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return got == 0 && S_ISREG(st.st_mode);
}

// The saved copy of a file that a failed mv or cp may have replaced or cut
// short. It is recorded all the same, so the user's file can come back: over
// whatever the program left there, or into the empty place it left.
tools::ChangeRecord kept_copy_record(const safety::quarantine::PreWrite& saved,
                                     std::string_view operation) {
  const auto& entry = *saved.entry();
  tools::Recovery recovery = tools::Recovery::guided();
  struct stat st {};
  if (::lstat(saved.path().c_str(), &st) != 0) {
    if (errno == ENOENT)
      recovery = tools::Recovery::automatic(tools::RecoveryPlan{
          tools::RecoveryPlan::RestoreQuarantined{entry.id, entry.original_path}});
  } else if (S_ISREG(st.st_mode)) {
    recovery = saved.recovery();
  }
  return tools::ChangeRecord{
      fmt::format("Saved a copy of '{}' before a {} that failed (the file may have been changed)",
                  entry.original_path, operation),
      tools::ChangeTarget{tools::ChangeTarget::File{entry.original_path}},
      tools::ChangeAction::Written,
      json::Value{{"path", entry.original_path}},
      json::Value{{"path", entry.original_path}},
      std::move(recovery)};
}

}  // namespace

std::string_view MacMoveFile::description() const { return "Move or copy a file or directory."; }

json::Value MacMoveFile::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"reason", approval_reason_property()},
        {"source",
         {{"type", "string"},
          {"maxLength", 1024},
          {"description", "Source file or directory path"}}},
        {"destination",
         {{"type", "string"}, {"maxLength", 1024}, {"description", "Destination path"}}},
        {"operation",
         {{"type", "string"},
          {"enum", json::Value::array({"move", "copy"})},
          {"default", "move"},
          {"description", "Operation: 'move' or 'copy'. Default: 'move'"}}}}},
      {"required", json::Value::array({"source", "destination", "reason"})},
      {"additionalProperties", false}};
}

tools::SafetyTier MacMoveFile::safety_tier_for_input(const json::Value& input) const {
  if (auto it = input.find("destination");
      it != input.end() && it->is_string() &&
      tools::paths::transfer_may_overwrite(tool_paths::expand(it->get_ref<const std::string&>())))
    return tools::SafetyTier::NeedsApproval;
  return tools::SafetyTier::SafeAction;
}

tools::RecoveryKind MacMoveFile::recovery_kind_for_input(const json::Value& input) const {
  if (auto it = input.find("operation"); it != input.end() && it->is_string() && *it == "copy")
    return tools::RecoveryKind::None;
  return tools::RecoveryKind::Auto;
}

namespace {

struct Transfer {
  std::string source, destination, operation;  // the paths with "~" expanded
  bool is_copy = false;
  fs_transfer::Plan plan;
  // A file at the final path too large to copy, which a move keeps by
  // renaming it into the quarantine on its own disk.
  bool keep_by_rename = false;
  // What stood at the final path (not followed) when it was checked; the
  // run goes ahead only while the same entry, or none, stands there.
  std::optional<tools::user_file::FileId> final_seen;
};

// Whether `file` and the quarantine (where it will be made) are on one
// disk, so a rename carries the file in without a copy.
bool on_quarantine_disk(const fs::path& file, const fs::path& root) {
  struct stat here {};
  struct stat there {};
  return ::lstat(file.c_str(), &here) == 0 &&
         ::stat(safety::quarantine::existing_folder(root).c_str(), &there) == 0 &&
         here.st_dev == there.st_dev;
}

std::uint64_t size_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<tools::user_file::FileId> entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return tools::user_file::FileId::of(st);
}

// mv and cp write onto the destination; a pipe there holds cp until a reader
// comes, and a device takes what is written.
std::optional<tools::ToolResult> unusable_destination(const std::string& path) {
  if (auto limit = tool_paths::hard_limit(path)) return refusal(std::move(*limit));
  if (auto kind = tool_paths::unwritable_kind(path, tool_paths::Accepts::FileOrFolder))
    return refusal(fmt::format("Not done: '{}' is {}, not a file or a folder. Nothing was changed.",
                               path, *kind));
  return std::nullopt;
}

// Why the system would refuse the run: a move takes the source out of its
// folder, and a file at the final path is replaced (a copy writes into it,
// which only its own marks and an immutable folder forbid). Nothing when it
// may go ahead.
std::optional<tools::ToolResult> fixed_refusal(const std::string& source,
                                               const fs::path& final_path, bool is_copy) {
  using safety::fixed_entry::Fixed;
  auto mark = [](Fixed fixed) {
    return fixed == Fixed::Immutable || fixed == Fixed::FolderImmutable ? "immutable"
                                                                        : "append-only";
  };
  struct stat st {};
  if (!is_copy && ::lstat(source.c_str(), &st) == 0) {
    if (auto fixed = safety::fixed_entry::why_fixed(source, st)) {
      if (*fixed == Fixed::OthersInShared)
        return refusal(fmt::format(
            "Not done: '{}' belongs to another user and lies in a shared folder where only its "
            "owner may move it. Nothing was changed.",
            source));
      if (*fixed == Fixed::Immutable || *fixed == Fixed::AppendOnly)
        return refusal(
            fmt::format("Not done: '{}' is marked {}, so the system lets no one move it until an "
                        "administrator takes that mark off. Nothing was changed.",
                        source, mark(*fixed)));
      return refusal(fmt::format(
          "Not done: the folder of '{}' is marked {}, so the system lets no one take anything "
          "out of it until an administrator takes that mark off. Nothing was changed.",
          source, mark(*fixed)));
    }
  }
  // A copy through a link writes where the link leads; left to cp.
  if (!replaces_a_file(final_path, is_copy) || ::lstat(final_path.c_str(), &st) != 0 ||
      S_ISLNK(st.st_mode))
    return std::nullopt;
  const auto fixed = safety::fixed_entry::why_fixed(final_path, st);
  if (!fixed || (is_copy && (*fixed == Fixed::FolderAppendOnly || *fixed == Fixed::OthersInShared)))
    return std::nullopt;
  const std::string target = final_path.string();
  if (*fixed == Fixed::OthersInShared)
    return refusal(fmt::format(
        "Not done: '{}', which this would replace, belongs to another user and lies in a shared "
        "folder where only its owner may replace it. Nothing was changed.",
        target));
  if (*fixed == Fixed::Immutable || *fixed == Fixed::AppendOnly)
    return refusal(fmt::format(
        "Not done: '{}', which this would replace, is marked {}, so the system lets no one "
        "replace it until an administrator takes that mark off. Nothing was changed.",
        target, mark(*fixed)));
  return refusal(fmt::format(
      "Not done: the folder of '{}', which this would replace, is marked {}, so the system lets "
      "no one replace what it holds until an administrator takes that mark off. Nothing was "
      "changed.",
      target, mark(*fixed)));
}

// The input's checks and the transfer's own: the transfer to make, or the
// answer the call gives without running anything.
std::variant<Transfer, Result<tools::ToolResult>> checked_transfer(const tools::Tool& tool,
                                                                   const json::Value& input,
                                                                   const fs::path& root) {
  using Answer = Result<tools::ToolResult>;
  if (auto misfit = tool_schema::validate_call(tool.input_schema(), input))
    return Answer(tool_schema::refused(*misfit));
  if (auto blocked = tools::sensitive::tool_input_violation(tool.name(), input))
    return Answer(tools::ToolResult{*blocked, {}, json::Value{{"blocked", *blocked}}});
  auto text_of = [&input](const char* key) -> const std::string* {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* given_source = text_of("source");
  if (given_source == nullptr) return Answer(fail("Missing required parameter: source"));
  const std::string* given_destination = text_of("destination");
  if (given_destination == nullptr) return Answer(fail("Missing required parameter: destination"));
  const std::string operation = text_of("operation") ? *text_of("operation") : std::string("move");
  const bool is_copy = operation == "copy";
  const std::string source = tool_paths::expand(*given_source);
  const std::string destination = tool_paths::expand(*given_destination);
  if (source != *given_source || destination != *given_destination) {
    // The shared rules meet the paths mv and cp will get too.
    json::Value expanded = input;
    expanded["source"] = source;
    expanded["destination"] = destination;
    if (auto blocked = tools::sensitive::tool_input_violation(tool.name(), expanded))
      return Answer(tools::ToolResult{*blocked, {}, json::Value{{"blocked", *blocked}}});
  }
  // A move takes the item away from where it is: the same limits hold there.
  if (!is_copy)
    if (auto limit = tool_paths::hard_limit(source)) return Answer(refusal(std::move(*limit)));
  if (auto unusable = unusable_destination(destination)) return Answer(std::move(*unusable));

  auto plan = fs_transfer::preflight(source, destination);
  if (!plan) return Answer(refused_by_checks(plan.error(), operation));
  // Into a folder, the item lands on a name inside it.
  if (plan->destination.native() != destination)
    if (auto unusable = unusable_destination(plan->destination.string()))
      return Answer(std::move(*unusable));
  // What the system keeps in place fails mv or cp whatever the user says.
  if (auto fixed = fixed_refusal(source, plan->destination, is_copy))
    return Answer(std::move(*fixed));
  // The file this would replace is saved first; a file too large to copy,
  // or one this process may not read, is answered before the question.
  bool keep_by_rename = false;
  if (replaces_a_file(plan->destination, is_copy)) {
    const fs::path& replaced = plan->destination;
    // A move leaves the old file nothing to keep, so one too large to copy
    // is kept whole: renamed into the quarantine, which takes no room. Only
    // within one disk; across disks a rename is a copy.
    if (!is_copy && size_of(replaced) > safety::quarantine::kMaxSavedCopyBytes &&
        !tool_paths::system_view(replaced.string())) {
      if (!on_quarantine_disk(replaced, root))
        return Answer(refusal(fmt::format(
            "Not done: '{}', which this would replace, is {} bytes, more than the {} bytes Zarn "
            "keeps a copy of, and Zarn's saved copies are on another disk, where it could be "
            "kept only by copying it. Nothing was changed.",
            replaced.string(), size_of(replaced), safety::quarantine::kMaxSavedCopyBytes)));
      keep_by_rename = true;
    } else if (auto why = safety::quarantine::copy_refusal_in(root, replaced.string())) {
      return Answer(refusal(not_saved(replaced.string(), *why)));
    }
  }
  if (is_copy) {
    auto listing = fs_transfer::list_source_with(source, /*links_allowed=*/false);
    if (!listing) return Answer(refused_by_checks(listing.error(), operation));
    const fs::path final_path = plan->destination;
    const fs::path volume = final_path.has_parent_path() ? final_path.parent_path() : final_path;
    if (auto free = fs_transfer::free_space(volume)) {
      const std::uint64_t total = listing->total;
      const std::uint64_t needed = total > std::numeric_limits<std::uint64_t>::max() - kCopyMargin
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : total + kCopyMargin;
      if (*free < needed)
        return Answer(
            refusal("Not done: there is not enough free space on the destination disk. Nothing "
                    "was changed."));
    }
  }
  auto seen = entry_at(plan->destination);
  return Transfer{source,           destination,    operation,      is_copy,
                  std::move(*plan), keep_by_rename, std::move(seen)};
}

}  // namespace

std::optional<Result<tools::ToolResult>> MacMoveFile::check_input(const json::Value& input) const {
  auto checked = checked_transfer(*this, input, quarantine_root());
  if (auto* answer = std::get_if<Result<tools::ToolResult>>(&checked)) return std::move(*answer);
  return std::nullopt;
}

fs::path MacMoveFile::quarantine_root() const {
  return quarantine_.empty() ? safety::quarantine::root() : quarantine_;
}

Result<tools::ToolResult> MacMoveFile::execute(const json::Value& input) const {
  const fs::path root = quarantine_root();
  auto checked = checked_transfer(*this, input, root);
  if (auto* answer = std::get_if<Result<tools::ToolResult>>(&checked)) return std::move(*answer);
  const Transfer& transfer = std::get<Transfer>(checked);
  const std::string* source = &transfer.source;
  const std::string* destination = &transfer.destination;
  const std::string& operation = transfer.operation;
  const bool is_copy = transfer.is_copy;
  const fs_transfer::Plan* plan = &transfer.plan;

  // The checks were made on one entry at the final path; mv and cp are
  // handed the path, so they must meet that entry (or, still, none).
  if (entry_at(plan->destination) != transfer.final_seen)
    return refusal(fmt::format("Not done: '{}' changed after it was checked. Nothing was changed.",
                               plan->destination.string()));

  // mv and cp replace a file at the final path without a trace; a copy of it
  // is saved first so the replacement can be undone. No copy, no run.
  std::optional<safety::quarantine::PreWrite> saved;
  std::optional<safety::quarantine::QuarantineEntry> kept;
  if (transfer.keep_by_rename) {
    if (auto made = safety::quarantine::ensure_root(root); !made)
      return refusal(not_saved(plan->destination.string(), made.error().text()));
    if (!on_quarantine_disk(plan->destination, root))
      return refusal(not_saved(plan->destination.string(),
                               "Zarn's saved copies are no longer on the same disk"));
    auto taken = safety::quarantine::take_in(root, plan->destination);
    if (!taken) return refusal(not_saved(plan->destination.string(), taken.error().text()));
    kept = std::move(*taken);
  } else if (replaces_a_file(plan->destination, is_copy)) {
    auto captured = safety::quarantine::PreWrite::capture_in(root, plan->destination.string());
    if (!captured) return refusal(not_saved(plan->destination.string(), captured.error().text()));
    // The copy must be of the file the checks saw, or the undo would put
    // another file's contents there.
    if (captured->source() != transfer.final_seen && !is_copy) {
      if (captured->entry())
        if (auto folder = safety::quarantine::entry_dir(root, captured->entry()->id)) {
          std::error_code ignored;
          fs::remove_all(*folder, ignored);
        }
      return refusal(
          fmt::format("Not done: '{}' changed after it was checked. Nothing was changed.",
                      plan->destination.string()));
    }
    saved = std::move(*captured);
  }

  const auto intent = tools::file_change::TransferIntent::capture(*source, *destination);
  const std::string program = is_copy ? "cp" : "mv";
  auto run = is_copy ? run_program(runner_, "cp", {"-R", "--", *source, *destination})
                     : run_program(runner_, "mv", {"--", *source, *destination});
  json::Value data{{"operation", operation}, {"source", *source}, {"destination", *destination}};
  if (!run || !succeeded(*run)) {
    tools::ToolResult out{
        run ? fmt::format("Failed to {} file: {}", operation, trimmed(run->stderr_text()))
            : failed_text(program, run.error()),
        {},
        std::move(data)};
    if (kept) {
      // The old file goes back where mv left its place empty.
      struct stat st {};
      if (::lstat(kept->original_path.c_str(), &st) != 0 && errno == ENOENT &&
          safety::quarantine::restore_in(root, kept->id, kept->original_path)) {
        out.output += fmt::format(" The file that was at '{}' was put back.", kept->original_path);
      } else {
        out.changes.push_back(tools::ChangeRecord{
            fmt::format("Kept '{}' before a move that failed", kept->original_path),
            tools::ChangeTarget{tools::ChangeTarget::File{kept->original_path}},
            tools::ChangeAction::Written, json::Value{{"path", kept->original_path}},
            json::Value{{"path", kept->original_path}},
            tools::Recovery::automatic(tools::RecoveryPlan{
                tools::RecoveryPlan::RestoreQuarantined{kept->id, kept->original_path}})});
        out.output += fmt::format(
            " The file that was at '{}' is kept by Zarn and can be restored from the actions "
            "list once its place is free.",
            kept->original_path);
      }
    }
    if (saved && saved->entry()) {
      out.changes.push_back(kept_copy_record(*saved, operation));
      out.output += fmt::format(
          " A copy of the file that was at '{}' had been saved first; if it was changed, it can "
          "be restored from the actions list.",
          saved->entry()->original_path);
    }
    return out;
  }

  tools::ToolResult out{
      fmt::format("Successfully {}d '{}' to '{}'", is_copy ? "copie" : "move", *source,
                  *destination),
      {tools::file_change::transfer_change_record(*source, *destination, is_copy, intent)},
      std::move(data)};
  if (kept) {
    const std::string& replaced = kept->original_path;
    out.changes.push_back(tools::ChangeRecord{
        fmt::format("Replaced '{}' (the earlier file was kept by Zarn)", replaced),
        tools::ChangeTarget{tools::ChangeTarget::File{replaced}}, tools::ChangeAction::Written,
        json::Value{{"path", replaced}}, json::Value{{"path", replaced}},
        tools::Recovery::automatic(
            tools::RecoveryPlan{tools::RecoveryPlan::RestoreQuarantined{kept->id, replaced}})});
    out.output += fmt::format(
        " It replaced an existing file at '{}', too large to copy, which Zarn kept by moving it "
        "aside. To bring it back, undo this move first, then restore the replaced file from the "
        "actions list.",
        replaced);
  }
  if (saved && saved->entry()) {
    const std::string replaced = saved->path().string();
    // A copy wrote over the file, so the saved copy goes back over it; a move
    // put the item itself there, which its own undo takes away first, after
    // which the saved copy goes back where nothing is.
    tools::Recovery recovery =
        is_copy ? saved->recovery()
                : tools::Recovery::automatic(
                      tools::RecoveryPlan{tools::RecoveryPlan::RestoreQuarantined{
                          saved->entry()->id, saved->entry()->original_path}});
    out.changes.push_back(tools::ChangeRecord{
        fmt::format("Replaced '{}' (a copy of the earlier file was saved)", replaced),
        tools::ChangeTarget{tools::ChangeTarget::File{replaced}}, tools::ChangeAction::Written,
        json::Value{{"path", replaced}}, json::Value{{"path", replaced}}, std::move(recovery)});
    out.output += is_copy ? fmt::format(
                                " It replaced an existing file at '{}'; a copy of that file "
                                "was saved and can be restored from the actions list.",
                                replaced)
                          : fmt::format(
                                " It replaced an existing file at '{}'; a copy of that file "
                                "was saved. To bring it back, undo this move first, then "
                                "restore the replaced file from the actions list.",
                                replaced);
  }
  return out;
}

}  // namespace zarn::platform::macos::apps
