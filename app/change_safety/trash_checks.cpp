#include "app/change_safety/trash_checks.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/change_safety/fs_transfer.hpp"
#include "app/change_safety/trash_backend.hpp"
#include "app/change_safety/trash_policy.hpp"
#include "app/tools/tool_paths.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::trash_tool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotMoved = "Not moved: ";

std::string lossy(const fs::path& p) { return tools::text::from_utf8_lossy(p.native()); }

// Whether this thread holds `cap` in its effective set: root without
// CAP_FOWNER meets a sticky folder as any user does.
bool holds_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}

// The inode flags of a file or folder (FS_IOC_GETFLAGS); nothing for any
// other kind (opening a device may act) or where the file system has none.
std::optional<long> inode_flags(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long flags = 0;
  const int got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  if (got != 0) return std::nullopt;
  return flags;
}

// Why the system would refuse to take `item` (`st`, not followed) out of its
// folder, in the words of the Trash tool.
std::optional<std::string> system_refuses_move(const fs::path& item, const struct stat& st,
                                               std::string_view written) {
  const auto fixed = fixed_in_place(item, st);
  if (!fixed) return std::nullopt;
  switch (*fixed) {
    case Fixed::Immutable:
    case Fixed::AppendOnly:
      return fmt::format(
          "Not moved: '{}' is marked {}, so the system lets no one move or delete it until an "
          "administrator takes that mark off.",
          written, *fixed == Fixed::Immutable ? "immutable" : "append-only");
    case Fixed::FolderImmutable:
    case Fixed::FolderAppendOnly:
      return fmt::format(
          "Not moved: the folder of '{}' is marked {}, so the system lets no one take anything "
          "out of it until an administrator takes that mark off.",
          written, *fixed == Fixed::FolderImmutable ? "immutable" : "append-only");
    case Fixed::OwnerOnly:
      return fmt::format(
          "Not moved: '{}' belongs to another user and lies in a shared folder where only its "
          "owner may move or delete it.",
          written);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Fixed> fixed_in_place(const fs::path& item, const struct stat& st) {
  const fs::path folder = item.parent_path();
  struct stat folder_st {};
  if (folder.empty() || ::stat(folder.c_str(), &folder_st) != 0) return std::nullopt;
  if (auto flags = inode_flags(item, st)) {
    if ((*flags & FS_IMMUTABLE_FL) != 0) return Fixed::Immutable;
    if ((*flags & FS_APPEND_FL) != 0) return Fixed::AppendOnly;
  }
  if (auto flags = inode_flags(folder, folder_st)) {
    if ((*flags & FS_IMMUTABLE_FL) != 0) return Fixed::FolderImmutable;
    if ((*flags & FS_APPEND_FL) != 0) return Fixed::FolderAppendOnly;
  }
  const uid_t me = ::geteuid();
  if ((folder_st.st_mode & S_ISVTX) != 0 && st.st_uid != me && folder_st.st_uid != me &&
      !holds_capability(CAP_FOWNER))
    return Fixed::OwnerOnly;
  return std::nullopt;
}

namespace {

// The parent folder and the item's own name, a trailing "/" ignored (so a
// folder written with one is still checked through its parent).
std::optional<std::pair<fs::path, fs::path>> parent_and_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  fs::path name = trimmed.filename();
  fs::path parent = trimmed.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty() || trimmed == parent)
    return std::nullopt;
  return std::pair{parent, name};
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c.string());
  return out;
}

std::string canonical_or(const std::string& text) {
  std::error_code ec;
  auto c = fs::canonical(fs::path(text), ec);
  return ec ? text : lossy(c);
}

std::string not_moved(std::string_view sentence) {
  return std::string(kNotMoved) + std::string(sentence);
}

