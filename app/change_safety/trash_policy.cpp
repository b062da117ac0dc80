#include "app/change_safety/trash_policy.hpp"

#include <algorithm>
#include <array>

#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::trash_tool {
namespace {

SetOnce<std::vector<std::string>>& app_data_cell() {
  static SetOnce<std::vector<std::string>> cell;
  return cell;
}

}  // namespace

void init_app_data(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(tools::text::from_utf8_lossy(p.native()));
  app_data_cell().set(std::move(texts));
}

std::vector<std::string> app_data() {
  if (const auto* list = app_data_cell().get()) return *list;
  return {};
}

}  // namespace zarn::trash_tool

namespace zarn::trash_tool::policy {
namespace {

constexpr std::string_view kMainFolders[] = {
    "~/Library/Application Support",
    "~/Library/Containers",
    "~/Library/Group Containers",
    "~/Library/Messages",
    "~/Library/Mail",
    "~/Library/Safari",
    "~/Library/Calendars",
    "~/Library/Mobile Documents",
    "~/Library/CloudStorage",
    "~/Library/Photos",
    "~/.ssh",
    "~/.gnupg",
    "~/.aws",
    "~/.kube",
    "~/.docker",
    "~/.config",
    "~/Documents",
    "~/Desktop",
    "~/Pictures",
    "~/Movies",
    "~/Music",
    "~/Downloads",
};

constexpr std::string_view kSystemFolders[] = {"/system",  "/usr",     "/bin",   "/sbin",
                                               "/etc",     "/dev",     "/cores", "/opt",
                                               "/library", "/private", "/var",   "/tmp"};
constexpr std::string_view kTempFolders[] = {"/tmp", "/private/tmp", "/private/var/folders",
                                             "/var/folders"};

Refusal refuse(std::string_view code, std::string_view text) {
  return Refusal{std::string(text), code};
}

std::string_view trim(std::string_view s) {
  // Unicode white space, as a model may paste a no-break space around a path.
  return tools::text_norm::trim(s);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool strictly_within(std::string_view a, std::string_view b) { return a != b && within(a, b); }

// `a` lies directly inside `b`: one component below it.
bool child_of(std::string_view a, std::string_view b) {
  if (!strictly_within(a, b)) return false;
  const std::string_view rest = a.substr(b == "/" ? 1 : b.size() + 1);
  return rest.find('/') == std::string_view::npos;
}

constexpr std::string_view kWholeVolume =
    "That is a whole disk or volume. Zarn only moves single files or folders to the Trash.";

}  // namespace

std::vector<std::string> comps(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> norm(std::string_view path, std::string_view home) {
  std::string text(trim(path));
  if (text == "~" || text.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    text = tools::paths::expand_home(text, home);
  }
  text = tools::text_norm::to_lower(text);
  if (!text.starts_with("/")) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& c : comps(text))
    if (c != ".") parts.push_back(std::move(c));
  if (parts.size() >= 3 && parts[0] == "system" && parts[1] == "volumes" && parts[2] == "data")
    parts.erase(parts.begin(), parts.begin() + 3);
  std::string out;
  for (const auto& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

bool within(std::string_view a, std::string_view b) {
  if (b == "/") return a.starts_with("/");
  if (a == b) return true;
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

bool home_child_is_cloud_folder(std::string_view p, std::string_view h) {
  if (!(p.size() > h.size() && p.starts_with(h) && p[h.size()] == '/')) return false;
  std::string_view rest = p.substr(h.size() + 1);
  std::string_view first = rest.substr(0, rest.find('/'));
  return first.starts_with("onedrive") || first == "google drive" || first == "icloud drive" ||
         first == "iclouddrive" || first == "dropbox";
}

namespace {

// Every name of a place: as written (normalised against the home folder),
// then the other names the caller found for it on disk.
std::vector<std::string> forms_of(std::string_view place, std::string_view home,
                                  const DesktopPlaces& desktop) {
  std::vector<std::string> out;
  auto written = norm(place, home);
  if (!written) return out;
  out.push_back(*written);
  for (const auto& [name, other] : desktop.other_forms)
    if (name == *written && std::find(out.begin(), out.end(), other) == out.end())
      out.push_back(other);
  return out;
}

// `p` is one of the place's names or lies inside one (`inside`), or holds one
// (`holds`).
bool inside_any(std::string_view p, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return within(p, f); });
}
bool strictly_inside_any(std::string_view p, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const auto& f) { return strictly_within(p, f); });
}
bool holds_any(std::string_view p, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return within(f, p); });
}

