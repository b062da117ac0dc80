/*
 * Checks and measures a copy or move before anything is written, and describes folders as text.
 * Preflight settles where the source would land and refuses destinations inside it; the source
 * listing then gives the relative paths and byte total, which can be set against the free space.
 * Nothing here changes the disk, so the answers hold only for the moment they were taken.
 */
#include "app/change_safety/fs_transfer.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::fs_transfer {
namespace fs = std::filesystem;

namespace {

Error os_error(const fs::path& p, int err) {
  return Error{fmt::format("{}: {} (os error {})", p.string(), std::strerror(err), err)};
}
Error os_error(const fs::path& p, const std::error_code& ec) {
  return Error{fmt::format("{}: {} (os error {})", p.string(), ec.message(), ec.value())};
}

Result<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(os_error(p, errno));
  return st;
}

bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Folded names serve comparison only. Invalid UTF-8 is replaced before lowering, so two different
// names can fold alike, which makes is_inside answer yes more often, not less.
std::string fold(const fs::path& component) {
  const std::string& s = component.native();
  if (s == "/" || s == "." || s == "..") return s;
  return tools::text_norm::to_lower(tools::text::from_utf8_lossy(s));
}

// Compares whole components, so /home/ab is not inside /home/a, while /home/A/x is. A path counts
// as inside itself. Both paths should already be resolved, since links and dots are not followed
// here.
bool is_inside(const fs::path& path, const fs::path& base) {
  std::vector<std::string> p, b;
  for (const auto& c : path)
    if (!c.empty()) p.push_back(fold(c));
  for (const auto& c : base)
    if (!c.empty()) b.push_back(fold(c));
  // Also keeps std::equal from reading past the end of `p`.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

Result<Plan> preflight(const fs::path& source, const fs::path& destination) {
  auto st = lstat_of(source);
  if (!st) return std::unexpected(st.error());
  std::error_code ec;
  fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return std::unexpected(os_error(source, ec));

  fs::path final_dest = destination;
  if (is_dir_following(destination))
    final_dest = source.has_filename() ? destination / source.filename() : destination;

  fs::path current = final_dest;
  std::vector<fs::path> kept;
  fs::path resolved;
  // Climbs from the final path to the nearest ancestor that resolves, keeping the names passed on
  // the way. For /a/new/x.txt where only /a exists, `kept` becomes x.txt, new, and adding them in
  // reverse to the resolved /a rebuilds the path with links in its existing part followed.
  for (;;) {
    resolved = fs::canonical(current, ec);
    if (!ec) break;
    const fs::path name = current.filename();
    // Dots in a part that resolves were handled by canonical; in a part that does not, taking the
    // parent textually could name the wrong folder.
    if (name.empty() || name == "." || name == "..")
      return fail("that destination path is not valid");
    kept.push_back(name);
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return fail("the destination folder does not exist");
    current = parent;
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) resolved /= *it;

  if (is_inside(resolved, canonical_source))
    return fail(S_ISDIR(st->st_mode) ? "a folder cannot go inside itself"
                                     : "the destination is the file itself");
  // Only an existing folder is refused; an existing file at the final path passes.
  if (is_dir_following(final_dest)) return fail("a folder with that name already exists there");
  return Plan{canonical_source, final_dest, resolved};
}

// Walks the tree with an explicit stack. The source itself comes first under an empty relative
// path, and a folder is listed before its contents, so creating items in list order always finds
// the parent ready. Links, when allowed, are listed as plain items and never entered, so they
// cannot cause a loop.
Result<Listing> list_source_with(const fs::path& source, bool links_allowed) {
  auto st = lstat_of(source);
  if (!st) return std::unexpected(st.error());
  if (S_ISLNK(st->st_mode) && !links_allowed)
    return fail("it is a link, which is not copied or moved");
  Listing out;
  if (!S_ISDIR(st->st_mode)) {
    out.items.push_back(Item{"", static_cast<std::uint64_t>(st->st_size), false});
    out.total = static_cast<std::uint64_t>(st->st_size);
    return out;
  }
  out.items.push_back(Item{"", 0, true});
  struct Pending {
    std::string rel;
    std::size_t depth;
  };
  std::vector<Pending> stack{{"", 0}};
  auto too_many = [&]() -> Result<void> {
    // The count includes the entry for the source itself and is checked after each addition, so a
    // huge tree stops at one over the limit.
    if (out.items.size() > kMaxItems)
      return fail(fmt::format("it holds more than {} files and folders", kMaxItems));
    return {};
  };
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    // The source is depth 0, so a folder at depth kMaxDepthShown is refused even when empty.
    if (top.depth > kMaxDepthShown - 1)
      return fail(fmt::format("the folder is nested more than {} levels deep", kMaxDepthShown));
    const fs::path folder = top.rel.empty() ? source : source / top.rel;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(os_error(folder, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
      auto est = lstat_of(it->path());
      if (!est) return std::unexpected(est.error());
      if (S_ISLNK(est->st_mode) && !links_allowed)
        return fail("it contains a link, which is not copied or moved");
      if (S_ISDIR(est->st_mode)) {
        out.items.push_back(Item{rel, 0, true});
        stack.push_back({rel, top.depth + 1});
      } else {
        out.items.push_back(Item{rel, static_cast<std::uint64_t>(est->st_size), false});
        out.total += static_cast<std::uint64_t>(est->st_size);
      }
      if (auto ok = too_many(); !ok) return std::unexpected(ok.error());
    }
    // A failed increment also turns the iterator into the end one, so without this check a read
    // error would pass for a complete listing.
    if (ec) return std::unexpected(os_error(folder, ec));
  }
  return out;
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  // c_str() would end at an embedded null and the query would measure a different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. A product too large
  // for 64 bits is reported as the maximum instead of wrapping to a small number.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail),
                             static_cast<std::uint64_t>(vfs.f_frsize), &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::optional<std::string> list_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  struct Entry {
    std::string name;
    bool is_dir;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  // The cap applies in the order the system returns entries, before sorting. An error midway keeps
  // what was read so far.
  for (; it != fs::directory_iterator() && entries.size() < kMaxListed; it.increment(ec)) {
    if (ec) break;
    Entry e{tools::text::from_utf8_lossy(it->path().filename().native()), false, 0};
    struct stat st {};
    // An entry whose status cannot be read stays listed as a file of size 0; a link to a folder is
    // not marked as a folder.
    if (::lstat(it->path().c_str(), &st) == 0) {
      e.is_dir = S_ISDIR(st.st_mode);
      e.size = static_cast<std::uint64_t>(st.st_size);
    }
    entries.push_back(std::move(e));
  }
  // Folders go first, then names regardless of case; names that differ only in case keep the order
  // they were read in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return tools::text_norm::to_lower(a.name) < tools::text_norm::to_lower(b.name);
  });
  std::string out = fmt::format("Folder of {}\n", folder.string());
  for (const auto& e : entries)
    out += fmt::format("{:>14}  {}\n", e.is_dir ? std::string("<DIR>") : std::to_string(e.size),
                       e.name);
  out += fmt::format("{} item(s)", entries.size());
  return out;
}

}  // namespace zarn::fs_transfer
