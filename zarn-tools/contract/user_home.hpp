// The user's own home folder as every path rule sees it, wherever this system
// keeps homes (/Users, /home, /var/home), and where absolute paths are looked up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::user_home {

// Absolute paths are looked up on this machine's disk. A test lays a machine
// out under a temporary folder (home/rosa, var/home/rosa, Users/rosa) and has
// the lookups of this thread made there while the guard lives; the rules keep
// writing the paths as the machine names them. Links inside such a layout
// must be relative. Nests; restores the previous root.
class ScopedDiskRoot {
 public:
  explicit ScopedDiskRoot(std::filesystem::path root);
  ~ScopedDiskRoot();
  ScopedDiskRoot(const ScopedDiskRoot&) = delete;
  ScopedDiskRoot& operator=(const ScopedDiskRoot&) = delete;

 private:
  std::filesystem::path root_;
  const std::filesystem::path* previous_;
};

// Where `path` lies on disk: an absolute path under the scoped root, if any;
// everything else as it is.
std::filesystem::path on_disk(std::string_view path);

// `path` with every link resolved (it must exist), written as the rules write
// paths (without the scoped root), invalid UTF-8 replaced; nothing when it
// does not resolve.
std::optional<std::string> canonical(std::string_view path);

// The home folder as written, as it resolves on disk, and under each folder
// that holds homes (/home, /var/home, /Users) where that name leads to it
// through a link. A form with fewer than two components ("/", "/home") makes
// nothing the user's own: it holds other users' homes, or everything.
class Home {
 public:
  Home() = default;  // no home: nothing is the user's own
  explicit Home(std::string_view home);

  // Each form as "/" and its components joined with "/".
  std::vector<std::string> forms() const;

  // The part of `path` below the home ("" for the home itself) when the
  // absolute `path`, taken lexically ("//", "." and ".." resolved, the macOS
  // data-volume prefix dropped), lies in one of its forms; nothing
  // otherwise. Letter case counts: /home/Rosa is someone else's.
  std::optional<std::string> below(std::string_view path) const;

 private:
  std::vector<std::vector<std::string>> forms_;
};

}  // namespace zarn::tools::user_home
