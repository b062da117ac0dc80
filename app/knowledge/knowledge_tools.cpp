/*
 * Implements the search, read and write tools over one knowledge folder. Paths are resolved and
 * then checked to lie inside that folder before a file is used, and text taken from notes is
 * masked before it is returned. A write runs its checks, saves a copy of the old note, confirms
 * that folder and note are still the ones it looked at, and only then replaces the note and
 * records the change. That order matters: the copy has to exist before the old text goes, and it
 * is discarded when the write fails.
 */
#include "app/knowledge/knowledge_tools.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/change_safety/fixed_entry.hpp"
#include "app/change_safety/pre_write.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/tools/tool_paths.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::knowledge {
namespace {
namespace fs = std::filesystem;
namespace text_norm = tools::text_norm;
using json::Value;

// Together the two limits cap a content reply at 15 * 3 = 45 snippets.
constexpr std::size_t kMaxContentResults = 15;
constexpr std::size_t kMaxSnippetsPerFile = 3;

// The pointer leads into `input` and is good only as long as that value lives. Null stands for a
// non-object input, an absent key and a value of another type alike, so callers treat a wrong type
// as a missing field.
const std::string* string_input(const Value& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// An absent key gives no value, which lets each caller apply its own default.
std::optional<std::uint64_t> number_input(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  return json::as_u64(*it);
}

std::string masked(std::string_view text) { return tools::redact::redact_secrets(text); }

Value str(std::string_view description) {
  return Value{{"type", "string"}, {"description", description}};
}

// The test comes before the addition because unsigned sums wrap: a huge context or limit would
// otherwise turn into a small end position. The callers cut the result to the number of lines.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A file's text when it is readable and does not lead out of the folder.
std::optional<std::string> read_inside(const fs::path& root, const fs::path& file) {
  // The reason for a failure is dropped here, so callers can only treat the file as empty or skip
  // it.
  auto text = read_text_in(root, file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// `rel` is the name that is matched and shown, `file` the path that is opened.
struct Candidate {
  std::string rel;
  fs::path file;
};

// Directory iteration has no defined order, so the names are sorted to keep output and grouping
// stable. A folder that cannot be opened gives an empty list, and an error part way keeps the
// entries read so far.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

// An empty prefix must add no slash, or names at the top would start with "/".
std::string join_rel(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Files directly in `base` and one folder below it.
std::vector<Candidate> collect_files_under(const fs::path& root, const fs::path& base,
                                           const std::string& prefix) {
  std::vector<Candidate> out;
  for (const auto& entry : sorted_entries(base)) {
    const std::string name = name_text(entry.path().filename());
    std::error_code ec;
    // is_directory follows links, so a linked folder arrives here too and needs the check below.
    if (fs::is_directory(entry.path(), ec)) {
      // A folder that is a link out of the knowledge base is not searched.
      if (!resolves_inside(root, entry.path())) continue;
      const std::string sub = join_rel(prefix, name);
      for (const auto& inner : sorted_entries(entry.path())) {
        const std::string inner_name = name_text(inner.path().filename());
        if (inner_name.ends_with(".md")) out.push_back({sub + "/" + inner_name, inner.path()});
      }
    } else if (name.ends_with(".md")) {
      out.push_back({join_rel(prefix, name), entry.path()});
    }
  }
  return out;
}

std::string last_part(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Finding nothing is a success, with an empty "results" array under the same key that a search
// with hits uses.
tools::ToolResult no_results(std::string output) {
  return tools::ToolResult{std::move(output), {}, Value{{"results", Value::array()}}};
}

}  // namespace

// Puts "source: local" at the head of an existing front matter block and drops the block's own
// source and type lines. "---\nsource: web\nname: a\n---\nHi" becomes "---\nsource: local\nname:
// a\n---\nHi". Text that does not open with "---", or whose block is not closed, comes back
// unchanged.
std::string mark_local(std::string_view content) {
  const std::string_view trimmed = text_norm::trim_start(content);
  const std::string_view lead = content.substr(0, content.size() - trimmed.size());
  if (!trimmed.starts_with("---")) return std::string(content);
  // The search starts behind the opening dashes and includes the line break, so dashes inside a
  // line do not end the block.
  const std::size_t close = trimmed.find("\n---", 3);
  if (close == std::string_view::npos) return std::string(content);
  const std::string_view block = trimmed.substr(3, close - 3);
  const std::string_view rest = trimmed.substr(close);
  std::string out(lead);
  out += "---\nsource: local";
  for (auto line : split_lines(block)) {
    const std::string key = text_norm::to_lower(text_norm::trim(line));
    // The key was trimmed and lowercased, so "  Type: x" is dropped as well.
    if (key.starts_with("source:") || key.starts_with("type:")) continue;
    // The block begins with the line break after the opening dashes, which yields an empty first
    // piece. Skipping it avoids a blank line under "source: local"; blank lines after a kept line
    // stay.
    if (key.empty() && out.ends_with("source: local")) continue;
    out += "\n";
    out += text_norm::trim_end(line);
  }
  // `rest` starts with the line break before the closing dashes, so no separator is added.
  out += rest;
  return out;
}

// ---- knowledge_search ----

std::string_view KnowledgeSearchTool::description() const {
  return "Search knowledge files by pattern. Use '*' to list all files. Matches file names and "
         "content.";
}

Value KnowledgeSearchTool::input_schema() const {
  Value mode =
      str("Output mode: 'files' lists matching file paths with titles (default), 'content' shows "
          "matching lines with context.");
  mode["enum"] = {"files", "content"};
  return Value{
      {"type", "object"},
      {"properties",
       {{"pattern",
         str("Search pattern. Matches against file names and content. Use '*' to list all "
             "files.")},
        {"path", str("Scope search to a subdirectory (e.g. 'playbooks/setup-openclaw'). "
                     "Defaults to all knowledge.")},
        {"output_mode", mode},
        {"context",
         {{"type", "number"},
          {"description",
           "Lines of context around each match (only for output_mode: 'content'). Default: "
           "1."}}}}},
      {"required", {"pattern"}}};
}

Result<tools::ToolResult> KnowledgeSearchTool::execute(const Value& input) const {
  const std::string* pattern = string_input(input, "pattern");
  if (!pattern) return fail("Missing 'pattern'");
  // The star is a wildcard only when it is the whole pattern; "a*" is looked for as literal text.
  const bool all = *pattern == "*";
  // Pattern, path and text are all lowercased before comparing, so matching ignores case as far as
  // to_lower does.
  const std::string needle = text_norm::to_lower(*pattern);

  fs::path base = root_;
  std::string prefix;
  if (const std::string* scope = string_input(input, "path")) {
    auto resolved = safe_resolve(root_, *scope);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!resolves_inside(root_, *resolved)) {
      return fail(fmt::format("Path traversal rejected: {}", *scope));
    }
    // A scope that is not a folder is answered as an empty result, while one that leads outside is
    // an error.
    std::error_code ec;
    if (!fs::is_directory(*resolved, ec)) {
      return no_results(masked(fmt::format("Directory not found: {}", *scope)));
    }
    base = *resolved;
    // The scope is put back in front of the names found, so a reported path is relative to the
    // knowledge folder and can be handed to knowledge_read.
    prefix = *scope;
  }
  const auto files = collect_files_under(root_, base, prefix);
  const std::string* mode = string_input(input, "output_mode");
  // A mode other than "content", or none, falls back to listing files.
  const bool content_mode = mode && *mode == "content";

  if (!content_mode) {
    Value results = Value::array();
    std::vector<std::string> lines;
    std::string group;
    for (const auto& f : files) {
      // An unreadable file counts as empty text, so it can still match by its path. Content mode
      // skips such a file instead.
      const std::string text = read_inside(root_, f.file).value_or("");
      const std::string title = extract_title(text, last_part(f.rel));
      if (!all && text_norm::to_lower(f.rel).find(needle) == std::string::npos &&
          text_norm::to_lower(text).find(needle) == std::string::npos) {
        continue;
      }
      // The group is the first part of the path; for a file at the top, where find returns npos,
      // it is the whole name. Sorted files keep a group together, so comparing with the previous
      // hit is enough to place headings.
      const std::string this_group = f.rel.substr(0, f.rel.find('/'));
      if (results.empty() || this_group != group)
        lines.push_back(fmt::format("\n### {}", this_group));
      group = this_group;
      lines.push_back(fmt::format("- {} (`{}`)", title, f.rel));
      results.push_back(Value{{"path", f.rel}, {"title", masked(title)}});
    }
    if (results.empty()) {
      return no_results(masked(all ? std::string("No knowledge files found.")
                                   : fmt::format("No knowledge files match '{}'.", needle)));
    }
    // The first line is a heading that starts with a line break, so none is needed after the
    // colon.
    std::string output = fmt::format("{} file(s):{}", results.size(), fmt::join(lines, "\n"));
    return tools::ToolResult{masked(output), {}, Value{{"results", std::move(results)}}};
  }

  const std::uint64_t context = number_input(input, "context").value_or(1);
  Value results = Value::array();
  std::vector<std::string> lines;
  if (!all) {
    for (const auto& f : files) {
      // Counts files with hits, not files read, so the search goes on past files that do not
      // match.
      if (results.size() >= kMaxContentResults) break;
      auto text = read_inside(root_, f.file);
      if (!text) continue;
      const auto file_lines = split_lines(*text);
      const std::uint64_t n = file_lines.size();
      std::vector<std::string> snippets;
      for (std::uint64_t i = 0; i < n && snippets.size() < kMaxSnippetsPerFile;) {
        if (text_norm::to_lower(file_lines[i]).find(needle) == std::string::npos) {
          ++i;
          continue;
        }
        const std::uint64_t from = i >= context ? i - context : 0;
        // `to` is exclusive and at least i + 1, because i is below n; that is what makes the loop
        // end even with context 0.
        const std::uint64_t to = std::min(saturating_add(saturating_add(i, context), 1), n);
        std::string snippet;
        for (std::uint64_t j = from; j < to; ++j) {
          if (j > from) snippet += "\n";
          snippet += file_lines[j];
        }
        snippets.push_back(std::move(snippet));
        i = to;
      }
      // Files without a hit leave before a title is worked out, and do not count towards the file
      // limit.
      if (snippets.empty()) continue;
      const std::string title = extract_title(*text, last_part(f.rel));
      lines.push_back(fmt::format("\n### {} (`{}`)", title, f.rel));
      Value masked_snippets = Value::array();
      for (const auto& s : snippets) {
        lines.push_back("  " + s);
        masked_snippets.push_back(masked(s));
      }
      results.push_back(Value{
          {"path", f.rel}, {"title", masked(title)}, {"snippets", std::move(masked_snippets)}});
    }
  }
  if (results.empty())
    return no_results(masked(fmt::format("No knowledge files match '{}'.", needle)));
  std::string output =
      fmt::format("Found {} matching file(s):\n{}", results.size(), fmt::join(lines, "\n"));
  return tools::ToolResult{masked(output), {}, Value{{"results", std::move(results)}}};
}

// ---- knowledge_read ----

std::string_view KnowledgeReadTool::description() const {
  return "Read the full content of a knowledge file by its relative path.";
}

Value KnowledgeReadTool::input_schema() const {
  return Value{{"type", "object"},
               {"properties",
                {{"path", str("Relative path, e.g. 'devices/hp-laserjet-pro-m404n.md' or "
                              "'playbooks/setup-openclaw/configure.md'.")},
                 {"offset",
                  {{"type", "number"},
                   {"description", "Line number to start reading from (0-based). Default: 0."}}},
                 {"limit",
                  {{"type", "number"},
                   {"description", "Maximum number of lines to return. Default: all."}}}}},
               {"required", {"path"}}};
}

Result<tools::ToolResult> KnowledgeReadTool::execute(const Value& input) const {
  const std::string* path = string_input(input, "path");
  if (!path) return fail("Missing 'path'");
  const std::uint64_t offset = number_input(input, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = number_input(input, "limit");
  auto file = safe_resolve(root_, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!resolves_inside(root_, *file))
    return fail(fmt::format("Path traversal rejected: {}", *path));
  auto text = read_text_in(root_, *file);
  if (!text) return fail(std::move(text.error()), fmt::format("File not found: {}", *path));
  std::string window;
  // Without a window the text is passed on whole, with no splitting and rejoining of lines.
  if (offset == 0 && !limit) {
    window = std::move(*text);
  } else {
    const auto lines = split_lines(*text);
    const std::uint64_t n = lines.size();
    // An offset beyond the end is cut to n and gives empty content, not an error. With 10 lines,
    // offset 8 and limit 5, start is 8 and end is min(13, 10) = 10, so two lines are returned.
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = limit ? std::min(saturating_add(start, *limit), n) : n;
    for (std::uint64_t i = start; i < end; ++i) {
      if (i > start) window += "\n";
      window += lines[i];
    }
  }
  // Masked once and used for both the visible text and the "content" field, so the two cannot
  // differ.
  std::string shown = masked(window);
  return tools::ToolResult{shown, {}, Value{{"path", *path}, {"content", shown}}};
}

// ---- write_knowledge ----

std::string_view WriteKnowledgeTool::description() const {
  return "Create or update a markdown knowledge file. Use to remember device details, resolved "
         "issues, user preferences, or system configuration. The file is stored in a category "
         "folder.";
}

Value WriteKnowledgeTool::input_schema() const {
  return Value{
      {"type", "object"},
      {"properties",
       {{"reason", str("One plain sentence for the approval dialog: what exactly will change and "
                       "why. Never a placeholder.")},
        {"category", str("Folder name: devices, issues, network, playbooks, preferences, "
                         "software, or a new category name.")},
        {"filename", str("Slug for the file (without .md). E.g. 'hp-laserjet-pro-m404n'.")},
        {"content", str("Full markdown content. Start with '# Title'.")}}},
      {"required", {"category", "filename", "content", "reason"}}};
}

// Works on the same slugs as note_rel, so the tier is decided for the file that the write would
// touch. Missing fields count as empty text here, since this method does not rely on check_input
// having run.
tools::SafetyTier WriteKnowledgeTool::safety_tier_for_input(const Value& input) const {
  const std::string* category = string_input(input, "category");
  const std::string* filename = string_input(input, "filename");
  const std::string cat = slugify(category ? *category : "");
  const std::string file = slugify(filename ? *filename : "");
  // Playbooks need approval even when the file is new.
  if (cat == "playbooks") return tools::SafetyTier::NeedsApproval;
  std::error_code ec;
  // Replacing an existing note needs approval; adding one in another category does not.
  if (fs::exists(root_ / cat / (file + ".md"), ec)) return tools::SafetyTier::NeedsApproval;
  return tools::SafetyTier::SafeAction;
}

namespace {

// The note's path inside the knowledge folder, from the input's category
// and file name.
std::string not_saved(const std::string& rel, std::string_view why) {
  return fmt::format("Not saved: could not keep a copy of {} first ({}).", rel, why);
}

std::string write_failed(const std::string& rel) { return fmt::format("Failed to write {}", rel); }

// Why the system would refuse to put the note at `file` (its folder may not
// exist yet), whoever asks.
std::optional<std::string> fixed_note(const fs::path& file) {
  using safety::fixed_entry::Fixed;
  std::optional<Fixed> fixed;
  // lstat describes the name itself and not what a link points to. Only when the note cannot be
  // examined is its folder looked at instead, and if that fails too, no reason is reported.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    fixed = safety::fixed_entry::why_fixed(file, st);
  } else if (::stat(file.parent_path().c_str(), &st) == 0) {
    // The new note is renamed into place from beside it, which a folder
    // marked either way refuses.
    if (auto flags = safety::fixed_entry::inode_flags(file.parent_path(), st)) {
      // A folder with both marks is reported as immutable.
      if ((*flags & FS_IMMUTABLE_FL) != 0)
        fixed = Fixed::FolderImmutable;
      else if ((*flags & FS_APPEND_FL) != 0)
        fixed = Fixed::FolderAppendOnly;
    }
  }
  if (!fixed) return std::nullopt;
  switch (*fixed) {
    case Fixed::Immutable:
    case Fixed::AppendOnly:
      return fmt::format(
          "the note is marked {}, so the system lets no one replace it until an administrator "
          "takes that mark off",
          *fixed == Fixed::Immutable ? "immutable" : "append-only");
    case Fixed::FolderImmutable:
    case Fixed::FolderAppendOnly:
      return fmt::format(
          "its folder is marked {}, so the system lets no one write a note there until an "
          "administrator takes that mark off",
          *fixed == Fixed::FolderImmutable ? "immutable" : "append-only");
    case Fixed::OthersInShared:
      return std::string(
          "the note belongs to another user and lies in a shared folder where only its owner may "
          "replace it");
  }
  return std::nullopt;
}

// Dereferences both fields without a test, so callers must first know that they are strings.
// check_input tests them before calling, and execute calls check_input first.
std::string note_rel(const Value& input) {
  return fmt::format("{}/{}.md", slugify(*string_input(input, "category")),
                     slugify(*string_input(input, "filename")));
}

}  // namespace

// An empty optional means that nothing stands in the way; a value is the finished answer to return
// instead of writing. The field tests must stay first, because the path is built from those
// fields.
std::optional<Result<tools::ToolResult>> WriteKnowledgeTool::check_input(const Value& input) const {
  using Answer = Result<tools::ToolResult>;
  if (!string_input(input, "category")) return Answer(fail("Missing 'category'"));
  if (!string_input(input, "filename")) return Answer(fail("Missing 'filename'"));
  if (!string_input(input, "content")) return Answer(fail("Missing 'content'"));
  const std::string rel = note_rel(input);
  auto file = look_up(root_, rel);
  if (!file) return Answer(std::unexpected(std::move(file.error())));
  // A note that is a link out of the folder would carry the write outside.
  if (!resolves_inside(root_, *file))
    return Answer(fail(fmt::format("Path traversal rejected: {}", rel)));
  if (auto kind = tool_paths::unwritable_kind(*file, tool_paths::Accepts::File))
    return Answer(
        fail(Error{fmt::format("not a regular file (it is {})", *kind)}, write_failed(rel)));
  if (auto limit = tool_paths::hard_limit(file->string()))
    return Answer(tools::ToolResult{*limit, {}, Value{{"error", *limit}}});
  // The old note is saved before it is replaced; a note too large to copy,
  // or one this process may not read, is answered now, not after a question.
  safety::quarantine::CopyLimits limits;
  // Uses the same free-space source as the room check further down, so both judge the disk alike.
  limits.free_space = copies_.free_space;
  if (auto why = safety::quarantine::copy_refusal_in(copies_.root(), file->string(), limits)) {
    // This refusal is an ordinary tool result with an "error" field, whereas the failed checks
    // around it mostly return through fail().
    const std::string refused = not_saved(rel, *why);
    return Answer(tools::ToolResult{refused, {}, Value{{"error", refused}}});
  }
  // What the system lets no one do, whatever the permission bits say: a
  // note marked immutable or append-only is not replaced, a folder so
  // marked takes no new name, and another user's note in a shared (sticky)
  // folder is replaced only by its owner.
  const fs::path folder = file->parent_path();
  // Asked apart from the access test below, because inode marks and sticky-folder ownership are
  // not part of a directory's plain permission bits.
  if (auto fixed = fixed_note(*file)) return Answer(fail(Error{*fixed}, write_failed(rel)));
  // A note is written beside itself and renamed into place, so its folder
  // must take a new name even when the note exists: a folder of mode 0555
  // would fail the write after the question.
  if (::access(folder.c_str(), F_OK) == 0 &&
      ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Answer(fail(Error{std::strerror(errno)}, write_failed(rel)));
  // The new text is written whole beside the old note before the old one
  // goes, so its disk needs room for all of it, and for the old note's copy
  // too when the saved copies live on the same disk.
  std::uint64_t needed = mark_local(*string_input(input, "content")).size();
  struct stat note {};
  // For a new note stat fails and `needed` stays at the size of the new text.
  if (::stat(file->c_str(), &note) == 0 && S_ISREG(note.st_mode)) {
    // Equal st_dev values mean one filesystem. On different ones the copy takes its room elsewhere
    // and must not be added here.
    struct stat copies {};
    if (::stat(safety::quarantine::existing_folder(copies_.root()).c_str(), &copies) == 0 &&
        copies.st_dev == note.st_dev)
      needed += safety::quarantine::copy_room(static_cast<std::uint64_t>(note.st_size));
  }
  if (auto full = safety::quarantine::room_refusal(folder, needed, copies_.free_space))
    return Answer(fail(Error{*full}, write_failed(rel)));
  return std::nullopt;
}

Result<tools::ToolResult> WriteKnowledgeTool::execute(const Value& input) const {
  // The checks run here even if they were made earlier, because files may have changed in between
  // and note_rel below depends on the fields being present.
  if (auto checked = check_input(input)) return std::move(*checked);
  const std::string* content = string_input(input, "content");
  const std::string rel = note_rel(input);
  auto file = safe_resolve(root_, rel);
  if (!file) return std::unexpected(std::move(file.error()));
  // Again, now that its folders exist: the folder may have changed since.
  if (!resolves_inside(root_, *file)) return fail(fmt::format("Path traversal rejected: {}", rel));
  const std::string text = mark_local(*content);

  // The note's folder, opened from the knowledge folder with no link
  // followed: the write goes through it, never by the folder's name again.
  auto folder = open_note_folder(root_, *file);
  if (!folder) return fail(std::move(folder.error()), write_failed(rel));
  // Kept to compare with a second opening of the folder after the copy has been taken.
  const auto folder_id = folder->id();

  // Has to come before the write, which replaces the only other instance of the old text. If the
  // copy fails, the note is left alone.
  auto saved = copies_.capture_in(copies_.root(), file->string());
  if (!saved) {
    const std::string refused = not_saved(rel, saved.error().context);
    return tools::ToolResult{refused, {}, Value{{"error", refused}}};
  }
  // No change is recorded for a write that does not happen, so its saved
  // copy must not stay behind either.
  auto without_change = [&saved, &rel](Error why) -> Result<tools::ToolResult> {
    // `discard` may be unset, so it is tested first. Its own result is ignored so that the caller
    // hears why the write stopped.
    if (saved->discard) (void)saved->discard();
    return fail(std::move(why), write_failed(rel));
  };
  // The copy was taken by the note's name: that name must still lead
  // through the folder that is open, to the note that was copied.
  auto again = open_note_folder(root_, *file);
  if (!again) return without_change(std::move(again.error()));
  if (again->id() != folder_id)
    return without_change(Error{"its folder was replaced after it was checked"});
  if (saved->source) {
    // Looks the name up through the open folder, so a folder swapped in under the same path cannot
    // answer. Flags of 0 follow a link in the last part, and the file reached must have the
    // identity recorded with the copy.
    struct stat now {};
    if (::fstatat(folder->fd(), file->filename().c_str(), &now, 0) != 0 ||
        tools::user_file::FileId::of(now) != *saved->source)
      return without_change(Error{"it was replaced after it was checked"});
  }
  // Only the bare file name is passed, relative to the open folder; success yields the identity of
  // the file written.
  auto written = write_text_in(*folder, file->filename(), text);
  if (!written) return without_change(std::move(written.error()));
  // The undo goes by the note's path: it must lead to the note written.
  struct stat now {};
  // Compares what the full path now reaches with the file just written. If they differ, the saved
  // copy's recovery is not offered, because it would act on some other file, and the guided one is
  // used instead.
  const bool still_there =
      ::stat(file->c_str(), &now) == 0 && tools::user_file::FileId::of(now) == *written;
  // "existed" comes from the copy, so it tells whether there was an old note to save.
  tools::ChangeRecord change{fmt::format("Saved knowledge file {}", rel),
                             tools::ChangeTarget{tools::ChangeTarget::File{file->string()}},
                             tools::ChangeAction::Written,
                             Value{{"existed", saved->copied}},
                             Value{{"path", rel}},
                             still_there ? saved->recovery() : tools::Recovery::guided()};
  tools::ToolResult result{fmt::format("Saved knowledge file: {}", rel), {}, Value{{"path", rel}}};
  // Attached only after a successful write, so each earlier return leaves without a change record.
  result.changes.push_back(std::move(change));
  return result;
}

}  // namespace zarn::knowledge
