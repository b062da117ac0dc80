/*
 * Moves an item to the Trash through GIO and then works out where it landed, since g_file_trash
 * reports only success or failure. Before the move, the code predicts the Trash folder from device
 * numbers and finds the first free record name. After it, the records from that name on are
 * searched for one that holds the item's original path. Failures become a TrashError, which is
 * turned into either a debug text or a sentence for the model. A move whose place cannot be found
 * still counts as a success, with an empty path.
 */
#include "app/change_safety/trash_backend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::trash_tool {
namespace fs = std::filesystem;

namespace {

// The freedesktop Trash of one volume: "files" and "info" side by side, the
// original path in the info file absolute (home) or relative to the volume.
struct TrashPlace {
  fs::path dir;
  fs::path top;  // empty for the home Trash
};

// GIO's choice of trash name: the item's name, then "name.2.ext", "name.3.ext", ...
std::string trash_name(const std::string& base, int i) {
  // The number goes before the first dot, not the last: "notes.tar.gz" with 2 gives
  // "notes.2.tar.gz", and ".profile" gives ".2.profile".
  if (i == 1) return base;
  auto dot = base.find('.');
  if (dot == std::string::npos) return fmt::format("{}.{}", base, i);
  return fmt::format("{}.{}{}", base.substr(0, dot), i, base.substr(dot));
}

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Climbs while the parent is still on device `dev`, and returns the last folder that was. With a
// volume mounted at /media/usb, /media/usb/docs climbs one step and stops there, because /media
// has another device number.
fs::path mount_top(const fs::path& path, dev_t dev) {
  fs::path current = path;
  while (current.has_relative_path()) {
    fs::path parent = current.parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    current = parent;
  }
  return current;
}

// Where GIO will put `path`: by the device of the item (of its folder, for
// anything but a folder) against the home folder's.
std::optional<TrashPlace> place_for(const fs::path& path) {
  struct stat st {};
  // lstat, so a symbolic link is judged as the link and not as its target. For anything but a
  // folder, the next line overwrites `st` with the parent folder's data.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) && ::stat(path.parent_path().c_str(), &st) != 0) return std::nullopt;
  struct stat home {};
  if (::stat(g_get_home_dir(), &home) != 0) return std::nullopt;
  if (st.st_dev == home.st_dev) return TrashPlace{home_trash_dir(), {}};
  const fs::path top = mount_top(path.parent_path(), st.st_dev);
  const std::string uid = std::to_string(::getuid());
  struct stat shared {};
  const fs::path dot_trash = top / ".Trash";
  // The shared folder counts only if it is a real directory (lstat rejects a link), has the sticky
  // bit and already holds this user's subfolder. Otherwise the per-user folder is named, whether
  // or not it exists yet.
  if (::lstat(dot_trash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0 && lexists(dot_trash / uid))
    return TrashPlace{dot_trash / uid, top};
  return TrashPlace{top / (".Trash-" + uid), top};
}

// Decodes percent escapes: "a%20b" becomes "a b". A percent sign without two hex digits after it
// is kept as it stands, so std::stoi only sees valid input.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The Trash's record of where an item came from: a few lines, of which the
// path is at most a few times PATH_MAX once escaped. A larger record under
// that name is not the desktop's and is not read.
std::optional<std::string> info_path_line(const fs::path& info) {
  constexpr std::size_t kMaxInfoBytes = 64 * 1024;
  auto file = tools::user_file::open_for_reading(info);
  if (!file) return std::nullopt;
  auto head = file->read_head(kMaxInfoBytes);
  if (!head || head->cut) return std::nullopt;
  std::string_view rest = head->bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline `nl` is npos and substr takes all the rest, so a last line that lacks one
    // is still checked.
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("Path=")) return unescape(line.substr(5));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return std::nullopt;
}

// A slot matches only if its record names the original path and the item itself is present under
// "files". For a volume, "docs/a.txt" is joined to the top folder first. Paths are compared as
// text after normalizing, without resolving links.
bool records(const TrashPlace& place, const std::string& name, const fs::path& original) {
  auto recorded = info_path_line(place.dir / "info" / (name + ".trashinfo"));
  if (!recorded) return false;
  fs::path full = place.top.empty() ? fs::path(*recorded) : place.top / *recorded;
  return full.lexically_normal() == original.lexically_normal() &&
         lexists(place.dir / "files" / name);
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

std::string TrashError::debug_text() const {
  switch (kind) {
    case Kind::PermissionDenied:
      return "PermissionDenied";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::CannotRecycle:
      return "CannotRecycle";
    case Kind::Other:
      break;
  }
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("Other(\"{}\")", escaped);
}

fs::path home_trash_dir() { return fs::path(g_get_user_data_dir()) / "Trash"; }

std::shared_ptr<const TrashBackend> native_backend() {
  // A function-local static is initialized once even when several threads call at the same time,
  // and all callers share the one object.
  static const auto backend = std::make_shared<const NativeTrash>();
  return backend;
}

std::expected<Trashed, TrashError> NativeTrash::trash(const fs::path& given) const {
  if (!tools::text::is_valid_utf8(given.native()))
    return std::unexpected(TrashError{TrashError::Kind::Other, "the path is not valid text"});
  std::error_code ec;
  // The path must be absolute because the records are compared with it later. If the current
  // folder cannot be read, the path is used as given.
  fs::path path = fs::absolute(given, ec);
  if (ec) path = given;
  // A trailing separator names the folder itself.
  while (path.native().size() > 1 && path.native().back() == '/')
    path = path.native().substr(0, path.native().size() - 1);

  // The first free slot before the move is where GIO's exclusive create of
  // the info file will land, unless someone else trashes the same name at
  // the same moment; then the records after it are searched.
  auto place = place_for(path);
  // Relies on the trailing separators being gone: filename() of "/data/docs/" would be empty.
  const std::string base = path.filename().string();
  // If records for "a.txt" and "a.2.txt" exist, `first` ends at 3. This has to run before the
  // move, as place_for needs the item still in its old place.
  int first = 1;
  if (place)
    while (first < 10000 && lexists(place->dir / "info" / (trash_name(base, first) + ".trashinfo")))
      ++first;

  GFile* file = g_file_new_for_path(path.c_str());
  GError* raw = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &raw);
  g_object_unref(file);
  // Takes ownership of the error, so each return below frees it. After a success `raw` is null and
  // the deleter does not run.
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!ok) {
    const std::string text = error ? error->message : "unknown error";
    // GError codes have meaning only within their domain, so the domain is checked before the code
    // is compared.
    if (error && error->domain == G_IO_ERROR) {
      if (error->code == G_IO_ERROR_PERMISSION_DENIED)
        return std::unexpected(TrashError{TrashError::Kind::PermissionDenied, text});
      if (error->code == G_IO_ERROR_NOT_SUPPORTED)
        return std::unexpected(TrashError{TrashError::Kind::CannotRecycle, text});
    }
    // Errors not matched by code are searched for the word "permission" in any letter case, so
    // they still get the advice about access rights.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("permission") != std::string::npos)
      return std::unexpected(TrashError{TrashError::Kind::PermissionDenied, text});
    return std::unexpected(TrashError{TrashError::Kind::Other, text});
  }
  if (!place) return Trashed{};
  // Starts at the slot found before the move, so older records of the same name are passed over,
  // and gives up after 1000 slots.
  for (int i = first; i < first + 1000; ++i) {
    const std::string name = trash_name(base, i);
    if (records(*place, name, path)) return Trashed{(place->dir / "files" / name).string()};
  }
  return Trashed{};
}

