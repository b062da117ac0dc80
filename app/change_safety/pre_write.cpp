/*
 * Guards an overwrite by putting a copy of the old file into the quarantine and later turning that
 * copy into an undo. The refusal functions only look at the file by name and promise nothing,
 * because it can change before the write. capture_in therefore judges it again through one open
 * descriptor, and makes a quarantine entry only once the size and room checks have passed. The
 * path and entry it settles on are what recovery() later builds the undo from.
 */
#include "app/change_safety/pre_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/change_safety/fs_transfer.hpp"
#include "app/tools/tool_paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::safety::quarantine {
namespace fs = std::filesystem;

namespace {

// Absolute without touching the disk: "." and repeated separators dropped,
// links and ".." kept.
Result<fs::path> absolute_form(std::string_view text) {
  if (text.empty())
    return fail(Error{"cannot make an empty path absolute"}, fmt::format("Invalid path: {}", text));
  fs::path p(text);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return fail(Error{ec.message()}, fmt::format("Invalid path: {}", text));
    p = cwd / p;
  }
  // Rebuilding part by part turns "/a/./b//c/" into "/a/b/c"; the trailing slash shows up as an
  // empty part and is skipped. ".." stays because dropping "link/.." as text could name a
  // different folder from the one the system reaches through the link.
  fs::path out("/");
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Room on the quarantine's disk beside the copy, for its metadata.
constexpr std::uint64_t kMetaRoom = 64 * 1024;

// The refusal texts are built in shared helpers so that the early answer from copy_refusal and the
// later failure of capture_in read the same.
std::string too_large(std::uint64_t size, std::uint64_t max_bytes) {
  return fmt::format("the file is {} bytes, larger than the {} bytes Zarn keeps a copy of", size,
                     max_bytes);
}

std::string not_a_users_file(std::string_view view) {
  return fmt::format("it is in {}, not a file Zarn keeps a copy of", view);
}

std::string unreadable(int err) {
  return fmt::format("Zarn may not read the file ({}), so it cannot keep a copy of it",
                     std::strerror(err));
}

std::string no_room(std::uint64_t free, const fs::path& volume, std::uint64_t needed) {
  return fmt::format(
      "there is not enough free space for a copy of the file ({} bytes free on the disk of "
      "{}, {} needed)",
      free, volume.string(), needed);
}

// Copies what the descriptor `in` reads into a new file `to`, at most
// `limits.max_bytes`: one byte more means the file grew past the bound
// while it was copied, which fails the copy. The bytes copied.
Result<std::uint64_t> copy_bounded(int in, const fs::path& to, mode_t mode,
                                   const CopyLimits& limits) {
  // O_EXCL makes an existing file an error instead of overwriting it. Mode 0600 keeps the contents
  // private to the owner until the copy is finished and gets its real mode.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int open_error = errno;
    return fail(Error{fmt::format("copy to {}: {} (os error {})", to.string(),
                                  std::strerror(open_error), open_error)},
                "Failed to save a copy before changing the file");
  }
  std::vector<char> buf(64 * 1024);
  std::uint64_t copied = 0;
  int err = 0;
  bool grew = false;
  for (;;) {
    // `copied` never passes max_bytes, so at least one byte is asked for and a read of 0 really
    // means the end of the file. With a bound of 1048576 and as many bytes copied, `want` is 1:
    // getting that byte proves growth, and it is not written out.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), limits.max_bytes + 1 - copied));
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (copied + static_cast<std::uint64_t>(n) > limits.max_bytes) {
      grew = true;
      break;
    }
    // A write may take only part of the block, so the loop goes on from `done`. An interrupted
    // write leaves `err` at 0 and is tried again; another error ends the loop.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      done += w;
    }
    if (err != 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (limits.after_block) limits.after_block(copied);
  }
  // Setting the mode through the descriptor gives the exact bits, which the umask would trim if
  // they were passed to open.
  if (err == 0 && ::fchmod(out, mode) != 0) err = errno;
  // Closing can report a write error that came late, so it counts as a failed copy unless an
  // earlier error is already held.
  if (::close(out) != 0 && err == 0) err = errno;
  if (grew)
    return fail(
        fmt::format("the file grew past the {} bytes Zarn keeps a copy of while it was "
                    "being copied",
                    limits.max_bytes));
  if (err != 0)
    return fail(
        Error{fmt::format("copy to {}: {} (os error {})", to.string(), std::strerror(err), err)},
        "Failed to save a copy before changing the file");
  return copied;
}

}  // namespace

// Climbs one parent at a time until stat succeeds: for "/data/q" with neither part present, the
// answer is "/". A path that exists is returned as it is.
fs::path existing_folder(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    if (!p.has_parent_path() || p.parent_path() == p) return "/";
    p = p.parent_path();
  }
}

// The sum stops at UINT64_MAX instead of wrapping to a small number that would seem to fit. A file
// of 100000 bytes needs 165536.
std::uint64_t copy_room(std::uint64_t size_bytes) {
  return size_bytes > UINT64_MAX - kMetaRoom ? UINT64_MAX : size_bytes + kMetaRoom;
}

