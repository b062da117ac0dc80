/*
 * Turns the results of the knowledge helpers into JSON values or rejection texts and offers them
 * to the window as commands. A handler takes the folder from the call's state and its arguments
 * from the call, runs one of the plain functions, and to_answer maps the Outcome to a value or an
 * error. The functions keep no state of their own, so they work on whatever root they are given.
 */
#include "app/commands/knowledge.hpp"

#include <fmt/format.h>

#include "app/knowledge/knowledge_files.hpp"

namespace zarn::commands::knowledge {
namespace kb = zarn::knowledge;

Outcome list_knowledge(const std::filesystem::path& root,
                       const std::optional<std::string>& category) {
  auto listed = kb::list_knowledge_tree(root, category);
  if (!listed) return std::unexpected("Failed to list knowledge: " + listed.error().context);
  // Starting from an array keeps an empty listing as [] instead of null.
  json::Ordered out = json::Ordered::array();
  for (const auto& entry : *listed) out.push_back(entry.to_json());
  return out;
}

Outcome read_knowledge_file(const std::filesystem::path& root, std::string_view path) {
  auto file = kb::safe_resolve(root, path);
  if (!file) return std::unexpected("Invalid path: " + file.error().context);
  // A path that lies inside root by name can still lead out through a link, so this has to pass
  // before anything is read.
  if (!kb::resolves_inside(root, *file)) {
    return std::unexpected(fmt::format("Invalid path: Path traversal rejected: {}", path));
  }
  auto text = kb::read_text(*file);
  if (!text) return std::unexpected("Failed to read file: " + text.error().context);
  return json::Ordered(std::move(*text));
}

Outcome delete_knowledge_file(const std::filesystem::path& root, std::string_view path) {
  auto done = kb::delete_knowledge_file(root, path);
  if (!done) return std::unexpected("Failed to delete: " + done.error().context);
  return json::Ordered(nullptr);
}

namespace {

Answer to_answer(const Outcome& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::value(*outcome);
}

}  // namespace

void register_knowledge_commands(Dispatcher& d) {
  (void)d.add("list_knowledge", [](Call& c) {
    return to_answer(list_knowledge(c.state().knowledge_dir, c.optional_text("category")));
  });
  (void)d.add("read_knowledge_file", [](Call& c) {
    return to_answer(read_knowledge_file(c.state().knowledge_dir, c.text("path")));
  });
  (void)d.add("delete_knowledge_file", [](Call& c) {
    return to_answer(delete_knowledge_file(c.state().knowledge_dir, c.text("path")));
  });
}

}  // namespace zarn::commands::knowledge