std::string failure_message(const TrashError& error, std::string_view path) {
  switch (error.kind) {
    case TrashError::Kind::PermissionDenied:
      return fmt::format(
          "Not moved: Zarn was not allowed to move '{}' to the Trash, and nothing was changed. "
          "Next step: check in the file manager (Properties → Permissions of the folder that "
          "holds it) that your account may change that folder, or ask whoever owns it, then ask "
          "Zarn to try again.",
          path);
    case TrashError::Kind::Unsupported:
      return fmt::format(
          "Not moved: the {} cannot take items from that drive (a network, removable or disc "
          "drive), so Zarn will not move '{}' and nothing was changed.",
          "Trash", path);
    case TrashError::Kind::CannotRecycle: {
      std::string p(path);
      std::replace(p.begin(), p.end(), '\\', '/');
      std::vector<std::string> pieces;
      std::size_t i = 0;
      // Splits on slashes and drops empty pieces. At the end `j` becomes the size and `i` one
      // more, which ends the loop. "/data/docs/a.txt" gives three pieces, so the folder is "docs";
      // a bare "a.txt" gives one and falls back to "its folder".
      while (i <= p.size()) {
        auto j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) pieces.push_back(p.substr(i, j - i));
        i = j + 1;
      }
      std::string folder = pieces.size() >= 2 ? pieces[pieces.size() - 2] : "its folder";
      return fmt::format(
          "Not moved: nothing was changed, because this one cannot go to the {} (it may be too "
          "big, or the drive has no {}) and Zarn never deletes anything for good. It is still in "
          "the folder '{}'; tell the user in your own words and only offer to show them how to "
          "delete it themselves, giving the steps only if they ask and saying plainly then that "
          "it will be gone for good.",
          "Trash", "Trash", folder);
    }
    case TrashError::Kind::Other:
      break;
  }
  // Only this message includes the system's own text; the other kinds have fixed wording.
  return fmt::format("Not moved: the {} refused '{}' ({}), and nothing was changed.", "Trash", path,
                     error.text);
}

}  // namespace zarn::trash_tool
