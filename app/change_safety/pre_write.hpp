// The saved copy a tool takes before it writes a file: the old contents go
// into the quarantine, and after the write it yields the change's undo.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/change_safety/quarantine.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::safety::quarantine {

// Order of use: capture, and only when that succeeded write the file, then
// take recovery(). A failed capture means the file must not be written.
class PreWrite {
 public:
  // When the path is a symbolic link to a file, what a write replaces is the
  // file it points at: that file is saved and becomes the path, so the undo
  // puts its contents back. A path that is no regular file saves nothing.
  static Result<PreWrite> capture_in(const std::filesystem::path& root, std::string_view path);
  // capture_in with the process-wide quarantine root.
  static Result<PreWrite> capture(std::string_view path);

  // "restore_file" with the saved copy, or "remove_created" for a new file,
  // both with the fingerprint the write left; "guided" when the file cannot
  // be fingerprinted any more.
  tools::Recovery recovery() const;

  const std::filesystem::path& path() const { return path_; }
  const std::optional<QuarantineEntry>& entry() const { return entry_; }

 private:
  PreWrite(std::filesystem::path path, std::optional<QuarantineEntry> entry)
      : path_(std::move(path)), entry_(std::move(entry)) {}
  std::filesystem::path path_;
  std::optional<QuarantineEntry> entry_;
};

}  // namespace zarn::safety::quarantine
