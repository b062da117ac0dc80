// The knowledge base's file layer: the folder and its category folders, safe
// resolution of relative paths handed in from outside, titles, frontmatter,
// slugs, the listing of the tree and the deletion of one note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::knowledge {

// The category folders made at start-up, in this order.
inline constexpr std::string_view kCategories[] = {"devices",   "issues",      "network",
                                                   "playbooks", "preferences", "software"};

// One listed knowledge file.
struct KnowledgeEntry {
  std::string category;
  std::string filename;  // the file's own name, ".md" included
  std::string path;      // "{category}/{file}" or "{category}/{subfolder}/{file}"
  std::string title;
  std::optional<std::string> source;  // only in "playbooks"
  std::optional<std::string> description;
  std::optional<std::string> emoji;

  // {"category", "filename", "path", "title", "source" (null when absent),
  // "description"?, "emoji"?} in this order.
  json::Ordered to_json() const;
};

struct Frontmatter {
  std::optional<std::string> description;
  std::optional<std::string> source;
  std::optional<std::string> emoji;
};

// Creates "knowledge" in the data root and its six category folders; returns
// the knowledge folder. "Failed to create knowledge/{category}" on failure.
Result<std::filesystem::path> init_knowledge_dir(const std::filesystem::path& data_root);

// The absolute path of the file that `rel` names inside the knowledge folder
// `root` (it need not exist). Absolute paths, ".." that climbs out and
// folders (or links to folders) that lead outside are refused with
// "Path traversal rejected: {rel}" before any folder is made; then the
// file's missing folders are created (only those the path ends in: a folder
// that a ".." steps back out of is not made). The file name itself is not
// resolved.
Result<std::filesystem::path> safe_resolve(const std::filesystem::path& root, std::string_view rel);

// What safe_resolve would answer, without creating anything: the same
// refusals, and the path the file would have (its folders may not exist
// yet, so it is not resolved further).
Result<std::filesystem::path> look_up(const std::filesystem::path& root, std::string_view rel);

// Whether `path`, resolved with its links, still lies inside `root`; true
// when either cannot be resolved (a missing file has no link to follow).
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The first "# " heading, else the file name without ".md" made readable
// ("wifi-drops.md" gives "Wifi drops"), else "Untitled".
std::string extract_title(std::string_view text, std::string_view file_name);

// "description", "emoji" and "source" (or "type" mapped: system gives
// "bundled", user gives "local") of the leading "---" block.
Frontmatter extract_frontmatter(std::string_view text);

// Lower-case, every run of characters that are neither letters nor digits
// turned into one "-", no "-" at either end; "untitled" when nothing is left.
std::string slugify(std::string_view text);

// The tree in a fixed order: categories by name, files by name, a playbook
// folder's files at the folder's place. What cannot be read is left out or
// read as empty; never fails in practice.
Result<std::vector<KnowledgeEntry>> list_knowledge_tree(const std::filesystem::path& root,
                                                        const std::optional<std::string>& category);

// Removes one file (a link itself, never its target; never a folder).
Result<void> delete_knowledge_file(const std::filesystem::path& root, std::string_view rel);

using tools::text::split_lines;

// The largest note read: the listing reads every note each turn, and a note
// this large is no note.
inline constexpr std::uint64_t kMaxNoteBytes = 1024 * 1024;

// The whole file as UTF-8 text. Only a regular file of at most kMaxNoteBytes
// is read (a FIFO or device named "*.md" is never opened); errors carry the
// system's message, "not a regular file", the size refusal, or "stream did
// not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);
// read_text of `file`, a path inside the folder `folder` (as listed there, or
// beneath its canonical form), opened beneath that folder only: a link that
// leads out of it, however it changes meanwhile, is refused as a path
// traversal.
Result<std::string> read_text_in(const std::filesystem::path& folder,
                                 const std::filesystem::path& file);

// Replaces (or creates) `name` in the open `folder` with `text` through a
// temporary file in that folder, whose short name does not grow with the
// note's, and a rename, so a crash never leaves half a file. A replaced
// file keeps its permission bits. Nothing goes by the folder's name: the
// write lands in the folder that was opened, whatever its name leads to
// now. The written file's identity.
Result<tools::user_file::FileId> write_text_in(const tools::user_file::OpenFolder& folder,
                                               const std::filesystem::path& name,
                                               std::string_view text);
// write_text_in in the folder where `path` lies now (links resolved once).
Result<void> write_text_atomic(const std::filesystem::path& path, std::string_view text);

// The folder of `file` (a path safe_resolve gave: beneath the canonical
// knowledge folder `root`), opened from the knowledge folder with no link
// followed at any step: a folder swapped for a link since it was resolved
// fails with "its folder was replaced by a link after it was checked".
Result<tools::user_file::OpenFolder> open_note_folder(const std::filesystem::path& root,
                                                      const std::filesystem::path& file);

// A folder or file name as text: invalid UTF-8 becomes U+FFFD.
std::string name_text(const std::filesystem::path& name);

}  // namespace zarn::knowledge
