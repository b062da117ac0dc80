/*
 * Turns the listing of the knowledge folder into a plain-text index. Entries are grouped by
 * category in a sorted map, and each group becomes one comma-separated line, except "playbooks",
 * which gets a blank line, a heading and bullets with descriptions. The groups hold pointers into
 * the listing, so it must stay alive and unchanged while they are used. A failed listing is passed
 * on as the error.
 */
#include "app/knowledge/knowledge_toc.hpp"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/knowledge/knowledge_files.hpp"

namespace zarn::knowledge {
namespace {

// Strips the suffix as often as it occurs: "notes.md.md" gives "notes".
std::string stem(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace

Result<std::string> knowledge_toc(const std::filesystem::path& root) {
  auto listed = list_knowledge_tree(root, std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (listed->empty()) return std::string();
  std::map<std::string, std::vector<const KnowledgeEntry*>> groups;
  for (const auto& entry : *listed) groups[entry.category].push_back(&entry);

  std::vector<std::string> lines{
      "## Knowledge Base", "Use knowledge_search to find files, knowledge_read to read them."};
  for (const auto& [category, entries] : groups) {
    if (category != "playbooks") {
      std::vector<std::string> names;
      for (const auto* e : entries) names.push_back(stem(e->filename));
      lines.push_back(fmt::format("{}: {}", category, fmt::join(names, ", ")));
      continue;
    }
    lines.emplace_back();
    lines.emplace_back("playbooks:");
    std::set<std::string> folders;
    for (const auto* e : entries) {
      std::vector<std::string_view> parts;
      std::string_view path = e->path;
      for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        // "playbooks/setup-x/configure.md" splits into three parts with the folder in parts[1];
        // "playbooks/printer.md" gives two and is listed by its own name.
        parts.push_back(
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      if (parts.size() == 3) {
        const std::string folder(parts[1]);
        // A folder with several files gets one bullet, at the place of its first file.
        if (!folders.insert(folder).second) continue;
        const std::string entry_point = fmt::format("playbooks/{}/playbook.md", folder);
        const KnowledgeEntry* main = nullptr;
        for (const auto* other : entries)
          if (other->path == entry_point) main = other;
        if (main && main->description) {
          lines.push_back(fmt::format("- {} \u2014 {}", folder, *main->description));
        } else {
          lines.push_back(fmt::format("- {}", folder));
        }
      } else if (e->description) {
        lines.push_back(fmt::format("- {} \u2014 {}", stem(e->filename), *e->description));
      } else {
        lines.push_back(fmt::format("- {}", stem(e->filename)));
      }
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace zarn::knowledge
