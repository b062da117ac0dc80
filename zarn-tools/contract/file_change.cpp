/*
 * Builds the record of a move or copy in two steps around the transfer itself. capture has to run
 * first, while the source is still in place and the destination is as the command will find it.
 * transfer_change_record runs afterwards and looks for a moved item at the place that capture
 * worked out.
 */
#include "zarn-tools/contract/file_change.hpp"

#include <system_error>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::tools::file_change {
namespace {

// The error_code form does not throw: a missing or unreadable path is simply no folder.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Paths are bytes on this system; records hold UTF-8.
std::string utf8(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

// The last component in the sense of "no last component" for "/" and "..".
std::filesystem::path last_component(const std::filesystem::path& p) {
  std::filesystem::path name;
  // The last part that counts wins: "a/b/" and "a/b/." both give "b", while "x/.." ends in ".."
  // and gives an empty name.
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;  // trailing slash, "." components
    name = part;
  }
  if (name.empty() || name == "/" || name == "..") return {};
  return name;
}

}  // namespace

TransferIntent TransferIntent::capture(const std::filesystem::path& source,
                                       const std::filesystem::path& destination) {
  TransferIntent intent;
  // After a move of "a" to the new name "b", "b" would be a folder and the answer would wrongly
  // become "b/a", so this must be asked before the move.
  if (is_dir(destination)) {
    auto name = last_component(source);
    intent.final_destination = name.empty() ? destination : destination / name;
  } else {
    intent.final_destination = destination;
  }
  intent.source_is_dir = is_dir(source);
  return intent;
}

ChangeRecord transfer_change_record(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, bool is_copy,
                                    const TransferIntent& intent) {
  const std::string src = utf8(source);
  const std::string dst = utf8(intent.final_destination);
  ChangeRecord record;
  record.description =
      fmt::format("{} '{}' to '{}'", is_copy ? "Copied" : "Moved", src, utf8(destination));
  record.target = intent.source_is_dir ? ChangeTarget{ChangeTarget::Dir{src}}
                                       : ChangeTarget{ChangeTarget::File{src}};
  record.action = is_copy ? ChangeAction::Copied : ChangeAction::Moved;
  record.before = json::Value{{"path", src}};
  record.after = json::Value{{"path", dst}};
  if (is_copy) {
    record.recovery = Recovery::none("original_unchanged");
  } else if (auto fp = FileFingerprint::of(intent.final_destination)) {
    // The undo runs the other way round: dst is where the item is now and src is where it returns
    // to.
    record.recovery = Recovery::automatic(RecoveryPlan{RecoveryPlan::MoveBack{dst, src, *fp}});
  } else {
    record.recovery = Recovery::guided();
  }
  return record;
}

}  // namespace zarn::tools::file_change
