/*
 * Keeps files and folders in entry folders under a root so that a later call can put them back.
 * Taking in refuses bad paths first, makes an entry folder, moves the item there and writes
 * meta.json last; restoring reads that metadata and compares its path with the caller's before it
 * changes anything. A move is a rename that does not replace, with a tree copy and removal of the
 * source as the fallback. The process-wide root sits in one set-once cell, while the entry
 * operations take their root as a parameter. Export and import carry a single-file entry as bytes,
 * and prune deletes by age and total size.
 */
#include "app/change_safety/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "app/change_safety/message.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::safety::quarantine {
namespace fs = std::filesystem;
using message::refuse;
using message::refuse_with;

namespace {

// Being local to the function, the cell is built on the first call, so its use does not depend on
// the order in which globals are initialised.
SetOnce<fs::path>& root_cell() {
  static SetOnce<fs::path> cell;
  return cell;
}

// Takes the errno value as an argument, so it is captured before the formatting below can change
// errno.
Error os_error(std::string_view what, const fs::path& path, int err) {
  return Error{
      fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(err), err)};
}

Error os_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return Error{
      fmt::format("{} {}: {} (os error {})", what, path.string(), ec.message(), ec.value())};
}

// Uses lstat, so a dangling link counts as something present; stat would report its missing target
// instead.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Removes whatever is at `p`, a folder with its tree; a final link is removed
// itself, never followed.
std::error_code remove_any(const fs::path& p) {
  std::error_code ec;
  struct stat st {};
  // A path that is not there comes back as an error, whereas fs::remove would report no error for
  // it.
  if (::lstat(p.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  // The type comes from lstat, so a link to a folder takes the fs::remove branch and the folder it
  // points to keeps its contents.
  if (S_ISDIR(st.st_mode))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  return ec;
}

std::string lossy(const fs::path& p) { return tools::text::from_utf8_lossy(p.native()); }

// The path checks every entry point shares: absolute first, then protected.
Result<void> check_target(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(refuse_with("path_not_absolute", "path", path));
  if (tools::text::is_valid_utf8(path.native())) {
    if (auto label = tools::sensitive::protected_change_target(path.native()))
      return std::unexpected(refuse_with("protected_path", "label", *label));
  }
  return {};
}

// A single mkdir without parents: an existing folder fails with EEXIST, so success means this call
// made the folder.
Result<void> mkdir_private(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return std::unexpected(os_error("create", p, errno));
  return {};
}

// Splits by text alone, without looking at the disk: "/a//./b/" gives "/", "a", "b". A relative
// path gets no leading "/" and so cannot equal an absolute one. Links and ".." are not resolved;
// ".." stays as a component.
std::vector<std::string> components_of(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    // Steps past the separator. After the last part j equals s.size(), so i becomes one more than
    // that and the loop ends.
    i = j + 1;
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  // For an empty file this insertion sets failbit on `buf`, which is why the check below asks
  // `in.bad()`: an empty file comes back as an empty string, not as nullopt.
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

Result<void> write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(os_error("write", p, errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show up here first. The stream has to
  // be tested after this, not just after write.
  out.close();
  if (!out) return std::unexpected(os_error("write", p, errno));
  return {};
}

// Copies `from` to `to`; `created` tells whether `to` itself was made here,
// so a caller cleaning up after a failure never removes what it did not make.
Result<void> copy_tree(const fs::path& from, const fs::path& to, bool& created) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0)
    return fail(os_error("stat", from, errno), fmt::format("Cannot read {}", from.string()));
  if (S_ISDIR(st.st_mode)) {
    // Made with wide permissions, less the umask, so that children can be created inside; the
    // source's own bits follow once the folder is filled. A source with mode 0555 would otherwise
    // block its own copy.
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(os_error("create", to, errno));
    created = true;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(os_error("list", from, ec));
    // When increment fails, the iterator becomes the end iterator and the loop stops as if
    // finished. The check of `ec` after the loop tells a broken listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      bool inner = false;
      // `inner` is dropped on purpose: a failure deep in the tree is cleaned up by removing the
      // topmost `to`, and that one is covered by the caller's flag.
      if (auto r = copy_tree(it->path(), to / it->path().filename(), inner); !r) return r;
    }
    if (ec) return std::unexpected(os_error("list", from, ec));
    (void)::chmod(to.c_str(), st.st_mode & 07777);
    return {};
  }
  // The link's target text is copied as it stands, so a relative target is now read from the new
  // place.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return std::unexpected(os_error("read link", from, ec));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return std::unexpected(os_error("link", to, errno));
    created = true;
    return {};
  }
  // Pipes, sockets and devices fail the whole copy instead of being skipped, so that move_path
  // does not go on to remove a source that was copied in part.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(os_error("copy", from, std::make_error_code(std::errc::not_supported)));
  // The exclusive create tells a file we made from one that appeared.
  // Opened as a user's file: a name swapped for a pipe since the look above
  // must not hang the copy.
  auto source = tools::user_file::open_for_reading(from);
  if (!source)
    return std::unexpected(os_error(
        "copy", from, source.error().error_number != 0 ? source.error().error_number : ENOTSUP));
  const int in = source->fd();
  // The umask may strip bits from this mode, so the chmod after the loop sets them again.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return std::unexpected(os_error("copy", to, errno));
  created = true;
  std::vector<char> buf(1 << 16);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 65536 were read and 4096 written, the next turn
    // writes the remaining 61440 from offset 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        // Leaves the inner loop alone; the test of `err` after it ends the outer one.
        break;
      }
      done += w;
    }
    if (err != 0) break;
  }
  // close can report a write error that was held back until now. An earlier error takes
  // precedence, since it is the cause.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(os_error("copy", from, err));
  (void)::chmod(to.c_str(), st.st_mode & 07777);
  return {};
}

