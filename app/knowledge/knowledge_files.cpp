/*
 * Finds, reads, writes, lists and deletes the notes of a knowledge folder, holding relative paths
 * handed in from outside within it. Such a path goes through walk_rel, which checks it without
 * creating anything; look_up returns that answer, and safe_resolve also makes the missing folders.
 * For a write, the resolved path can go to open_note_folder and the open folder to write_text_in,
 * which works from the descriptor instead of the folder's name. Listing sorts each folder's
 * entries and builds a record from each note's text. No state is kept between calls, so the disk
 * is looked at afresh each time.
 */
#include "app/knowledge/knowledge_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "app/tools/folder_file.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::knowledge {
namespace fs = std::filesystem;
namespace text_norm = tools::text_norm;

namespace {

Error os_error(int err) { return Error{std::strerror(err)}; }

std::string too_large() {
  return fmt::format("larger than {} bytes, too large for a note", kMaxNoteBytes);
}

Error traversal(std::string_view rel) {
  return Error{fmt::format("Path traversal rejected: {}", rel)};
}

// Component-wise prefix test of two canonical paths.
bool inside(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so "/data/knowledge2" is not inside "/data/knowledge", as a
  // string prefix test would say. Equal paths count as inside. Links and ".." are not resolved
  // here, hence the need for canonical input.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Only the first character, which may be several bytes long, is mapped; the rest is copied as it
// stands. The mapping can lengthen the text: "ßeta" becomes "SSeta".
std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  auto [c, len] = text_norm::next_char(text, 0);
  (void)c;
  std::string first(text.substr(0, len));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  // Starting from the unchanged character means that a failure in ICU leaves the text as it was
  // instead of losing its first letter.
  std::string upper = first;
  if (U_SUCCESS(status)) {
    char buffer[64];
    int32_t n = ucasemap_utf8ToUpper(map.get(), buffer, sizeof buffer, first.data(),
                                     static_cast<int32_t>(first.size()), &status);
    if (U_SUCCESS(status)) upper.assign(buffer, static_cast<std::size_t>(n));
  }
  return upper + std::string(text.substr(len));
}

// ASCII is decided without ICU. Beyond it, number characters count as well as letters, so slugify
// keeps "½" and "東" but turns punctuation into a dash.
bool alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Entries of a folder sorted by their raw names; nothing when unreadable.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, bool& readable) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // This tells only whether the folder could be opened. A failure part-way through ends the loop
  // and keeps the entries gathered so far, with the flag still true.
  readable = !ec;
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // The order on disk is unspecified, so the names are sorted by their bytes, which puts "A.md"
  // before "a.md" whatever the locale.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return entries;
}

KnowledgeEntry make_entry(const fs::path& canon_root, const fs::path& file, std::string category,
                          std::string filename, std::string path) {
  // A note that is a link leading out of the folder is listed by name only:
  // its text is not the knowledge base's to show.
  std::string text;
  // A failed read, whether from size, bad UTF-8 or a refused link, is not passed on. The text
  // stays empty, so the title comes from the file name and there is no description or emoji.
  if (auto read = read_text_in(canon_root, file)) text = std::move(*read);
  KnowledgeEntry entry;
  entry.title = extract_title(text, filename);
  auto front = extract_frontmatter(text);
  // Outside "playbooks" a source given in the frontmatter is dropped. The category is compared
  // here, before it is moved into the entry below; after the move its value could not be relied
  // on.
  if (category == "playbooks") entry.source = front.source ? *front.source : "bundled";
  entry.description = std::move(front.description);
  entry.emoji = std::move(front.emoji);
  entry.category = std::move(category);
  entry.filename = std::move(filename);
  entry.path = std::move(path);
  return entry;
}

// Accepts one path component and nothing that could step elsewhere: "devices" passes, while "..",
// "devices/.." and an empty name do not. The zero byte is refused because system calls would end
// the name there.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

json::Ordered KnowledgeEntry::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["category"] = category;
  out["filename"] = filename;
  out["path"] = path;
  out["title"] = title;
  // The source key is present even without a value, as null, while an absent description or emoji
  // leaves its key out.
  out["source"] = source ? json::Ordered(*source) : json::Ordered(nullptr);
  if (description) out["description"] = *description;
  if (emoji) out["emoji"] = *emoji;
  return out;
}

