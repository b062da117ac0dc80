/*
 * Keeps a folder of Markdown playbooks in step with the shipped ones and looks them up by name.
 * PlaybookRegistry::init creates the folder, purges fleet files, writes the shipped files over
 * whatever is not marked local, and then scans the result into metadata. The "---" block at the
 * top of a file drives these decisions through parse_frontmatter: its source ranks files of the
 * same name, and its platform decides whether they are placed and listed. read_playbook goes back
 * to the files on disk, so it does not depend on the scanned metadata.
 */
#include "app/knowledge/playbook_registry.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "app/knowledge/knowledge_files.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::playbooks {
namespace {
namespace fs = std::filesystem;
namespace text_norm = tools::text_norm;

// The lines of the leading "---" block, trimmed; nothing without a block.
std::optional<std::vector<std::string_view>> block_lines(std::string_view text) {
  // The returned views point into `text`, which must outlive them.
  auto body = text_norm::trim_start(text);
  if (!body.starts_with("---")) return std::nullopt;
  auto rest = body.substr(3);
  // The closing mark has to start a line, so dashes inside a value do not end the block. In
  // "---\nname: a\n---" the remainder after the opening is cut at index 8, leaving the line "name:
  // a".
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines;
  for (auto line : knowledge::split_lines(rest.substr(0, close))) {
    lines.push_back(text_norm::trim(line));
  }
  return lines;
}

// Collects the entries before anyone works on them, so a caller can delete files while looping.
// `listed` turns false when the folder cannot be opened; an error further on ends the list early
// and keeps what was found.
std::vector<fs::directory_entry> entries_of(const fs::path& folder, bool& listed) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> scan_flat_playbooks(const fs::path& resources) {
  std::vector<std::pair<std::string, std::string>> out;
  bool listed = false;
  for (const auto& entry : entries_of(resources, listed)) {
    std::error_code ec;
    if (!fs::is_regular_file(entry.path(), ec)) continue;
    const std::string name = knowledge::name_text(entry.path().filename());
    if (tools::text::char_count(name) < 3 || !name.ends_with(".md") || name == "TEMPLATE.md" ||
        name.starts_with("TODO-") || name.starts_with("_")) {
      continue;
    }
    if (auto text = knowledge::read_text_in(resources, entry.path()))
      out.emplace_back(name, std::move(*text));
  }
  // Directory order is unspecified; sorting makes the seeding order and its messages repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Goes exactly one level down and names each file "folder/name.md", which init uses as the path
// below the playbooks folder. The name filters of the flat scan do not apply here.
std::vector<std::pair<std::string, std::string>> scan_folder_playbooks(const fs::path& resources) {
  std::vector<std::pair<std::string, std::string>> out;
  bool listed = false;
  for (const auto& folder : entries_of(resources, listed)) {
    std::error_code ec;
    if (!fs::is_directory(folder.path(), ec)) continue;
    const std::string folder_name = knowledge::name_text(folder.path().filename());
    bool inner_listed = false;
    for (const auto& entry : entries_of(folder.path(), inner_listed)) {
      const std::string name = knowledge::name_text(entry.path().filename());
      if (tools::text::char_count(name) < 3 || !name.ends_with(".md")) continue;
      if (auto text = knowledge::read_text_in(resources, entry.path())) {
        out.emplace_back(folder_name + "/" + name, std::move(*text));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares whole segments, so "a/../b" is caught while "a..b/c" is not. For "a/.." the first round
// sees "a" and moves to index 2, and the second sees "..".
bool has_dotdot_or_root(std::string_view name) {
  if (name.starts_with('/')) return true;
  for (std::size_t start = 0; start <= name.size();) {
    auto slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The text of a playbook file that stays inside the playbooks folder.
std::optional<std::string> read_inside(const fs::path& dir, const fs::path& file) {
  // Turns a failed read into plain absence, so callers can move on to their next choice.
  auto text = knowledge::read_text_in(dir, file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string_view to_string(PlaybookSource source) {
  return source == PlaybookSource::Local ? "local" : "bundled";
}

// Gives nothing when there is no block, when the name or description is missing, or when the
// source is "fleet". Callers cannot tell these cases apart from the result.
std::optional<PlaybookMeta> parse_frontmatter(std::string_view text) {
  auto lines = block_lines(text);
  if (!lines) return std::nullopt;
  std::optional<std::string> name, description, platform, last_reviewed, author, source, type,
      emoji;
  // The colon is part of each key, so "names: x" does not match "name:".
  const std::pair<std::string_view, std::optional<std::string>*> keys[] = {
      {"name:", &name},         {"description:", &description},
      {"platform:", &platform}, {"last_reviewed:", &last_reviewed},
      {"author:", &author},     {"source:", &source},
      {"type:", &type},         {"emoji:", &emoji}};
  for (auto line : *lines) {
    for (const auto& [key, slot] : keys) {
      // A repeated key overwrites the earlier value, so the last one counts. A key with nothing
      // after it stores an empty string, which still counts as present.
      if (line.starts_with(key)) {
        *slot = std::string(text_norm::trim(line.substr(key.size())));
        break;
      }
    }
  }
  PlaybookMeta meta;
  if (source) {
    if (*source == "fleet") return std::nullopt;
    // Any value other than "local" counts as bundled, misspellings included.
    meta.source = *source == "local" ? PlaybookSource::Local : PlaybookSource::Bundled;
  } else {
    // Without a source line, "type: user" marks a local file; a missing type compares unequal and
    // gives bundled.
    meta.source = type == "user" ? PlaybookSource::Local : PlaybookSource::Bundled;
  }
  if (!name || !description) return std::nullopt;
  meta.name = std::move(*name);
  meta.description = std::move(*description);
  meta.platform = platform ? std::move(*platform) : "all";
  meta.last_reviewed = std::move(last_reviewed);
  meta.author = std::move(author);
  meta.emoji = std::move(emoji);
  // The hash covers the full text, not just the block, so an edit in the body changes it too.
  meta.content_hash = content_hash(text);
  return meta;
}

std::string content_hash(std::string_view text) { return digest::sha256_hex(text); }

// Needed beside parse_frontmatter, whose empty result does not tell a fleet file from one without
// usable metadata. The 7 is the length of "source:".
bool declares_fleet_source(std::string_view text) {
  auto lines = block_lines(text);
  if (!lines) return false;
  return std::any_of(lines->begin(), lines->end(), [](std::string_view line) {
    return line.starts_with("source:") && text_norm::trim(line.substr(7)) == "fleet";
  });
}

// Missing, unreadable and unparsable files all give nothing, and init then treats them as free to
// overwrite.
std::optional<PlaybookSource> existing_file_source(const fs::path& path) {
  auto text = knowledge::read_text(path);
  if (!text) return std::nullopt;
  auto meta = parse_frontmatter(*text);
  if (!meta) return std::nullopt;
  return meta->source;
}

void purge_fleet_playbooks(const fs::path& folder, std::ostream& diag) {
  bool listed = false;
  for (const auto& entry : entries_of(folder, listed)) {
    std::error_code ec;
    // Does not follow links, so a linked folder is not entered and nothing beyond it is deleted.
    auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      purge_fleet_playbooks(entry.path(), diag);
      continue;
    }
    if (entry.path().extension() != ".md") continue;
    auto text = knowledge::read_text_in(folder, entry.path());
    if (!text || !declares_fleet_source(*text)) continue;
    diag << fmt::format("[playbooks] removing leftover fleet playbook: {}\n",
                        entry.path().string());
    // A failed removal lands in `ec` and is ignored; the walk goes on with the next entry.
    fs::remove(entry.path(), ec);
  }
}

// Lists a playbook either from a top-level .md file or from "playbook.md" in a subfolder. Other
// files in a subfolder are modules: they get no entry here but can be read by path.
std::vector<PlaybookMeta> scan_metas(const fs::path& folder, std::ostream& diag) {
  std::vector<PlaybookMeta> candidates;
  bool listed = false;
  for (const auto& entry : entries_of(folder, listed)) {
    std::error_code ec;
    std::optional<std::string> text;
    if (fs::is_regular_file(entry.path(), ec) && entry.path().extension() == ".md") {
      if (auto read = knowledge::read_text_in(folder, entry.path())) text = std::move(*read);
    } else if (fs::is_directory(entry.path(), ec)) {
      if (auto read = knowledge::read_text_in(folder, entry.path() / "playbook.md"))
        text = std::move(*read);
    }
    if (!text) continue;
    auto meta = parse_frontmatter(*text);
    // Entries for other platforms are dropped before names are compared, so they cannot shadow one
    // that applies here.
    if (!meta || (meta->platform != "all" && meta->platform != "macos")) continue;
    candidates.push_back(std::move(*meta));
  }
  // Puts equal names next to each other, lower source value first, so the loop below needs to
  // compare with the last kept entry alone.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.source < b.source;
  });
  std::vector<PlaybookMeta> out;
  for (auto& candidate : candidates) {
    if (!out.empty() && out.back().name == candidate.name) {
      auto& present = out.back();
      if (candidate.source < present.source) continue;
      if (candidate.source > present.source) {
        diag << fmt::format("[playbooks] '{}' shadowed: {} overrides {}\n", candidate.name,
                            to_string(candidate.source), to_string(present.source));
      }
      // The later candidate takes the slot, so a bundled and a local "wifi" end as one entry. Two
      // from the same source are merged without a message.
      present = std::move(candidate);
      continue;
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

Result<PlaybookRegistry> PlaybookRegistry::init(const fs::path& knowledge_dir,
                                                const fs::path& resource_dir, std::ostream& diag) {
  PlaybookRegistry registry;
  registry.playbooks_dir = knowledge_dir / "playbooks";
  std::error_code ec;
  fs::create_directories(registry.playbooks_dir, ec);
  if (ec) return fail(ec.message());
  // Runs before the scan at the end, so removed files do not reach `metas`.
  purge_fleet_playbooks(registry.playbooks_dir, diag);

  auto pairs = scan_flat_playbooks(resource_dir);
  auto folders = scan_folder_playbooks(resource_dir);
  pairs.insert(pairs.end(), std::make_move_iterator(folders.begin()),
               std::make_move_iterator(folders.end()));
  for (const auto& [rel, content] : pairs) {
    const fs::path dest = registry.playbooks_dir / rel;
    // One shipped file that cannot be placed must not keep the app from
    // starting: it is reported and the others still go in.
    if (rel.find('/') != std::string::npos) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) {
        diag << fmt::format("[playbooks] could not seed {}: {}\n", rel, ec.message());
        continue;
      }
    }
    // A file marked local is the user's and is kept. An absent result is not equal to Local, so a
    // missing file or one without metadata is written.
    if (existing_file_source(dest) == PlaybookSource::Local) continue;
    auto meta = parse_frontmatter(content);
    // Clears a copy of a playbook meant for another platform. Shipped files without metadata skip
    // this branch and are written, which lets plain modules through. Using symlink_status makes a
    // dangling link count as existing.
    if (meta && meta->platform != "macos" && meta->platform != "all") {
      if (fs::exists(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
      continue;
    }
    if (auto written = knowledge::write_text_atomic(dest, content); !written) {
      diag << fmt::format("[playbooks] could not seed {}: {}\n", rel, written.error().text());
    }
  }
  // Scans after seeding, so the metadata describes what is now on disk, including files that were
  // kept.
  registry.metas = scan_metas(registry.playbooks_dir, diag);
  return registry;
}

Result<std::string> PlaybookRegistry::read_playbook(std::string_view name,
                                                    std::ostream& diag) const {
  const fs::path& dir = playbooks_dir;
  // A slash asks for a module by path: "printer/drivers" tries "printer/drivers.md" and then
  // "printer/drivers/playbook.md". A name that would leave the folder gets the same answer as a
  // missing one.
  if (name.find('/') != std::string_view::npos) {
    if (!has_dotdot_or_root(name)) {
      const std::string rel(name);
      if (auto text = read_inside(dir, dir / (rel + ".md"))) return std::move(*text);
      if (auto text = read_inside(dir, dir / rel / "playbook.md")) return std::move(*text);
    }
    return fail(fmt::format(
        "Playbook module '{}' not found. Check the available modules in the parent playbook.",
        name));
  }
  auto not_found = [&] {
    return fail(fmt::format(
        "Playbook '{}' not found. Use `list_knowledge` with category 'playbooks' to see what's "
        "available.",
        name));
  };
  // Without this, ".." would look for "playbook.md" in the parent folder, and an empty name would
  // look for it directly in the playbooks folder.
  if (name == ".." || name.empty()) return not_found();

  struct Candidate {
    std::string text;
    PlaybookSource source;
  };
  std::vector<Candidate> candidates;
  // Text without usable metadata ranks as local, the same rule the loop below applies to flat
  // files.
  auto source_of = [](const std::string& text) {
    auto meta = parse_frontmatter(text);
    return meta ? meta->source : PlaybookSource::Local;
  };
  // Added first, so the stable sort keeps the folder form ahead of a flat file from the same
  // source.
  if (auto text = read_inside(dir, dir / std::string(name) / "playbook.md")) {
    PlaybookSource source = source_of(*text);
    candidates.push_back({std::move(*text), source});
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!fs::is_regular_file(entry.path(), ec) || entry.path().extension() != ".md") continue;
    auto text = read_inside(dir, entry.path());
    // A fleet file has no parsed metadata, so without this test it could still match by its stem
    // and be ranked as local.
    if (!text || declares_fleet_source(*text)) continue;
    auto meta = parse_frontmatter(*text);
    // Either name is enough: "wifi-fix.md" declaring "name: WiFi" answers to "WiFi" and to
    // "wifi-fix".
    const bool by_name = meta && meta->name == name;
    const bool by_stem = knowledge::name_text(entry.path().stem()) == name;
    if (!by_name && !by_stem) continue;
    candidates.push_back({std::move(*text), meta ? meta->source : PlaybookSource::Local});
  }
  if (candidates.empty()) return not_found();
  if (candidates.size() > 1) {
    // The highest source value comes first, the same preference scan_metas uses, so the text
    // returned belongs to the source that is listed. With three candidates the message reports 2
    // shadowed.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.source > b.source; });
    diag << fmt::format("[playbooks] '{}': returning {} version, shadowing {} other source(s)\n",
                        name, to_string(candidates.front().source), candidates.size() - 1);
  }
  return std::move(candidates.front().text);
}

}  // namespace zarn::playbooks
