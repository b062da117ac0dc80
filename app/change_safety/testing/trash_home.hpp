// A temporary home folder with its own freedesktop Trash for the tests of
// one process. GIO reads HOME and XDG_DATA_HOME once and keeps them, so the
// folder is made and pinned before the first Trash call, then the
// environment is put back for every other test.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <glib.h>

#include "app/config/identity.hpp"

namespace zarn::trash_tool::testing {

inline const std::filesystem::path& trash_home() {
  static const std::filesystem::path home = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarn-trash-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path dir = std::filesystem::canonical(pattern);
    auto saved = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto old_home = saved("HOME");
    auto old_data = saved("XDG_DATA_HOME");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
    if (std::filesystem::path(g_get_home_dir()) != dir)
      throw std::runtime_error("GLib read HOME before the test Trash was set up");
    (void)g_get_user_data_dir();
    auto put_back = [](const char* name, const std::optional<std::string>& v) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    };
    put_back("HOME", old_home);
    put_back("XDG_DATA_HOME", old_data);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(trash_home(), ec);
    });
    return dir;
  }();
  return home;
}

// Pinned while the binary starts, before any test can make GLib read the
// real HOME: the order in which tests run then does not matter.
inline const bool kTrashHomePinned = (trash_home(), true);

inline std::filesystem::path trash_files() { return trash_home() / ".local/share/Trash/files"; }

// Zarn's own folders in the test home, where an installed copy keeps them:
// the application data folder in the user data folder, and its data root.
inline std::filesystem::path app_data_dir() {
  return trash_home() / ".local/share" / context::kIdentifier;
}
inline std::filesystem::path data_root() { return app_data_dir() / "subscription-cloud"; }

}  // namespace zarn::trash_tool::testing