std::optional<std::string> room_refusal(
    const fs::path& folder, std::uint64_t needed,
    const std::function<std::optional<std::uint64_t>(const fs::path&)>& free_space) {
  if (needed == 0) return std::nullopt;
  const fs::path volume = existing_folder(folder);
  const auto free = free_space ? free_space(volume) : fs_transfer::free_space(volume);
  // Unknown free space is no reason to refuse, and room for exactly `needed` bytes is enough.
  if (!free || *free >= needed) return std::nullopt;
  return fmt::format(
      "there is not enough free space on its disk ({} bytes free on the disk of {}, {} needed)",
      *free, volume.string(), needed);
}

std::optional<std::string> copy_refusal(std::string_view text, std::uint64_t max_bytes) {
  if (text.empty()) return std::nullopt;
  const std::string path(text);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (auto view = tool_paths::system_view(path)) return not_a_users_file(*view);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_large(static_cast<std::uint64_t>(st.st_size), max_bytes);
  // As the open will be judged: by this process's own rights.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return unreadable(errno);
  return std::nullopt;
}

std::optional<std::string> copy_refusal_in(const fs::path& root, std::string_view text,
                                           const CopyLimits& limits) {
  if (auto refused = copy_refusal(text, limits.max_bytes)) return refused;
  if (text.empty()) return std::nullopt;
  // An empty answer from copy_refusal means either nothing to save or a copy that may be taken.
  // This second look tells the two apart and gives the size for the room check.
  struct stat st {};
  if (::stat(std::string(text).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t needed = static_cast<std::uint64_t>(st.st_size) + kMetaRoom;
  const fs::path volume = existing_folder(root);
  const auto free = limits.free_space ? limits.free_space(volume) : fs_transfer::free_space(volume);
  if (free && *free < needed) return no_room(*free, volume, needed);
  return std::nullopt;
}

Result<PreWrite> PreWrite::capture_in(const fs::path& root, std::string_view text,
                                      const CopyLimits& limits) {
  auto path = absolute_form(text);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // Success without an entry: recovery() reads the missing entry as a file the write created, and
  // plans its removal.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PreWrite(*path, std::nullopt);

  // Opened once: the checks below and the copy are of this descriptor,
  // whatever the name leads to meanwhile.
  auto file = tools::user_file::open_for_reading(*path);
  if (!file) {
    // The name may have changed since the stat above, so an open that finds no regular file gets
    // the same answer as that check.
    if (file.error().not_a_file()) return PreWrite(*path, std::nullopt);
    return fail(unreadable(file.error().error_number));
  }
  // The size of a file in /proc or /sys says nothing of what a read gives
  // (a process's page map reads on for gigabytes): such a file is no
  // user's file to keep a copy of.
  struct statfs on {};
  if (::fstatfs(file->fd(), &on) == 0) {
    if (auto view = tool_paths::view_of_file_system(static_cast<long>(on.f_type)))
      return fail(not_a_users_file(*view));
  }
  const std::uint64_t size = file->size_bytes();
  if (size > limits.max_bytes) return fail(too_large(size, limits.max_bytes));

  // A write through a link lands in the file it points at; saving the link
  // itself would leave nothing to restore.
  struct stat own {};
  // lstat is needed because the earlier stat already followed the link. The path is replaced
  // before new_entry and the constructor use it, so both the entry and the undo name the target.
  if (::lstat(path->c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    auto target = file->real_path();
    if (!target)
      return fail(Error{"could not tell which file the link leads to"},
                  "Failed to save a copy before changing the file");
    *path = *target;
  }

  const fs::path volume = existing_folder(root);
  const auto free = limits.free_space ? limits.free_space(volume) : fs_transfer::free_space(volume);
  if (free && *free < size + kMetaRoom) return fail(no_room(*free, volume, size + kMetaRoom));

  // The first step that makes anything in the quarantine; the refusals above leave it untouched.
  auto made = new_entry(root, *path, QuarantineMode::Copied);
  if (!made) return std::unexpected(made.error());
  auto& [entry, folder] = *made;
  auto copied = copy_bounded(file->fd(), folder / "item", file->status().st_mode & 07777, limits);
  Result<void> saved;
  if (copied) {
    // The metadata records the bytes really copied, since the file may have changed size within
    // the bound after it was opened. It is written last, once the item is complete.
    entry.size_bytes = *copied;
    saved = write_meta(folder, entry);
  }
  // Either failure removes the whole folder, so no half-made entry stays behind. An error from the
  // removal is dropped in favour of the one that caused it.
  if (!copied || !saved) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!copied) return std::unexpected(std::move(copied.error()));
    return fail(saved.error(), "Failed to save a copy before changing the file");
  }
  return PreWrite(*path, std::move(entry), tools::user_file::FileId::of(file->status()));
}

Result<PreWrite> PreWrite::capture(std::string_view path) { return capture_in(root(), path); }

tools::Recovery PreWrite::recovery() const {
  // Taken from the file as it stands at this call, so calling before the write would record the
  // old contents. After "old text" is overwritten with "new", the expected size is 3, not 8.
  auto fp = tools::FileFingerprint::of(path_);
  if (!fp) return tools::Recovery::guided();
  const std::string text = tools::text::from_utf8_lossy(path_.native());
  if (entry_) {
    return tools::Recovery::automatic(
        tools::RecoveryPlan{tools::RecoveryPlan::RestoreFile{entry_->id, text, *fp}});
  }
  return tools::Recovery::automatic(
      tools::RecoveryPlan{tools::RecoveryPlan::RemoveCreated{text, *fp}});
}

}  // namespace zarn::safety::quarantine
