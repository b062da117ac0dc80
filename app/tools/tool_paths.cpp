#include "app/tools/tool_paths.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>

#include <fmt/format.h>

#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::tool_paths {

namespace fs = std::filesystem;

std::string expand(std::string_view path) {
  return tools::paths::expand_home(path, tools::safety::home_dir());
}

std::optional<std::string> hard_limit(std::string_view path) {
  const std::string home = tools::safety::home_dir();
  const std::string given = tools::paths::expand_home(path, home);
  if (auto refused = tools::safety::path_hard_limit(given, home)) return refused;
  // A link on the way (~/keys -> ~/.local/share/keyrings, ~/d -> /dev) leads
  // the write where the text does not say.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(given), ec);
  if (ec) return std::nullopt;
  const std::string text = tools::text::from_utf8_lossy(resolved.native());
  if (text == given) return std::nullopt;
  return tools::safety::path_hard_limit(text, home);
}

std::optional<std::string_view> unwritable_kind(const fs::path& path, Accepts accepts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode) && accepts == Accepts::FileOrFolder) return std::nullopt;
  return tools::user_file::kind_of(st.st_mode);
}

namespace {

struct View {
  std::string_view top;  // the first component
  std::string_view text;
};
constexpr std::array<View, 3> kViews{{
    {"proc", "/proc, the system's view of running programs"},
    {"sys", "/sys, the kernel's own settings"},
    {"dev", "/dev, the system's devices"},
}};

// File system types of those views, wherever they are mounted.
constexpr long kProcMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

std::optional<std::string> view_of(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/" || ++it == path.end()) return std::nullopt;
  for (const auto& view : kViews)
    if (it->native() == view.top) return std::string(view.text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> view_of_file_system(long type) {
  if (type == kProcMagic) return std::string(kViews[0].text);
  if (type == kSysfsMagic) return std::string(kViews[1].text);
  // cgroup2, tracefs and the like are mounted wherever one likes, and their
  // files are switches of the kernel as much as those under /sys.
  if (auto name = tools::user_file::kernel_file_system(type))
    return fmt::format("{}, the kernel's own interface", *name);
  return std::nullopt;
}

std::optional<std::string> system_view(std::string_view path) {
  const fs::path given(expand(path));
  if (auto view = view_of(given.lexically_normal())) return view;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(given, ec);
  if (!ec)
    if (auto view = view_of(resolved)) return view;
  // The nearest entry that exists tells the file system the path is on.
  fs::path probe = ec ? given : resolved;
  for (;;) {
    struct statfs st {};
    if (::statfs(probe.c_str(), &st) == 0) return view_of_file_system(static_cast<long>(st.f_type));
    if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
    probe = probe.parent_path();
  }
}

}  // namespace zarn::tool_paths