// rename(2) that never replaces: an existing target fails with EEXIST. A
// file system without the flag gets a look first and a plain rename.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call is not supported. Other errors, EXDEV among them, go
  // back with errno untouched, because move_path reads it to choose between refusing and copying.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::lstat(to, &st) == 0) {
    // lstat succeeded and set no error, so errno is filled in by hand to look like the refusal of
    // renameat2.
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

// These words are stored in meta.json and matched exactly by from_json_text; changing one makes
// existing entries unreadable.
std::string_view to_string(QuarantineMode mode) {
  return mode == QuarantineMode::Moved ? "moved" : "copied";
}

std::string QuarantineEntry::to_json_text() const {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["original_path"] = original_path;
  out["size_bytes"] = size_bytes;
  out["is_dir"] = is_dir;
  out["created_at"] = created_at;
  out["mode"] = std::string(to_string(mode));
  // With `replace`, a string that is not valid UTF-8 is written with replacement characters; the
  // default handler would throw.
  return out.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<QuarantineEntry> QuarantineEntry::from_json_text(std::string_view text) {
  auto v = json::parse(text, json::Duplicates::LastWins);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("quarantine metadata is not an object");
  QuarantineEntry e;
  auto id = json::required_string(*v, "id");
  auto original = json::required_string(*v, "original_path");
  auto size = json::required_u64(*v, "size_bytes");
  auto is_dir = json::required_bool(*v, "is_dir");
  auto created = json::required_string(*v, "created_at");
  auto mode = json::required_string(*v, "mode");
  // Holds null for a field that was read and a pointer to its error otherwise, so the first bad
  // field in key order is the one reported. The dereferences further down rely on this loop having
  // passed.
  for (const Error* err : {id ? nullptr : &id.error(), original ? nullptr : &original.error(),
                           size ? nullptr : &size.error(), is_dir ? nullptr : &is_dir.error(),
                           created ? nullptr : &created.error(), mode ? nullptr : &mode.error()})
    if (err) return std::unexpected(*err);
  // There is no default for an unknown word: the entry is rejected, and read_meta then reports it
  // as damaged.
  if (*mode == "moved")
    e.mode = QuarantineMode::Moved;
  else if (*mode == "copied")
    e.mode = QuarantineMode::Copied;
  else
    return fail(fmt::format("unknown quarantine mode `{}`", *mode));
  e.id = *id;
  e.original_path = *original;
  e.size_bytes = *size;
  e.is_dir = *is_dir;
  e.created_at = *created;
  return e;
}

void init(fs::path root) { root_cell().set(std::move(root)); }

fs::path root() {
  // Before init the fallback is worked out on each call and is not stored in the cell, so a later
  // init still takes effect.
  if (const auto* r = root_cell().get()) return *r;
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "zarn-quarantine";
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components_of(a) == components_of(b);
}

Result<void> ensure_root(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) return {};
  // Created one level at a time so every folder we make is private.
  fs::path built;
  // For "/a/q" the parts are "/", "a" and "q", so `built` runs through "/", "/a" and "/a/q".
  // Folders that exist already keep their permissions.
  for (const auto& part : root) {
    built /= part;
    if (::stat(built.c_str(), &st) == 0) continue;
    // EEXIST is accepted because another process may make the same folder between the stat and
    // this call.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error("create", built, errno),
                  fmt::format("Failed to create quarantine at {}", root.string()));
  }
  return {};
}