std::string name_text(const fs::path& name) { return tools::text::from_utf8_lossy(name.native()); }

namespace {

// The whole of an open note, held to the note cap even while it grows.
Result<std::string> read_capped(const tools::user_file::UserFile& file) {
  const int fd = file.fd();
  // A file already over the cap is refused before a byte is read. The size was taken earlier, so
  // it cannot replace the check inside the loop.
  if (file.size_bytes() > kMaxNoteBytes) return fail(too_large());
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again instead of
      // failing the note.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same cap.
    if (out.size() > kMaxNoteBytes) return fail(too_large());
  }
  // UTF-8 is checked on the whole text, since a character may be split between two reads and each
  // half alone would look invalid.
  if (!tools::text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

// Opens the path as given and does not hold it to a folder; read_text_in is the one to use for
// notes found in the knowledge folder.
Result<std::string> read_text(const fs::path& path) {
  auto file = tools::user_file::open_for_reading(path);
  if (!file) return fail(file.error().text());
  return read_capped(*file);
}

Result<std::string> read_text_in(const fs::path& folder, const fs::path& file) {
  fs::path base = folder;
  // The first attempt compares the paths as written, which is enough when both share the same
  // beginning, as in the listing. If the folder is spelled through a link but the file is
  // canonical, the result starts with ".." or is empty, and the folder is resolved for a second
  // try.
  fs::path rel = file.lexically_relative(base);
  auto outside = [](const fs::path& r) { return r.empty() || *r.begin() == ".."; };
  if (outside(rel)) {
    std::error_code ec;
    base = fs::canonical(folder, ec);
    if (ec) return fail(Error{ec.message()}, fmt::format("Cannot resolve: {}", folder.string()));
    rel = file.lexically_relative(base);
    if (outside(rel)) return std::unexpected(traversal(file.string()));
  }
  auto opened = tools::user_file::open_inside(base, rel);
  if (!opened) {
    const int err = opened.error().error_number;
    // These two errors are reported as a path traversal, with the path relative to the folder;
    // other failures keep their own text.
    if (err == EXDEV || err == ELOOP) return std::unexpected(traversal(rel.string()));
    return fail(opened.error().text());
  }
  // Every note is read back to the model: one with another name elsewhere
  // may be a credential store planted here as a hard link.
  if (auto refused = folder_file::other_names(opened->status())) return fail(std::move(*refused));
  return read_capped(*opened);
}

Result<tools::user_file::FileId> write_text_in(const tools::user_file::OpenFolder& folder,
                                               const fs::path& name, std::string_view text) {
  // The temporary file is made in the open folder with no link followed,
  // and the rename there replaces the name itself, never a file a link
  // there leads to; nothing goes by the folder's name, which may change.
  const int dir = folder.fd();
  mode_t mode = 0644;
  struct stat st {};
  // The name itself is examined, not what a link there points to. A link therefore gives the new
  // file 0644 and not its target's mode. The mask drops the file type bits and keeps the
  // permission bits.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  // A fixed short name, whatever the note's length: a name of 255 bytes must
  // not make the temporary one too long. The dot and the missing ".md" keep
  // it out of every listing.
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string tmp;
  std::optional<tools::user_file::UserFile> file;
  // A name already taken leads to another random one, up to sixteen times. Other errors end the
  // call at once, because a new name would not cure them.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    std::string candidate = ".zarn-write-";
    for (int i = 0; i < 6; ++i) candidate += kLetters[random() % kLetters.size()];
    tmp = candidate;
    auto made = tools::user_file::create_in(folder, tmp, O_WRONLY, 0600);
    if (made) {
      file.emplace(std::move(*made));
    } else if (made.error().error_number != EEXIST) {
      if (made.error().error_number != 0)
        return std::unexpected(os_error(made.error().error_number));
      return std::unexpected(Error{made.error().text()});
    }
  }
  if (!file) return std::unexpected(os_error(EEXIST));
  // Removes the temporary file unless the rename took it.
  struct Cleanup {
    int dir;
    const std::string* name;
    ~Cleanup() {
      if (name) ::unlinkat(dir, name->c_str(), 0);
    }
  } cleanup{dir, &tmp};
  const int fd = file->fd();
  // The identity is taken from the temporary file. A rename changes the name and not the file, so
  // it still holds for the finished note.
  const auto written = tools::user_file::FileId::of(file->status());
  // The file was created with 0600 and gets its final mode here, before any text is in it. Unlike
  // a mode given at creation, fchmod is not reduced by the process's umask.
  if (::fchmod(fd, mode) != 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next turn offers the
  // remaining 5904 from offset 4096. Empty text skips the loop and gives an empty note.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the note's name on a
  // file whose contents were not stored.
  if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
  // Closing by hand lets an error reported at this point stop the rename, so the old note stays in
  // place.
  if (::close(file->release()) != 0) return std::unexpected(os_error(errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return std::unexpected(os_error(errno));
  // The temporary name no longer exists after the rename, so the cleanup is disarmed.
  cleanup.name = nullptr;
  return written;
}

Result<void> write_text_atomic(const fs::path& path, std::string_view text) {
  // The folder where it really lies, opened once with no link followed
  // after that (a folder of the kernel's own takes no note).
  std::error_code ec;
  // The folder must already exist, as nothing here creates it. Only the parent is resolved: a link
  // at the file's own name is replaced, not followed.
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return std::unexpected(Error{ec.message()});
  auto opened = tools::user_file::open_folder_beneath("/", folder.relative_path());
  if (!opened) {
    // An error number of zero means there is no system error to describe, so the error's own text
    // is used instead.
    if (opened.error().error_number != 0)
      return std::unexpected(os_error(opened.error().error_number));
    return std::unexpected(Error{opened.error().text()});
  }
  auto written = write_text_in(*opened, path.filename(), text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<tools::user_file::OpenFolder> open_note_folder(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) return fail(fmt::format("Knowledge dir not found: {}", root.string()));
  // The comparison is on names alone, which is why `file` must be spelled from the canonical root.
  // A note directly in the root gives ".", which passes; ".." or an empty result is refused.
  const fs::path inside_root = file.parent_path().lexically_relative(canon_root);
  if (inside_root.empty() || *inside_root.begin() == "..")
    return std::unexpected(traversal(file.string()));
  auto opened = tools::user_file::open_folder_beneath(canon_root, inside_root);
  if (!opened) {
    const int err = opened.error().error_number;
    if (err == ELOOP || err == EXDEV)
      return fail("its folder was replaced by a link after it was checked");
    if (err != 0) return std::unexpected(os_error(err));
    return std::unexpected(Error{opened.error().text()});
  }
  return std::move(*opened);
}

Result<fs::path> init_knowledge_dir(const fs::path& data_root) {
  const fs::path root = data_root / "knowledge";
  for (auto category : kCategories) {
    std::error_code ec;
    fs::create_directories(root / category, ec);
    // A plain file in the category's place must fail too, and this check does not leave that to
    // create_directories. Folders that exist are no error, so the call can be repeated at each
    // start.
    if (!ec && !fs::is_directory(root / category))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      return fail(Error{ec.message()}, fmt::format("Failed to create knowledge/{}", category));
    }
  }
  return root;
}

bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto canon_root = fs::canonical(root, ec);
  // An unresolved path counts as inside, so a caller that needs the path to exist must test that
  // separately.
  if (ec) return true;
  auto canon = fs::canonical(path, ec);
  if (ec) return true;
  return inside(canon, canon_root);
}

namespace {

// Where `rel` leads inside the knowledge folder, walked as the system will
// walk it but without creating anything.
struct Walked {
  fs::path canon_root;
  fs::path parent;  // the folder the file goes in; it may not exist yet
  std::string name;
};

Result<Walked> walk_rel(const fs::path& root, std::string_view rel) {
  std::error_code ec;
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) return fail(fmt::format("Knowledge dir not found: {}", root.string()));
  // A zero byte would cut the path short in a system call, so the path checked here and the one
  // used there would differ.
  if (rel.starts_with('/') || rel.find('\0') != std::string_view::npos) {
    return std::unexpected(traversal(rel));
  }
  std::vector<std::string_view> parts;
  // Splits at slashes and drops empty and "." parts: "a//./b" gives "a" and "b". A trailing slash
  // vanishes the same way, so "devices/x.md/" names "x.md".
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  // Nothing named: the "file" would be the knowledge folder itself, whose
  // folder lies outside.
  if (parts.empty()) return std::unexpected(traversal(rel));

  // A ".." may not climb above the folder, and an existing folder (or link
  // to one) must resolve inside it.
  fs::path current = canon_root;
  // The last part is the file name and is not walked. For "devices/../issues/x.md", current goes
  // from the root to "devices", back to the root, then to "issues", and "x.md" is left as the
  // name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const fs::path part{std::string(parts[i])};
    if (parts[i] == "..") {
      if (current == canon_root) return std::unexpected(traversal(rel));
      current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    // The link itself is examined, so a dangling link counts as existing. Its canonical form then
    // cannot be found and the path is refused, instead of being taken for a folder yet to be made.
    auto status = fs::symlink_status(next, ec);
    if (!ec && fs::exists(status)) {
      auto canon = fs::canonical(next, ec);
      if (ec || !inside(canon, canon_root)) return std::unexpected(traversal(rel));
      // A file cannot be walked through, not even by a ".." after it.
      if (!fs::is_directory(canon, ec))
        return fail(fmt::format("Failed to create parent: {}", next.string()));
      // Going on from the real location makes a later ".." mean the parent of the link's target,
      // as it does for the system.
      current = std::move(canon);
    } else {
      // A missing folder is only noted by name, and a later ".." simply takes that name off again.
      current = std::move(next);
    }
  }

  if (parts.back() == "..") return fail("Missing filename");
  return Walked{canon_root, std::move(current), std::string(parts.back())};
}

}  // namespace

Result<fs::path> safe_resolve(const fs::path& root, std::string_view rel) {
  auto walked = walk_rel(root, rel);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Only the folders the walk ends in are made: "newdir/../devices/x.md"
  // makes no "newdir".
  const fs::path& parent = walked->parent;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("Failed to create parent: {}", parent.string()));
  // The disk may have changed since the walk, so the folder is resolved and tested again once it
  // exists. The name is then added unresolved, which lets a deletion act on a link itself.
  auto canon_parent = fs::canonical(parent, ec);
  if (ec) return fail(fmt::format("Cannot resolve: {}", parent.string()));
  if (!inside(canon_parent, walked->canon_root)) return std::unexpected(traversal(rel));
  return canon_parent / walked->name;
}

Result<fs::path> look_up(const fs::path& root, std::string_view rel) {
  auto walked = walk_rel(root, rel);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return walked->parent / walked->name;
}

std::string extract_title(std::string_view text, std::string_view file_name) {
  for (auto line : split_lines(text)) {
    auto trimmed = text_norm::trim(line);
    // Trimming comes first, so an indented heading counts, while "# " shrinks to "#" and is passed
    // over. "## Router" fails because its second character is not a space.
    if (trimmed.starts_with("# ")) {
      auto rest = text_norm::trim(trimmed.substr(2));
      if (!rest.empty()) return std::string(rest);
    }
  }
  std::string_view stem = file_name;
  while (stem.ends_with(".md")) stem.remove_suffix(3);
  if (stem.empty()) return "Untitled";
  std::string spaced(stem);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return upper_first(spaced);
}

Frontmatter extract_frontmatter(std::string_view text) {
  Frontmatter out;
  auto body = text_norm::trim_start(text);
  if (!body.starts_with("---")) return out;
  auto rest = body.substr(3);
  // The first line that begins with "---" closes the block, even with more text after it. Without
  // one there is no frontmatter at all, and nothing is taken from the text.
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return out;
  std::optional<std::string> source;
  std::optional<std::string> type;
  for (auto raw : split_lines(rest.substr(0, close))) {
    auto line = text_norm::trim(raw);
    // Returns true when the key matches, even if the value is empty, but then leaves the slot
    // alone. A later "description:" thus does not erase an earlier value, while a later non-empty
    // one replaces it.
    auto take = [&](std::string_view key, std::optional<std::string>& slot) {
      if (!line.starts_with(key)) return false;
      auto value = text_norm::trim(line.substr(key.size()));
      if (!value.empty()) slot = std::string(value);
      return true;
    };
    if (take("source:", source) || take("type:", type) || take("description:", out.description) ||
        take("emoji:", out.emoji)) {
      continue;
    }
  }
  // Both keys are collected before choosing, so source wins wherever it stands. Its value is not
  // mapped: "source: system" stays "system", while "type: system" becomes "bundled".
  if (source) {
    out.source = std::move(source);
  } else if (type) {
    if (*type == "system")
      out.source = "bundled";
    else if (*type == "user")
      out.source = "local";
    else
      out.source = std::move(type);
  }
  return out;
}

// A separator only sets a flag, and the dash is written when the next kept character arrives. In "
// Wi-Fi: drops!  " the leading spaces add nothing because out is still empty, ": " gives one dash,
// and the trailing "!  " is never followed up, leaving "wi-fi-drops".
std::string slugify(std::string_view text) {
  const std::string lower = text_norm::to_lower(text);
  std::string out;
  bool dash = false;
  for (std::size_t i = 0; i < lower.size();) {
    auto [c, n] = text_norm::next_char(lower, i);
    if (alphanumeric(c)) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.append(lower, i, n);
    } else {
      dash = true;
    }
    i += n;
  }
  if (out.empty()) return "untitled";
  return out;
}

