// The saved copy a tool takes before it writes a file: the old contents go
// into the quarantine, and after the write it yields the change's undo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/change_safety/quarantine.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/contract/types.hpp"
#include "zarn-tools/contract/user_file.hpp"

namespace zarn::safety::quarantine {

// The largest file a saved copy is taken of. A file a tool would replace is
// small (a note, a file of keys, a document); a larger one is not copied,
// and the tool does not write it.
inline constexpr std::uint64_t kMaxSavedCopyBytes = 16 * 1024 * 1024;

// What bounds a saved copy: its size, and the disk that holds the
// quarantine. Tests set the seams; the running app keeps the defaults.
struct CopyLimits {
  std::uint64_t max_bytes = kMaxSavedCopyBytes;
  // Bytes free on the volume of the given folder; the system's answer when
  // unset.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Called after each block is copied with the bytes copied so far: a test
  // grows the file there as a writer elsewhere would.
  std::function<void(std::uint64_t copied)> after_block;
};

// Why no saved copy can be taken of what stands at `path` now (links
// followed), in the words capture_in fails with: a regular file over the
// size bound, or one this process may not read. Nothing when there is
// nothing to save or a copy can be taken. Looks only; a tool asks it
// before the user is asked, so a call that would fail is not put to them.
std::optional<std::string> copy_refusal(std::string_view path,
                                        std::uint64_t max_bytes = kMaxSavedCopyBytes);
// As copy_refusal, and the room the copy needs on the disk of the quarantine
// `root` (`limits.free_space` when set): a full disk is answered before the
// question too, in the words capture_in fails with.
std::optional<std::string> copy_refusal_in(const std::filesystem::path& root, std::string_view path,
                                           const CopyLimits& limits = {});

// The room a saved copy of a file of `size_bytes` takes on the quarantine's
// disk, its metadata included.
std::uint64_t copy_room(std::uint64_t size_bytes);

// Why the disk of `folder` cannot take the `needed` bytes a write adds
// there (`free_space` when set, else the system's answer), in the words a
// writer answers with before the question: "there is not enough free space
// on its disk ({} bytes free on the disk of {}, {} needed)". Nothing when
// it can, or when the free space cannot be read.
std::optional<std::string> room_refusal(
    const std::filesystem::path& folder, std::uint64_t needed,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& free_space =
        {});

// Order of use: capture, and only when that succeeded write the file, then
// take recovery(). A failed capture means the file must not be written.
class PreWrite {
 public:
  // When the path is a symbolic link to a file, what a write replaces is the
  // file it points at: that file is saved and becomes the path, so the undo
  // puts its contents back. A path that is no regular file saves nothing.
  // The copy is whole and bounded: the file is opened once and judged by
  // that descriptor (a regular file within `limits.max_bytes`, with room
  // for it on the quarantine's disk), and read from it; a file that grows
  // past the bound while it is copied is refused and no entry is left.
  static Result<PreWrite> capture_in(const std::filesystem::path& root, std::string_view path,
                                     const CopyLimits& limits = {});
  // capture_in with the process-wide quarantine root.
  static Result<PreWrite> capture(std::string_view path);

  // "restore_file" with the saved copy, or "remove_created" for a new file,
  // both with the fingerprint the write left; "guided" when the file cannot
  // be fingerprinted any more.
  tools::Recovery recovery() const;

  const std::filesystem::path& path() const { return path_; }
  const std::optional<QuarantineEntry>& entry() const { return entry_; }
  // The file the copy was read from, as the system tells files apart: a
  // writer compares it with the file it opened, so the copy is of that file.
  const std::optional<tools::user_file::FileId>& source() const { return source_; }

 private:
  PreWrite(std::filesystem::path path, std::optional<QuarantineEntry> entry,
           std::optional<tools::user_file::FileId> source = std::nullopt)
      : path_(std::move(path)), entry_(std::move(entry)), source_(source) {}
  std::filesystem::path path_;
  std::optional<QuarantineEntry> entry_;
  std::optional<tools::user_file::FileId> source_;
};

// The nearest folder of `p` that exists (the quarantine's root may not yet):
// the disk a copy into it would land on.
std::filesystem::path existing_folder(std::filesystem::path p);

}  // namespace zarn::safety::quarantine