// The id becomes a folder name under the root. Separators and ".." are refused before the UUID
// parser is asked, so the joined path stays directly below the root whatever spellings that parser
// accepts.
Result<void> parse_id(std::string_view id) {
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || !uuid::parse(id))
    return std::unexpected(refuse("invalid_quarantine_id"));
  return {};
}

// Joins the id in the spelling given, including letter case, and does not check that the folder
// exists.
Result<fs::path> entry_dir(const fs::path& root, std::string_view id) {
  if (auto ok = parse_id(id); !ok) return std::unexpected(ok.error());
  return root / std::string(id);
}

Result<fs::path> item_path(const fs::path& root, std::string_view id) {
  auto dir = entry_dir(root, id);
  if (!dir) return dir;
  return *dir / "item";
}

Result<std::pair<QuarantineEntry, fs::path>> new_entry(const fs::path& root,
                                                       const fs::path& original,
                                                       QuarantineMode mode) {
  // The path and its presence are checked before ensure_root, so a refused call leaves no folder
  // behind, not even the root.
  if (auto ok = check_target(original); !ok) return std::unexpected(ok.error());
  struct stat st {};
  // stat follows a final link, so a dangling link is refused here as not existing.
  if (::stat(original.c_str(), &st) != 0)
    return fail(os_error("stat", original, errno),
                fmt::format("{} does not exist.", original.string()));
  if (auto ok = ensure_root(root); !ok) return std::unexpected(ok.error());
  QuarantineEntry entry;
  entry.id = uuid::new_v4();
  fs::path folder = root / entry.id;
  if (auto ok = mkdir_private(folder); !ok) return std::unexpected(ok.error());
  entry.original_path = lossy(original);
  // Measured now, while the item is still at its original place; a caller that moves it does so
  // after this returns.
  entry.size_bytes = path_size(original);
  entry.created_at = rfc3339::now_text();
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.mode = mode;
  return std::pair{std::move(entry), std::move(folder)};
}

Result<QuarantineEntry> take_in(const fs::path& root, const fs::path& path) {
  return take_in(root, path, rename_no_replace);
}

Result<QuarantineEntry> take_in(const fs::path& root, const fs::path& path, const Renamer& rename) {
  auto made = new_entry(root, path, QuarantineMode::Moved);
  if (!made) return std::unexpected(made.error());
  auto& [entry, folder] = *made;
  const fs::path item = folder / "item";
  // The item goes first and the metadata second, and a failure of either ends in the rollback
  // below. Metadata on disk therefore means that the move had succeeded.
  Result<void> moved = move_path(path, item, rename);
  if (moved) moved = write_meta(folder, entry);
  if (moved) return entry;

  // Roll back without ever deleting the only complete copy: the entry folder
  // goes only once its item is back in place (or was never made).
  Error cause = moved.error();
  // The item is present when the move worked but the metadata did not, or when the copy was
  // complete and removing the source failed. When the copy itself failed, move_path has already
  // cleared what it made, and the empty folder can go.
  if (lexists(item)) {
    bool back = false;
    // Moves back only into an empty place. If anything is still at `path`, such as a source that
    // was removed in part, the saved item stays as the complete copy.
    if (!lexists(path)) back = move_path(item, path, rename).has_value();
    if (!back) {
      return fail(
          std::move(cause),
          fmt::format("Failed to move the item to quarantine (it is kept at {})", item.string()));
    }
  }
  (void)remove_any(folder);
  return fail(std::move(cause), "Failed to move the item to quarantine");
}