constexpr std::string_view kHomeTrash = "~/.local/share/Trash";
constexpr std::string_view kCloudFolders[] = {"~/Library/CloudStorage",
                                              "~/Library/Mobile Documents"};
constexpr std::string_view kLibraryFolders[] = {"~/Library/Mail", "~/Library/Messages"};
constexpr std::string_view kKeychains = "~/Library/Keychains";

}  // namespace

std::vector<std::string> places(std::span<const std::string> app_data,
                                const DesktopPlaces& desktop) {
  std::vector<std::string> out{"~", std::string(kHomeTrash), std::string(kKeychains)};
  for (auto row : kMainFolders) out.emplace_back(row);
  for (auto row : kCloudFolders) out.emplace_back(row);
  for (auto row : kLibraryFolders) out.emplace_back(row);
  for (const auto* list : {&desktop.trash_dirs, &desktop.user_dirs, &desktop.volume_roots})
    out.insert(out.end(), list->begin(), list->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
  return out;
}

std::optional<Refusal> trash_refusal(std::string_view path, std::string_view home,
                                     std::span<const std::string> app_data,
                                     const DesktopPlaces& desktop) {
  // Judged as it will be used: the checks below and the move itself take
  // the trimmed text, so ".. " (or ".." and a tab) is "..".
  const std::string_view trimmed = trim(path);
  // 1.
  if (trimmed.empty() || path.find('\0') != std::string_view::npos)
    return refuse("invalid_path", "That is not a usable path. Give the full path of the item.");
  // 2.
  const auto segments = comps(trimmed);
  for (const auto& segment : segments)
    if (segment == "..")
      return refuse("dot_dot",
                    "The path must be exact, without '..'. Give the full path of the item.");
  // 3.
  const auto p = norm(path, home);
  if (!p)
    return refuse("not_absolute",
                  "The path must be absolute (starting with / or a drive letter, or with ~). "
                  "Give the full path of the item.");
  // 4.
  if (*p == "/")
    return refuse("root",
                  "That is a whole disk or drive, not a file or folder. Zarn only moves single "
                  "files or folders to the Trash.");
  // 5.
  const auto h = norm(home, home);
  if (!h)
    return refuse("home_unknown",
                  "Zarn could not work out where your home folder is, so it will not move "
                  "anything yet.");
  const auto homes = forms_of("~", home, desktop);
  // 6.
  if (holds_any(*p, homes))
    return refuse("home",
                  "That is your whole home folder (or a folder that contains it), so Zarn will "
                  "not move it. Name a specific file or folder inside it.");
  // 7. The freedesktop Trash counts as the Trash here.
  bool trashed = false;
  for (const auto& c : comps(*p))
    trashed = trashed || c == ".trash" || c == ".trashes" || c.starts_with(".trash-");
  trashed = trashed || inside_any(*p, forms_of(kHomeTrash, home, desktop));
  for (const auto& dir : desktop.trash_dirs)
    trashed = trashed || inside_any(*p, forms_of(dir, home, desktop));
  if (trashed)
    return refuse("in_trash",
                  "That is already in the Trash (or is the Trash itself), so there is nothing to "
                  "move.");
  // 8. The macOS names, then this desktop's own (perhaps localised) ones.
  {
    bool main = false;
    for (auto row : kMainFolders) main = main || holds_any(*p, forms_of(row, home, desktop));
    for (const auto& row : desktop.user_dirs)
      main = main || holds_any(*p, forms_of(row, home, desktop));
    if (main)
      return refuse("protected_folder",
                    "That is one of your main folders (such as Documents, Desktop, Downloads or "
                    "Library) or holds one, so Zarn will not move it whole. Name a specific file "
                    "or folder inside it.");
  }
  // 9.
  {
    bool cloud = false;
    for (const auto& form : homes) cloud = cloud || home_child_is_cloud_folder(*p, form);
    for (auto folder : kCloudFolders)
      cloud = cloud || strictly_inside_any(*p, forms_of(folder, home, desktop));
    if (cloud)
      return refuse("cloud_synced",
                    "That is in a cloud-synced folder, so moving it to the Trash would also "
                    "remove it from the cloud and your other devices. If you are sure, delete it "
                    "in that app (or in Finder or File Explorer) yourself.");
  }
  // 10.
  {
    bool library = false;
    for (const auto& c : comps(*p))
      library = library || ends_with(c, ".photoslibrary") || ends_with(c, ".musiclibrary") ||
                ends_with(c, ".tvlibrary");
    for (auto folder : kLibraryFolders)
      library = library || inside_any(*p, forms_of(folder, home, desktop));
    if (library)
      return refuse("library_bundle",
                    "That is a whole library (Photos, Music, TV, Mail or Messages) or something "
                    "inside one, so Zarn will not move it. Manage it in its own app.");
  }
  // 11.
  for (const auto& entry : app_data) {
    const auto forms = forms_of(entry, home, desktop);
    if (inside_any(*p, forms) || holds_any(*p, forms))
      return refuse("zarn_data",
                    "That is where Zarn keeps its own records and saved copies. Zarn will not "
                    "move it.");
  }
  // 12.
  if (tools::sensitive::is_sensitive_path(tools::paths::expand_home(trimmed, home)))
    return refuse("sensitive",
                  "That holds passwords, keys or other sign-in secrets, and Zarn never touches "
                  "those. The user can remove it themselves if it needs to go.");
  // Steps 13 to 15 name system places by their macOS paths; a home kept
  // inside one of them (/var/home on image-based desktops) is judged as the
  // "~/" items it holds are on macOS, where no system place lies in a home.
  // A home of one component (/, /var) would exempt a whole system folder.
  bool in_home = false;
  for (const auto& form : homes) in_home = in_home || (comps(form).size() >= 2 && within(*p, form));
  if (!in_home) {
    // 13.
    if (*p == "/applications")
      return refuse("system",
                    "That is the whole Applications folder. Zarn can move a single app inside "
                    "it, not the folder.");
    // 14.
    if (*p == "/volumes" || (p->starts_with("/volumes/") && comps(*p).size() < 3))
      return refuse("system", kWholeVolume);
    // Removable volumes of this desktop: "/media/{user}/{volume}" and
    // "/run/media/{user}/{volume}", the folders that hold them, and a volume
    // mounted straight into "/media".
    {
      bool volume = false;
      for (std::string_view top : {"/media", "/run/media"})
        volume = volume || within(top, *p) || child_of(*p, top);
      for (const auto& root : desktop.volume_roots)
        for (const auto& r : forms_of(root, home, desktop))
          volume = volume || within(r, *p) || child_of(*p, r);
      if (volume) return refuse("system", kWholeVolume);
    }
    // 15.
    for (auto sys : kSystemFolders) {
      if (!within(*p, sys)) continue;
      bool temp = false;
      for (auto t : kTempFolders) temp = temp || strictly_within(*p, t);
      if (!temp)
        return refuse("system",
                      "That is part of macOS itself (a system location). Zarn will not move it.");
      break;
    }
  }
  // 16.
  if (inside_any(*p, forms_of(kKeychains, home, desktop)))
    return refuse("sensitive", "That holds passwords. Zarn never touches those.");
  // An item named "." is its folder under another name: the move would take
  // the folder while the record kept a path no undo can put it back to. Last,
  // so that a folder written so (//./, ~/Documents/.) first meets the
  // sentence of the place it is.
  if (!segments.empty() && segments.back() == ".")
    return refuse("dot_dot",
                  "The path must end with the item's own name, not '.'. Give the full path of "
                  "the item.");
  return std::nullopt;
}

std::vector<std::string> xdg_user_dirs(std::string_view file_text, std::string_view home) {
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < file_text.size()) {
    std::size_t end = file_text.find('\n', i);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = trim(file_text.substr(i, end - i));
    i = end + 1;
    if (!line.starts_with("XDG_")) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !line.substr(0, eq).ends_with("_DIR")) continue;
    std::string_view raw = line.substr(eq + 1);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') continue;
    raw = raw.substr(1, raw.size() - 2);
    // The file is written for a shell: a backslash keeps the next character.
    std::string value;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
      value += raw[k];
    }
    if (value.starts_with("$HOME/")) {
      if (h.empty()) continue;
      value = h + value.substr(5);
    } else if (value == "$HOME" || !value.starts_with("/")) {
      continue;
    }
    const auto folder = norm(value, home);
    const auto own = norm(h, home);
    if (!folder || (own && *folder == *own)) continue;
    out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::string> default_user_dirs(std::string_view home) {
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  std::vector<std::string> out;
  if (h.empty()) return out;
  for (std::string_view name :
       {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Public", "Templates", "Videos"})
    out.push_back(h + "/" + std::string(name));
  return out;
}

}  // namespace zarn::trash_tool::policy
