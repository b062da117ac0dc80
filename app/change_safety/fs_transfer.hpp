// The checks and listings before a file or folder is moved or copied: where
// it would end up and whether that is sound, the source tree with its size,
// free space, a folder as text, and whether one path lies inside another.
// Refusals are errors whose text is a short lower-case sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::fs_transfer {

inline constexpr std::size_t kMaxItems = 200'000;
inline constexpr std::size_t kMaxDepthShown = 64;  // folders deeper than 63 levels are refused
inline constexpr std::size_t kMaxListed = 500;

struct Item {
  std::string rel_path;  // "" for the source itself, "/" between levels
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const Item&) const = default;
};

struct Listing {
  std::vector<Item> items;  // walk order, the source first
  std::uint64_t total = 0;  // everything that is not a folder
};

struct Plan {
  std::filesystem::path source;       // canonical
  std::filesystem::path destination;  // as asked, with the source's name when into a folder
  std::filesystem::path resolved;     // existing part canonical, the missing rest appended
};

// All blocking file work on the calling thread; nothing is changed on disk.
Result<Plan> preflight(const std::filesystem::path& source,
                       const std::filesystem::path& destination);
Result<Listing> list_source_with(const std::filesystem::path& source, bool links_allowed);
// Bytes available to the user on the path's volume.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
// "Folder of {}", one line per entry (at most 500), "{} item(s)".
std::optional<std::string> list_dir(const std::filesystem::path& folder);
// Component by component, without regard to case; a path is inside itself.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& base);
std::string fold(const std::filesystem::path& component);

}  // namespace zarn::fs_transfer