Result<void> restore_in(const fs::path& root, std::string_view id, const fs::path& original) {
  if (auto ok = check_target(original); !ok) return ok;
  auto entry = read_meta(root, id);
  if (!entry) return std::unexpected(entry.error());
  // The caller has to name the place the entry came from, so an id cannot be used to write its
  // item somewhere else.
  if (!same_components(entry->original_path, original))
    return std::unexpected(refuse("saved_copy_wrong_path"));
  if (lexists(original))
    return std::unexpected(refuse_with("destination_occupied", "path", original));
  // Joining the id directly is fine here because read_meta above has already passed it through
  // parse_id.
  const fs::path folder = root / std::string(id);
  const fs::path item = folder / "item";
  if (!lexists(item)) return std::unexpected(refuse("saved_copy_unavailable"));
  // Brings back parent folders deleted since the item was saved. The second test skips "/", which
  // is its own parent.
  if (original.has_parent_path() && original.parent_path() != original) {
    std::error_code ec;
    fs::create_directories(original.parent_path(), ec);
    if (ec) return std::unexpected(os_error("create", original.parent_path(), ec));
  }
  // The entry folder is removed after this succeeds, so a failed move leaves the entry there for
  // another try. The result of that removal is ignored because the item is already back.
  if (auto moved = move_path(item, original); !moved) return moved;
  (void)remove_any(folder);
  return {};
}

namespace {

// Whether the open files `a` and `b` hold the same first `size` bytes.
Result<bool> same_head(int a, int b, std::uint64_t size, const fs::path& original) {
  std::vector<char> left(64 * 1024), right(64 * 1024);
  // pread takes its offset from `at` and leaves the file positions alone. With a size of 100000
  // the first turn asks for 65536 bytes and the second for the remaining 34464.
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), size - at));
    const ssize_t n = ::pread(a, left.data(), want, static_cast<off_t>(at));
    // Asks `b` for just as many bytes as `a` gave, so both buffers cover the same range. When the
    // first read failed or hit the end, `b` is not read and errno still belongs to `a`.
    const ssize_t m =
        n > 0 ? ::pread(b, right.data(), static_cast<std::size_t>(n), static_cast<off_t>(at)) : n;
    if (n < 0 || m < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", original, errno));
    }
    // A file that ends early, or a shorter read from `b`, counts as different. That costs no more
    // than the shortcut: the caller stages a full copy instead.
    if (n == 0 || m != n) return false;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A file a tool only added to the end of (a line appended) is put back by
