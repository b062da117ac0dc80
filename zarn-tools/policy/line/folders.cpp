#include "zarn-tools/policy/line/folders.hpp"

#include <algorithm>

#include "zarn-tools/policy/line/command_words.hpp"

namespace zarn::tools::line_folders {

using command_words::from_cwd;

void Folders::change(std::span<const shell_policy::Word> args) {
  std::size_t k = 0;
  while (k < args.size() && args[k].text.size() > 1 && args[k].text[0] == '-') ++k;
  const std::string target = k < args.size() ? args[k].text : "~";
  if (k < args.size() &&
      (target == "-" || (args[k].from_variable && !target.starts_with("$HOME")) ||
       args[k].pattern)) {
    lose();
    return;
  }
  std::string& cwd = place_.cwd;
  if (place_.unknown) {
    // The folders are no longer told apart: relative names count as
    // anywhere, and each `cd` costs no more than its own words.
    cwd = from_cwd(cwd, target);
    if (cwd.size() > kMaxFolderBytes) cwd.clear();
    return;
  }
  std::vector<std::string> next{from_cwd(cwd, target)};
  for (const std::string& folder : folders_) next.push_back(from_cwd(folder, target));
  std::vector<std::string> folders = folders_;
  if (std::find(folders.begin(), folders.end(), cwd) == folders.end()) folders.push_back(cwd);
  for (std::string& folder : next)
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  cwd = from_cwd(cwd, target);
  if (folders.size() > kMaxFolders || cwd.size() > kMaxFolderBytes) {
    // More folders than the line can be judged in: it is lost.
    place_.unknown = true;
    folders_.clear();
    return;
  }
  folders_ = std::move(folders);
}

void Folders::lose() {
  place_.cwd.clear();
  place_.unknown = true;
}

std::vector<std::string> Folders::others(const std::string& cwd) const {
  std::vector<std::string> out;
  if (cwd != place_.cwd) return out;
  for (const std::string& folder : folders_)
    if (folder != place_.cwd) out.push_back(folder);
  return out;
}

}  // namespace zarn::tools::line_folders