// The refusal without its "Not moved: " prefixes and trailing full stops.
std::string bare(std::string text) {
  while (text.starts_with(kNotMoved)) text.erase(0, kNotMoved.size());
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The protected places under every name they have on disk right now: a main
// folder that is a link (~/Documents to /data/Documents), a home reached
// through one (/home to /var/home). Each name of a place leads to all the
// others, so the item meets them whichever home text the policy is given.
CheckPlaces with_disk_names(const CheckPlaces& places) {
  CheckPlaces out = places;
  const std::string canonical_home = canonical_or(places.home);
  for (const auto& place : policy::places(places.app_data, places.desktop)) {
    std::vector<std::string> names;
    auto add = [&names](std::optional<std::string> name) {
      if (name && std::find(names.begin(), names.end(), *name) == names.end())
        names.push_back(std::move(*name));
    };
    add(policy::norm(place, places.home));
    add(policy::norm(place, canonical_home));
    std::error_code ec;
    const fs::path resolved =
        fs::canonical(fs::path(tools::paths::expand_home(place, places.home)), ec);
    if (!ec) add(policy::norm(lossy(resolved), places.home));
    if (place == "~")
      for (const auto& form : tools::user_home::Home(places.home).forms())
        add(policy::norm(form, places.home));
    for (const auto& a : names)
      for (const auto& b : names)
        if (a != b) out.desktop.other_forms.emplace_back(a, b);
  }
  return out;
}

}  // namespace

policy::DesktopPlaces desktop_places(std::string_view home, const fs::path& config_dir,
                                     std::string_view user, const fs::path& home_trash) {
  policy::DesktopPlaces out;
  out.trash_dirs = {lossy(home_trash)};
  out.user_dirs = policy::default_user_dirs(home);
  {
    // A small file the desktop writes; anything else under that name (a
    // folder, a pipe, a file larger than the desktop writes) is not read.
    if (auto file = tools::user_file::open_for_reading(config_dir / "user-dirs.dirs")) {
      auto text = file->read_head(64 * 1024);
      if (text && !text->cut)
        for (auto& dir : policy::xdg_user_dirs(text->bytes, home)) out.user_dirs.push_back(dir);
    }
  }
  if (!user.empty() && user.find('/') == std::string_view::npos)
    out.volume_roots = {"/media/" + std::string(user), "/run/media/" + std::string(user)};
  return out;
}

fs::path resolved_item(const fs::path& path) {
  auto pn = parent_and_name(path);
  if (!pn) return path;
  std::error_code ec;
  fs::path parent = fs::canonical(pn->first, ec);
  if (ec) return path;
  return parent / pn->second;
}

Checked check_raw(const CheckPlaces& given, std::string_view path) {
  const CheckPlaces places = with_disk_names(given);
  if (auto r = policy::trash_refusal(path, places.home, places.app_data, places.desktop))
    return std::unexpected(not_moved(r->text));

  // Expand.
  std::string e = tools::paths::expand_home(tools::text_norm::trim(path), places.home);
  while (e.size() > 1 && e.back() == '/') e.pop_back();
  const fs::path item(e);

  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT)
      return std::unexpected(fmt::format(
          "Not moved: '{}' does not exist. Check the exact path with a read-only look first.",
          path));
    if (err == EACCES || err == EPERM)
      return std::unexpected(
          fmt::format("Not moved: Zarn is not allowed to look at '{}' (permission denied).", path));
    return std::unexpected(fmt::format("Not moved: Zarn could not look at '{}' ({} (os error {})).",
                                       path, std::strerror(err), err));
  }

  // A link or alias in the folders above the item must not lead past the
  // policy: judge the resolved place too.
  if (auto pn = parent_and_name(item)) {
    std::error_code ec;
    fs::path parent = fs::canonical(pn->first, ec);
    if (!ec) {
      const fs::path resolved = parent / pn->second;
      if (components(resolved) != components(item)) {
        std::vector<std::string> app_data;
        for (const auto& a : places.app_data) app_data.push_back(canonical_or(a));
        app_data.insert(app_data.end(), places.app_data.begin(), places.app_data.end());
        if (auto r = policy::trash_refusal(lossy(resolved), canonical_or(places.home), app_data,
                                           places.desktop))
          return std::unexpected(not_moved(r->text));
      }
    }
  }

  {
    std::error_code ec;
    fs::path full = fs::canonical(item, ec);
    if (!ec && tools::sensitive::is_sensitive_path(lossy(full)))
      return std::unexpected(
          "Not moved: That points at passwords, keys or other sign-in secrets. Zarn never "
          "touches those.");
  }
  // The limits every tool meets on a path it changes, whatever the Trash's
  // own rules let through.
  if (auto limit = tool_paths::hard_limit(e)) return std::unexpected(std::move(*limit));
  if (auto refused = system_refuses_move(item, st, path))
    return std::unexpected(std::move(*refused));
  // Taking an item out of its folder changes that folder: one the user may
  // not change gives the move's own answer now, before anyone is asked.
  if (auto pn = parent_and_name(item)) {
    if (::faccessat(AT_FDCWD, pn->first.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM))
      return std::unexpected(
          failure_message(TrashError{TrashError::Kind::PermissionDenied, {}}, e));
  }
  return CheckedItem{e, S_ISDIR(st.st_mode)};
}

