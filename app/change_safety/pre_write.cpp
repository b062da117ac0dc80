#include "app/change_safety/pre_write.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::safety::quarantine {
namespace fs = std::filesystem;

namespace {

// Absolute without touching the disk: "." and repeated separators dropped,
// links and ".." kept.
Result<fs::path> absolute_form(std::string_view text) {
  if (text.empty())
    return fail(Error{"cannot make an empty path absolute"}, fmt::format("Invalid path: {}", text));
  fs::path p(text);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return fail(Error{ec.message()}, fmt::format("Invalid path: {}", text));
    p = cwd / p;
  }
  fs::path out("/");
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace

Result<PreWrite> PreWrite::capture_in(const fs::path& root, std::string_view text) {
  auto path = absolute_form(text);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PreWrite(*path, std::nullopt);

  // A write through a link lands in the file it points at; saving the link
  // itself would leave nothing to restore.
  struct stat own {};
  if (::lstat(path->c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    std::error_code ec;
    auto target = fs::canonical(*path, ec);
    if (ec) return fail(Error{ec.message()}, "Failed to save a copy before changing the file");
    *path = target;
  }

  auto made = new_entry(root, *path, QuarantineMode::Copied);
  if (!made) return std::unexpected(made.error());
  auto& [entry, folder] = *made;
  Result<void> saved = copy_recursive(*path, folder / "item");
  if (saved) saved = write_meta(folder, entry);
  if (!saved) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(saved.error(), "Failed to save a copy before changing the file");
  }
  return PreWrite(*path, std::move(entry));
}

Result<PreWrite> PreWrite::capture(std::string_view path) { return capture_in(root(), path); }

tools::Recovery PreWrite::recovery() const {
  auto fp = tools::FileFingerprint::of(path_);
  if (!fp) return tools::Recovery::guided();
  const std::string text = tools::text::from_utf8_lossy(path_.native());
  if (entry_) {
    return tools::Recovery::automatic(
        tools::RecoveryPlan{tools::RecoveryPlan::RestoreFile{entry_->id, text, *fp}});
  }
  return tools::Recovery::automatic(
      tools::RecoveryPlan{tools::RecoveryPlan::RemoveCreated{text, *fp}});
}

}  // namespace zarn::safety::quarantine
