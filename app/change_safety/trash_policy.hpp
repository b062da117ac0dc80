// Whether one requested path may go to the Trash at all: a pure judgement on
// texts that refuses whole disks, the home folder, the Trash, the user's main
// folders, cloud-synced places, media libraries, Zarn's own records,
// credential stores and the system's folders, each with a code and sentence.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::trash_tool {

// Start-up records the application's own data folders once; the Trash tool
// refuses them and everything inside. A second call keeps the first list.
void init_app_data(const std::vector<std::filesystem::path>& paths);
// The recorded list; empty until start-up set it.
std::vector<std::string> app_data();

}  // namespace zarn::trash_tool

namespace zarn::trash_tool::policy {

struct Refusal {
  std::string text;       // the English sentence for the model
  std::string_view code;  // "invalid_path", "home", ...
  bool operator==(const Refusal&) const = default;
};

// The places of this desktop that the macOS folder names do not cover.
struct DesktopPlaces {
  // The home Trash (the freedesktop one; "~/.local/share/Trash" is always
  // counted) and ".Trash-{uid}" folders of other volumes count as the Trash.
  std::vector<std::string> trash_dirs;
  // The user's main folders as the desktop names them (the XDG user folders,
  // perhaps localised: "~/Dokumente"); protected like ~/Documents.
  std::vector<std::string> user_dirs;
  // The folders removable volumes are mounted in ("/media/{user}",
  // "/run/media/{user}"): a volume directly inside one is a whole disk.
  std::vector<std::string> volume_roots;
  // Other names of the places the policy protects (`places`), as the caller
  // found them on disk: pairs of normalised texts (place, the same place by
  // another name), such as ~/Documents and the /data/Documents its link
  // leads to. An item is compared with every name of a place.
  std::vector<std::pair<std::string, std::string>> other_forms;
};

// Every place whose name a link can change that trash_refusal compares an
// item with: the home folder, its main, cloud, library and key folders, the
// Trash folders, the desktop's user and volume folders and `app_data`;
// written as the policy reads them ("~/Documents" or absolute).
std::vector<std::string> places(std::span<const std::string> app_data,
                                const DesktopPlaces& desktop);

// Nothing when the path may go on to the existence checks. `home` is the
// user's home folder, `app_data` the application's own folders. The path is
// judged as it will be used: trimmed of white space of every kind.
std::optional<Refusal> trash_refusal(std::string_view path, std::string_view home,
                                     std::span<const std::string> app_data,
                                     const DesktopPlaces& desktop = {});

// The folders named in the text of "user-dirs.dirs" (lines such as
// XDG_DOCUMENTS_DIR="$HOME/Dokumente"), "$HOME" replaced by `home`. A value
// that is neither "$HOME/..." nor absolute, and one naming the home folder
// itself (the desktop's way of turning a folder off), is left out.
std::vector<std::string> xdg_user_dirs(std::string_view file_text, std::string_view home);
// The folders the desktop creates by default, used whatever the file says.
std::vector<std::string> default_user_dirs(std::string_view home);

// Lower-case, absolute, without empty or "." components or a trailing "/",
// "~" expanded; the data volume's prefix dropped. Nothing when not absolute
// (or "~" with no home). ".." is left alone.
std::optional<std::string> norm(std::string_view path, std::string_view home);
// `a` is `b` or lies inside it (normalised texts, byte-exact).
bool within(std::string_view a, std::string_view b);
std::vector<std::string> comps(std::string_view path);
// The first folder below the home folder is a cloud storage folder.
bool home_child_is_cloud_folder(std::string_view path, std::string_view home);

}  // namespace zarn::trash_tool::policy