std::expected<std::vector<EachChecked>, std::string> check_each(const CheckPlaces& places,
                                                                const json::Value& input) {
  const json::Value* path = nullptr;
  const json::Value* paths = nullptr;
  if (input.is_object()) {
    if (auto it = input.find("path"); it != input.end() && it->is_string()) path = &*it;
    if (auto it = input.find("paths"); it != input.end() && it->is_array()) paths = &*it;
  }
  if (paths && path) return std::unexpected("Not moved: give either `path` or `paths`, not both.");
  std::vector<std::string> requested;
  if (paths) {
    for (const auto& v : *paths) {
      if (!v.is_string())
        return std::unexpected("Not moved: every item of `paths` must be a text path.");
      requested.push_back(v.get<std::string>());
    }
  } else if (path) {
    requested.push_back(path->get<std::string>());
  } else {
    return std::unexpected("Missing required parameter: path (or paths)");
  }

  std::vector<std::string> unique;
  {
    std::vector<std::string_view> seen;
    for (const auto& r : requested) {
      const std::string_view key = tools::text_norm::trim(r);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      unique.push_back(r);
    }
  }
  if (unique.empty()) return std::unexpected("Not moved: no path was given.");
  if (unique.size() > kMaxPathsPerCall)
    return std::unexpected(
        fmt::format("Not moved: at most {} items per call; split the list into more than one call.",
                    kMaxPathsPerCall));
  // With a `path` key only the first entry is looked at.
  if (input.contains("path")) unique.resize(1);

  std::vector<EachChecked> out;
  for (auto& r : unique) {
    Checked c = check_raw(places, r);
    out.push_back(EachChecked{std::move(r), std::move(c)});
  }
  return out;
}

std::expected<std::vector<CheckedItem>, std::string> settle(std::vector<CheckedItem> items) {
  // The same item written two ways counts once.
  std::vector<CheckedItem> kept;
  std::vector<fs::path> resolved;
  for (auto& item : items) {
    const fs::path r = resolved_item(item.path);
    bool dup = false;
    for (const auto& k : resolved)
      dup = dup || (fs_transfer::is_inside(r, k) && fs_transfer::is_inside(k, r));
    if (dup) continue;
    resolved.push_back(r);
    kept.push_back(std::move(item));
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = 0; j < kept.size(); ++j)
      if (i != j && fs_transfer::is_inside(resolved[j], resolved[i]))
        return std::unexpected(fmt::format(
            "Not moved: '{}' is inside '{}', which is also in the list. List only the outer "
            "folder.",
            kept[j].path, kept[i].path));
  return kept;
}

std::expected<std::vector<CheckedItem>, std::string> check_all(const CheckPlaces& places,
                                                               const json::Value& input) {
  auto each = check_each(places, input);
  if (!each) return std::unexpected(each.error());
  if (input.contains("path")) {
    auto& one = each->front().checked;
    if (!one) return std::unexpected(one.error());
    return std::vector<CheckedItem>{*one};
  }
  std::vector<CheckedItem> items;
  std::vector<std::string> refusals;
  for (auto& e : *each) {
    if (e.checked)
      items.push_back(std::move(*e.checked));
    else
      refusals.push_back(fmt::format("'{}' ({})", e.written, bare(e.checked.error())));
  }
  if (!refusals.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < refusals.size(); ++i) joined += (i ? "; " : "") + refusals[i];
    return std::unexpected(fmt::format(
        "Not moved: nothing was moved, because these cannot be moved: {}. Call move_to_trash "
        "again with only the others, if the user still wants them moved.",
        joined));
  }
  return settle(std::move(items));
}

}  // namespace zarn::trash_tool
