// The "write_secret" agent tool: appends one line built from a template to a
// file, the template's {{value}} replaced by a secret the user typed into a
// masked field. The model never sees the value: the agent loop hands it in
// under "__secret_value__", and no output, data, record or error carries it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/knowledge/saved_copy.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::ui_tools {

// The system calls that open the file, append the line and take it back,
// each shaped as its call (-1 with errno set): a seam so tests can make one
// fail after the others succeeded, as a close that reports an error after a
// whole write, or an open refused on a read-only file. `open` is empty in
// the app: the tool then opens the file once itself, with no link followed,
// and judges the open file (user_file::open_for_writing).
struct AppendCalls {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<int(const char* path)> unlink;
};
AppendCalls system_append_calls();

class WriteSecretTool final : public tools::Tool {
 public:
  // `knowledge_dir` (when not empty) is refused as a target like the log
  // folders: the read tools would show a secret written there to the model.
  explicit WriteSecretTool(std::filesystem::path knowledge_dir = {},
                           knowledge::SavedCopies copies = knowledge::quarantine_copies(),
                           AppendCalls calls = system_append_calls());

  std::string_view name() const override { return "write_secret"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::SafetyTier safety_tier_for_input(const json::Value&) const override {
    return tools::SafetyTier::NeedsApproval;
  }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // The policy checks, the target rules ("~" is the home folder), the three
  // members the call needs, the hard limits on the target, and what the
  // open would meet there: an entry that is not a regular file, a folder
  // that is missing or takes no new file.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  // The file is known writable (opened for appending) before the saved copy
  // is taken, and a copy of a write that failed and was taken back is
  // removed again: a copy of the old contents is never left unrecorded.
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  // The open of the file where it really lies; the reason as text.
  std::expected<int, std::string> open_target(
      const std::filesystem::path& path, int flags, mode_t mode,
      const std::optional<tools::user_file::FileId>& seen) const;

  std::filesystem::path knowledge_dir_;
  knowledge::SavedCopies copies_;
  AppendCalls calls_;
};

}  // namespace zarn::ui_tools
