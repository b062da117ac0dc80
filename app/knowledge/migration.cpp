#include "app/knowledge/migration.hpp"

#include <iostream>
#include <set>

#include <fmt/format.h>

#include "app/knowledge/knowledge_files.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;

bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view legacy_category_folder(std::string_view category) {
  if (category == "general" || category == "config_note") return "software";
  if (category == "preference") return "preferences";
  if (category == "device_fact") return "devices";
  if (category == "resolved_issue" || category == "recurring_pattern") return "issues";
  return category;
}

Result<void> migrate_artifacts_to_files(safety::journal::Db& db, const fs::path& knowledge_dir,
                                        std::ostream& diag, const SavedCopies& copies) {
  {
    auto probe =
        db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name='artifacts'");
    if (!probe) return {};
    auto found = probe->step();
    if (!found || !*found) return {};
  }
  auto rows = db.prepare("SELECT category, title, content FROM artifacts ORDER BY updated_at ASC");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<fs::path> written;  // later rows of one name replace earlier ones freely
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto category = rows->text(0);
    auto title = rows->text(1);
    auto content = rows->text(2);
    if (!category || !title || !content) {
      const Error& e = !category ? category.error() : !title ? title.error() : content.error();
      diag << fmt::format("[warn] Skipped an old note that could not be read: {}\n", e.text());
      continue;
    }
    const std::string_view folder = legacy_category_folder(*category);
    if (!plain_folder_name(folder)) {
      diag << fmt::format("[warn] Skipped old note '{}': its category '{}' is not a folder name\n",
                          *title, *category);
      continue;
    }
    const std::string rel = fmt::format("{}/{}.md", folder, slugify(*title));
    auto path = safe_resolve(knowledge_dir, rel);
    if (!path) {
      diag << fmt::format("[warn] Skipped old note {}: {}\n", rel, path.error().text());
      continue;
    }
    const std::string text = fmt::format("# {}\n\n{}", *title, *content);
    std::error_code ec;
    if (!written.contains(*path) && fs::exists(*path, ec)) {
      // Left by an earlier, interrupted run and maybe edited since: the same
      // text needs nothing, other text is replaced only with a copy kept.
      auto current = read_text(*path);
      if (current && *current == text) {
        written.insert(*path);
        continue;
      }
      auto saved = copies.capture_in(copies.root(), path->string());
      if (!saved) {
        diag << fmt::format(
            "[warn] Skipped old note {}: could not keep a copy of the note there ({})\n", rel,
            saved.error().text());
        continue;
      }
    }
    if (auto done = write_text_atomic(*path, text); !done) {
      diag << fmt::format(
          "[warn] Skipped old note {}: {}\n", rel,
          wrap(done.error(), fmt::format("Failed to write migrated file: {}", rel)).text());
      continue;
    }
    written.insert(*path);
  }
  return {};
}

Result<void> migrate_artifacts_to_files(safety::journal::Db& db, const fs::path& knowledge_dir) {
  return migrate_artifacts_to_files(db, knowledge_dir, std::cerr, quarantine_copies());
}

}  // namespace zarn::knowledge
