// The few file-system facts the command policy looks up while it reads a
// command (the current folder, whether a program file exists), behind a seam.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zarn::tools::fs_lookup {

struct Lookups {
  // The process's current folder as text; nothing when it cannot be read.
  std::function<std::optional<std::string>()> current_dir;
  // Whether a regular file (after links) exists at the path.
  std::function<bool(const std::string&)> file_exists;
};

// The lookups in force on this thread: the process's own unless a Scoped
// override is active.
const Lookups& current();

// Replaces the lookups on the calling thread until destroyed (tests, and
// callers that must judge a command for another folder). Nests.
class Scoped {
 public:
  explicit Scoped(Lookups lookups);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Lookups lookups_;
  const Lookups* previous_;
};

}  // namespace zarn::tools::fs_lookup
