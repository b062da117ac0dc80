// The disk space audit: where the space went, from the disk scanner's stored
// rows when they are fresh, else measured live with the size walker, never
// touching the folders macOS guards with privacy prompts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::disk_audit {

struct AuditEntry {
  std::string label;
  std::string path;
  std::uint64_t size_kb = 0;
};

// "~" and "~/rest" under HOME; anything else (and everything without HOME) as is.
std::string expand_tilde(std::string_view path);
// Whether touching the path would make macOS ask the user for permission;
// `home` is the home folder the protected folders lie in (HOME by default).
bool is_macos_private(std::string_view path, std::string_view home);
bool is_macos_private(std::string_view path);
// "1023 KB", "1.0 MB", "1.0 GB": binary units, one decimal above KB.
std::string size_text(std::uint64_t kb);
tools::ToolResult build_output(const std::vector<AuditEntry>& entries,
                               std::optional<std::string_view> label,
                               std::optional<std::string_view> scanned_at);

// Reads stored rows through a read-only connection of its own to `journal`
// (never the shared one), only the rows that pass the privacy test; starts
// tmutil through `runner`, which must outlive the tool.
class DiskAudit final : public tools::Tool {
 public:
  DiskAudit(proc::ProgramRunner& runner, std::optional<std::filesystem::path> journal)
      : runner_(runner), journal_(std::move(journal)) {}
  std::string_view name() const override { return "disk_audit"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::optional<tools::ToolResult> from_stored_rows(const std::optional<std::string>& target,
                                                    double min_mb) const;
  tools::ToolResult scan_known_folders() const;

  proc::ProgramRunner& runner_;
  std::optional<std::filesystem::path> journal_;
};

}  // namespace zarn::platform::macos::disk_audit