// cutting it to the saved copy's length: that needs no room on its disk,
// which the addition may have filled, and keeps the file itself (its owner,
// its other names). Only when the open file is the one the tool left and
// starts with every byte of the saved copy; true when done, false when the
// copy must be staged instead (nothing was changed then).
Result<bool> cut_back_to_copy(const fs::path& item, const fs::path& original,
                              const tools::FileFingerprint& expected) {
  // O_NONBLOCK keeps the open from waiting if the name is a pipe, and O_NOFOLLOW refuses a link. A
  // failure here returns false, which sends the caller to the staged copy.
  const int saved = ::open(item.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (saved < 0) return false;
  // Closes its descriptor on whichever return is taken below.
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_saved{saved};
  // Reading serves the comparison and writing serves ftruncate. A file that cannot be opened for
  // writing falls back to the staged copy, which needs write access to the folder instead.
  const int fd = ::open(original.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  Close close_file{fd};
  struct stat copy {
  }, now{};
  if (::fstat(saved, &copy) != 0 || ::fstat(fd, &now) != 0) return false;
  // A file shorter than the saved copy cannot be cut to it. Equal lengths pass, and the truncation
  // then changes nothing.
  if (!S_ISREG(copy.st_mode) || !S_ISREG(now.st_mode) || now.st_size < copy.st_size) return false;
  // The file opened is the one the checks looked at by its name.
  const tools::FileFingerprint opened{static_cast<std::uint64_t>(now.st_size),
                                      now.st_mtim.tv_sec > 0 ? now.st_mtim.tv_sec : 0, false};
  // An error rather than false: false would let the caller replace a file that has changed since
  // it was checked.
  if (opened != expected) return std::unexpected(refuse("file_changed_overwrite"));
  auto same = same_head(saved, fd, static_cast<std::uint64_t>(copy.st_size), original);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return false;
  // With "KEY=1\n" saved and "KEY=1\nNEW=2\n" in the file, the first 6 bytes match and 12 bytes
  // are cut to 6.
  if (::ftruncate(fd, copy.st_size) != 0) {
    const int err = errno;
    return fail(
        fmt::format("Failed to restore the file: {} (os error {})", std::strerror(err), err));
  }
  if ((now.st_mode & 07777) != (copy.st_mode & 07777)) (void)::fchmod(fd, copy.st_mode & 07777);
  (void)::fsync(fd);
  return true;
}

}  // namespace

Result<void> restore_over_in(const fs::path& root, std::string_view id, const fs::path& original,
                             const tools::FileFingerprint& expected) {
  if (auto ok = check_target(original); !ok) return ok;
  auto entry = read_meta(root, id);
  if (!entry) return std::unexpected(entry.error());
  if (!same_components(entry->original_path, original))
    return std::unexpected(refuse("saved_copy_wrong_path"));
  if (entry->is_dir) return std::unexpected(refuse("only_files_in_place"));
  struct stat st {};
  // A link is refused because the rename at the end would replace the link itself and leave its
  // target as it is.
  if (::lstat(original.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return std::unexpected(refuse("file_changed_overwrite"));
  auto now = tools::FileFingerprint::of(original);
  if (!now || *now != expected) return std::unexpected(refuse("file_changed_overwrite"));
  const fs::path item = root / std::string(id) / "item";
  if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(refuse("saved_copy_unavailable"));
  if (!original.has_parent_path() || original.parent_path() == original)
    return fail("Invalid path.");
  // Three outcomes: an error stops the restore, true means the file is already back, and false
  // means nothing was changed and staging takes over.
  auto cut = cut_back_to_copy(item, original, expected);
  if (!cut) return std::unexpected(std::move(cut.error()));
  if (*cut) return {};
  // Staged in the same folder so that the rename stays within one file system and swaps the file
  // in one step; readers see the old or the new content, not a half-written one. The fresh UUID
  // keeps the name from meeting an existing file.
  const fs::path staging = original.parent_path() / (".zarn-restore-" + uuid::new_v4());
  if (auto copied = copy_recursive(item, staging); !copied) {
    (void)remove_any(staging);
    return fail(copied.error(), "Failed to stage the saved copy");
  }
  // A plain rename, because here replacing the target is the point, unlike in move_path.
  if (::rename(staging.c_str(), original.c_str()) != 0) {
    // Saved first, since the cleanup on the next line may overwrite errno.
    const int err = errno;
    (void)remove_any(staging);
    return fail(
        fmt::format("Failed to restore the file: {} (os error {})", std::strerror(err), err));
  }
  return {};
}

Result<void> move_path(const fs::path& from, const fs::path& to) {
  return move_path(from, to, rename_no_replace);
}

Result<void> move_path(const fs::path& from, const fs::path& to, const Renamer& rename) {
  // Failures other than an occupied target go on to the copy, not just EXDEV.
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  // Something took the place since the caller looked: a plain rename would
  // replace it and the copy below would remove it on failure, so stop here.
  if (errno == EEXIST || errno == ENOTEMPTY || lexists(to))
    return std::unexpected(refuse_with("destination_occupied", "path", to));
  bool created = false;
  if (auto copied = copy_tree(from, to, created); !copied) {
    // `created` stays false when the exclusive create found a file that had just appeared; that
    // file belongs to someone else and is left in place.
    if (created) (void)remove_any(to);
    return copied;
  }
  // The source goes after the copy is complete. If this fails midway, `to` still holds the whole
  // item and must not be cleaned up.
  if (auto ec = remove_any(from))
    return fail(os_error("remove", from, ec), fmt::format("Failed to remove {}", from.string()));
  return {};
}

// Drops the `created` flag, so a failure can leave a partial tree at `to`; restore_over_in removes
// its staging path itself.
Result<void> copy_recursive(const fs::path& from, const fs::path& to) {
  bool created = false;
  return copy_tree(from, to, created);
}

std::uint64_t path_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // For a link, st_size is the length of its target text, so the file it points to is not counted.
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  // Walks with its own stack, so a deep tree does not use up the call stack. Folders add nothing
  // themselves; unreadable folders and entries that vanish meanwhile are left out.
  std::vector<fs::path> stack{path};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat est {};
      if (::lstat(it->path().c_str(), &est) != 0) continue;
      if (S_ISDIR(est.st_mode))
        stack.push_back(it->path());
      else
        total += static_cast<std::uint64_t>(est.st_size);
    }
  }
  return total;
}

Result<QuarantineEntry> read_meta(const fs::path& root, std::string_view id) {
  auto dir = entry_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  auto text = read_file(*dir / "meta.json");
  // A missing or unreadable file reports "unavailable", while text that does not parse reports
  // "damaged" below.
  if (!text) return std::unexpected(refuse("saved_copy_unavailable"));
  auto entry = QuarantineEntry::from_json_text(*text);
  if (!entry) return std::unexpected(refuse("saved_copy_damaged"));
  return entry;
}

