// The change record of a file or folder move or copy, from what was known
// about the transfer just before it ran and what the move left behind.
#pragma once

#include <filesystem>

#include "zarn-tools/contract/types.hpp"

namespace zarn::tools::file_change {

// Captured right before the mv or cp runs.
struct TransferIntent {
  std::filesystem::path final_destination;  // where the item will be afterwards
  bool source_is_dir = false;

  // Into an existing folder (links followed) the item lands inside it under
  // its own last name; otherwise at the destination as given. Never fails:
  // a path that cannot be examined counts as no folder.
  static TransferIntent capture(const std::filesystem::path& source,
                                const std::filesystem::path& destination);
};

// The record of a finished transfer: a copy has nothing to undo; a move is
// undone by moving the item back, guided when it cannot be fingerprinted in
// its new place. `source` and `destination` appear in the description as
// the tool was given them.
ChangeRecord transfer_change_record(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, bool is_copy,
                                    const TransferIntent& intent);

}  // namespace zarn::tools::file_change