Result<std::vector<KnowledgeEntry>> list_knowledge_tree(
    const fs::path& root, const std::optional<std::string>& category) {
  std::vector<KnowledgeEntry> out;
  std::error_code ec;
  const fs::path canon_root = fs::canonical(root, ec);
  // A root that cannot be resolved gives an empty list, not an error, and so does an unknown
  // category below.
  if (ec) return out;
  std::vector<fs::path> folders;
  if (category) {
    // Only a plain folder name inside the knowledge folder names a category.
    if (!plain_name(*category)) return out;
    fs::path folder = canon_root / *category;
    // The folder test comes first because resolves_inside also answers true for a path it cannot
    // resolve.
    if (!fs::is_directory(folder, ec) || !resolves_inside(canon_root, folder)) return out;
    folders.push_back(folder);
  } else {
    bool readable = false;
    for (const auto& entry : sorted_entries(canon_root, readable)) {
      // The status is that of the entry itself, so a link to a folder is not taken as a category
      // here, even when it leads inside.
      auto status = entry.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(status)) folders.push_back(entry.path());
    }
  }
  for (const auto& folder : folders) {
    const std::string cat = name_text(folder.filename());
    bool readable = false;
    for (const auto& entry : sorted_entries(folder, readable)) {
      auto status = entry.symlink_status(ec);
      if (ec) continue;
      const std::string name = name_text(entry.path().filename());
      // The listing goes one folder deep below a category: "playbooks/setup/playbook.md" is found,
      // while the folder "y" in "playbooks/x/y/z.md" is not entered.
      if (fs::is_directory(status)) {
        bool sub_readable = false;
        auto files = sorted_entries(entry.path(), sub_readable);
        for (const auto& file : files) {
          const std::string file_name = name_text(file.path().filename());
          if (!file_name.ends_with(".md")) continue;
          out.push_back(make_entry(canon_root, file.path(), cat, file_name,
                                   fmt::format("{}/{}/{}", cat, name, file_name)));
        }
      } else if (name.ends_with(".md")) {
        out.push_back(
            make_entry(canon_root, entry.path(), cat, name, fmt::format("{}/{}", cat, name)));
      }
    }
  }
  return out;
}

Result<void> delete_knowledge_file(const fs::path& root, std::string_view rel) {
  auto path = safe_resolve(root, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return fail(fmt::format("File not found: {}", rel));
  // unlink, not remove: a folder must fail here, and a link goes, not its target.
  if (::unlink(path->c_str()) != 0) {
    return fail(os_error(errno), fmt::format("Failed to delete: {}", rel));
  }
  return {};
}

}  // namespace zarn::knowledge
