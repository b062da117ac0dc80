// The window's commands on knowledge files: list them, read one, delete one.
// Each takes the knowledge folder from the application state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands::knowledge {

// A command's answer, or the text that rejects it.
using Outcome = std::expected<json::Ordered, std::string>;

// Every entry (or one category's) as an array of KnowledgeEntry objects.
Outcome list_knowledge(const std::filesystem::path& root,
                       const std::optional<std::string>& category);
// The whole text; "Invalid path: {}" or "Failed to read file: {}". A note
// that is a link leading out of the folder is refused as an invalid path.
Outcome read_knowledge_file(const std::filesystem::path& root, std::string_view path);
// null; "Failed to delete: {}" with the underlying message.
Outcome delete_knowledge_file(const std::filesystem::path& root, std::string_view path);

// Registers list_knowledge, read_knowledge_file and delete_knowledge_file.
void register_knowledge_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::knowledge
