/*
 * Opens a file found by listing a folder and decides whether it may be shown. open() has the entry
 * opened beneath the folder first, then judges the opened file by its real path and status rather
 * than by the name asked for: credential rules, then hard links, then a stricter rule when the
 * folder itself is a link. Each helper returns a reason or nothing, and the first reason ends the
 * call as a Refusal.
 */
#include "app/tools/folder_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::folder_file {

namespace rp = tools::read_policy;

std::optional<std::string> credential_refusal(const std::filesystem::path& real_path) {
  const std::string text = tools::text::from_utf8_lossy(real_path.native());
  auto judged = rp::classify_file_read(text, false, rp::ReadEnv::from_process());
  const auto* denied = std::get_if<rp::Denied>(&judged);
  if (denied == nullptr) return std::nullopt;
  switch (denied->reason) {
    case rp::ReadDenial::Sensitive:
    case rp::ReadDenial::OtherUsersFiles:
    case rp::ReadDenial::NetworkLocation:
      return std::string(rp::denial_text(denied->reason));
    // Other denial reasons do not stop a file here. open() insists on a Free verdict only when the
    // folder is a link.
    default:
      return std::nullopt;
  }
}

std::optional<std::string> other_names(const struct stat& status) {
  const auto names = rp::other_names(status);
  if (!names) return std::nullopt;
  return fmt::format(
      "it has {} names (hard links), and Zarn cannot tell whether another of them is a file "
      "it shows only when asked",
      *names);
}

std::optional<std::filesystem::path> folder_leads_elsewhere(const std::filesystem::path& folder) {
  struct stat own {};
  // lstat looks at the link itself; stat would follow it and S_ISLNK could never hold. A folder
  // that cannot be examined counts as no link.
  if (::lstat(folder.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return std::nullopt;
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  // An unresolvable link still returns a value, so open() applies the stricter rule to it as well.
  if (ec) return folder;
  return real;
}

std::expected<tools::user_file::UserFile, Refusal> open(const std::filesystem::path& folder,
                                                        const std::filesystem::path& relative) {
  auto file = tools::user_file::open_inside(folder, relative);
  if (!file) {
    const auto& failure = file.error();
    if (failure.error_number == EXDEV || failure.error_number == ELOOP)
      return std::unexpected(Refusal{
          Refusal::Why::LinkOut,
          fmt::format("{} is a link that leads out of {}", relative.string(), folder.string())});
    if (failure.error_number != 0)
      return std::unexpected(Refusal{Refusal::Why::System, failure.text()});
    // With error number 0 the system reported no failure; the entry was refused for its kind,
    // which the text names.
    return std::unexpected(
        Refusal{Refusal::Why::System, fmt::format("not a regular file: it is {}", failure.kind)});
  }
  // What was opened, judged where it is: the folder may itself lead into a
  // credential store. A file whose place cannot be told is not shown.
  auto real = file->real_path();
  if (!real)
    return std::unexpected(Refusal{Refusal::Why::NotShown, "could not tell where the file lies"});
  if (auto refused = credential_refusal(*real))
    return std::unexpected(Refusal{Refusal::Why::NotShown, std::move(*refused)});
  if (auto refused = other_names(file->status()))
    return std::unexpected(Refusal{Refusal::Why::NotShown, std::move(*refused)});
  // A folder that is itself a link leads the listing into another folder:
  // a file there is shown only where the read tool would show it without
  // asking.
  if (auto elsewhere = folder_leads_elsewhere(folder)) {
    const std::string text = tools::text::from_utf8_lossy(real->native());
    const auto judged = rp::classify_file_read(text, false, rp::ReadEnv::from_process());
    // Anything but Free is refused. If the folder links to ~/Documents, a report there passes the
    // credential rules, yet it needs approval and so is not shown.
    if (!std::holds_alternative<rp::Free>(judged))
      return std::unexpected(
          Refusal{Refusal::Why::NotShown,
                  fmt::format("{} is a link to {}, whose files Zarn shows only when asked",
                              folder.string(), elsewhere->string())});
  }
  // The caller receives the very file that was judged; opening the path again could reach a
  // different one.
  return std::move(*file);
}

}  // namespace zarn::folder_file
