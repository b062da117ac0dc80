// The saved copy a knowledge or secret write takes before it touches a file,
// as change safety's quarantine makes it; a seam so tests can make it fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/change_safety/pre_write.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/contract/types.hpp"
#include "zarn-tools/contract/user_file.hpp"

namespace zarn::knowledge {

// What a writer keeps of the saved copy until its write is done.
struct SavedCopy {
  bool copied = false;  // a copy of an existing regular file went into the quarantine
  // The undo of the change, asked for once the write is done; never fails.
  std::function<tools::Recovery()> recovery;
  // Removes the saved copy again, for a write that failed and was taken
  // back: no change is recorded then, and a copy nobody can find must not
  // keep the old contents. Nothing to do when no copy was made.
  std::function<Result<void>()> discard;
  // The file the copy was read from, when the quarantine can tell: a
  // writer makes sure it is the file it opened.
  std::optional<tools::user_file::FileId> source;
};

// Takes the saved copy of `path` (made absolute, links not resolved) in the
// quarantine folder `root`.
using CaptureCopy =
    std::function<Result<SavedCopy>(const std::filesystem::path& root, std::string_view path)>;

struct SavedCopies {
  std::function<std::filesystem::path()> root;  // the process-wide quarantine folder
  CaptureCopy capture_in;
  // Bytes free on the disk of a folder, for the checks before the question
  // (the quarantine's disk and the written file's); the system's answer
  // when unset. A test fakes a full disk here.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = {};
};

// The largest file a knowledge or secret write keeps a copy of; a larger
// one is not copied, and the write does not happen.
inline constexpr std::uint64_t kMaxSavedCopyBytes = safety::quarantine::kMaxSavedCopyBytes;

// The quarantine's own saved copies, bounded as change safety bounds them:
// a file above kMaxSavedCopyBytes is refused with the reason.
SavedCopies quarantine_copies();

}  // namespace zarn::knowledge
