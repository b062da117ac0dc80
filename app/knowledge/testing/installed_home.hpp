// A temporary home laid out as a real install: Zarn's data folder where the
// app puts it ($HOME/.local/share/com.jorvanek.zarn), its data root, the
// knowledge folder and the saved copies inside it. A path rule that judges
// Zarn's own folder then meets the paths it meets in use, not a bare
// temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/config/identity.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/saved_copy.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::knowledge::testing {

class InstalledHome {
 public:
  // The home is the temporary folder itself, or, given a user name, the
  // folder home/<user> inside it, as a machine lays its homes out (a rule
  // that tells the user's home from the others then meets a real layout).
  explicit InstalledHome(std::string_view user = {})
      : home_(user.empty() ? root_.path() : root_.path() / "home" / std::string(user)) {
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.c_str());
    env_.unset("XDG_DATA_HOME");
    app_data_ = home_ / ".local/share" / std::string(context::kIdentifier);
    data_root_ = app_data_ / "subscription-cloud";
    auto made = init_knowledge_dir(data_root_);
    if (!made) throw std::runtime_error(made.error().text());
    knowledge_ = *made;
    quarantine_ = data_root_ / "quarantine";
  }

  // The temporary folder that holds everything (the home itself without a user).
  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& app_data() const { return app_data_; }
  const std::filesystem::path& knowledge() const { return knowledge_; }
  const std::filesystem::path& quarantine() const { return quarantine_; }

  // Writes `content` to `relative` under the home (folders created).
  std::filesystem::path write(const std::string& relative, std::string_view content) const {
    const std::filesystem::path p = home_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // The quarantine's real saved copies, kept in this install's folder.
  SavedCopies copies() const {
    SavedCopies copies = quarantine_copies();
    copies.root = [root = quarantine_] { return root; };
    return copies;
  }

 private:
  fixtures::TempDir root_;
  std::filesystem::path home_;
  fixtures::EnvGuard env_;
  std::filesystem::path app_data_;
  std::filesystem::path data_root_;
  std::filesystem::path knowledge_;
  std::filesystem::path quarantine_;
};

}  // namespace zarn::knowledge::testing
