#include "app/tools/folder_file.hpp"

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
    default:
      return std::nullopt;
  }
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
  return std::move(*file);
}

}  // namespace zarn::folder_file
