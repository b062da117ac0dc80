// The three agent tools on the knowledge base: search files by a pattern,
// read one file (or a window of its lines), and write one note with a saved
// copy of the old one first, so the write can be undone from the change log.
#pragma once

#include <filesystem>
#include <string>

#include "app/knowledge/saved_copy.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::knowledge {

// Text handed back to the model passes the shared secret masking, as the
// file-read tool's does. Every tool holds its own copy of the folder path.
class KnowledgeSearchTool final : public tools::Tool {
 public:
  explicit KnowledgeSearchTool(std::filesystem::path root) : root_(std::move(root)) {}
  std::string_view name() const override { return "knowledge_search"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::filesystem::path root_;
};

class KnowledgeReadTool final : public tools::Tool {
 public:
  explicit KnowledgeReadTool(std::filesystem::path root) : root_(std::move(root)) {}
  std::string_view name() const override { return "knowledge_read"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::filesystem::path root_;
};

class WriteKnowledgeTool final : public tools::Tool {
 public:
  explicit WriteKnowledgeTool(std::filesystem::path root, SavedCopies copies = quarantine_copies())
      : root_(std::move(root)), copies_(std::move(copies)) {}
  std::string_view name() const override { return "write_knowledge"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  // Playbooks and replacing an existing note ask the user; a new note does
  // not. Looks at the folder, creates nothing.
  tools::SafetyTier safety_tier_for_input(const json::Value& input) const override;
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::Auto;
  }
  // The three members, the note's path (a folder or the note itself that is
  // a link out of the knowledge folder), and what stands at that path, all
  // without creating anything, before the user is asked.
  std::optional<Result<tools::ToolResult>> check_input(const json::Value& input) const override;
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  std::filesystem::path root_;
  SavedCopies copies_;
};

// The content as write_knowledge stores it: a leading frontmatter block gets
// "source: local" in place of any "source" or "type" line; other content is
// unchanged.
std::string mark_local(std::string_view content);

}  // namespace zarn::knowledge
