// The checks every requested Trash path goes through before the user is
// asked and again right before the move: the refusal policy on the path as
// written and with its folder resolved, existence, and credential stores
// behind links; and, for a whole request, duplicates and nesting.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/change_safety/trash_policy.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::trash_tool {

inline constexpr std::size_t kMaxPathsPerCall = 20;

// One item that passed: the path trimmed, with "~" expanded and without a
// trailing "/" (so its record names the folder by its own name, and the undo
// finds the folder it goes back into), and whether the item itself (not
// followed through a link) is a folder.
struct CheckedItem {
  std::string path;
  bool is_dir = false;
  bool operator==(const CheckedItem&) const = default;
};

// An item, or the text for the model ("Not moved: ...").
using Checked = std::expected<CheckedItem, std::string>;

// What the checks compare against: the home folder, Zarn's own folders and
// this desktop's Trash, main folders and volume folders.
struct CheckPlaces {
  std::string home;
  std::vector<std::string> app_data;
  policy::DesktopPlaces desktop;
};

// This desktop's places for `home`: `home_trash`, the user folders named in
// "user-dirs.dirs" of `config_dir` together with the default names, and the
// folders the removable volumes of `user` are mounted in.
policy::DesktopPlaces desktop_places(std::string_view home, const std::filesystem::path& config_dir,
                                     std::string_view user,
                                     const std::filesystem::path& home_trash);

// Looks at the file system (metadata, canonical paths) and changes nothing.
// Last, the hard limits every tool meets on a path it changes (a disk, the
// keyring's store), whose "Refused: ..." text comes back as it is.
Checked check_raw(const CheckPlaces& places, std::string_view path);

// A whole call's `path` or `paths` (at most 20): every entry checked, the
// whole request refused when any is refused or one lies inside another.
std::expected<std::vector<CheckedItem>, std::string> check_all(const CheckPlaces& places,
                                                               const json::Value& input);

// The parts of check_all. check_each reads the request's shape and checks
// every entry (repeats as written dropped), refusing only a malformed
// request; settle drops one item written two ways and refuses nesting.
struct EachChecked {
  std::string written;
  Checked checked;
};
std::expected<std::vector<EachChecked>, std::string> check_each(const CheckPlaces& places,
                                                                const json::Value& input);
std::expected<std::vector<CheckedItem>, std::string> settle(std::vector<CheckedItem> items);

// The path with its parent folder made canonical and its own name kept; the
// path unchanged when it has no parent or name or the parent cannot be
// resolved.
std::filesystem::path resolved_item(const std::filesystem::path& path);

}  // namespace zarn::trash_tool