Result<void> write_meta(const fs::path& entry_folder, const QuarantineEntry& entry) {
  if (auto w = write_file(entry_folder / "meta.json", entry.to_json_text()); !w)
    return fail(w.error(), "Failed to write quarantine metadata");
  return {};
}

Result<ExportedEntry> export_entry(const fs::path& root, std::string_view id) {
  auto entry = read_meta(root, id);
  if (!entry) return std::unexpected(entry.error());
  if (entry->is_dir) return std::unexpected(refuse("only_files_in_place"));
  const fs::path folder = root / std::string(id);
  struct stat st {};
  // The size is checked before the item is read into memory. Exactly 4194304 bytes still pass; one
  // more is refused.
  if (::stat((folder / "item").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxExportBytes)
    return std::unexpected(refuse("saved_copy_unavailable"));
  auto bytes = read_file(folder / "item");
  // Returned as the bytes on disk rather than written out anew from `entry`, so import_entry can
  // store the same text.
  auto meta = read_file(folder / "meta.json");
  if (!bytes || !meta) return std::unexpected(refuse("saved_copy_unavailable"));
  return ExportedEntry{std::move(*meta), std::move(*bytes)};
}

Result<void> import_entry(const fs::path& root, std::string_view id, std::string_view meta_json,
                          std::string_view item_bytes, std::string_view original_path) {
  if (auto ok = parse_id(id); !ok) return ok;
  auto entry = QuarantineEntry::from_json_text(meta_json);
  if (!entry) return std::unexpected(refuse("saved_copy_damaged"));
  // The ids are compared as text, so the same UUID in another letter case is refused.
  if (entry->id != id || entry->is_dir) return std::unexpected(refuse("saved_copy_wrong_path"));
  if (!same_components(entry->original_path, std::string(original_path)))
    return std::unexpected(refuse("saved_copy_wrong_path"));
  if (item_bytes.size() > kMaxExportBytes) return std::unexpected(refuse("saved_copy_unavailable"));
  if (auto ok = ensure_root(root); !ok) return ok;
  const fs::path folder = root / std::string(id);
  // The exclusive mkdir keeps an existing entry from being overwritten: a second import of the
  // same id fails here.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(refuse("saved_copy_unavailable"));
  // The metadata is not written if the item fails. Either failure removes the whole folder, which
  // this call made.
  if (!write_file(folder / "item", item_bytes) || !write_file(folder / "meta.json", meta_json)) {
    (void)remove_any(folder);
    return std::unexpected(refuse("saved_copy_unavailable"));
  }
  return {};
}

PruneReport prune(const fs::path& root, std::chrono::nanoseconds max_age, std::uint64_t max_bytes) {
  // Taken once, so the ages are measured from one moment however long the listing and removals
  // take.
  const rfc3339::TimePoint start = rfc3339::now();
  struct Candidate {
    fs::path folder;
    rfc3339::TimePoint time;
    std::uint64_t size;
  };
  std::vector<Candidate> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The size covers the whole folder, meta.json included. The time starts as `start`, which
    // gives age zero if no better time is found.
    Candidate c{it->path(), start, path_size(it->path())};
    bool timed = false;
    if (auto text = read_file(it->path() / "meta.json")) {
      if (auto entry = QuarantineEntry::from_json_text(*text)) {
        if (auto t = rfc3339::parse(entry->created_at)) {
          c.time = *t;
          timed = true;
        }
      }
    }
    struct stat own {};
    // Without a readable created_at, the folder's own modification time stands in, so a damaged
    // entry can still age out.
    if (!timed && ::lstat(it->path().c_str(), &own) == 0) {
      c.time = rfc3339::TimePoint(std::chrono::seconds(own.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(own.st_mtim.tv_nsec));
    }
    entries.push_back(std::move(c));
  }
  // Oldest first, so the size limit takes the oldest entries; those with equal times keep their
  // listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  PruneReport report;
  for (const auto& e : entries) {
    const auto age = start - e.time;
    // Both limits are exclusive. With 3, 1 and 1 GiB, oldest first, and a limit of 2 GiB, the
    // total of 5 drops to 2 after the first removal and the other two stay.
    if (age > max_age || total > max_bytes) {
      std::error_code rm;
      fs::remove_all(e.folder, rm);
      // An entry that could not be removed completely stays in `total`, so the loop goes on to
      // newer ones to get under the limit.
      if (rm) continue;
      ++report.removed;
      report.bytes += e.size;
      total = total > e.size ? total - e.size : 0;
    }
  }
  return report;
}

}  // namespace zarn::safety::quarantine
